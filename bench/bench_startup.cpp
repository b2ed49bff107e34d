// ----------------------------------------------------------------------------
// Start-up as a whole process: exec to the first presented frame of a 640 x 480 window.
//
//   StartupVsSdlSurface   launches, alternately, the engine's probe (InitializeEngine,
//                         clear, PresentScreen) and SDL2's (SDL_Init, a window, its window
//                         surface filled and updated), each in a fresh folder; the time runs
//                         from just before fork until the probe reads the monotonic clock
//                         after its first present. Counters: the median milliseconds of
//                         each and ratio = engine / SDL (the goal is at most 5).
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

// Milliseconds from fork to the probe's first present; negative when it failed.
double Launch(const char* program) {
  char folder[] = "/tmp/ulmox-startup-XXXXXX";
  if (mkdtemp(folder) == nullptr) return -1;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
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
  std::string command = std::string("rm -rf '") + folder + "'";
  if (system(command.c_str()) != 0) {
  }
  if (child <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) return -1;
  return static_cast<double>(atoll(out.c_str()) - start) / 1e6;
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
  std::vector<double> engine, sdl;
  for (auto _ : state) {
    for (int i = 0; i < Rounds; ++i) {
      double e = Launch(ULMOX_STARTUP_ENGINE);
      double s = Launch(ULMOX_STARTUP_SDL);
      if (e < 0 || s < 0) {
        state.SkipWithError("a probe failed");
        return;
      }
      engine.push_back(e);
      sdl.push_back(s);
    }
  }
  double e = Median(engine), s = Median(sdl);
  state.counters["engine_ms"] = e;
  state.counters["sdl_surface_ms"] = s;
  state.counters["ratio"] = e / s;
}
BENCHMARK(StartupVsSdlSurface)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
