// ----------------------------------------------------------------------------
// UmFile - the file access layer: the uniform read interface (StreamData) over files and
// memory blocks.
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- Streams
// Six operations over an opaque data handle, in this slot order. A decoder keeps a copy of
// the operations and the handle and calls nothing else.
struct StreamFunctions {
  int64_t (*Tell)(void* handle);
  int (*Seek)(void* handle, int64_t offset, int origin);  // origin 0 start, 1 current, 2 end
  size_t (*Read)(void* buffer, size_t itemSize, size_t itemCount, void* handle);
  int (*Eof)(void* handle);
  int (*IdleCheck)(void* handle);
  int (*Close)(void* handle);
};

struct StreamData {
  StreamFunctions Functions;
  void* Handle;
};

extern const StreamFunctions MemoryStreamFunctions;

// A read-only stream over a memory block that the caller keeps alive; null on failure.
void* OpenMemoryStream(const void* data, size_t size);
int CloseMemoryStream(void* stream);
