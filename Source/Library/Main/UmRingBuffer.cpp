// ----------------------------------------------------------------------------
// UmRingBuffer - a growable ring of bytes (network handles, software sound players).
// Depends on: UmMemory, UmLog.
// ----------------------------------------------------------------------------
#include "UmRingBuffer.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "UmLog.h"
#include "UmMemory.h"

namespace {

// A position that reached the end of the block starts over at 0.
void Normalise(ByteRing* ring) {
  // ReadPos equal to WritePos means either an empty or a full ring, so Length, not the positions,
  // tells how much is held.
  if (ring->ReadPos == ring->Capacity) ring->ReadPos = 0;
  if (ring->WritePos == ring->Capacity) ring->WritePos = 0;
}

}  // namespace

int ByteRingInit(ByteRing* ring) {
  // Overwrites the fields without reading them, so raw memory is fine, but a ring that holds a
  // block must go through ByteRingFree or the block is lost.
  memset(ring, 0, sizeof(*ring));
  return 0;
}

int ByteRingFree(ByteRing* ring) {
  if (ring->Data != nullptr) UM_FREE(ring->Data);
  return ByteRingInit(ring);
}

int ByteRingLength(ByteRing* ring) {
  Normalise(ring);
  return ring->Length;
}

int ByteRingSpace(ByteRing* ring) {
  Normalise(ring);
  return ring->Capacity - ring->Length;
}

int ByteRingReserve(ByteRing* ring, int n) {
  Normalise(ring);
  if (n < 0) return -1;
  if (ring->Capacity - ring->Length >= n) return 0;
  // Spare room keeps small puts from reallocating each time: Length 200 and n 100 ask for 100 +
  // 300 + 1000 = 1400 bytes. The sum is made in 64 bits because it can pass INT_MAX; then the ring
  // stays unchanged.
  int64_t wanted = static_cast<int64_t>(n) + static_cast<int64_t>(ring->Length) * 3 / 2 + 1000;
  if (wanted > INT_MAX) {
    return WriteLogFormat("リングバッファの再確保に失敗しました(確保しようとしたサイズ %lld byte)",
                          static_cast<long long>(wanted));
  }
  int capacity = static_cast<int>(wanted);
  unsigned char* data = static_cast<unsigned char*>(UM_ALLOC(static_cast<size_t>(capacity)));
  if (data == nullptr) {
    // The old contents go too: after a failed allocation the ring is empty with Capacity 0.
    ByteRingFree(ring);
    return WriteLogFormat("リングバッファの再確保に失敗しました(確保しようとしたサイズ %d byte)", capacity);
  }
  if (ring->Length > 0) {
    // The data may wrap, so it is copied in two runs: Capacity 10, ReadPos 8 and Length 5 give 2
    // bytes, then 3 from the start.
    int first = ring->Capacity - ring->ReadPos;
    if (first > ring->Length) first = ring->Length;
    memcpy(data, ring->Data + ring->ReadPos, static_cast<size_t>(first));
    memcpy(data + first, ring->Data, static_cast<size_t>(ring->Length - first));
  }
  if (ring->Data != nullptr) UM_FREE(ring->Data);
  ring->Data = data;
  ring->Capacity = capacity;
  ring->ReadPos = 0;
  ring->WritePos = ring->Length;
  return 0;
}

int ByteRingPut(ByteRing* ring, const void* data, int n) {
  if (n < 0) return -1;
  // Must come before WritePos is used, since growing moves it. Growing also frees the old block,
  // so data must not point into this ring.
  if (ByteRingReserve(ring, n) != 0)
    return WriteLogFormat("リングバッファへのデータの追加に失敗しました(追加する長さ %d byte)", n);
  if (n == 0) return 0;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  int first = ring->Capacity - ring->WritePos;
  if (first > n) first = n;
  memcpy(ring->Data + ring->WritePos, bytes, static_cast<size_t>(first));
  memcpy(ring->Data, bytes + first, static_cast<size_t>(n - first));
  ByteRingCommitWrite(ring, n);
  return 0;
}

int ByteRingTake(ByteRing* ring, void* buffer, int n, int peek) {
  Normalise(ring);
  if (n < 0 || ring->Length < n) return -1;
  if (n == 0) return 0;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  int first = ring->Capacity - ring->ReadPos;
  if (first > n) first = n;
  memcpy(out, ring->Data + ring->ReadPos, static_cast<size_t>(first));
  memcpy(out + first, ring->Data, static_cast<size_t>(n - first));
  if (!peek) ByteRingCommitRead(ring, n);
  return 0;
}

int ByteRingCommitWrite(ByteRing* ring, int n) {
  if (n < 0 || n > ring->Capacity - ring->Length) return -1;
  // Capacity 10, WritePos 7 and n 5 wrap to 2. The test avoids a remainder by zero while there is
  // no block.
  ring->WritePos = ring->Capacity > 0 ? (ring->WritePos + n) % ring->Capacity : 0;
  ring->Length += n;
  return 0;
}

int ByteRingCommitRead(ByteRing* ring, int n) {
  if (n < 0 || n > ring->Length) return -1;
  ring->ReadPos = ring->Capacity > 0 ? (ring->ReadPos + n) % ring->Capacity : 0;
  ring->Length -= n;
  return 0;
}
