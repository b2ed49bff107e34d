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
#ifdef ULMOX_TEST_SOURCE_DIR
  if (dir == nullptr) return ULMOX_TEST_SOURCE_DIR;
#endif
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

// Suites run headless unless the environment says otherwise (ctest's test discovery passes
// only the first variable of its list).
static const int HeadlessDrivers = [] {
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  return 0;
}();

// The leak checker's suppressions for every suite, as tests/lsan.supp gives them to the
// programs that the end-to-end suites start (ctest hands the suites no LSAN_OPTIONS):
// allocations that system libraries keep for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libX11.so\n"; }
