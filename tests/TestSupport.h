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

// Starts the engine's log in a fresh temporary folder (time stamps off unless asked for) and
// returns the log file's path. The system-facility table is loaded first.
std::string StartTestLog(const std::string& folder, bool timeStamps = false);
// The log file's bytes so far.
std::string ReadTestLog();
