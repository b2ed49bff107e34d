// ----------------------------------------------------------------------------
// Sleeping in a browser. A worker sleeps as a thread does. The browser's own thread must not:
// the page's sound is mixed, its input taken in and its frames shown on that thread, between
// the program's turns, so a wait for a sound to end or for a key would never end. A sleep of
// a millisecond or more there hands control to the browser for that time instead (Asyncify
// sets the program's stack aside meanwhile); 0 ms only gives up the processor.
// ----------------------------------------------------------------------------
#include "../PlatformThread.h"

#include <emscripten.h>
#include <emscripten/threading.h>
#include <sched.h>
#include <time.h>

void PlatformSleepMs(int milliseconds) {
  if (milliseconds <= 0) {
    sched_yield();
    return;
  }
  if (emscripten_is_main_browser_thread()) {
    emscripten_sleep(static_cast<unsigned int>(milliseconds));
    return;
  }
  timespec span{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  nanosleep(&span, &span);
}

void PlatformYield() { sched_yield(); }
