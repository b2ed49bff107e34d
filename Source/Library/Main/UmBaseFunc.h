// ----------------------------------------------------------------------------
// UmBaseFunc - characters, strings, numbers, random numbers, threads and locks.
//
// The engine keeps its own notion of the multi-byte character set so that a Shift-JIS
// path or message is never cut inside a character. Everything here is plain and
// synchronous; threads and the clock come from the platform layer.
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <mutex>

#include "../Ulmox.h"

// ---------------------------------------------------------------- Character sets
// EngineCharset and its setter and getters are declared in Ulmox.h.
// The lead-byte test of a double-byte charset; UTF-8 has no double-byte leads (0).
int IsDoubleByteLead(unsigned char byte, int charset);
// 0 a one-byte character, 1 the first byte of a longer one, 2 a later byte of it, -1 at or
// past the terminator.
int ClassifyCharAt(const char* text, int position, int charset);
// Bytes of the character that starts at text (1..4), never past the terminator: a lead byte
// before the terminator, or a broken UTF-8 sequence, is one character of what it has.
int CharLengthAt(const char* text, int charset);
// The UTF-8 character in the first `left` bytes of text: its length (1..4, 0 when left is 0)
// and its code point. A broken sequence (cut, overlong, a surrogate, beyond U+10FFFF) gives
// U+FFFD over its longest valid start, so that decoding always moves on.
constexpr uint32_t ReplacementCharacter = 0xFFFD;
int DecodeUtf8(const char* text, size_t left, uint32_t* codePoint);
// Where to cut text, which holds at least limit bytes of a longer text, so that the first
// part (at most limit bytes) ends on a character boundary.
size_t CharBoundaryBefore(const char* text, size_t limit, int charset);
// Chooses the character set from the system code page when none is set yet.
int ChooseEngineCharsetFromCodePage(int oemCodePage);

// ---------------------------------------------------------------- Wildcards
// The character set of texts that are UTF-8 (names on disk) whatever the engine's is.
constexpr int WildcardCharsetUtf8 = EngineCharset_Utf8;
// "*" any run of characters, "?" one character: a double-byte character of the charset (or a
// UTF-8 sequence with WildcardCharsetUtf8) counts as one. caseBlind: single-byte letters
// match regardless of case. 1 when the whole name matches, else 0.
int WildcardMatch(const char* pattern, const char* name, int charset, int caseBlind);

// ---------------------------------------------------------------- Strings (current charset)
char* StrFindChar(const char* text, int character);
char* StrFindLastChar(const char* text, int character);
char* StrToUpper(char* text);
int StrEqual(const char* a, const char* b);
int StrEqualNoCase(const char* a, const char* b);
int StrEqualN(const void* a, const void* b, size_t n);
char* StrCopyN(char* destination, const char* source, int n);
char* StrCopy(char* destination, const char* source);
char* StrAppend(char* destination, const char* source);
int StrLength(const char* text);
char* StrFindText(const char* text, const char* pattern);
int MemEqual(const void* a, const void* b, size_t n);
// MemEqual with ASCII letters compared without case.
int MemEqualNoCase(const void* a, const void* b, size_t n);

// UTF-16 twins: they step over surrogate pairs instead of double-byte characters.
char16_t* StrFindCharW(const char16_t* text, int character);
char16_t* StrFindLastCharW(const char16_t* text, int character);
char16_t* StrToUpperW(char16_t* text);
int StrEqualW(const char16_t* a, const char16_t* b);
int StrEqualNoCaseW(const char16_t* a, const char16_t* b);
char16_t* StrCopyNW(char16_t* destination, const char16_t* source, int n);
int StrLengthW(const char16_t* text);

int ParseInt(const char* text);
double ParseFloat(const char* text);
char* IntToText(int value, char* buffer, int radix);

