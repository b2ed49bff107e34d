// ----------------------------------------------------------------------------
// The engine as the drawing benchmarks start it: a 640 x 480 window without vsync that keeps
// running unfocused, its log in a temporary folder that StopBenchEngine removes. Without a
// display the dummy video driver stands in.
// ----------------------------------------------------------------------------
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "Ulmox.h"

// Starts the engine for the benchmark called name; the folder it made goes to *folder.
inline bool StartBenchEngine(const char* name, std::string* folder) {
  char pattern[] = "/tmp/ulmox-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  *folder = pattern;
  if (getenv("DISPLAY") == nullptr) setenv("SDL_VIDEODRIVER", "dummy", 0);
  setenv("XDG_RUNTIME_DIR", folder->c_str(), 1);
  SetLogFolder(folder->c_str());
  SetMainWindowClassName((std::string(name) + "-" + std::to_string(getpid())).c_str());
  ChangeWindowMode(1);
  SetWaitVSync(0);
  SetAlwaysRunFlag(1);
  if (InitializeEngine() != 0) return false;
  SelectDrawTarget(-2);
  return true;
}

// Ends the engine and removes its folder.
inline void StopBenchEngine(const std::string& folder) {
  TerminateEngine();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
