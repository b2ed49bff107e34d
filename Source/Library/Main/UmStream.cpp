// ----------------------------------------------------------------------------
// UmStream - one bounded reader over StreamData, and the memory streams.
// Depends on: UmMemory.
//
// A stream's Read may deliver fewer bytes than asked for (a file-access thread, an archive
// entry), so the exact reads here gather until the count is reached or the stream ends.
// ----------------------------------------------------------------------------
#include "UmStream.h"

#include <cstring>

#include "UmMemory.h"

// ---------------------------------------------------------------- Streams

int StreamSeek(StreamData* stream, int64_t offset, int origin) {
  return stream->Functions.Seek(stream->Handle, offset, origin);
}

// Item size is passed as 1, so the result of each call counts bytes and can be added straight to
// done. A partial result is kept: asking for 100 and getting 60, then 0, returns 60.
size_t StreamReadUpTo(StreamData* stream, void* buffer, size_t n) {
  size_t done = 0;
  while (done < n) {
    size_t got = stream->Functions.Read(static_cast<uint8_t*>(buffer) + done, 1, n - done, stream->Handle);
    // The end, a failure, or a stream that claims more than it was asked for.
    if (got == 0 || got > n - done) break;
    done += got;
  }
  return done;
}

int StreamReadExact(StreamData* stream, void* buffer, size_t n) { return StreamReadUpTo(stream, buffer, n) == n ? 0 : -1; }

// The length comes from seeking to the end and asking for the position, so the caller's place is
// lost; StreamBytesLeft is the variant that restores it.
int64_t StreamLength(StreamData* stream) {
  if (StreamSeek(stream, 0, 2) != 0) return -1;
  int64_t length = stream->Functions.Tell(stream->Handle);
  if (StreamSeek(stream, 0, 0) != 0) return -1;
  return length;
}

int64_t StreamBytesLeft(StreamData* stream) {
  int64_t position = stream->Functions.Tell(stream->Handle);
  if (position < 0 || StreamSeek(stream, 0, 2) != 0) return -1;
  int64_t end = stream->Functions.Tell(stream->Handle);
  if (StreamSeek(stream, position, 0) != 0 || end < position) return -1;
  return end - position;
}

uint8_t* StreamReadRange(StreamData* stream, int64_t offset, int64_t end, size_t* outSize) {
  // The sign and order checks come first, so the subtraction works on two non-negative values and
  // cannot overflow.
  if (offset < 0 || end < offset || end - offset > static_cast<int64_t>(TrackedMaxSize)) return nullptr;
  size_t size = static_cast<size_t>(end - offset);
  if (StreamSeek(stream, offset, 0) != 0) return nullptr;
  // An empty range still allocates one byte, so null means failure only and the caller frees the
  // block in every successful case.
  uint8_t* data = static_cast<uint8_t*>(UM_ALLOC(size > 0 ? size : 1));
  if (data == nullptr) return nullptr;
  // A short read discards the block and leaves *outSize untouched.
  if (StreamReadExact(stream, data, size) != 0) {
    UM_FREE(data);
    return nullptr;
  }
  *outSize = size;
  return data;
}

// ---------------------------------------------------------------- Memory streams

namespace {

struct MemoryStream {
  const unsigned char* Base;
  size_t Size;
  size_t Position;
  int AtEnd;  // set when a read met the end
};

int64_t MemoryTell(void* handle) { return static_cast<int64_t>(static_cast<MemoryStream*>(handle)->Position); }

int MemorySeek(void* handle, int64_t offset, int origin) {
  MemoryStream* stream = static_cast<MemoryStream*>(handle);
  // The target is clamped, not refused. With Size 100 and Position 40, origin 1 and offset -60
  // gives -20 and lands on 0; origin 2 and offset 10 gives 110 and lands on 100. An unknown origin
  // goes to the start.
  int64_t base = origin == 1 ? static_cast<int64_t>(stream->Position) : origin == 2 ? static_cast<int64_t>(stream->Size) : 0;
  int64_t target;
  if (origin < 0 || origin > 2) {
    target = 0;
  } else if (__builtin_add_overflow(base, offset, &target)) {
    target = offset < 0 ? 0 : INT64_MAX;
  }
  if (target < 0) target = 0;
  if (static_cast<uint64_t>(target) > stream->Size) target = static_cast<int64_t>(stream->Size);
  stream->Position = static_cast<size_t>(target);
  // Any seek clears the end mark, even one that lands on Size; the next read sets it again.
  stream->AtEnd = 0;
  return 0;
}

size_t MemoryRead(void* buffer, size_t itemSize, size_t itemCount, void* handle) {
  MemoryStream* stream = static_cast<MemoryStream*>(handle);
  if (itemSize == 0 || itemCount == 0) return 0;
  // Taking the last bytes does not set AtEnd; only a read that starts at the end does.
  if (stream->Position >= stream->Size) {
    stream->AtEnd = 1;
    return 0;
  }
  size_t left = stream->Size - stream->Position;
  // With 10 bytes left, itemSize 4 and itemCount 5, two items (8 bytes) are copied; the next call
  // finds 2 bytes left and takes the branch below.
  size_t items = left / itemSize;
  if (items == 0) {
    // Less than one item left: hand over those bytes as one item.
    memcpy(buffer, stream->Base + stream->Position, left);
    stream->Position += left;
    return 1;
  }
  // Items is at most left / itemSize, so the product below can neither overflow nor pass the end
  // of the block.
  if (items > itemCount) items = itemCount;
  memcpy(buffer, stream->Base + stream->Position, items * itemSize);
  stream->Position += items * itemSize;
  return items;
}

int MemoryEof(void* handle) { return static_cast<MemoryStream*>(handle)->AtEnd ? 1 : 0; }

int MemoryIdleCheck(void*) { return 1; }

int MemoryClose(void* handle) { return CloseMemoryStream(handle); }

}  // namespace

// The initialiser is positional, so this order must match the member order of StreamFunctions.
const StreamFunctions MemoryStreamFunctions = {MemoryTell, MemorySeek, MemoryRead, MemoryEof, MemoryIdleCheck, MemoryClose};

void* OpenMemoryStream(const void* data, size_t size) {
  if (data == nullptr && size != 0) return nullptr;
  MemoryStream* stream = static_cast<MemoryStream*>(UM_ALLOC(sizeof(MemoryStream)));
  if (stream == nullptr) return nullptr;
  // The bytes are not copied: the caller's block must outlive the stream, and CloseMemoryStream
  // frees only the handle.
  stream->Base = static_cast<const unsigned char*>(data);
  stream->Size = size;
  stream->Position = 0;
  stream->AtEnd = 0;
  return stream;
}

int CloseMemoryStream(void* stream) {
  if (stream == nullptr) return -1;
  UM_FREE(stream);
  return 0;
}

