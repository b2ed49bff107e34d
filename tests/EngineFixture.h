// A running engine for one test: windowed, no vertical-sync waits, its own log folder and
// a window class name of its own (the class name is also the double-launch marker, and
// suites run side by side).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "Linux/SdlShared.h"
#include "TestSupport.h"
#include "Ulmox.h"
#include "UmSystem.h"

inline std::string TestClassName(const char* what) { return std::string("UlmoxTest-") + what + "-" + std::to_string(getpid()); }

// Pushes an SDL event as the windowing system would deliver it.
inline void PushWindowEvent(SDL_WindowEventID what) {
  SDL_Event event;
  SDL_zero(event);
  event.type = SDL_WINDOWEVENT;
  event.window.event = what;
  event.window.windowID = SDL_GetWindowID(SdlMainWindow());
  SDL_PushEvent(&event);
}

inline void PushKey(SDL_Scancode scancode, bool down, Uint16 modifiers = 0) {
  SDL_Event event;
  SDL_zero(event);
  event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  event.key.keysym.scancode = scancode;
  event.key.keysym.mod = modifiers;
  event.key.windowID = SDL_GetWindowID(SdlMainWindow());
  SDL_PushEvent(&event);
}

// The key state is refreshed at most once per millisecond: step past the current one.
inline void NextMillisecond() {
  int start = GetMillisecondCount();
  while (GetMillisecondCount() == start) {
  }
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder = MakeTempDirectory("ulmox-engine-");
    SetLogFolder(Folder.c_str());
    setenv("XDG_RUNTIME_DIR", Folder.c_str(), 1);  // where the double-launch marker goes
    SetMainWindowClassName(TestClassName("engine").c_str());
    ChangeWindowMode(1);
    SetWaitVSync(0);
  }
  // Tracked blocks are the engine's own heap, which the leak checker cannot see into: a
  // test that ran the engine must leave none behind once it is shut down.
  void TearDown() override {
    bool engineRan = IsEngineInitialised() || !Log().empty();
    TerminateEngine();
    if (engineRan) {
      EXPECT_EQ(0, GetTrackedAllocCount()) << "tracked blocks left after TerminateEngine; the log's dump:\n"
                                           << DumpOfLog();
    }
    SetLogFolder("");
    RemoveTree(Folder);
  }
  void Start() { ASSERT_EQ(0, InitializeEngine()); }
  std::string Log() const { return ReadWholeFile(Folder + "/Log.txt"); }
  // The last memory dump of the log (the blocks still held at shut-down).
  std::string DumpOfLog() const {
    std::string log = Log();
    size_t dump = log.rfind("Alloc memory dump");
    return dump == std::string::npos ? std::string() : log.substr(dump);
  }

  std::string Folder;
};

// Positions of texts in order; -1 marks the first one missing or out of order.
inline int FindInOrder(const std::string& text, std::initializer_list<const char*> parts) {
  size_t at = 0;
  int index = 0;
  for (const char* part : parts) {
    size_t found = text.find(part, at);
    if (found == std::string::npos) return index;
    at = found + 1;
    ++index;
  }
  return -1;
}

inline size_t CountOccurrences(const std::string& text, const char* part) {
  size_t count = 0;
  std::string needle(part);
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}
