// ----------------------------------------------------------------------------
// Platform interface: monotonic clocks and the local date.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

// Milliseconds of a monotonic clock, wrapping at 2^32 like the system tick count.
uint32_t PlatformMillisecondTicks();
// Ticks of the fine clock and their frequency per second.
int64_t PlatformCounterTicks();
int64_t PlatformCounterFrequency();

struct PlatformDateTime {
  int Year, Month, Day, Hour, Minute, Second, Milliseconds;
};
void PlatformLocalDateTime(PlatformDateTime* out);
// Seconds since 1970 (UTC) to local date and time.
void PlatformUnixTimeToLocal(int64_t unixSeconds, PlatformDateTime* out);
