// ----------------------------------------------------------------------------
// Clocks over CLOCK_MONOTONIC, and the local date from the C library.
// ----------------------------------------------------------------------------
#include "../PlatformClock.h"

#include <time.h>

// Reads monotonic time as wrapping 32-bit milliseconds or 64-bit nanoseconds, and breaks
// wall-clock or given Unix times into local date fields through FromTm. The functions share no
// state of their own.
uint32_t PlatformMillisecondTicks() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The sum is made in 64 bits and then cut to 32, so the count wraps about every 49.7 days; 5 s
  // and 250000000 ns give 5250.
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                               static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

int64_t PlatformCounterTicks() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t PlatformCounterFrequency() { return 1000000000; }

static void FromTm(const tm& t, int ms, PlatformDateTime* out) {
  out->Year = t.tm_year + 1900;
  out->Month = t.tm_mon + 1;
  out->Day = t.tm_mday;
  out->Hour = t.tm_hour;
  out->Minute = t.tm_min;
  out->Second = t.tm_sec;
  out->Milliseconds = ms;
}

void PlatformLocalDateTime(PlatformDateTime* out) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm t{};
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &t);
  FromTm(t, static_cast<int>(now.tv_nsec / 1000000), out);
}

void PlatformUnixTimeToLocal(int64_t unixSeconds, PlatformDateTime* out) {
  tm t{};
  time_t seconds = static_cast<time_t>(unixSeconds);
  // A time that cannot be broken down gives zeroed fields, which FromTm turns into year 1900,
  // month 1, day 0.
  if (localtime_r(&seconds, &t) == nullptr) t = tm{};
  FromTm(t, 0, out);
}
