// ----------------------------------------------------------------------------
// UmRingBuffer - a growable ring of bytes with put, take and peek.
// Depends on: UmMemory, UmLog.
// ----------------------------------------------------------------------------
#pragma once

struct ByteRing {
  unsigned char* Data;
  int ReadPos;
  int WritePos;
  int Length;
  int Capacity;
};

int ByteRingInit(ByteRing* ring);
int ByteRingFree(ByteRing* ring);
int ByteRingLength(ByteRing* ring);
int ByteRingSpace(ByteRing* ring);
// Makes room for n more bytes; the ring keeps its data in order.
int ByteRingReserve(ByteRing* ring, int n);
int ByteRingPut(ByteRing* ring, const void* data, int n);
// Copies n bytes from the read side (and consumes them unless peeking); -1 when fewer are
// there.
int ByteRingTake(ByteRing* ring, void* buffer, int n, int peek);
// Marks n bytes written at the write position / consumed at the read position.
int ByteRingCommitWrite(ByteRing* ring, int n);
int ByteRingCommitRead(ByteRing* ring, int n);
