// ----------------------------------------------------------------------------
// UmMemory - the tracked allocator.
// Depends on: UmLog (the dump and trace lines), UmBaseFunc (the lock). Log and tracked memory
// need each other: the log holds long lines in tracked memory.
//
// Every block is chained newest-first to a static sentinel. Each header holds its identity
// twice, and the trailer after the caller's bytes holds it a third time; all three are
// rewritten together whenever the block or its neighbour pointers change, so a free that
// finds them different has found an overwrite.
// ----------------------------------------------------------------------------
#include "UmMemory.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "UmBaseFunc.h"
#include "UmLog.h"

static int WriteBlockLine(const TrackedBlockIdentity& id, uintptr_t address, int withData);

namespace {

struct MemoryState {
  alignas(16) unsigned char SentinelBlock[TrackedOverhead];
  TrackedBlockHeader* Newest = nullptr;
  uint16_t NextId = 0;
  int64_t TotalSize = 0;  // may pass 2 GB although no single block can
  int32_t Count = 0;
  int TraceSize = 0;
  int TraceAll = 0;
  int PrintTotals = 0;
  int CheckEach = 0;
  const char* LastTagSource = nullptr;
  char LastTag[16] = {};
};

MemoryState Memory;

void* LibraryAlloc(size_t size) { return malloc(size); }
void* LibraryRealloc(void* block, size_t size) { return realloc(block, size); }
void LibraryFree(void* block) { free(block); }

constexpr TrackedHeap LibraryHeap = {LibraryAlloc, LibraryRealloc, LibraryFree};
const TrackedHeap* Heap = &LibraryHeap;

// Constant-initialised: exists before the first allocation of any thread, never destroyed.
constinit TracedLock AllocLock;

TrackedBlockHeader* Sentinel() { return reinterpret_cast<TrackedBlockHeader*>(Memory.SentinelBlock); }

inline unsigned char* CallerBytes(TrackedBlockHeader* header) {
  return reinterpret_cast<unsigned char*>(header) + TrackedHeaderSize;
}

inline TrackedBlockIdentity* TrailerOf(TrackedBlockHeader* header, uint32_t size) {
  return reinterpret_cast<TrackedBlockIdentity*>(CallerBytes(header) + size);
}

// An identity as five 64-bit words: the tag (two words), ID | line << 16 | size << 32, and
// the two neighbour pointers. Identities are assembled and copied word by word because
// this runs on every allocation, and reading a block back right after narrower stores into
// it stalls store forwarding.
struct IdentityWords {
  uint64_t W[5];
};
static_assert(sizeof(IdentityWords) == TrackedIdentitySize, "identity layout");

// A list pointer as its 64-bit field holds it (zero-extended where pointers are 32-bit).
inline uint64_t PointerWord(const TrackedBlockHeader* block) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block));
}

inline IdentityWords LoadIdentity(const TrackedBlockHeader* header) {
  IdentityWords words;
  memcpy(&words, &header->Identity, sizeof(words));
  return words;
}

// Writes the identity into the header, its copy and the trailer.
inline void StoreIdentity(TrackedBlockHeader* header, const IdentityWords& words) {
  uint32_t size = static_cast<uint32_t>(words.W[2] >> 32);
  memcpy(&header->Identity, &words, sizeof(words));
  memcpy(&header->Copy, &words, sizeof(words));
  memcpy(TrailerOf(header, size), &words, sizeof(words));
}

inline void RewriteCopies(TrackedBlockHeader* header) { StoreIdentity(header, LoadIdentity(header)); }

inline void SetNewer(TrackedBlockHeader* block, TrackedBlockHeader* newer) {
  IdentityWords words = LoadIdentity(block);
  words.W[4] = PointerWord(newer);
  StoreIdentity(block, words);
}

inline void SetOlder(TrackedBlockHeader* block, TrackedBlockHeader* older) {
  IdentityWords words = LoadIdentity(block);
  words.W[3] = PointerWord(older);
  StoreIdentity(block, words);
}

