// ----------------------------------------------------------------------------
// UmStream - one bounded reader: the stream helpers (exact reads, lengths, ranges), streams
// over memory blocks, little-endian fields and a byte cursor that never passes the end of
// its buffer.
//
// StreamData, StreamFunctions and the memory streams are declared in Ulmox.h because
// programs call them; this module is their home inside the engine (the file-stream table
// lives with the file layer). Decoders read through the helpers here; those that walk
// variable-length records parse them with the byte cursor, so a length taken from a file is
// checked as it is used.
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>

#include "../Ulmox.h"

// ---------------------------------------------------------------- Streams
// origin 0 start, 1 current, 2 end; the stream's own result (0 on success).
int StreamSeek(StreamData* stream, int64_t offset, int origin);
// Up to n bytes, gathered over short reads: fewer only at the end of the stream or when it
// fails. The bytes read.
size_t StreamReadUpTo(StreamData* stream, void* buffer, size_t n);
// Exactly n bytes (gathered over short reads), or -1.
int StreamReadExact(StreamData* stream, void* buffer, size_t n);
// Total length of the stream; the position is back at 0 afterwards. -1 when it cannot seek.
int64_t StreamLength(StreamData* stream);
// Bytes from the current position to the end; the position is unchanged. -1 on failure.
int64_t StreamBytesLeft(StreamData* stream);
// Everything from offset to end (end <= stream length) in one tracked block (UM_FREE), with
// its size in *outSize; null when the range is negative, passes the allocator's limit or
// cannot be read whole.
uint8_t* StreamReadRange(StreamData* stream, int64_t offset, int64_t end, size_t* outSize);

// ---------------------------------------------------------------- Little-endian fields
// At p, which the caller has checked lies wholly inside its buffer.
inline uint16_t Le16(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t Le32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}
inline uint64_t Le64(const void* p) {
  return Le32(p) | (static_cast<uint64_t>(Le32(static_cast<const uint8_t*>(p) + 4)) << 32);
}
// The low 16, 32 or 64 bits of v.
inline void PutLe16(void* p, uint64_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(void* p, uint64_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLe64(void* p, uint64_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---------------------------------------------------------------- Byte cursor
// Reads fields one after another from a buffer. A read that would pass the end takes
// nothing, returns 0 (or null) and sets Failed, which stays set: a parser reads a whole
// record and checks Failed once.
struct ByteCursor {
  const uint8_t* Data;
  size_t Size;
  size_t Position;
  int Failed;

  // The next n bytes, or null when fewer are left.
  const uint8_t* Take(size_t n) {
    if (n > Size - Position) {
      Failed = 1;
      return nullptr;
    }
    const uint8_t* p = Data + Position;
    Position += n;
    return p;
  }
  uint8_t Byte() {
    const uint8_t* p = Take(1);
    return p != nullptr ? p[0] : 0;
  }
  uint16_t Le16() {
    const uint8_t* p = Take(2);
    return p != nullptr ? ::Le16(p) : 0;
  }
  uint32_t Le32() {
    const uint8_t* p = Take(4);
    return p != nullptr ? ::Le32(p) : 0;
  }
  uint64_t Le64() {
    const uint8_t* p = Take(8);
    return p != nullptr ? ::Le64(p) : 0;
  }
  size_t Left() const { return Size - Position; }
};

// A cursor at the start of size bytes at data.
inline ByteCursor MakeByteCursor(const void* data, size_t size) {
  return ByteCursor{static_cast<const uint8_t*>(data), size, 0, 0};
}
