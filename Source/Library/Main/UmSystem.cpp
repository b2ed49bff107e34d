// ----------------------------------------------------------------------------
// UmSystem - the system-facility table, clocks, timed waits, the local date and the machine
// facts of the start-up report.
// Depends on: the platform clock and system-information layers.
// ----------------------------------------------------------------------------
#include "UmSystem.h"

#include <cstdio>
#include <cstring>

#include "PlatformClock.h"
#include "PlatformSystemInfo.h"
#include "UmBaseFunc.h"

// Starts zeroed, so Loaded is 0 and the clock readers return -1 until LoadSystemLibraries has run.
SystemLibraryTable SystemLibraries = {};

namespace {

struct SystemState {
  int PerformanceCounterUsed = 0;
  // Counter ticks per second, the divisor in GetMicrosecondCount; 0 means no usable counter, and
  // PerformanceCounterUsed must then stay 0.
  int64_t CounterFrequency = 0;
  WaitPumpFunction Pump = nullptr;
  ProcessorFacts Processor = {};
  SystemInformation Information = {};
};

SystemState System;

}  // namespace

// ---------------------------------------------------------------- System-facility table

// Fills the table once; a pointer stays null when its facility is missing.
int LoadSystemLibraries() {
  // Only null entries are filled, so a pointer that is already set survives another call.
  if (SystemLibraries.MillisecondTicks == nullptr) SystemLibraries.MillisecondTicks = PlatformMillisecondTicks;
  if (SystemLibraries.CounterTicks == nullptr) SystemLibraries.CounterTicks = PlatformCounterTicks;
  if (SystemLibraries.CounterFrequency == nullptr) SystemLibraries.CounterFrequency = PlatformCounterFrequency;
  SystemLibraries.Loaded = 1;
  return 0;
}

int ReleaseSystemLibraries() {
  // Clearing the table also clears Loaded, which turns the clocks off; the counter choice and
  // frequency in System are kept.
  SystemLibraries = SystemLibraryTable{};
  return 0;
}

// ---------------------------------------------------------------- Clocks

int SelectPerformanceCounter() {
  // Needs a loaded table: without one the frequency is recorded as 0 and the millisecond clock
  // stays in use.
  int64_t frequency = SystemLibraries.CounterFrequency != nullptr ? SystemLibraries.CounterFrequency() : 0;
  System.CounterFrequency = frequency;
  System.PerformanceCounterUsed = frequency != 0 ? 1 : 0;
  return 0;
}

int SetPerformanceCounterUsed(int flag) {
  int old = System.PerformanceCounterUsed;
  // The counter can be switched on only once its frequency is known, since GetMicrosecondCount
  // divides by it. The previous setting is returned so that a caller can put it back.
  System.PerformanceCounterUsed = (flag != 0 && System.CounterFrequency != 0) ? 1 : 0;
  return old;
}

int IsPerformanceCounterUsed() { return System.PerformanceCounterUsed; }

int GetMillisecondCount() {
  if (!SystemLibraries.Loaded) return -1;
  // Dropping the top bit keeps the count non-negative, so -1 can only mean that the table is not
  // loaded. The value wraps to 0 after 2^31 ms, about 24.8 days.
  return static_cast<int>(SystemLibraries.MillisecondTicks() & 0x7FFFFFFFu);
}

int64_t GetMicrosecondCount() {
  if (!SystemLibraries.Loaded) return -1;
  if (System.PerformanceCounterUsed) {
    // The product goes through 128 bits because ticks times 1000000 soon outgrows 64: at 1 GHz
    // that takes about five hours of ticks. At 10 MHz, 25000000 ticks give 2500000 microseconds.
    uint64_t ticks = static_cast<uint64_t>(SystemLibraries.CounterTicks());
    return static_cast<int64_t>(
        Div128By64(Mul64To128(ticks, 1000000u), static_cast<uint64_t>(System.CounterFrequency)));
  }
  // Widened before the multiplication; this path moves in steps of 1000 microseconds.
  return static_cast<int64_t>(SystemLibraries.MillisecondTicks()) * 1000;
}