// The identity of a block with a fresh tag, line and ID. The tag of the last source path is
// kept: callers pass literals, so the same pointer means the same text.
IdentityWords MakeIdentity(const char* sourcePath, int line, size_t size, TrackedBlockHeader* older,
                           TrackedBlockHeader* newer) {
  if (sourcePath != Memory.LastTagSource || sourcePath == nullptr) {
    memset(Memory.LastTag, 0xA5, sizeof(Memory.LastTag));
    if (sourcePath == nullptr) {
      Memory.LastTag[0] = '\0';
    } else {
      size_t length = strlen(sourcePath);
      const char* tail = length > 15 ? sourcePath + (length - 15) : sourcePath;
      size_t keep = length > 15 ? 15 : length;
      memcpy(Memory.LastTag, tail, keep);
      Memory.LastTag[keep] = '\0';
    }
    Memory.LastTagSource = sourcePath;
  }
  IdentityWords words;
  memcpy(&words.W[0], Memory.LastTag, 16);
  words.W[2] = static_cast<uint64_t>(Memory.NextId++) | (static_cast<uint64_t>(static_cast<uint16_t>(line)) << 16) |
               (static_cast<uint64_t>(size) << 32);
  words.W[3] = PointerWord(older);
  words.W[4] = PointerWord(newer);
  return words;
}

void InitSentinel() {
  TrackedBlockHeader* sentinel = Sentinel();
  if (Memory.Newest != nullptr) return;
  memset(sentinel, 0, TrackedOverhead);
  RewriteCopies(sentinel);
  Memory.Newest = sentinel;
}

bool IsTraced(uint32_t size) {
  return Memory.TraceSize < 0 || static_cast<uint32_t>(Memory.TraceSize) == size || Memory.TraceAll == 1;
}

void AfterChange(TrackedBlockHeader* header, const char* prefix) {
  if (IsTraced(header->Identity.Size)) {
    WriteLogLine(prefix);
    WriteTrackedBlockLine(header, 1);
  }
  if (Memory.PrintTotals == 1) PrintTrackedAllocTotals();
}

// "%02x" of 32 identity bytes in the BASE/TEMP layout: groups of four, a wider gap after 16.
void WriteIdentityBytes(const char* label, const void* identity) {
  const unsigned char* b = static_cast<const unsigned char*>(identity);
  char line[LogFormatBufferSize];
  int at = snprintf(line, sizeof(line), "%s", label);
  for (size_t i = 0; i < TrackedIdentitySize && at < static_cast<int>(sizeof(line)) - 8; ++i) {
    const char* gap = i == 0 ? "" : (i % 16 == 0) ? "    " : (i % 4 == 0) ? "  " : " ";
    at += snprintf(line + at, sizeof(line) - static_cast<size_t>(at), "%s%02x", gap, b[i]);
  }
  WriteLogFormat("%s", line);
}

// Checks one block; an overwrite is reported and ends the process at once.
void CheckBlock(TrackedBlockHeader* header) {
  TrackedBlockIdentity* trailer = TrailerOf(header, header->Copy.Size);
  if (memcmp(&header->Identity, &header->Copy, TrackedIdentitySize) == 0 &&
      memcmp(&header->Identity, trailer, TrackedIdentitySize) == 0)
    return;
  WriteLogLine("以下のメモリ確保情報が破損しました、強制終了します\n");
  WriteIdentityBytes("HEAD  BASE:", &header->Identity);
  WriteIdentityBytes("HEAD TEMP1:", &header->Copy);
  WriteIdentityBytes("HEAD TEMP2:", trailer);
  // The trailer may stand at any alignment: read it through a copy.
  TrackedBlockIdentity trailerCopy;
  memcpy(&trailerCopy, trailer, TrackedIdentitySize);
  WriteTrackedBlockLine(header, 1);
  WriteBlockLine(header->Copy, reinterpret_cast<uintptr_t>(&header->Copy) + TrackedHeaderSize, 0);
  WriteBlockLine(trailerCopy, reinterpret_cast<uintptr_t>(trailer) + TrackedHeaderSize, 0);
  std::_Exit(-1);
}

}  // namespace

