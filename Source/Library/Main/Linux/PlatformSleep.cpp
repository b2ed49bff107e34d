// ----------------------------------------------------------------------------
// Sleeping on Linux: nanosleep, resumed after a signal for the time left; 0 ms gives up the
// processor once.
// ----------------------------------------------------------------------------
#include "../PlatformThread.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

void PlatformSleepMs(int milliseconds) {
  if (milliseconds <= 0) {
    sched_yield();
    return;
  }
  timespec span{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&span, &span) != 0 && errno == EINTR) {
  }
}

void PlatformYield() { sched_yield(); }
