// Shared helpers of the test suites.
#pragma once

#include <string>

// A fresh empty directory under the system's temporary directory.
std::string MakeTempDirectory(const char* prefix);
// Whole file as bytes; empty if it cannot be read.
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
// Removes a directory tree.
void RemoveTree(const std::string& path);
// The source tree (for test data).
std::string SourceDirectory();
