// ----------------------------------------------------------------------------
// UmMemory - the tracked allocator.
//
// Every engine allocation carries a tag (the end of the allocating source's name, the line,
// a serial ID and the size), is chained into the list of live blocks, and is guarded by
// copies of its identity before and after the caller's bytes. The block is
//   [64-byte header][n caller bytes][trailer: copy of the header's identity]
// where the identity is the tag, ID, line, size and both list pointers.
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>

#include "../Ulmox.h"

// Identity fields, 40 bytes: the order of the 32-bit layout with the pointers widened.
struct TrackedBlockIdentity {
  char FileTag[16];
  uint16_t Id;
  uint16_t Line;
  uint32_t Size;
  // 64 bits wide whatever the pointer size, so that the identity is five words everywhere
  // (a 32-bit pointer is the low half: the targets are little-endian).
  union {
    struct TrackedBlockHeader* Older;
    uint64_t OlderField;
  };
  union {
    struct TrackedBlockHeader* Newer;
    uint64_t NewerField;
  };
};
static_assert(sizeof(void*) == 8 || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a narrow pointer is the low half");

// 80 bytes, so the caller's bytes stay 16-byte aligned.
struct TrackedBlockHeader {
  TrackedBlockIdentity Identity;
  TrackedBlockIdentity Copy;  // must always equal Identity
};

constexpr size_t TrackedIdentitySize = sizeof(TrackedBlockIdentity);
constexpr size_t TrackedHeaderSize = sizeof(TrackedBlockHeader);
constexpr size_t TrackedOverhead = TrackedHeaderSize + TrackedIdentitySize;
// Largest caller size: a block's stored size is 32-bit and the heap request must not
// overflow. Totals over all blocks are kept in 64 bits.
constexpr size_t TrackedMaxSize = 0x7FFFFFFFu - TrackedOverhead;

// The heap under the allocator: the C library's malloc, realloc and free, unless a test
// puts another in place.
struct TrackedHeap {
  void* (*Alloc)(size_t size);
  void* (*Realloc)(void* block, size_t size);
  void (*Free)(void* block);
};
// Installs a heap (null: the C library's) while no block is live; the previous heap, or
// null when blocks are live and nothing changed.
const TrackedHeap* SetTrackedHeap(const TrackedHeap* heap);

void* TrackedAlloc(size_t size, const char* sourcePath, int line);
void* TrackedAllocZeroed(size_t size, const char* sourcePath, int line);
void* TrackedRealloc(void* pointer, size_t size, const char* sourcePath, int line);
int TrackedFree(void* pointer);

// Writes one block line ("\tsize:...") for the header; with data, its first bytes follow.
int WriteTrackedBlockLine(const TrackedBlockHeader* header, int withData);

#define UM_ALLOC(size) TrackedAlloc((size), __FILE_NAME__, __LINE__)
#define UM_CALLOC(size) TrackedAllocZeroed((size), __FILE_NAME__, __LINE__)
#define UM_REALLOC(pointer, size) TrackedRealloc((pointer), (size), __FILE_NAME__, __LINE__)
#define UM_FREE(pointer) TrackedFree(pointer)
