// ----------------------------------------------------------------------------
// UmSystem - the table of system facilities the engine reaches through pointers, and the
// machine facts that start-up collects.
//
// The log and the clocks test the table: before LoadSystemLibraries and after
// ReleaseSystemLibraries they do nothing and answer -1.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "../Ulmox.h"

struct SystemLibraryTable {
  int Loaded;
  uint32_t (*MillisecondTicks)();     // the system tick count
  int64_t (*CounterTicks)();          // the fine counter
  int64_t (*CounterFrequency)();
};
extern SystemLibraryTable SystemLibraries;

int LoadSystemLibraries();
int ReleaseSystemLibraries();
inline int AreSystemLibrariesLoaded() { return SystemLibraries.Loaded; }

// ---------------------------------------------------------------- Timer choice (clocks)
// Decides between the fine counter and the millisecond clock; the window system's timer
// test may clear the counter flag again.
int SelectPerformanceCounter();
int SetPerformanceCounterUsed(int flag);

// ---------------------------------------------------------------- Machine facts
struct SystemInformation {
  char OsText[256];
  char SecondText[256];
  char ProcessorText[256];
  int ProcessorMhz;
  uint64_t AvailableMemory;
  uint64_t TotalMemory;
  char ThirdText[256];
  char FourthText[256];
  uint64_t ThirdMemory;
  uint64_t FourthMemory;
};

struct ProcessorFacts {
  int LogicalProcessors;
  int HasTsc;
  int64_t CyclesPerSecond;
  int MmxUsable;
  int SseUsable;
  int Sse2Usable;
};

constexpr int EngineVersionCode = 0x001A;   // "0.01a": the digits and the letter of the version
constexpr const char* EngineVersionText = "0.01a";
constexpr int EngineDirectXVersion = 0x70000;
constexpr int EngineOsCodeLinux = 0x0700;

// Fills the processor facts (cpuid, processor count; cycles when measured) and the OS and
// memory parts of the system information.
int CollectProcessorFacts(int measureSpeed);
int CollectSystemInformation();
const ProcessorFacts* GetProcessorFacts();
const SystemInformation* GetSystemInformationRecord();
int SetProcessorMhz(int mhz);

// ---------------------------------------------------------------- Clocks
int FileTimeToLocalDateTime(int64_t unixSeconds, LocalDateTime* out);
// The pumping step of long waits; set by the window system once it exists.
typedef int (*WaitPumpFunction)();
int SetWaitPumpFunction(WaitPumpFunction pump);
