// ----------------------------------------------------------------------------
// Start-up and shut-down as a whole process: exec to the first presented frame of a
// 640 x 480 window, and from there to the end of the process.
//
//   StartupVsSdlSurface   launches, alternately, the engine's probe (InitializeEngine,
//                         clear, PresentScreen, TerminateEngine) and SDL2's (SDL_Init, a
//                         window, its window surface filled and updated, SDL_Quit), each in
//                         a fresh folder; start-up runs from just before fork until the
//                         probe reads the monotonic clock after its first present, shut-down
//                         from there until the process has ended. Counters: the median
//                         milliseconds of each and ratio = engine / SDL for start-up (the
//                         goal is at most 5), the same with shutdown_ for shut-down.
//
// Needs a display (bench.sh starts Xvfb when none is set).
// ----------------------------------------------------------------------------
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int Rounds = 11;

long long NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct Run {
  double StartupMs;   // fork to the first present
  double ShutdownMs;  // the first present to the end of the process
};

// One launch of a probe; negative times when it failed.
Run Launch(const char* program) {
  const Run failed = {-1, -1};
  char folder[] = "/tmp/ulmox-startup-XXXXXX";
  if (mkdtemp(folder) == nullptr) return failed;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return failed;
  long long start = NowNs();
  pid_t child = fork();
  if (child == 0) {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    if (chdir(folder) != 0) _exit(127);
    setenv("XDG_RUNTIME_DIR", folder, 1);
    execl(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  std::string out;
  char buffer[64];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  long long end = NowNs();
  std::string command = std::string("rm -rf '") + folder + "'";
  if (system(command.c_str()) != 0) {
  }
  if (child <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) return failed;
  long long presented = atoll(out.c_str());
  return Run{static_cast<double>(presented - start) / 1e6, static_cast<double>(end - presented) / 1e6};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void StartupVsSdlSurface(benchmark::State& state) {
  if (getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs a display (DISPLAY)");
    return;
  }
  std::vector<double> engine, sdl, engineEnd, sdlEnd;
  for (auto _ : state) {
    for (int i = 0; i < Rounds; ++i) {
      Run e = Launch(ULMOX_STARTUP_ENGINE);
      Run s = Launch(ULMOX_STARTUP_SDL);
      if (e.StartupMs < 0 || s.StartupMs < 0) {
        state.SkipWithError("a probe failed");
        return;
      }
      engine.push_back(e.StartupMs);
      sdl.push_back(s.StartupMs);
      engineEnd.push_back(e.ShutdownMs);
      sdlEnd.push_back(s.ShutdownMs);
    }
  }
  double e = Median(engine), s = Median(sdl);
  state.counters["engine_ms"] = e;
  state.counters["sdl_surface_ms"] = s;
  state.counters["ratio"] = e / s;
  double ee = Median(engineEnd), se = Median(sdlEnd);
  state.counters["shutdown_engine_ms"] = ee;
  state.counters["shutdown_sdl_surface_ms"] = se;
  state.counters["shutdown_ratio"] = ee / se;
}
BENCHMARK(StartupVsSdlSurface)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
