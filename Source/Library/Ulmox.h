// ----------------------------------------------------------------------------
// Ulmox.h - the public interface of the Ulmox engine.
//
// Everything a game may call. Results are ints: 0, a handle or a count on success and
// -1 on failure; nothing is thrown. Narrow texts are in the engine's multi-byte character
// set (Shift-JIS unless the program chooses another).
// ----------------------------------------------------------------------------
#ifndef ULMOX_H
#define ULMOX_H

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- Random numbers
int SeedRandom(int seed);
int RandomUpTo(int max);

// ---------------------------------------------------------------- Clocks and waits
int GetMillisecondCount();
int64_t GetMicrosecondCount();
int WaitMilliseconds(int ms);

struct LocalDateTime {
  int Year;
  int Month;
  int Day;
  int Hour;
  int Minute;
  int Second;
};
int GetLocalDateTime(LocalDateTime* out);

// ---------------------------------------------------------------- Version and system information
// Any output may be null. Texts are copied into buffers of at least 256 bytes.
int GetEngineVersion(int* versionCode, int* directXVersion, int* osCode);
int GetSystemInformation(char* osText, char* secondText, char* processorText, int* processorMhz,
                         double* freeMemoryMb, double* totalMemoryMb, char* thirdText,
                         char* fourthText, double* thirdMemoryMb, double* fourthMemoryMb);
int IsPerformanceCounterUsed();
int IsMmxUsable();
int IsSseUsable();
int IsSse2Usable();

// ---------------------------------------------------------------- Log
int WriteLogLine(const char* text);
int WriteLogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
int WriteLogFormatRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));
int WriteLogLineWide(const char16_t* text);
int LogIndentIn();
int LogIndentOut();
int SetLogOutput(int flag);
int SetLogTimeStamp(int flag);
int SetLogDateName(int flag);
int SetLogFolder(const char* path);
int SetLogDebugOutput(int flag);  // 1 copies every log text, as UTF-8, to stderr

// ---------------------------------------------------------------- Tracked memory reports
int DumpTrackedAllocations();
int CheckTrackedAllocations();
int PrintTrackedAllocTotals();
int GetTrackedAllocTotal();
int GetTrackedAllocCount();
int SetAllocTraceSize(int size);
int SetAllocTraceAll(int flag);
int SetAllocPrintTotals(int flag);
int SetAllocCheckEach(int flag);

#endif  // ULMOX_H