// ---------------------------------------------------------------- Block lines

// The block line for an identity whose caller bytes stand at address.
static int WriteBlockLine(const TrackedBlockIdentity& id, uintptr_t address, int withData) {
  char tag[17];
  memcpy(tag, id.FileTag, 16);
  tag[16] = '\0';
  char line[512];
  long long size = id.Size;
  int at = snprintf(line, sizeof(line),
                    "\tsize:%10lld(%10.3fkb)  file:%-26s  line:%-5d  ID:%-5d  addr:%016" PRIxPTR, size,
                    static_cast<double>(id.Size) / 1024.0, tag, id.Line, id.Id, address);
  if (withData) {
    const unsigned char* data = reinterpret_cast<const unsigned char*>(address);
    size_t shown = id.Size < 16 ? id.Size : 16;
    at += snprintf(line + at, sizeof(line) - static_cast<size_t>(at), "  data:<");
    for (size_t i = 0; i < shown; ++i) line[at++] = (data[i] >= 0x20 && data[i] <= 0x7F) ? static_cast<char>(data[i]) : '.';
    at += snprintf(line + at, sizeof(line) - static_cast<size_t>(at), "> [");
    for (size_t i = 0; i < shown; ++i)
      at += snprintf(line + at, sizeof(line) - static_cast<size_t>(at), i == 0 ? "%02x" : " %02x", data[i]);
    snprintf(line + at, sizeof(line) - static_cast<size_t>(at), "]\n");
  } else {
    snprintf(line + at, sizeof(line) - static_cast<size_t>(at), "\n");
  }
  return WriteLogLine(line);
}

int WriteTrackedBlockLine(const TrackedBlockHeader* header, int withData) {
  return WriteBlockLine(header->Identity, reinterpret_cast<uintptr_t>(header) + TrackedHeaderSize, withData);
}

// ---------------------------------------------------------------- Allocation

void* TrackedAlloc(size_t size, const char* sourcePath, int line) {
  UM_LOCK_SCOPE(&AllocLock);
  InitSentinel();
  TrackedBlockHeader* header =
      size <= TrackedMaxSize ? static_cast<TrackedBlockHeader*>(Heap->Alloc(size + TrackedOverhead)) : nullptr;
  if (header == nullptr) {
    DumpTrackedAllocations();
    CheckTrackedAllocations();
    return nullptr;
  }
  TrackedBlockHeader* older = Memory.Newest;
  StoreIdentity(header, MakeIdentity(sourcePath, line, size, older, nullptr));
  SetNewer(older, header);
  Memory.Newest = header;
  Memory.TotalSize += static_cast<int64_t>(size);
  Memory.Count += 1;
  AfterChange(header, "mem alloc  ");
  if (Memory.CheckEach == 1) CheckTrackedAllocations();
  return CallerBytes(header);
}

void* TrackedAllocZeroed(size_t size, const char* sourcePath, int line) {
  void* pointer = TrackedAlloc(size, sourcePath, line);
  if (pointer != nullptr) memset(pointer, 0, size);
  return pointer;
}

void* TrackedRealloc(void* pointer, size_t size, const char* sourcePath, int line) {
  if (pointer == nullptr) return TrackedAlloc(size, sourcePath, line);
  UM_LOCK_SCOPE(&AllocLock);
  TrackedBlockHeader* header = reinterpret_cast<TrackedBlockHeader*>(static_cast<unsigned char*>(pointer) - TrackedHeaderSize);
  uint32_t oldSize = header->Identity.Size;
  if (size != oldSize) {
    TrackedBlockHeader* moved =
        size <= TrackedMaxSize ? static_cast<TrackedBlockHeader*>(Heap->Realloc(header, size + TrackedOverhead)) : nullptr;
    if (moved == nullptr) {
      DumpTrackedAllocations();
      return nullptr;
    }
    header = moved;
  }
  TrackedBlockHeader* older = header->Identity.Older;
  TrackedBlockHeader* newer = header->Identity.Newer;
  StoreIdentity(header, MakeIdentity(sourcePath, line, size, older, newer));
  SetNewer(older, header);
  if (newer != nullptr) SetOlder(newer, header);
  else Memory.Newest = header;
  Memory.TotalSize -= static_cast<int64_t>(oldSize);
  Memory.TotalSize += static_cast<int64_t>(size);
  AfterChange(header, "mem realloc  ");
  if (Memory.CheckEach == 1) CheckTrackedAllocations();
  return CallerBytes(header);
}

