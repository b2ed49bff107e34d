// ----------------------------------------------------------------------------
// Example: the engine's foundations at work, until the game itself lands.
//
// Initialise: load the system table, start the log in the current directory. Update:
// create and release handles, allocate tracked memory, draw random numbers, time a wait.
// Shut down: release everything and dump the tracked allocations to Log.txt, which should
// list no block.
// ----------------------------------------------------------------------------
#include <cstdio>

#include "PlatformFile.h"
#include "UmBaseFunc.h"
#include "UmHandle.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmSystem.h"

struct ExampleRecord {
  HandleHeader Header;
  int Value;
};

int main() {
  printf("Ulmox foundations example: the game is not part of this build yet.\n");

  // Initialise
  SetEngineCharset(EngineCharset_ShiftJis);
  LoadSystemLibraries();
  SelectPerformanceCounter();
  char folder[1024];
  if (PlatformGetCurrentDirectory(folder, sizeof(folder)) == 0) DefaultLogFolder(folder);
  StartLog();
  CollectProcessorFacts(1);
  CollectSystemInformation();
  WriteLogLine("Ulmox foundations example\n");
  LogIndentIn();
  WriteLogFormat("%s", GetSystemInformationRecord()->OsText);
  WriteLogFormat("%s %d MHz", GetSystemInformationRecord()->ProcessorText, GetSystemInformationRecord()->ProcessorMhz);
  LogIndentOut();

  // Update
  RegisterHandleType(HandleType::Font, sizeof(ExampleRecord), 40, nullptr, nullptr, "フォント");
  int handles[8];
  for (int& handle : handles) handle = CreateHandle(HandleType::Font, -1);
  SeedRandom(GetMillisecondCount());
  for (int handle : handles) {
    ExampleRecord* record = LookupRecord<ExampleRecord>(handle, HandleType::Font);
    record->Value = RandomUpTo(99);
    printf("handle %08x holds %d\n", handle, record->Value);
  }
  void* block = UM_ALLOC(1000);
  int64_t before = GetMicrosecondCount();
  WaitMilliseconds(20);
  printf("a 20 ms wait took %lld us\n", static_cast<long long>(GetMicrosecondCount() - before));

  // Shut down
  UM_FREE(block);
  UnregisterHandleType(HandleType::Font);
  DumpTrackedAllocations();
  printf("live blocks at the end: %d (see %s)\n", GetTrackedAllocCount(), GetLogFilePath());
  ReleaseSystemLibraries();
  return 0;
}
