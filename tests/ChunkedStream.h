// A stream over another that hands over at most Chunk bytes per read, as a file-access
// thread or an archive entry may. Stream() reads through it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Ulmox.h"

struct ChunkedStream {
  StreamData Inner;
  size_t Chunk;

  StreamData Stream() { return {{Tell, Seek, Read, nullptr, nullptr, nullptr}, this}; }

  static size_t Read(void* buffer, size_t itemSize, size_t itemCount, void* handle) {
    ChunkedStream* s = static_cast<ChunkedStream*>(handle);
    size_t bytes = itemSize * itemCount;
    if (bytes > s->Chunk) bytes = s->Chunk;
    return s->Inner.Functions.Read(buffer, 1, bytes, s->Inner.Handle);
  }
  static int64_t Tell(void* handle) {
    ChunkedStream* s = static_cast<ChunkedStream*>(handle);
    return s->Inner.Functions.Tell(s->Inner.Handle);
  }
  static int Seek(void* handle, int64_t offset, int origin) {
    ChunkedStream* s = static_cast<ChunkedStream*>(handle);
    return s->Inner.Functions.Seek(s->Inner.Handle, offset, origin);
  }
};
