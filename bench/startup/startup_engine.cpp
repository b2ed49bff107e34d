// ----------------------------------------------------------------------------
// Start-up probe: the engine in a 640 x 480 window, one cleared frame presented. Prints
// the monotonic clock (nanoseconds) right after the first present returns, then shuts down.
// bench_startup launches it and times both; it is no benchmark by itself.
// ----------------------------------------------------------------------------
#include <time.h>

#include <cstdio>

#include "Ulmox.h"

int main() {
  ChangeWindowMode(1);
  SetWaitVSync(0);
  if (InitializeEngine() != 0) return 1;
  SelectDrawTarget(-2);
  ClearDrawTarget(nullptr);
  if (PresentScreen() != 0) return 1;
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  printf("%lld\n", static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec);
  fflush(stdout);
  TerminateEngine();
  return 0;
}
