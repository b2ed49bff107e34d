// The bounded reader: exact reads, lengths and ranges over streams, and the byte cursor.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ChunkedStream.h"
#include "TestSupport.h"
#include "UmMemory.h"
#include "UmStream.h"

namespace {

// Opens the stream in the constructor and closes its handle in the destructor. Each test declares
// it after the byte vector, so the handle is closed before the bytes are destroyed. Pass it by
// reference: a copy would close the same handle a second time.
struct MemorySource {
  explicit MemorySource(const std::vector<uint8_t>& bytes)
      : Stream{MemoryStreamFunctions, OpenMemoryStream(bytes.data(), bytes.size())} {}
  ~MemorySource() { CloseMemoryStream(Stream.Handle); }
  StreamData Stream;
};

// Byte i holds i modulo 256. The tests ask for at most 100 bytes, so no value repeats and data
// read from a wrong offset cannot compare equal.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------- Streams

TEST(Stream, ReadExactGathersShortReadsAndRefusesAShortStream) {
  std::vector<uint8_t> bytes = Counting(10);
  MemorySource source(bytes);
  ChunkedStream chunked = {source.Stream, 3};
  StreamData stream = chunked.Stream();
  // One byte more than the stream holds, so the request for 11 at the end has room in the buffer.
  uint8_t out[11] = {};
  ASSERT_EQ(StreamReadExact(&stream, out, 8), 0);
  EXPECT_EQ(memcmp(out, bytes.data(), 8), 0);
  // A count of zero succeeds and must not move the position: the next read still counts on two
  // bytes being left.
  EXPECT_EQ(StreamReadExact(&stream, out, 0), 0);
  EXPECT_EQ(StreamReadExact(&stream, out, 3), -1);  // two bytes left
  // Going back to the start makes the last request fail on length alone: 11 bytes asked of a full
  // 10.
  ASSERT_EQ(StreamSeek(&stream, 0, 0), 0);
  EXPECT_EQ(StreamReadExact(&stream, out, 11), -1);
}

TEST(Stream, ReadUpToGathersShortReadsAndStopsAtTheEnd) {
  std::vector<uint8_t> bytes = Counting(10);
  MemorySource source(bytes);
  ChunkedStream chunked = {source.Stream, 3};
  StreamData stream = chunked.Stream();
  uint8_t out[16] = {};
  ASSERT_EQ(StreamReadUpTo(&stream, out, 8), 8u);
  EXPECT_EQ(memcmp(out, bytes.data(), 8), 0);
  // Appending at out + 8 lets the compare below cover the join between the two calls: 8 + 2 = 10
  // bytes.
  ASSERT_EQ(StreamReadUpTo(&stream, out + 8, 8), 2u);  // what is left
  EXPECT_EQ(memcmp(out, bytes.data(), 10), 0);
  // At the end the answer is a count of 0, not an error value as with the exact read.
  EXPECT_EQ(StreamReadUpTo(&stream, out, 8), 0u);
}

TEST(Stream, LengthRewindsAndBytesLeftKeepsThePosition) {
  std::vector<uint8_t> bytes = Counting(100);
  MemorySource source(bytes);
  // Starting away from 0 makes the two calls tell apart: 100 - 30 leaves 70 with the position
  // still at 30, while the length call ends at 0.
  ASSERT_EQ(StreamSeek(&source.Stream, 30, 0), 0);
  EXPECT_EQ(StreamBytesLeft(&source.Stream), 70);
  EXPECT_EQ(source.Stream.Functions.Tell(source.Stream.Handle), 30);
  EXPECT_EQ(StreamLength(&source.Stream), 100);
  EXPECT_EQ(source.Stream.Functions.Tell(source.Stream.Handle), 0);
}

TEST(Stream, ReadRangeTakesExactlyTheRangeOrNothing) {
  std::vector<uint8_t> bytes = Counting(64);
  MemorySource source(bytes);
  // A range is accepted when 0 <= Offset <= End <= 64. An empty one still gives a non-null
  // pointer, so null means refusal and nothing else.
  struct Case {
    int64_t Offset, End;
    bool Read;
  } cases[] = {
      {0, 64, true}, {10, 20, true}, {64, 64, true},  // an empty range at the end
      {20, 10, false}, {-1, 10, false}, {10, 65, false}, {0, int64_t(TrackedMaxSize) + 1, false},
  };
  for (const Case& c : cases) {
    // A marker value: a refused range must leave the caller's size untouched.
    size_t size = 12345;
    uint8_t* data = StreamReadRange(&source.Stream, c.Offset, c.End, &size);
    EXPECT_EQ(data != nullptr, c.Read) << c.Offset << ".." << c.End;
    if (data == nullptr) {
      EXPECT_EQ(size, 12345u);
      continue;
    }
    EXPECT_EQ(size, static_cast<size_t>(c.End - c.Offset));
    EXPECT_EQ(memcmp(data, bytes.data() + c.Offset, size), 0);
    // The buffer belongs to the caller, for the empty range too.
    UM_FREE(data);
  }
}

// ---------------------------------------------------------------- Byte cursor

TEST(ByteCursor, ReadsLittleEndianFieldsInOrder) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                           0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0xFF};
  // The reads use up all 17 bytes: 2 + 4 + 8 + 2 + 1. The wider fields begin at offsets 2 and 6,
  // so they are read unaligned.
  ByteCursor c = MakeByteCursor(bytes, sizeof(bytes));
  EXPECT_EQ(c.Le16(), 0x0201u);
  EXPECT_EQ(c.Le32(), 0x06050403u);
  EXPECT_EQ(c.Le64(), 0x0E0D0C0B0A090807ull);
  const uint8_t* rest = c.Take(2);
  ASSERT_NE(rest, nullptr);
  // Take hands out a pointer into the source array, here at 2 + 4 + 8 = 14, so the array must
  // outlive it.
  EXPECT_EQ(rest, bytes + 14);
  EXPECT_EQ(c.Byte(), 0xFFu);
  EXPECT_EQ(c.Left(), 0u);
  EXPECT_EQ(c.Failed, 0);
}