int TrackedFree(void* pointer) {
  if (pointer == nullptr) return 0;
  UM_LOCK_SCOPE(&AllocLock);
  TrackedBlockHeader* header = reinterpret_cast<TrackedBlockHeader*>(static_cast<unsigned char*>(pointer) - TrackedHeaderSize);
  Memory.TotalSize -= static_cast<int64_t>(header->Identity.Size);
  Memory.Count -= 1;
  if (Memory.CheckEach == 1) CheckTrackedAllocations();
  else CheckBlock(header);
  TrackedBlockHeader* older = header->Identity.Older;
  TrackedBlockHeader* newer = header->Identity.Newer;
  SetNewer(older, newer);
  if (newer != nullptr) SetOlder(newer, older);
  else Memory.Newest = older;
  AfterChange(header, "mem free  ");
  Heap->Free(header);
  return 0;
}

// ---------------------------------------------------------------- Reports

int CheckTrackedAllocations() {
  UM_LOCK_SCOPE(&AllocLock);
  for (TrackedBlockHeader* block = Memory.Newest; block != nullptr && block != Sentinel(); block = block->Identity.Older)
    CheckBlock(block);
  return 0;
}

int DumpTrackedAllocations() {
  UM_LOCK_SCOPE(&AllocLock);
  WriteLogLine("\n");
  WriteLogLine("Alloc memory dump\n");
  for (TrackedBlockHeader* block = Memory.Newest; block != nullptr && block != Sentinel(); block = block->Identity.Older)
    WriteTrackedBlockLine(block, 1);
  PrintTrackedAllocTotals();
  WriteLogLine("\n");
  return 0;
}

int PrintTrackedAllocTotals() {
  WriteLogFormat("\tTotal size:%lld(%.3fkb)  Alloc num:%d", static_cast<long long>(Memory.TotalSize),
                 static_cast<double>(Memory.TotalSize) / 1024.0, Memory.Count);
  return 0;
}

// The int form cannot hold a total past 2 GB: it answers INT_MAX rather than a wrong figure.
int GetTrackedAllocTotal() {
  int64_t total = GetTrackedAllocTotal64();
  return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}
int64_t GetTrackedAllocTotal64() {
  UM_LOCK_SCOPE(&AllocLock);
  return Memory.TotalSize;
}
int GetTrackedAllocCount() {
  UM_LOCK_SCOPE(&AllocLock);
  return Memory.Count;
}

const TrackedHeap* SetTrackedHeap(const TrackedHeap* heap) {
  UM_LOCK_SCOPE(&AllocLock);
  // A block must go back to the heap it came from.
  if (Memory.Count != 0) return nullptr;
  const TrackedHeap* previous = Heap;
  Heap = heap != nullptr ? heap : &LibraryHeap;
  return previous;
}

static int SwapSetting(int* setting, int value) {
  UM_LOCK_SCOPE(&AllocLock);
  int old = *setting;
  *setting = value;
  return old;
}

int SetAllocTraceSize(int size) { return SwapSetting(&Memory.TraceSize, size); }
int SetAllocTraceAll(int flag) { return SwapSetting(&Memory.TraceAll, flag); }
int SetAllocPrintTotals(int flag) { return SwapSetting(&Memory.PrintTotals, flag); }
int SetAllocCheckEach(int flag) { return SwapSetting(&Memory.CheckEach, flag); }