// Code-page conversion. Returns the number of units written without the terminator, or -1.
// The output is always terminated when outputSize > 0; a text that does not fit is cut at a
// character boundary.
int ConvertWideToMultiByte(int codePage, const char16_t* text, char* output, int outputSize);
int ConvertMultiByteToWide(int codePage, const char* text, char16_t* output, int outputUnits);
// UTF-8 text (names from files, the OS) in the engine's charset (Shift-JIS until one is chosen).
int ConvertUtf8ToEngineText(const char* text, char* output, size_t outputSize);

// ---------------------------------------------------------------- Numbers
struct UInt128 {
  uint64_t Low;
  uint64_t High;
};
UInt128 Mul64To128(uint64_t a, uint64_t b);
// Quotient of a 128-bit value by a 64-bit divisor; saturates to UINT64_MAX on overflow or
// division by zero.
uint64_t Div128By64(UInt128 value, uint64_t divisor);

int FloatToIntTrunc(float value);
int DoubleToIntTrunc(double value);
int64_t DoubleToInt64Trunc(double value);

struct ClipRectangle {
  int Left;
  int Top;
  int Right;
  int Bottom;
};
// Intersects rect with clip in place; returns 1 when something is left, 0 when empty.
int ClipRectToRect(ClipRectangle* rect, const ClipRectangle* clip);

// ---------------------------------------------------------------- Random numbers
uint32_t RandomNext32();

// ---------------------------------------------------------------- Locks
// The engine's re-entrant lock with a record of its last holder (for debugging only).
// Re-entry is counted here rather than in the OS mutex, which keeps the common path short;
// every member is constant-initialised, so a lock at namespace scope works before main.
struct TracedLock {
  std::mutex Mutex;
  std::atomic<uint32_t> Owner{0};  // thread id of the holder, 0 when free
  int Depth = 0;
  char HolderPath[256] = {};
  int HolderLine = 0;
  uint32_t HolderThread = 0;
  const char* HolderPathSource = nullptr;  // the text HolderPath was copied from, to skip repeat copies
};
int TracedLockInit(TracedLock* lock);
int TracedLockDelete(TracedLock* lock);
int TracedLockEnter(TracedLock* lock, const char* sourcePath, int line);
int TracedLockLeave(TracedLock* lock);

#define UM_LOCK(lock) TracedLockEnter((lock), __FILE_NAME__, __LINE__)
#define UM_UNLOCK(lock) TracedLockLeave(lock)

// Holds a traced lock until the end of the scope; UM_LOCK_SCOPE records the caller's line.
struct LockScope {
  LockScope(TracedLock* lock, const char* sourcePath, int line) : Lock(lock) { TracedLockEnter(lock, sourcePath, line); }
  ~LockScope() { TracedLockLeave(Lock); }
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;
  TracedLock* Lock;
};
#define UM_LOCK_SCOPE(lock) LockScope lockScope_((lock), __FILE_NAME__, __LINE__)

// ---------------------------------------------------------------- Threads
struct PlatformThread;
struct EngineThread;
typedef void (*EngineThreadEntry)(EngineThread* thread, void* argument);

struct EngineThread {
  EngineThreadEntry Entry;
  void* Argument;
  PlatformThread* Thread;  // the OS thread, owned by the platform layer
  uint32_t ThreadId;
};

enum EngineThreadPriority {
  EngineThreadPriority_Lowest = 0,
  EngineThreadPriority_BelowNormal = 1,
  EngineThreadPriority_Normal = 2,
  EngineThreadPriority_Highest = 3,
};

int CreateEngineThread(EngineThread* thread, EngineThreadEntry entry, void* argument);
int ResumeEngineThread(EngineThread* thread);
int SuspendCurrentThread();
int SetEngineThreadPriority(EngineThread* thread, int level);
uint32_t GetEngineThreadId(EngineThread* thread);
// Waits for the thread to end (it must have been resumed) and releases the OS thread.
int CloseEngineThread(EngineThread* thread);
int SleepMs(int milliseconds);
uint32_t GetCurrentEngineThreadId();