TEST(ByteCursor, RefusesToPassTheEndAndRemembersIt) {
  // Each read is one byte longer than what is left: it takes nothing and the cursor stays.
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    size_t Left;  // bytes left before the read
    int Width;    // 1, 2, 4, 8, or 0 for Take(Left + 1)
  } cases[] = {{0, 1}, {1, 2}, {3, 4}, {7, 8}, {0, 0}, {5, 0}};
  for (const Case& k : cases) {
    ByteCursor c = MakeByteCursor(bytes, sizeof(bytes));
    // Moves to the wanted distance from the end: for Left = 3 it takes 8 - 3 = 5 bytes.
    c.Take(sizeof(bytes) - k.Left);
    // Starts at 1, and the array holds no zero byte, so a 0 after the switch can come only from a
    // refused read.
    uint64_t value = 1;
    switch (k.Width) {
      case 1: value = c.Byte(); break;
      case 2: value = c.Le16(); break;
      case 4: value = c.Le32(); break;
      case 8: value = c.Le64(); break;
      default: value = c.Take(k.Left + 1) == nullptr ? 0 : 1; break;
    }
    EXPECT_EQ(value, 0u) << "width " << k.Width << " left " << k.Left;
    EXPECT_EQ(c.Failed, 1);
    // No part of the field is consumed: a four-byte read with 3 left still leaves 3.
    EXPECT_EQ(c.Left(), k.Left);
    // A failed cursor stays failed even when a later read fits.
    if (k.Left > 0) {
      c.Byte();
      EXPECT_EQ(c.Failed, 1);
    }
  }
  ByteCursor c = MakeByteCursor(bytes, sizeof(bytes));
  EXPECT_EQ(c.Take(SIZE_MAX), nullptr);  // a huge count does not wrap around
  EXPECT_EQ(c.Left(), sizeof(bytes));
}

// A round trip alone would also pass if both sides used the wrong byte order. The checks on
// buffer[0] and buffer[7] pin the lowest byte to the front.
TEST(ByteCursor, WritersAreTheReadersInverse) {
  uint8_t buffer[8];
  PutLe16(buffer, 0xBEEF);
  EXPECT_EQ(Le16(buffer), 0xBEEFu);
  PutLe32(buffer, 0x12345678u);
  EXPECT_EQ(buffer[0], 0x78);
  EXPECT_EQ(Le32(buffer), 0x12345678u);
  PutLe64(buffer, 0x0123456789ABCDEFull);
  EXPECT_EQ(buffer[7], 0x01);
  EXPECT_EQ(Le64(buffer), 0x0123456789ABCDEFull);
}