int SetWaitPumpFunction(WaitPumpFunction pump) {
  System.Pump = pump;
  return 0;
}

// Sleeps in 1 ms steps while pumping, and spins the last 4 ms so that the wait ends on time.
int WaitMilliseconds(int ms) {
  if (ms <= 0) return 0;
  int64_t start = GetMicrosecondCount();
  if (start < 0) {
    // No clock yet: a plain sleep is the best that can be done.
    SleepMs(ms);
    return 0;
  }
  int64_t span = static_cast<int64_t>(ms) * 1000;
  // For 10 ms the span is 10000, so sleeping stops 6000 microseconds after the start and the rest
  // is spun. A wait of 4 ms or less only spins and never calls the pump.
  if (span > 4000) {
    int64_t sleepEnd = start + span - 4000;
    // The pump runs once before the first sleep and then after each one. A nonzero result ends the
    // sleeping and pumping, but the loop below still holds until the full time has passed.
    bool quit = System.Pump != nullptr && System.Pump() != 0;
    while (!quit) {
      if (GetMicrosecondCount() >= sleepEnd) break;
      SleepMs(1);
      if (System.Pump != nullptr && System.Pump() != 0) break;
    }
  }
  while (GetMicrosecondCount() < start + span) {
  }
  return 0;
}

static void ToLocalDateTime(const PlatformDateTime& from, LocalDateTime* out) {
  out->Year = from.Year;
  out->Month = from.Month;
  out->Day = from.Day;
  out->Hour = from.Hour;
  out->Minute = from.Minute;
  out->Second = from.Second;
}

int GetLocalDateTime(LocalDateTime* out) {
  if (out == nullptr) return -1;
  PlatformDateTime now;
  PlatformLocalDateTime(&now);
  ToLocalDateTime(now, out);
  return 0;
}

int FileTimeToLocalDateTime(int64_t unixSeconds, LocalDateTime* out) {
  if (out == nullptr) return -1;
  PlatformDateTime local;
  PlatformUnixTimeToLocal(unixSeconds, &local);
  ToLocalDateTime(local, out);
  return 0;
}

// ---------------------------------------------------------------- Machine facts

int CollectProcessorFacts(int measureSpeed) {
  PlatformCpuFeatures cpu;
  PlatformGetCpuFeatures(&cpu);
  ProcessorFacts* facts = &System.Processor;
  // These facts come straight from the platform layer, so the function does not depend on
  // LoadSystemLibraries.
  facts->LogicalProcessors = PlatformLogicalProcessorCount();
  facts->HasTsc = cpu.HasTsc;
  facts->MmxUsable = cpu.HasMmx;
  facts->SseUsable = cpu.HasSse;
  facts->Sse2Usable = cpu.HasSse2;
  snprintf(System.Information.ProcessorText, sizeof(System.Information.ProcessorText), "%s", cpu.Brand);
  // When no measurement is asked for and the counter exists, the speed from an earlier call is
  // kept.
  if (measureSpeed && facts->HasTsc) {
    // Time-stamp counter over 100 ms of the fine clock.
    int64_t t0 = PlatformCounterTicks();
    uint64_t c0 = PlatformReadTimeStampCounter();
    int64_t frequency = PlatformCounterFrequency();
    while (PlatformCounterTicks() - t0 < frequency / 10) {
    }
    uint64_t c1 = PlatformReadTimeStampCounter();
    int64_t t1 = PlatformCounterTicks();
    // Dividing by the ticks that really passed, not by a nominal 100 ms, keeps an overrun of the
    // loop from skewing the result. At 10 MHz, 300000000 cycles over 1000000 ticks give 3000000000
    // per second, stored as 3000 MHz.
    UInt128 product = Mul64To128(c1 - c0, static_cast<uint64_t>(frequency));
    facts->CyclesPerSecond = static_cast<int64_t>(Div128By64(product, static_cast<uint64_t>(t1 - t0)));
    System.Information.ProcessorMhz = static_cast<int>(facts->CyclesPerSecond / 1000000);
  } else if (!facts->HasTsc) {
    facts->CyclesPerSecond = 0;
  }
  return 0;
}

