// Bounded waits for the suites: poll a condition until it holds or a limit of real time has
// passed, so that a test whose condition never comes fails with its own message instead of
// hanging until ctest gives up on it. The limits are generous: they only decide when a wait
// counts as lost, never how fast something has to be.
#pragma once

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

// Milliseconds of the monotonic clock (<chrono> does not compile with the engine's
// execution character set).
inline int64_t WaitClockMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

constexpr int DefaultWaitLimitMs = 60000;

// Polls until the condition holds; whether it did within the limit. `meanwhile` runs between
// polls (the main-thread work a wait may have to serve); without it the thread yields.
inline bool WaitFor(const std::function<bool()>& condition, int limitMs = DefaultWaitLimitMs,
                    const std::function<void()>& meanwhile = nullptr) {
  const int64_t deadline = WaitClockMs() + limitMs;
  for (int round = 0;; ++round) {
    if (condition()) return true;
    if (WaitClockMs() >= deadline) return condition();
    if (meanwhile) meanwhile();
    // Spin briefly for conditions that come at once, then leave the processor to others.
    if (round < 100) {
      sched_yield();
    } else {
      usleep(1000);
    }
  }
}
