#include "TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

std::string MakeTempDirectory(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  char* made = mkdtemp(pattern.data());
  return made != nullptr ? std::string(made) : std::string();
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string SourceDirectory() {
  const char* dir = getenv("ULMOX_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

#include "UmLog.h"
#include "UmSystem.h"

std::string StartTestLog(const std::string& folder, bool timeStamps) {
  LoadSystemLibraries();
  SetLogOutput(1);
  SetLogDateName(0);
  SetLogTimeStamp(timeStamps ? 1 : 0);
  SetLogFolder(folder.c_str());
  StartLog();
  return GetLogFilePath();
}

std::string ReadTestLog() { return ReadWholeFile(GetLogFilePath()); }