int CollectSystemInformation() {
  PlatformOsVersion os;
  PlatformGetOsVersion(&os);
  // The kernel's version text is cut where the whole line would not fit.
  snprintf(System.Information.OsText, sizeof(System.Information.OsText), "%s ( Build %d %.100s )", os.Name,
           os.Build, os.Extra);
  PlatformGetMemory(&System.Information.AvailableMemory, &System.Information.TotalMemory);
  // The processor name is fetched here only if CollectProcessorFacts has not stored one already,
  // so the two calls work in either order.
  if (System.Information.ProcessorText[0] == '\0') {
    PlatformCpuFeatures cpu;
    PlatformGetCpuFeatures(&cpu);
    snprintf(System.Information.ProcessorText, sizeof(System.Information.ProcessorText), "%s", cpu.Brand);
  }
  return 0;
}

// Both getters return pointers into the module's own state: the caller must not free them, and
// later collecting calls change what they show.
const ProcessorFacts* GetProcessorFacts() { return &System.Processor; }
const SystemInformation* GetSystemInformationRecord() { return &System.Information; }

int SetProcessorMhz(int mhz) {
  // Replaces the recorded speed until a later measuring call to CollectProcessorFacts overwrites
  // it.
  System.Information.ProcessorMhz = mhz;
  return 0;
}

// These three answers are 0 until CollectProcessorFacts has run.
int IsMmxUsable() { return System.Processor.MmxUsable; }
int IsSseUsable() { return System.Processor.SseUsable; }
int IsSse2Usable() { return System.Processor.Sse2Usable; }

int GetEngineVersion(int* versionCode, int* directXVersion, int* osCode) {
  if (versionCode != nullptr) *versionCode = EngineVersionCode;
  if (directXVersion != nullptr) *directXVersion = EngineDirectXVersion;
  if (osCode != nullptr) *osCode = EngineOsCodeLinux;
  return 0;
}

static void CopyText(char* out, const char* text) {
  // Each text buffer passed in must hold 256 bytes; longer text is cut to 255 characters plus the
  // terminator.
  if (out != nullptr) snprintf(out, 256, "%s", text);
}

static void CopyMegabytes(double* out, uint64_t bytes) {
  // Converted to double before dividing, so fractions survive: 1610612736 bytes give 1536.0.
  if (out != nullptr) *out = static_cast<double>(bytes) / 1048576.0;
}

int GetSystemInformation(char* osText, char* secondText, char* processorText, int* processorMhz,
                         double* freeMemoryMb, double* totalMemoryMb, char* thirdText, char* fourthText,
                         double* thirdMemoryMb, double* fourthMemoryMb) {
  // Only copies what was recorded earlier, so CollectSystemInformation has to run first for the
  // system text and memory figures. Any output pointer may be null to skip that value.
  const SystemInformation& info = System.Information;
  CopyText(osText, info.OsText);
  CopyText(secondText, info.SecondText);
  CopyText(processorText, info.ProcessorText);
  if (processorMhz != nullptr) *processorMhz = info.ProcessorMhz;
  CopyMegabytes(freeMemoryMb, info.AvailableMemory);
  CopyMegabytes(totalMemoryMb, info.TotalMemory);
  CopyText(thirdText, info.ThirdText);
  CopyText(fourthText, info.FourthText);
  CopyMegabytes(thirdMemoryMb, info.ThirdMemory);
  CopyMegabytes(fourthMemoryMb, info.FourthMemory);
  return 0;
}
