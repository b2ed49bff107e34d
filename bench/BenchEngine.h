// ----------------------------------------------------------------------------
// What the drawing benchmarks share: the engine as they start it: a 640 x 480 window without vsync that keeps
// running unfocused, its log in a temporary folder that StopBenchEngine removes (without a
// display the dummy video driver stands in), and the side-by-side timing of the engine and
// its peer.
// ----------------------------------------------------------------------------
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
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

// Seconds on the monotonic clock.
inline double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// Every iteration (after the engine's messages, when pump is set) runs the engine's frame and
// then the peer's, each timed on its own; the sums go to *engineSeconds and *peerSeconds.
template <class EngineFrame, class PeerFrame>
void TimeSideBySide(benchmark::State& state, bool pump, EngineFrame engineFrame, PeerFrame peerFrame,
                    double* engineSeconds, double* peerSeconds) {
  *engineSeconds = 0;
  *peerSeconds = 0;
  for (auto _ : state) {
    if (pump) PumpWindowMessages();
    double t0 = Now();
    engineFrame();
    double t1 = Now();
    peerFrame();
    double t2 = Now();
    *engineSeconds += t1 - t0;
    *peerSeconds += t2 - t1;
  }
}
