// ----------------------------------------------------------------------------
// UmFile - the file access layer.
// Depends on: UmMemory.
// ----------------------------------------------------------------------------
#include "UmFile.h"

#include <cstring>

#include "UmMemory.h"

// ---------------------------------------------------------------- Memory streams

namespace {

struct MemoryStream {
  const unsigned char* Base;
  size_t Size;
  size_t Position;
  int AtEnd;  // set when a read wanted more than was left
};

int64_t MemoryTell(void* handle) { return static_cast<int64_t>(static_cast<MemoryStream*>(handle)->Position); }

int MemorySeek(void* handle, int64_t offset, int origin) {
  MemoryStream* stream = static_cast<MemoryStream*>(handle);
  int64_t base = origin == 1 ? static_cast<int64_t>(stream->Position) : origin == 2 ? static_cast<int64_t>(stream->Size) : 0;
  int64_t target = base + offset;
  if (target < 0) target = 0;
  if (static_cast<uint64_t>(target) > stream->Size) target = static_cast<int64_t>(stream->Size);
  stream->Position = static_cast<size_t>(target);
  stream->AtEnd = 0;
  return 0;
}

size_t MemoryRead(void* buffer, size_t itemSize, size_t itemCount, void* handle) {
  MemoryStream* stream = static_cast<MemoryStream*>(handle);
  if (itemSize == 0 || itemCount == 0) return 0;
  size_t left = stream->Size - stream->Position;
  size_t items = left / itemSize;
  if (items >= itemCount) {
    items = itemCount;
  } else {
    stream->AtEnd = 1;
  }
  memcpy(buffer, stream->Base + stream->Position, items * itemSize);
  stream->Position += items * itemSize;
  return items;
}

int MemoryEof(void* handle) {
  MemoryStream* stream = static_cast<MemoryStream*>(handle);
  return (stream->AtEnd || stream->Position >= stream->Size) ? 1 : 0;
}

int MemoryIdleCheck(void*) { return 1; }

int MemoryClose(void* handle) { return CloseMemoryStream(handle); }

}  // namespace

const StreamFunctions MemoryStreamFunctions = {MemoryTell, MemorySeek, MemoryRead, MemoryEof, MemoryIdleCheck, MemoryClose};

void* OpenMemoryStream(const void* data, size_t size) {
  if (data == nullptr && size != 0) return nullptr;
  MemoryStream* stream = static_cast<MemoryStream*>(UM_ALLOC(sizeof(MemoryStream)));
  if (stream == nullptr) return nullptr;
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
