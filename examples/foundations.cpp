// ----------------------------------------------------------------------------
// Example: the engine's foundations: the log, clocks, random numbers, system facts and the
// memory report.
//
// Initialise: the engine without a window; its log, Log.txt, goes to the current directory.
// Update: write indented lines to the log, roll dice, time a wait, read the date and the
// system facts. Shut down: end the engine; Log.txt then ends with the list of the engine's
// memory blocks still allocated, which should be empty.
// ----------------------------------------------------------------------------
#include <cstdio>

#include "Ulmox.h"

int main() {
  // Initialise
  SetEngineCharset(EngineCharset_ShiftJis);
  SetRunWithoutWindow(1);
  if (InitializeEngine() != 0) return 1;

  // Update: the log.
  WriteLogLine("Ulmox foundations example\n");
  LogIndentIn();
  char os[256] = {}, processor[256] = {};
  int mhz = 0;
  double freeMb = 0, totalMb = 0;
  GetSystemInformation(os, nullptr, processor, &mhz, &freeMb, &totalMb, nullptr, nullptr, nullptr, nullptr);
  WriteLogFormat("%s", os);
  WriteLogFormat("%s, %d MHz, SSE2 %s", processor, mhz, IsSse2Usable() ? "yes" : "no");
  WriteLogFormat("%.0f MB of %.0f MB free", freeMb, totalMb);
  LogIndentOut();

  // Random numbers, clocks and the date.
  SeedRandom(GetMillisecondCount());
  printf("five dice:");
  for (int i = 0; i < 5; ++i) printf(" %d", 1 + RandomUpTo(5));
  printf("\n");
  int64_t before = GetMicrosecondCount();
  WaitMilliseconds(20);
  printf("a 20 ms wait took %lld us\n", static_cast<long long>(GetMicrosecondCount() - before));
  LocalDateTime now;
  GetLocalDateTime(&now);
  printf("it is %04d-%02d-%02d %02d:%02d\n", now.Year, now.Month, now.Day, now.Hour, now.Minute);
  printf("the engine holds %d blocks of memory (%d bytes)\n", GetTrackedAllocCount(), GetTrackedAllocTotal());

  // Shut down
  TerminateEngine();
  return 0;
}
