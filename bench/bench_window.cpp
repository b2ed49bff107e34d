// ----------------------------------------------------------------------------
// The screen's cost and pacing.
//
//   ClearPresent/N      ClearDrawTarget + PresentScreen of a 640 x 480 frame, vsync off
//   MemsetUpdate/N      the machine's reference on the same window: memset of the window
//                       surface + SDL_UpdateWindowSurface
//   with N = 0: SDL's framebuffer acceleration hint "0" (shared-memory path), N = 1: SDL's
//   default (texture framebuffer through a renderer). Compare ClearPresent/N with
//   MemsetUpdate/N of the same run.
//   FramePacing         120 frames with WaitVSync 1: mean interval, its standard deviation,
//                       and the refresh interval of the blank clock (microseconds).
//
// Run under a real or virtual X server (DISPLAY set); with SDL's dummy driver nothing is
// shown and only the engine's own part is measured.
// ----------------------------------------------------------------------------
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Linux/SdlShared.h"
#include "Ulmox.h"
#include "UmGraphicsBase.h"

namespace {

std::string Folder;

// Starts a windowed engine with the acceleration hint chosen for the window surface.
bool StartEngine(int accelerated, int waitVSync) {
  char pattern[] = "/tmp/ulmox-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  Folder = pattern;
  SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, accelerated ? "1" : "0", SDL_HINT_OVERRIDE);
  SetLogFolder(Folder.c_str());
  SetMainWindowClassName(("UlmoxBench-" + std::to_string(getpid())).c_str());
  ChangeWindowMode(1);
  SetWaitVSync(waitVSync);
  if (InitializeEngine() != 0) return false;
  SelectDrawTarget(-2);
  return true;
}

void StopEngine() {
  TerminateEngine();
  SDL_ResetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION);
  std::string command = "rm -rf '" + Folder + "'";
  if (system(command.c_str()) != 0) {
  }
}

void ClearPresent(benchmark::State& state) {
  if (!StartEngine(static_cast<int>(state.range(0)), 0)) {
    state.SkipWithError("the engine did not start");
    return;
  }
  int colour = 0;
  for (auto _ : state) {
    SetClearColor(colour & 0xFF, 0, 0);
    ++colour;
    ClearDrawTarget(nullptr);
    if (PresentScreen() != 0) state.SkipWithError("present failed");
  }
  state.SetBytesProcessed(state.iterations() * 640 * 480 * 4);
  StopEngine();
}

void MemsetUpdate(benchmark::State& state) {
  if (!StartEngine(static_cast<int>(state.range(0)), 0)) {
    state.SkipWithError("the engine did not start");
    return;
  }
  SDL_Window* window = SdlMainWindow();
  int colour = 0;
  for (auto _ : state) {
    SDL_Surface* surface = SDL_GetWindowSurface(window);
    if (surface == nullptr) {
      state.SkipWithError("no window surface");
      break;
    }
    SDL_LockSurface(surface);
    memset(surface->pixels, colour++ & 0xFF, static_cast<size_t>(surface->pitch) * surface->h);
    SDL_UnlockSurface(surface);
    SDL_UpdateWindowSurface(window);
  }
  state.SetBytesProcessed(state.iterations() * 640 * 480 * 4);
  StopEngine();
}

void FramePacing(benchmark::State& state) {
  if (!StartEngine(0, 1)) {
    state.SkipWithError("the engine did not start");
    return;
  }
  constexpr int Frames = 120;
  std::vector<double> intervals;
  for (auto _ : state) {
    intervals.clear();
    PresentScreen();  // lines up with the blank clock
    int64_t last = GetMicrosecondCount();
    for (int i = 0; i < Frames; ++i) {
      PumpWindowMessages();
      ClearDrawTarget(nullptr);
      PresentScreen();
      int64_t now = GetMicrosecondCount();
      intervals.push_back(static_cast<double>(now - last));
      last = now;
    }
  }
  double mean = 0;
  for (double v : intervals) mean += v;
  mean /= intervals.size();
  double variance = 0;
  for (double v : intervals) variance += (v - mean) * (v - mean);
  double refresh = static_cast<double>(GetRefreshInterval());
  state.counters["mean_us"] = mean;
  state.counters["stddev_us"] = std::sqrt(variance / intervals.size());
  state.counters["refresh_us"] = refresh;
  state.counters["mean_vs_refresh"] = mean / refresh;
  StopEngine();
}

}  // namespace

BENCHMARK(ClearPresent)->ArgName("accel")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(MemsetUpdate)->ArgName("accel")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(FramePacing)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
