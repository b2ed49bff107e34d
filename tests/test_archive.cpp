// The archive reader, the archive table, entry streams, searches and the block codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "UmArchive_.h"
#include "UmArchiveWriter.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmSystem.h"

namespace {

// Random 'a' and 'b': short matches at every distance, none of them long.
std::string TwoLetterNoise(size_t n) {
  std::mt19937 rng(11);
  std::string s(n, 'a');
  for (auto& c : s) c = static_cast<char>('a' + (rng() & 1));
  return s;
}

// Words drawn with a fixed seed and cut to n bytes, so a shorter text is a prefix of a longer one.
// Tests call it again with the same n to get the expected bytes, and the repeated words give the
// encoder matches to find.
std::string Text(size_t n) {
  static const char* words[] = {"the ", "engine ", "reads ", "archive ", "entries ", "and ", "decodes ", "blocks ",
                                "quickly, ", "while ", "sprites ", "move.\n"};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) s += words[rng() % 12];
  s.resize(n);
  return s;
}

// The buffer starts at the encoder's bound and is cut to the size it returns. An empty result
// means failure: a good block holds at least its nine-byte header, even for empty input.
std::string Encode(const std::string& in) {
  std::string block(UmaBlockBound(in.size()), '\0');
  int64_t n = EncodeUmaBlock(in.data(), in.size(), block.data(), block.size());
  if (n < 0) return std::string();
  block.resize(static_cast<size_t>(n));
  return block;
}

// Decodes with an output of exactly the decoded size (so ASan sees any overrun); "<bad>" on -1.
std::string Decode(const std::string& block) {
  // With a null output the decoder just reports the size in the header, which then sizes the
  // buffer for the real run.
  int64_t size = DecodeUmaBlock(block.data(), block.size(), nullptr, 0);
  if (size < 0) return "<bad>";
  // The extra byte keeps data() from being null when the block decodes to nothing, since a null
  // output would ask for the size instead of a decode.
  std::vector<char> out(static_cast<size_t>(size) + 1);
  int64_t n = DecodeUmaBlock(block.data(), block.size(), out.data(), static_cast<size_t>(size));
  if (n < 0) return "<bad>";
  return std::string(out.data(), static_cast<size_t>(n));
}

// A block from a header and a code stream.
std::string Block(uint32_t decoded, unsigned char escape, const std::string& code) {
  // Nine header bytes: the decoded size in four, the size of the whole block with its header in
  // the next four, and the escape byte. Four code bytes therefore give a size field of 13. The
  // decoded size is written as given, so tests can make it disagree with the code.
  std::string b(9, '\0');
  SetLe(b, 0, 4, decoded);
  SetLe(b, 4, 4, 9 + code.size());
  b[8] = static_cast<char>(escape);
  return b + code;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// ---------------------------------------------------------------- Codec

TEST(BlockCodec, RoundTripsATableOfInputs) {
  // Forty runs of the letters a to e, with lengths of 1, 398, 795 and so on up to 8735. The runs
  // at i = 21 and 22 (8338 and 8735) are longer than one match can cover.
  std::string runs;
  for (int i = 0; i < 40; ++i) runs += std::string(static_cast<size_t>(i * 397 % 9000 + 1), static_cast<char>('a' + i % 5));
  std::string repeatedFar = RandomBytes(70000, 3);
  repeatedFar += repeatedFar;  // matches 70000 back: three-byte distances
  std::string escapes;       // every value but 0x41, and 0x41 once: 0x41 becomes the escape
  for (int round = 0; round < 3; ++round)
    for (int v = 0; v < 256; ++v)
      if (v != 0x41) escapes.push_back(static_cast<char>(v));
  escapes.insert(100, 1, 'A');
  struct Case {
    const char* Name;
    std::string Input;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"three bytes", "abc"},
      {"zeros", std::string(100000, '\0')},
      {"random", RandomBytes(65536, 1)},
      {"text", Text(200000)},
      {"runs", runs},
      {"far repeat", repeatedFar},
      {"escape inside", escapes},
      {"long run past the longest match", std::string(3 * 8195 + 17, 'z')},
      {"two-letter noise over many stretches", TwoLetterNoise(300000)},
  };
  for (const Case& c : cases) {
    std::string block = Encode(c.Input);
    ASSERT_FALSE(block.empty()) << c.Name;
    EXPECT_LE(block.size(), UmaBlockBound(c.Input.size())) << c.Name;
    EXPECT_EQ(Decode(block), c.Input) << c.Name;
  }
  EXPECT_EQ(static_cast<unsigned char>(Encode(escapes)[8]), 0x41);
  EXPECT_LT(Encode(Text(200000)).size(), 200000u / 3);
  // Worked out: nine header bytes, one literal zero and 13 matches for the other 99999 bytes (12
  // of 8195 and one of 1659) at four bytes each come to 62.
  EXPECT_LT(Encode(std::string(100000, '\0')).size(), 100u);
}

// The cheapest coding of the input in this format, by trying every earlier position as a match
// source: literal 1 byte (the escape byte 2), a match 3 bytes plus one per distance byte past
// the first plus one when the length needs its second byte.
size_t CheapestBlockSize(const std::string& text, unsigned char escape) {
  // cost[i] is the fewest code bytes that produce the first i bytes of the input. The loop goes
  // forward and lowers the cost of the positions that a literal or a match from i can reach, so
  // cost[i] is final when i is visited.
  const unsigned char* d = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  std::vector<size_t> cost(n + 1, SIZE_MAX);
  cost[0] = 0;
  for (size_t i = 0; i < n; ++i) {
    cost[i + 1] = std::min(cost[i + 1], cost[i] + (d[i] == escape ? 2 : 1));
    // The longest match per distance class is enough: a shorter length from the same source is
    // valid too and uses the same number of distance bytes.
    size_t longest[3] = {0, 0, 0};  // per number of distance bytes
    for (size_t distance = 1; distance <= i; ++distance) {
      // The comparison may run past i into bytes the match itself produces, so a source at
      // distance 1 covers a whole run. Trying each distance at each position takes time that grows
      // at least with the square of the input, so keep the inputs to a few thousand bytes.
      size_t length = 0;
      while (i + length < n && length < 8195 && d[i + length] == d[i - distance + length]) ++length;
      int k = distance <= 0x100 ? 0 : distance <= 0x10000 ? 1 : 2;
      longest[k] = std::max(longest[k], length);
    }
    // A match costs the escape, the code byte and its distance bytes. Five bits of the code byte
    // hold length - 4, so lengths up to 35 fit and 36 needs another byte: at distance 1, length 35
    // costs 3 bytes and length 36 costs 4.
    for (int k = 0; k < 3; ++k)
      for (size_t length = 4; length <= longest[k]; ++length)
        cost[i + length] = std::min(cost[i + length], cost[i] + 3 + k + (length >= 36 ? 1 : 0));
  }
  return cost[n] + 9;
}

TEST(BlockCodec, EncoderFindsTheCheapestCoding) {
  // Fixed-size records with a counter, small random fields and repeated names: matches of
  // every distance class compete with literals.
  std::mt19937 rng(5);
  std::string records;
  for (int i = 0; records.size() < 7000; ++i) {
    char record[24] = {};
    snprintf(record, sizeof(record), "%c%c%c%s_%d", static_cast<char>(i), static_cast<char>(rng() % 12),
             static_cast<char>(rng() % 4 == 0 ? 3 : 1), rng() % 2 ? "slime" : "bat", i % 50);
    records.append(record, sizeof(record));
  }
  struct Case {
    const char* Name;
    std::string Input;
  } cases[] = {
      {"records", records},
      {"text", Text(6000)},
      {"two-letter noise", TwoLetterNoise(5000)},
  };
  for (const Case& c : cases) {
    std::string block = Encode(c.Input);
    ASSERT_EQ(Decode(block), c.Input) << c.Name;
    // Sizes are compared, not bytes, because different codings can be equally short. The escape is
    // read back from the block so that literals of that byte are priced at two.
    EXPECT_EQ(block.size(), CheapestBlockSize(c.Input, static_cast<unsigned char>(block[8]))) << c.Name;
  }
}

TEST(BlockCodec, EveryEscapeByteValueRoundTrips) {
  // For each value v, an input where v is the least frequent byte yet present, inside
  // repeated material so that matches and literal escapes mix.
  for (int v = 0; v < 256; ++v) {
    std::string in;
    for (int k = 0; k < 4; ++k)
      for (int u = 0; u < 256; ++u)
        if (u != v) in.push_back(static_cast<char>(u));
    std::string chunk = in.substr(0, 300);
    // The chunk goes in twice, so v occurs twice in the input and the other values at least four
    // times each. That makes v the escape, and at least its first occurrence has to be written as
    // an escaped literal.
    chunk[7] = static_cast<char>(v);
    in += chunk + chunk;
    std::string block = Encode(in);
    ASSERT_EQ(static_cast<unsigned char>(block[8]), v);
    ASSERT_EQ(Decode(block), in) << "escape " << v;
  }
}

// 3 and 200 occur once and the rest twice, so the two tie and the larger wins. In an empty input
// the 256 values tie at zero, which gives 255.
TEST(BlockCodec, EscapeIsLeastFrequentLargerOnTie) {
  std::string in;
  for (int v = 0; v < 256; ++v) in.append(v == 3 || v == 200 ? 1 : 2, static_cast<char>(v));
  EXPECT_EQ(static_cast<unsigned char>(Encode(in)[8]), 200);
  EXPECT_EQ(static_cast<unsigned char>(Encode("")[8]), 255);
}

// In the code byte after an escape the low two bits give the number of distance bytes less one,
// bit 2 says that a length byte follows, and the upper five bits hold the low part of length - 4.
// The length byte adds 32 per unit, so the longest match is 4 + 31 + 255 * 32 = 8195. A distance
// is stored less one: byte 0 means 1.
TEST(BlockCodec, DecodesHandWrittenBlocks) {
  // 'A', then a reference of distance 1 and length 10 (c' = 6 << 3, one distance byte 0).
  EXPECT_EQ(Decode(Block(11, 0xFF, Bytes({'A', 0xFF, 48, 0}))), std::string(11, 'A'));
  // Escape twice is one literal escape byte.
  EXPECT_EQ(Decode(Block(1, 0x7E, Bytes({0x7E, 0x7E}))), "\x7E");
  // A code above the escape byte stands for code - 1: escape 0x10, c' = 0x10 (length 6, one
  // distance byte) is written as 0x11.
  EXPECT_EQ(Decode(Block(8, 0x10, Bytes({'x', 'y', 0x10, 0x11, 1}))), "xyxyxyxy");
  // The extended length byte: c' = 4 (length 4 + (2 << 5) = 68), two distance bytes.
  EXPECT_EQ(Decode(Block(69, 0xFF, Bytes({'q', 0xFF, 5, 2, 0, 0}))), std::string(69, 'q'));
  // Header only: the decoded size without an output.
  std::string block = Block(11, 0xFF, Bytes({'A', 0xFF, 48, 0}));
  EXPECT_EQ(DecodeUmaBlock(block.data(), block.size(), nullptr, 0), 11);
}

TEST(BlockCodec, RefusesMalformedBlocks) {
  struct Case {
    const char* Name;
    std::string Block;
  } cases[] = {
      {"reference before the start", Block(4, 0xFF, Bytes({0xFF, 0, 0}))},
      {"distance past the output", Block(6, 0xFF, Bytes({'a', 'b', 0xFF, 0, 2}))},
      {"escape at the end", Block(2, 0xFF, Bytes({'a', 0xFF}))},
      {"missing distance", Block(5, 0xFF, Bytes({'a', 0xFF, 1}))},
      {"missing length byte", Block(40, 0xFF, Bytes({'a', 0xFF, 4}))},
      {"distance size 3", Block(8, 0xFF, Bytes({'a', 0xFF, 3, 0, 0, 0, 0}))},
      {"more output than declared", Block(2, 0xFF, Bytes({'a', 'b', 'c'}))},
      {"less output than declared", Block(4, 0xFF, Bytes({'a', 'b', 'c'}))},
      {"match longer than declared", Block(5, 0xFF, Bytes({'a', 0xFF, 48, 0}))},
      {"escape literal past the end", Block(1, 0xFF, Bytes({'a', 0xFF, 0xFF}))},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.Block), "<bad>") << c.Name;
  // Header sizes that do not agree with the bytes given.
  std::string good = Block(3, 0xFF, "abc");
  // The block's size field says 12, so 11 bytes must be refused even when just the size is asked
  // for. The next call gives fewer bytes than a header needs.
  EXPECT_EQ(DecodeUmaBlock(good.data(), good.size() - 1, nullptr, 0), -1);
  EXPECT_EQ(DecodeUmaBlock(good.data(), 8, nullptr, 0), -1);
  std::string small = good;
  SetLe(small, 4, 4, 8);
  EXPECT_EQ(DecodeUmaBlock(small.data(), small.size(), nullptr, 0), -1);
  char out[2];
  EXPECT_EQ(DecodeUmaBlock(good.data(), good.size(), out, sizeof(out)), -1);  // output too small
  EXPECT_EQ(DecodeUmaBlock(nullptr, 100, nullptr, 0), -1);
}

// The block format as its description reads, one byte at a time: the reference the decoder
// is held to on inputs nobody wrote by hand.
// checkDeclared false: whatever the code makes, whatever the header declares.
std::string ReferenceDecode(const std::string& block, bool checkDeclared = true) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(block.data());
  if (block.size() < 9 || GetLe(block, 4, 4) != block.size()) return "<bad>";
  const uint64_t declared = GetLe(block, 0, 4);
  const unsigned char escape = b[8];
  std::string out;
  size_t i = 9;
  while (i < block.size()) {
    unsigned char c = b[i++];
    if (c != escape) {
      out.push_back(static_cast<char>(c));
    } else if (i == block.size()) {
      return "<bad>";  // an escape byte with nothing after it
    } else if ((c = b[i++]) == escape) {
      out.push_back(static_cast<char>(escape));
    } else {
      unsigned code = c > escape ? c - 1u : c;
      size_t length = code >> 3;
      if (code & 4) {
        if (i == block.size()) return "<bad>";
        length += static_cast<size_t>(b[i++]) << 5;
      }
      length += 4;
      size_t distanceBytes = (code & 3) + 1;
      if (distanceBytes == 4 || i + distanceBytes > block.size()) return "<bad>";
      size_t distance = GetLe(block, i, static_cast<int>(distanceBytes)) + 1;
      i += distanceBytes;
      if (distance > out.size()) return "<bad>";
      for (size_t k = 0; k < length; ++k) out.push_back(out[out.size() - distance]);
    }
    if (checkDeclared && out.size() > declared) return "<bad>";
  }
  return !checkDeclared || out.size() == declared ? out : "<bad>";
}

TEST(BlockCodec, RandomGarbageDecodesAsTheFormatReads) {
  std::mt19937 rng(11);
  int decoded = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string code = RandomBytes(rng() % 64, static_cast<uint32_t>(i));
    // Often the first code byte is the escape byte, so that references are common.
    unsigned char escape = static_cast<unsigned char>(rng() % 4 == 0 ? (code.empty() ? 0 : code[0]) : rng());
    std::string block = Block(rng() % 200, escape, code);
    // Every other block declares the size its code makes, so that many decode.
    if (i % 2 == 0) {
      std::string sized = block;
      SetLe(sized, 0, 4, 0xFFFFFFFFu);
      std::string made = ReferenceDecode(sized, false);
      if (made != "<bad>") SetLe(block, 0, 4, made.size());
    }
    std::string got = Decode(block);  // within bounds (ASan watches), and as the format says
    ASSERT_EQ(got, ReferenceDecode(block)) << "block " << i;
    ++(got == "<bad>" ? refused : decoded);
  }
  // Both outcomes were met (the inputs are the same on every run).
  EXPECT_GT(decoded, 50);
  EXPECT_GT(refused, 50);
}

// ---------------------------------------------------------------- Records

TEST(ArchiveRecords, FileEntriesHaveTheLayoutOfTheirVersion) {
  // Hand-written entries: name 0x11, attributes 0x20, times 1..3, place 0x44, size 0x55,
  // stored 0x66 (none in version 1, which has no such field).
  std::vector<unsigned char> v1(40, 0), v5(44, 0), v6(64, 0);
  // Versions 1 and 5 share 4-byte name and attribute fields, three 8-byte times from offset 8, and
  // the 4-byte place and size at 32 and 36; version 5 adds the stored size at 40. Version 6 makes
  // the eight fields 8 bytes wide. That gives entries of 40, 44 and 64 bytes.
  const uint64_t narrow[] = {0x11, 0x20};
  for (int i = 0; i < 2; ++i) v1[i * 4] = v5[i * 4] = static_cast<unsigned char>(narrow[i]);
  for (int i = 0; i < 3; ++i) v1[8 + i * 8] = v5[8 + i * 8] = static_cast<unsigned char>(i + 1);
  v1[32] = v5[32] = 0x44;
  v1[36] = v5[36] = 0x55;
  v5[40] = 0x66;
  const uint64_t wide[] = {0x11, 0x20, 1, 2, 3, 0x44, 0x55, 0x66};
  for (int i = 0; i < 8; ++i) v6[i * 8] = static_cast<unsigned char>(wide[i]);
  struct Case {
    int Version;
    const std::vector<unsigned char>* Bytes;
    int Compressed;
  } cases[] = {{1, &v1, 0}, {5, &v5, 1}, {6, &v6, 1}};
  for (const Case& c : cases) {
    ASSERT_EQ(UmaFileEntrySize(c.Version), c.Bytes->size());
    UmaFileEntry e = {};
    DecodeUmaFileEntry(c.Bytes->data(), c.Version, &e);
    EXPECT_EQ(e.NameOffset, 0x11u) << c.Version;
    EXPECT_EQ(e.Attributes, 0x20u);
    EXPECT_EQ(e.Creation, 1u);
    EXPECT_EQ(e.LastAccess, 2u);
    EXPECT_EQ(e.LastWrite, 3u);
    EXPECT_EQ(e.DataOffset, 0x44u);
    EXPECT_EQ(e.Size, 0x55u);
    EXPECT_EQ(e.Compressed, c.Compressed);
    EXPECT_EQ(e.StoredSize, c.Compressed ? 0x66u : 0x55u);
    // The writer's encoder gives back the same bytes.
    std::vector<unsigned char> again(c.Bytes->size(), 0xEE);
    // The buffer was filled with 0xEE, so a byte the encoder leaves unwritten fails the
    // comparison.
    EncodeUmaFileEntry(&e, c.Version, again.data());
    EXPECT_EQ(again, *c.Bytes) << c.Version;
  }
}

TEST(ArchiveRecords, StoredEntriesCarryTheNoneMarkOfTheirWidth) {
  for (int version : {2, 5, 6}) {
    UmaFileEntry stored = {1, 0x20, 0, 0, 0, 8, 100, 100, 0};
    std::vector<unsigned char> bytes(UmaFileEntrySize(version));
    EncodeUmaFileEntry(&stored, version, bytes.data());
    // The compressed size is the last field of the entry. With all its bits set it means that the
    // data is stored as it is, and decoding turns it back into Compressed 0 with StoredSize equal
    // to Size.
    size_t width = version >= 6 ? 8 : 4;
    for (size_t i = bytes.size() - width; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0xFF) << version;
    UmaFileEntry back = {};
    DecodeUmaFileEntry(bytes.data(), version, &back);
    EXPECT_EQ(back.Compressed, 0);
    EXPECT_EQ(back.StoredSize, 100u);
  }
}

TEST(ArchiveRecords, HeadersAndDirectoriesRoundTripInEveryVersion) {
  for (int version = 0; version <= 6; ++version) {
    UmaHeaderFields h = {version, 0x1234, 0x30, 0x5000, 0x40, 0x80, version >= 4 ? 932u : 0u, 0,
                         UmaHeaderSize(version)};
    unsigned char bytes[48] = {};
    EncodeUmaHeader(&h, bytes);
    EXPECT_EQ(bytes[0], 'U');
    EXPECT_EQ(bytes[1], 'M');
    UmaHeaderFields back = {};
    DecodeUmaHeader(bytes, sizeof(bytes), &back);
    EXPECT_EQ(back.Version, version);
    EXPECT_EQ(back.HeaderSize, UmaHeaderSize(version));
    EXPECT_EQ(back.TableSize, 0x1234u);
    EXPECT_EQ(back.DataOffset, 0x30u);
    EXPECT_EQ(back.TableOffset, 0x5000u);
    EXPECT_EQ(back.FileTableOffset, 0x40u);
    EXPECT_EQ(back.DirTableOffset, 0x80u);
    EXPECT_EQ(back.CodePage, h.CodePage);
    UmaDirEntry d = {7, 16, 3, 88};
    unsigned char dirBytes[32] = {};
    EncodeUmaDirEntry(&d, version, dirBytes);
    UmaDirEntry dirBack = {};
    DecodeUmaDirEntry(dirBytes, version, &dirBack);
    EXPECT_EQ(dirBack.Self, 7u);
    EXPECT_EQ(dirBack.Parent, 16u);
    EXPECT_EQ(dirBack.Count, 3u);
    EXPECT_EQ(dirBack.First, 88u);
    EXPECT_EQ(dirBytes[version >= 6 ? 8 : 4], 16);  // the parent is the second field
  }
}

// ---------------------------------------------------------------- Key

TEST(ArchiveKey, DerivationRepeatsTheKeyString) {
  // A short key string is repeated until the key is full, so "abc" and four copies of it must give
  // the same key.
  unsigned char a[UmaKeySize], b[UmaKeySize], c[UmaKeySize], d[UmaKeySize];
  DeriveUmaKey("abc", a);
  DeriveUmaKey("abcabcabcabc", b);
  EXPECT_EQ(memcmp(a, b, UmaKeySize), 0);
  DeriveUmaKey(nullptr, c);
  DeriveUmaKey("", d);
  EXPECT_EQ(memcmp(c, d, UmaKeySize), 0);
  EXPECT_NE(memcmp(a, c, UmaKeySize), 0);
  unsigned char e[UmaKeySize];
  GetUmaFallbackKey(e);
  for (unsigned char x : e) EXPECT_EQ(x, e[0]);
}

TEST(ArchiveKey, ScrambleUsesKeyPositionModulo12) {
  unsigned char key[UmaKeySize];
  DeriveUmaKey("k", key);
  // Scrambling is an XOR, so a buffer of zeros shows the key bytes that were applied. Starting at
  // position 25, the first byte gets key[1], because 25 % 12 is 1.
  unsigned char bytes[203] = {};
  ScrambleUmaBytes(bytes, sizeof(bytes), 25, key);
  for (size_t i = 0; i < sizeof(bytes); ++i) EXPECT_EQ(bytes[i], key[(25 + i) % 12]);
}

// The derived keys worked out by hand from the per-position operations: 0 complement,
// 1 rotate left 3, 2 XOR 5C, 3 swap nibbles, 4 complement of rotate left 1, 5 XOR A7,
// 6 reverse the bits, 7 rotate left 6 then XOR 3E, 8 complement of XOR 19, 9 swap then
// XOR 81, 10 rotate left 5, 11 reverse then XOR D2; the fill without a key string is 4B.
// Archives already written depend on these bytes.
const unsigned char KeyOfAbc[UmaKeySize] = {0x9E, 0x13, 0x3F, 0x16, 0x3B, 0xC4, 0x86, 0xA6, 0x85, 0x97, 0x4C, 0x14};
const unsigned char KeyOfNone[UmaKeySize] = {0xB4, 0x5A, 0x17, 0xB4, 0x69, 0xEC, 0xD2, 0xEC, 0xAD, 0x35, 0x69, 0x00};

TEST(ArchiveKey, DerivedBytesAreTheOnesWorkedOutByHand) {
  unsigned char key[UmaKeySize];
  DeriveUmaKey("abc", key);
  EXPECT_EQ(0, memcmp(key, KeyOfAbc, UmaKeySize));
  DeriveUmaKey(nullptr, key);
  EXPECT_EQ(0, memcmp(key, KeyOfNone, UmaKeySize));
  GetUmaFallbackKey(key);
  EXPECT_EQ(std::vector<unsigned char>(key, key + UmaKeySize), std::vector<unsigned char>(UmaKeySize, 0xC3));
}

// Small inputs with one cheapest coding each, written out by hand: the escape is the least
// frequent byte (the larger on a tie), a reference is escape, c (length - 4 << 3 with the
// distance byte count - 1 in the low bits, plus one when c would pass the escape) and the
// distance - 1.
TEST(BlockCodec, EncodesSmallInputsToTheBlocksWrittenByHand) {
  struct Case {
    const char* Name;
    std::string Input;
    std::string Block;
  } cases[] = {
      // 'A', then ten bytes from one back: c = 6 << 3.
      {"a run", std::string(11, 'A'), Bytes({11, 0, 0, 0, 13, 0, 0, 0, 0xFF, 'A', 0xFF, 0x30, 0x00})},
      // "xy", then six bytes from two back: c = 2 << 3, distance byte 1.
      {"a pair repeated", "xyxyxyxy", Bytes({8, 0, 0, 0, 14, 0, 0, 0, 0xFF, 'x', 'y', 0xFF, 0x10, 0x01})},
      // FF occurs once, every other value never: FE is the escape and FF a plain literal.
      {"the byte FF", "\xFF", Bytes({1, 0, 0, 0, 10, 0, 0, 0, 0xFE, 0xFF})},
      {"nothing", "", Bytes({0, 0, 0, 0, 9, 0, 0, 0, 0xFF})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.Input), c.Block) << c.Name;
    EXPECT_EQ(Decode(c.Block), c.Input) << c.Name;
  }
}

// ---------------------------------------------------------------- Archives written by hand

// Version 5, no key string: a.txt ("hello", stored) in the root and Sub/z.bin (eleven 'A',
// compressed) below it. Plain bytes, field by field; scrambled below as the format says.
const std::vector<unsigned char> HandArchiveV5 = {
    // Header: magic, version 5, table size 216, data at 28, table at 46, file table at 52 and
    // directory table at 184 of the table area, code page 932.
    0x55, 0x4D, 0x05, 0x00, 0xD8, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x00,
    0x34, 0x00, 0x00, 0x00, 0xB8, 0x00, 0x00, 0x00, 0xA4, 0x03, 0x00, 0x00,
    // Data: "hello" at 0, then the block of z.bin at 5 ('A', a reference of length 10 at 1).
    'h', 'e', 'l', 'l', 'o', 0x0B, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0xFF, 'A', 0xFF, 0x30, 0x00,
    // Names at 0, 20, 32: word count, parity of the upper-case name, upper case, as written.
    0x02, 0x00, 0x6F, 0x01, 'A', '.', 'T', 'X', 'T', 0, 0, 0, 'a', '.', 't', 'x', 't', 0, 0, 0,  //
    0x01, 0x00, 0xEA, 0x00, 'S', 'U', 'B', 0, 'S', 'u', 'b', 0,                                  //
    0x02, 0x00, 0x61, 0x01, 'Z', '.', 'B', 'I', 'N', 0, 0, 0, 'z', '.', 'b', 'i', 'n', 0, 0, 0,  //
    // File entries at 0, 44, 88: name, attributes, three times (a.txt written in 2023), data
    // or directory offset, size, stored size (all ones: stored).
    0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x00, 0x00, 0x00, 0x00, 0x00, 0xA0, 0xD9, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
    0xFF, 0xFF, 0xFF, 0xFF,  //
    0x14, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  //
    0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00,
    // Directories at 0 and 16: own file entry, parent, count, first file entry.
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x2C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x58, 0x00, 0x00, 0x00,
};

// Version 1 for the key string "abc": Hi ("hey!") in the root. The whole file is one
// scrambled stream.
const std::vector<unsigned char> HandArchiveV1 = {
    // Header: magic, version 1, table size 68, data at 24, table at 28, file table at 12 and
    // directory table at 52 of the table area.
    0x55, 0x4D, 0x01, 0x00, 0x44, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00,
    0x0C, 0x00, 0x00, 0x00, 0x34, 0x00, 0x00, 0x00,
    'h', 'e', 'y', '!',
    0x01, 0x00, 0x91, 0x00, 'H', 'I', 0, 0, 'H', 'i', 0, 0,
    0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// XORs [first, first + length) of an image with the key from key position `position` on.
void ScrambleByHand(std::string& image, size_t first, size_t length, size_t position, const unsigned char* key) {
  for (size_t i = 0; i < length; ++i) image[first + i] = static_cast<char>(image[first + i] ^ key[(position + i) % 12]);
}

// ---------------------------------------------------------------- Reading

class ArchiveTest : public ::testing::Test {
 protected:
  // The engine keeps the key string from one call to the next, so a key set by an earlier test
  // would otherwise decide whether the archives here open.
  void SetUp() override { SetArchiveKeyString(nullptr); }
  void TearDown() override {
    SetArchiveKeyString(nullptr);
    // The table still caches archives after their last reference is gone. Purging drops them, so
    // that the next test starts without them.
    PurgeArchives();
  }
};

// The contents differ in how they compress: text, noise, a long run of zeros, nothing at all, and
// twelve bytes, exactly one period of the key. The order matters too, since the search test
// expects the names as listed here.
std::vector<TestEntry> SampleEntries() {
  return {
      {"Menu.Ogg", Text(5000)},
      {"Sound/Shot.wav", RandomBytes(3000, 5), UmaWriterCompression_Store},
      {"Sound/Deep/Zeros.bin", std::string(20000, '\0')},
      {"Sound/Deep/Empty.txt", ""},
      {"Pictures/Back.jpg", RandomBytes(777, 9)},
      {"Pictures/Twelve", "0123456789ab", UmaWriterCompression_Store},
      {"EmptyDir", "", UmaWriterCompression_Auto, true},
  };
}

TEST_F(ArchiveTest, EveryVersionReadsEveryEntryInEveryMode) {
  for (int version = 0; version <= 6; ++version) {
    std::string image = BuildArchive(version, SampleEntries());
    ASSERT_FALSE(image.empty()) << version;
    std::string original = image;
    // 0: in place, 1: own copy, 2: kept scrambled.
    for (int mode = 0; mode < 3; ++mode) {
      // The string has to outlive the archive, because modes 0 and 2 work on the caller's bytes
      // instead of a copy.
      UmaArchive* a = OpenArchiveImage(image.data(), image.size(), mode == 1, mode == 2, nullptr);
      ASSERT_NE(a, nullptr) << version << " mode " << mode;
      EXPECT_EQ(GetArchiveVersion(a), version);
      for (const TestEntry& e : SampleEntries()) {
        if (e.Directory) continue;
        EXPECT_EQ(ReadEntry(a, e.Path.c_str(), 1000), e.Data) << version << " " << e.Path << " mode " << mode;
      }
      CloseArchive(a);
      // Mode 0 unscrambles the image where it lies, and closing scrambles it again. The later
      // modes and the file on disk use the same bytes, so they depend on this.
      EXPECT_EQ(image, original) << "image restored, version " << version << " mode " << mode;
    }
    std::string dir = MakeTempDirectory("uma");
    std::string path = dir + "/A.UMA";
    WriteWholeFile(path, image);
    UmaArchive* a = OpenArchiveFile(path.c_str(), nullptr);
    ASSERT_NE(a, nullptr) << version;
    for (const TestEntry& e : SampleEntries()) {
      if (!e.Directory) {
        EXPECT_EQ(ReadEntry(a, e.Path.c_str(), 333), e.Data) << version << " " << e.Path;
      }
    }
    CloseArchive(a);
    RemoveTree(dir);
  }
}

TEST_F(ArchiveTest, NamesMatchRegardlessOfCase) {
  std::string image = BuildArchive(6, SampleEntries());
  UmaArchive* a = OpenArchiveImage(image.data(), image.size(), 1, 0, nullptr);
  ASSERT_NE(a, nullptr);
  for (const char* name : {"menu.ogg", "MENU.OGG", "Menu.Ogg", "/menu.ogg", "\\MENU.ogg"}) {
    EXPECT_EQ(ReadEntry(a, name), Text(5000)) << name;
  }
  EXPECT_EQ(ReadEntry(a, "sound\\deep/ZEROS.BIN"), std::string(20000, '\0'));
  // The . and .. parts are resolved as part of the path: Sound, Deep and back up leave
  // Sound/Shot.wav.
  EXPECT_EQ(ReadEntry(a, "Sound/./Deep/../Shot.wav"), RandomBytes(3000, 5));
  EXPECT_EQ(ReadEntry(a, "Menu.Og"), "<missing>");
  EXPECT_EQ(ReadEntry(a, "Sound"), "<missing>");  // a directory is not an entry
  EXPECT_EQ(ReadEntry(a, "Sound/"), "<missing>");
  EXPECT_EQ(ReadEntry(a, "Nowhere/Menu.Ogg"), "<missing>");
  CloseArchive(a);
}

TEST_F(ArchiveTest, DirectoryAndFileOfTheSameNameAreApart) {
  // Twin is both a file and a directory holding In. A part followed by a separator has to match a
  // directory and the last part a file, so both can be reached.
  std::string image = BuildArchive(5, {{"SUB", "file named SUB"}, {"Other/X.PNG", "x"}, {"Twin", "file"}, {"Twin/In", "dir"}});
  UmaArchive* a = OpenArchiveImage(image.data(), image.size(), 1, 0, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ReadEntry(a, "SUB\\X.PNG"), "<missing>");  // SUB is only a file
  EXPECT_EQ(ReadEntry(a, "sub"), "file named SUB");
  EXPECT_EQ(ReadEntry(a, "Other"), "<missing>");       // Other is only a directory
  EXPECT_EQ(ReadEntry(a, "Twin"), "file");
  EXPECT_EQ(ReadEntry(a, "Twin/In"), "dir");
  CloseArchive(a);
}

TEST_F(ArchiveTest, SecondFixedKeyOpensToo) {
  unsigned char fallback[UmaKeySize];
  GetUmaFallbackKey(fallback);
  for (int version : {3, 6}) {
    // The image is scrambled with the fallback key although another key string is set below. The
    // opener tries both keys and goes by the magic bytes, so such an archive opens whatever key
    // the program has chosen.
    std::string image = BuildArchive(version, SampleEntries(), nullptr, fallback);
    SetArchiveKeyString("whatever");
    UmaArchive* a = OpenArchiveImage(image.data(), image.size(), 1, 1, nullptr);
    ASSERT_NE(a, nullptr) << version;
    EXPECT_EQ(ReadEntry(a, "Menu.Ogg"), Text(5000));
    CloseArchive(a);
  }
}

// The archive's key has twelve characters. The sixteen set below are cut to the first twelve, so
// they open it, while the default key has to fail first.
TEST_F(ArchiveTest, KeyStringSelectsTheKeyAndIsCutTo12) {
  std::string image = BuildArchive(6, SampleEntries(), "0123456789AB");
  EXPECT_EQ(OpenArchiveImage(image.data(), image.size(), 1, 0, nullptr), nullptr);  // default key
  SetArchiveKeyString("0123456789ABCDEF");
  char stored[32];
  ASSERT_EQ(GetArchiveKeyString(stored, sizeof(stored)), 0);
  EXPECT_STREQ(stored, "0123456789AB");
  UmaArchive* a = OpenArchiveImage(image.data(), image.size(), 1, 0, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ReadEntry(a, "menu.ogg"), Text(5000));
  CloseArchive(a);
  SetArchiveKeyString("");
  EXPECT_EQ(OpenArchiveImage(image.data(), image.size(), 1, 0, nullptr), nullptr);
}

TEST_F(ArchiveTest, VersionAboveSixIsRefused) {
  std::string image = BuildArchive(6, SampleEntries());
  // The first toggle unscrambles the header and tables in place and returns where they lie. After
  // the version field at bytes 2 and 3 is changed, the second toggle scrambles them again with
  // that saved layout, since an edited header cannot be relied on to describe them.
  PlainLayout layout = ToggleTables(image);
  SetLe(image, 2, 2, 7);
  ToggleTables(image, &layout);
  EXPECT_EQ(OpenArchiveImage(image.data(), image.size(), 1, 0, nullptr), nullptr);
  std::string dir = MakeTempDirectory("uma");
  WriteWholeFile(dir + "/V7.UMA", image);
  EXPECT_EQ(OpenArchiveFile((dir + "/V7.UMA").c_str(), nullptr), nullptr);
  EXPECT_EQ(OpenArchiveByPath((dir + "/V7.UMA").c_str()), -1);
  EXPECT_EQ(FindOpenArchive((dir + "/V7.UMA").c_str()), -1);  // a failed open leaves nothing
  RemoveTree(dir);
}

// In versions 5 and 6 entry data is scrambled on its own, and the key position of its first byte
// is the entry's size. Twelve bytes start at key[0] and thirteen at key[1]; the twelfth byte of
// T13 uses key[(13 + 11) % 12], which is key[0] again.
TEST_F(ArchiveTest, StoredDataStartsAtKeyByteOfSizeModulo12) {
  unsigned char key[UmaKeySize];
  DeriveUmaKey(nullptr, key);
  for (int version : {5, 6}) {
    std::string twelve = "ABCDEFGHIJKL", thirteen = "ABCDEFGHIJKLM";
    std::string image = BuildArchive(version, {{"T12", twelve, UmaWriterCompression_Store},
                                               {"T13", thirteen, UmaWriterCompression_Store}});
    std::string dir = MakeTempDirectory("uma");
    std::string path = dir + "/K.UMA";
    WriteWholeFile(path, image);
    int index = OpenArchiveByPath(path.c_str());
    ASSERT_GE(index, 0);
    uint64_t offset = 0, stored = 0;
    ASSERT_EQ(GetArchiveEntryPlace(index, "T12", &offset, &stored), 0);
    EXPECT_EQ(stored, 12u);
    EXPECT_EQ(static_cast<unsigned char>(image[offset]), 'A' ^ key[0]);
    EXPECT_EQ(static_cast<unsigned char>(image[offset + 1]), 'B' ^ key[1]);
    ASSERT_EQ(GetArchiveEntryPlace(index, "T13", &offset, &stored), 0);
    EXPECT_EQ(static_cast<unsigned char>(image[offset]), 'A' ^ key[1]);
    EXPECT_EQ(static_cast<unsigned char>(image[offset + 11]), 'L' ^ key[0]);
    // Reading from the middle unscrambles at size + position.
    UmaArchiveStream* s = OpenArchiveEntry(index, "T13", 0);
    ASSERT_NE(s, nullptr);
    SeekArchiveEntry(s, 5, 0);
    char buffer[8] = {};
    EXPECT_EQ(ReadArchiveEntry(s, buffer, 3), 3u);
    EXPECT_EQ(std::string(buffer, 3), "FGH");
    CloseArchiveEntry(s);
    ReleaseArchive(index);
    PurgeArchives();
    RemoveTree(dir);
  }
}

TEST_F(ArchiveTest, OlderVersionsScrambleTheWholeFileAsOneStream) {
  unsigned char key[UmaKeySize];
  DeriveUmaKey(nullptr, key);
  std::string image = BuildArchive(4, {{"T", "ABCDEFGHIJKLM", UmaWriterCompression_Store}});
  std::string plain = image;
  // XOR with the same key undoes itself, so one pass from position 0 over the whole file gives the
  // plain archive. That works in version 4 because entry data there takes its key position from
  // its place in the file, not from its size.
  ScrambleUmaBytes(plain.data(), plain.size(), 0, key);
  EXPECT_EQ(plain.substr(0, 2), "UM");
  EXPECT_NE(plain.find("ABCDEFGHIJKLM"), std::string::npos);
}

TEST_F(ArchiveTest, ZeroSizeEntriesEndAtOnce) {
  for (int compression : {UmaWriterCompression_Store, UmaWriterCompression_Force}) {
    std::string image = BuildArchive(6, {{"Z", "", compression}});
    UmaArchive* a = OpenArchiveImage(image.data(), image.size(), 1, 0, nullptr);
    ASSERT_NE(a, nullptr);
    UmaArchiveStream* s = OpenArchiveEntryIn(a, "z", 0);
    ASSERT_NE(s, nullptr);
    // Being at the end is not enough for the end flag: it is 0 right after opening, even with
    // nothing to read, and becomes -1 once a read has found no data.
    EXPECT_EQ(IsArchiveEntryEnd(s), 0);
    char c;
    EXPECT_EQ(ReadArchiveEntry(s, &c, 1), 0u);
    EXPECT_EQ(IsArchiveEntryEnd(s), -1);
    CloseArchiveEntry(s);
    CloseArchive(a);
  }
}

TEST_F(ArchiveTest, EndFlagSeekAndTell) {
  std::string data = "0123456789";
  std::string image = BuildArchive(6, {{"D", data, UmaWriterCompression_Store}, {"C", Text(3000), UmaWriterCompression_Force}});
  UmaArchive* a = OpenArchiveImage(image.data(), image.size(), 1, 1, nullptr);
  ASSERT_NE(a, nullptr);
  UmaArchiveStream* s = OpenArchiveEntryIn(a, "D", 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(GetArchiveEntryStreamSize(s), 10);
  char buffer[32];
  EXPECT_EQ(ReadArchiveEntry(s, buffer, 32), 10u);
  EXPECT_EQ(IsArchiveEntryEnd(s), 0);  // the position reached the end, no read met it yet
  EXPECT_EQ(ReadArchiveEntry(s, buffer, 1), 0u);
  EXPECT_EQ(IsArchiveEntryEnd(s), -1);
  // The last argument is the origin: 0 the start, 1 the current position, 2 the end. Seeking back
  // three from the end lands on 7 and also clears the end flag.
  SeekArchiveEntry(s, -3, 2);
  EXPECT_EQ(IsArchiveEntryEnd(s), 0);
  EXPECT_EQ(TellArchiveEntry(s), 7);
  EXPECT_EQ(ReadArchiveEntry(s, buffer, 32), 3u);
  EXPECT_EQ(std::string(buffer, 3), "789");
  // Seeks are clamped to the entry, not refused: 10 - 100 becomes 0, and 100 becomes 10.
  SeekArchiveEntry(s, -100, 1);
  EXPECT_EQ(TellArchiveEntry(s), 0);
  SeekArchiveEntry(s, 100, 0);
  EXPECT_EQ(TellArchiveEntry(s), 10);
  // Added to the position 10, INT64_MAX would overflow a signed 64-bit value, so the clamp has to
  // be worked out without that sum.
  SeekArchiveEntry(s, INT64_MAX, 1);
  EXPECT_EQ(TellArchiveEntry(s), 10);
  EXPECT_EQ(IsArchiveEntryIdle(s), 1);
  CloseArchiveEntry(s);
  s = OpenArchiveEntryIn(a, "C", 1);  // the asynchronous flag reads at once
  ASSERT_NE(s, nullptr);
  SeekArchiveEntry(s, 2990, 0);
  EXPECT_EQ(ReadArchiveEntry(s, buffer, 32), 10u);
  EXPECT_EQ(std::string(buffer, 10), Text(3000).substr(2990));
  CloseArchiveEntry(s);
  CloseArchive(a);
}

TEST_F(ArchiveTest, InPlaceImageIsRestoredOnClose) {
  for (int version : {2, 4, 5, 6}) {
    std::string image = BuildArchive(version, SampleEntries());
    std::string original = image;
    // With both flags 0 the archive works directly in the caller's bytes. They are changed while
    // it is open and hold the original image again after CloseArchive, so nothing else may rely on
    // them in between.
    UmaArchive* a = OpenArchiveImage(image.data(), image.size(), 0, 0, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(image, original);  // unscrambled in place while open
    EXPECT_EQ(ReadEntry(a, "Sound/Shot.wav"), RandomBytes(3000, 5));
    CloseArchive(a);
    EXPECT_EQ(image, original) << version;
  }
}

// ---------------------------------------------------------------- Table

TEST_F(ArchiveTest, TableCountsReferencesAndPurges) {
  std::string dir = MakeTempDirectory("uma");
  std::string path = dir + "/Game.uma";
  WriteWholeFile(path, BuildArchive(6, SampleEntries()));
  int before = GetOpenArchiveCount();
  int a = OpenArchiveByPath("/GAME.UMA-KEY", path.c_str());  // keyed by the first path
  ASSERT_GE(a, 0);
  EXPECT_EQ(OpenArchiveByPath("/GAME.UMA-KEY"), a);
  EXPECT_EQ(GetArchiveReferenceCount(a), 2);
  EXPECT_EQ(FindOpenArchive("/GAME.UMA-KEY"), a);
  // The third reference, after two opens. Two releases below leave one, which protects the archive
  // from the purge and from CloseArchiveByPath until it is released too.
  EXPECT_EQ(AddArchiveReference(a), 0);
  EXPECT_EQ(GetArchiveEntrySize(a, "pictures/back.jpg"), 777);
  EXPECT_EQ(GetArchiveEntrySize(a, "pictures/none.jpg"), -1);
  std::vector<char> buffer(20000);
  // A missing buffer or one that is too small gives the needed size, so a caller can ask first and
  // load with a second call, which returns 0.
  EXPECT_EQ(LoadArchiveEntry(a, "sound/deep/zeros.bin", nullptr, 0), 20000);
  EXPECT_EQ(LoadArchiveEntry(a, "sound/deep/zeros.bin", buffer.data(), 100), 20000);
  buffer[5] = 1;
  EXPECT_EQ(LoadArchiveEntry(a, "sound/deep/zeros.bin", buffer.data(), buffer.size()), 0);
  EXPECT_EQ(buffer[5], 0);
  EXPECT_EQ(LoadArchiveEntry(a, "missing", buffer.data(), buffer.size()), -1);
  ReleaseArchive(a);
  ReleaseArchive(a);
  PurgeArchives();
  EXPECT_EQ(FindOpenArchive("/GAME.UMA-KEY"), a);  // still referenced
  EXPECT_EQ(CloseArchiveByPath("/GAME.UMA-KEY"), -1);
  ReleaseArchive(a);
  EXPECT_EQ(GetArchiveReferenceCount(a), 0);
  EXPECT_EQ(FindOpenArchive("/GAME.UMA-KEY"), a);  // cached after the last reference
  EXPECT_EQ(CloseArchiveByPath("/GAME.UMA-KEY"), 0);
  EXPECT_EQ(FindOpenArchive("/GAME.UMA-KEY"), -1);
  EXPECT_EQ(GetOpenArchiveCount(), before);
  EXPECT_EQ(OpenArchiveByPath((dir + "/missing.uma").c_str()), -1);
  EXPECT_EQ(ReleaseArchive(-1), -1);
  EXPECT_EQ(ReleaseArchive(UmaMaxArchives), -1);
  EXPECT_EQ(OpenArchiveEntry(12345, "x", 0), nullptr);
  RemoveTree(dir);
}

TEST_F(ArchiveTest, FullTablePurgesUnreferencedArchives) {
  std::string dir = MakeTempDirectory("uma");
  std::string path = dir + "/T.UMA";
  WriteWholeFile(path, BuildArchive(6, {{"x", "y"}}));
  // After the purge just the referenced archives remain, so the loop fills exactly the free slots.
  // The same file opens under many key paths, and each path takes a slot of its own.
  PurgeArchives();
  int base = GetOpenArchiveCount();
  std::vector<int> indices;
  for (int i = base; i < UmaMaxArchives; ++i) {
    int index = OpenArchiveByPath(("/K" + std::to_string(i)).c_str(), path.c_str());
    ASSERT_GE(index, 0) << i;
    indices.push_back(index);
  }
  // Every slot now has a reference, so there is nothing to purge, and the open fails without
  // leaving its path behind.
  EXPECT_EQ(OpenArchiveByPath("/ONE-TOO-MANY", path.c_str()), -1);
  EXPECT_EQ(FindOpenArchive("/ONE-TOO-MANY"), -1);
  ReleaseArchive(indices[7]);
  int reused = OpenArchiveByPath("/ONE-TOO-MANY", path.c_str());
  EXPECT_EQ(reused, indices[7]);  // the unreferenced archive was purged for it
  EXPECT_EQ(FindOpenArchive(("/K" + std::to_string(base + 7)).c_str()), -1);
  ReleaseArchive(reused);
  for (size_t i = 0; i < indices.size(); ++i) {
    if (i != 7) ReleaseArchive(indices[i]);
  }
  PurgeArchives();
  EXPECT_EQ(GetOpenArchiveCount(), base);
  RemoveTree(dir);
}

TEST_F(ArchiveTest, EntryStreamDataHoldsItsOwnReference) {
  std::string dir = MakeTempDirectory("uma");
  std::string path = dir + "/S.UMA";
  WriteWholeFile(path, BuildArchive(6, {{"Ten", "0123456789"}}));
  int a = OpenArchiveByPath(path.c_str());
  ASSERT_GE(a, 0);
  StreamData stream;
  ASSERT_EQ(OpenArchiveEntryStream(&stream, a, "TEN"), 0);
  // One reference belongs to the test and one to the stream. After the test drops its own, the
  // stream still keeps the archive open.
  EXPECT_EQ(GetArchiveReferenceCount(a), 2);
  ReleaseArchive(a);
  char buffer[16] = {};
  EXPECT_EQ(stream.Functions.Read(buffer, 4, 3, stream.Handle), 2u);  // 10 bytes copied, 2 whole items
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(stream.Functions.Tell(stream.Handle), 10);
  // The read asked for 12 bytes and was cut short at 10, yet the end flag stays 0. It goes up at
  // the next read, which starts at the end and gets nothing.
  EXPECT_EQ(stream.Functions.Eof(stream.Handle), 0);
  EXPECT_EQ(stream.Functions.Read(buffer, 1, 1, stream.Handle), 0u);
  EXPECT_NE(stream.Functions.Eof(stream.Handle), 0);
  EXPECT_EQ(stream.Functions.Seek(stream.Handle, 4, 0), 0);
  // An item size of 0 must give 0 and not end in a division by zero.
  EXPECT_EQ(stream.Functions.Read(buffer, 0, 3, stream.Handle), 0u);
  EXPECT_EQ(stream.Functions.IdleCheck(stream.Handle), 1);
  stream.Functions.Close(stream.Handle);
  EXPECT_EQ(GetArchiveReferenceCount(a), 0);
  EXPECT_EQ(OpenArchiveEntryStream(&stream, a, "missing"), -1);
  EXPECT_EQ(GetArchiveReferenceCount(a), 0);
  PurgeArchives();
  RemoveTree(dir);
}

TEST_F(ArchiveTest, PreloadKeepsTheArchiveInMemory) {
  std::string dir = MakeTempDirectory("uma");
  std::string path = dir + "/P.UMA";
  WriteWholeFile(path, BuildArchive(5, SampleEntries()));
  ASSERT_EQ(PreloadArchiveInTable(path.c_str()), 0);
  int a = FindOpenArchive(path.c_str());
  ASSERT_GE(a, 0);
  RemoveTree(dir);  // read from memory from now on
  EXPECT_EQ(OpenArchiveByPath(path.c_str()), a);
  UmaArchiveStream* s = OpenArchiveEntry(a, "Menu.ogg", 0);
  ASSERT_NE(s, nullptr);
  std::string text(5000, '\0');
  EXPECT_EQ(ReadArchiveEntry(s, text.data(), text.size()), 5000u);
  EXPECT_EQ(text, Text(5000));
  CloseArchiveEntry(s);
  ReleaseArchive(a);
  EXPECT_EQ(PreloadArchiveInTable((dir + "/none.uma").c_str()), -1);
}

// ---------------------------------------------------------------- Searches

std::vector<std::string> Search(UmaArchive* a, const char* pattern) {
  std::vector<std::string> names;
  UmaFindInfo info;
  UmaArchiveSearch* s = FindFirstArchiveEntryIn(a, pattern, &info);
  if (s == nullptr) return names;
  // The first call already fills info, so it is recorded before the next one is asked for.
  // Directories are written as Name/ and files as Name:size, in the order the search returns them;
  // a pattern that matches nothing gives a null search and an empty list.
  do {
    names.push_back(std::string(info.Name) + (info.IsDirectory ? "/" : "") +
                    (info.IsDirectory ? "" : ":" + std::to_string(info.Size)));
  } while (FindNextArchiveEntry(s, &info) == 0);
  FindCloseArchiveEntry(s);
  return names;
}

TEST_F(ArchiveTest, SearchesMatchWildcardsAgainstUpperCaseNames) {
  std::string image = BuildArchive(6, SampleEntries());
  UmaArchive* a = OpenArchiveImage(image.data(), image.size(), 1, 0, nullptr);
  ASSERT_NE(a, nullptr);
  using V = std::vector<std::string>;
  // The root lists . but not .., while a subdirectory lists both before its entries.
  EXPECT_EQ(Search(a, "*"), (V{"./", "Menu.Ogg:5000", "Sound/", "Pictures/", "EmptyDir/"}));
  EXPECT_EQ(Search(a, "sound\\*"), (V{"./", "../", "Shot.wav:3000", "Deep/"}));
  EXPECT_EQ(Search(a, "Sound/Deep/*.*"), (V{"./", "../", "Zeros.bin:20000", "Empty.txt:0"}));
  EXPECT_EQ(Search(a, "sound/deep/?eros.*"), (V{"Zeros.bin:20000"}));
  EXPECT_EQ(Search(a, "pictures/*e*"), (V{"Twelve:12"}));
  EXPECT_EQ(Search(a, "PICTURES/*k.*"), (V{"Back.jpg:777"}));
  EXPECT_EQ(Search(a, "pictures/*"), (V{"./", "../", "Back.jpg:777", "Twelve:12"}));
  EXPECT_EQ(Search(a, "*.png"), V{});
  EXPECT_EQ(Search(a, "missing/*"), V{});
  EXPECT_EQ(Search(a, "sound/"), V{});
  EXPECT_EQ(Search(a, "menu.ogg"), (V{"Menu.Ogg:5000"}));
  UmaFindInfo info;
  UmaArchiveSearch* s = FindFirstArchiveEntryIn(a, "Menu.*", &info);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(info.LastWriteTime, 0x01D9A00000000000ull);
  EXPECT_GE(info.LastWriteDate.Year, 2023);
  EXPECT_LE(info.LastWriteDate.Year, 2024);
  FindCloseArchiveEntry(s);
  CloseArchive(a);
}

TEST_F(ArchiveTest, ReadsArchivesWrittenByHand) {
  using V = std::vector<std::string>;
  // Version 5: the header at its file offsets, each file's stored bytes from its size
  // modulo 12 on, the table area from position 0.
  std::string v5(HandArchiveV5.begin(), HandArchiveV5.end());
  ASSERT_EQ(v5.size(), 262u);
  ScrambleByHand(v5, 0, 28, 0, KeyOfNone);
  ScrambleByHand(v5, 28, 5, 5, KeyOfNone);
  ScrambleByHand(v5, 33, 13, 11, KeyOfNone);
  ScrambleByHand(v5, 46, 216, 0, KeyOfNone);
  std::string dir = MakeTempDirectory("uma");
  WriteWholeFile(dir + "/HAND.UMA", v5);
  const char* modes[] = {"in place", "own copy", "kept scrambled", "from disk"};
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(modes[mode]);
    std::string copy = v5;
    UmaArchive* a = mode < 3 ? OpenArchiveImage(copy.data(), copy.size(), mode == 1, mode == 2, nullptr)
                             : OpenArchiveFile((dir + "/HAND.UMA").c_str(), nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetArchiveVersion(a), 5);
    EXPECT_EQ(ReadEntry(a, "A.TXT"), "hello");
    EXPECT_EQ(ReadEntry(a, "sub/Z.bin"), std::string(11, 'A'));
    EXPECT_EQ(ReadEntry(a, "z.bin"), "<missing>");
    EXPECT_EQ(ReadEntry(a, "Sub"), "<missing>");
    EXPECT_EQ(Search(a, "*"), (V{"./", "a.txt:5", "Sub/"}));
    EXPECT_EQ(Search(a, "SUB/*"), (V{"./", "../", "z.bin:11"}));
    UmaFindInfo info;
    UmaArchiveSearch* search = FindFirstArchiveEntryIn(a, "a.*", &info);
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(info.LastWriteTime, 0x01D9A00000000000ull);
    FindCloseArchiveEntry(search);
    CloseArchive(a);
    EXPECT_EQ(copy, v5);
  }
  RemoveTree(dir);

  // Version 1 for "abc": one stream from the first byte of the file.
  std::string v1(HandArchiveV1.begin(), HandArchiveV1.end());
  ASSERT_EQ(v1.size(), 96u);
  ScrambleByHand(v1, 0, v1.size(), 0, KeyOfAbc);
  EXPECT_EQ(OpenArchiveImage(v1.data(), v1.size(), 1, 0, nullptr), nullptr) << "opened without its key";
  SetArchiveKeyString("abc");
  UmaArchive* a = OpenArchiveImage(v1.data(), v1.size(), 1, 0, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetArchiveVersion(a), 1);
  EXPECT_EQ(ReadEntry(a, "hi"), "hey!");
  EXPECT_EQ(Search(a, "*"), (V{"./", "Hi:4"}));
  CloseArchive(a);
}

// ---------------------------------------------------------------- Untrusted archives

// An entry path and the bytes it names in the intact archive ("<missing>" when it names none).
struct ExpectedEntry {
  std::string Path;
  std::string Data;
};

std::vector<ExpectedEntry> Expected(const std::vector<TestEntry>& entries) {
  std::vector<ExpectedEntry> out;
  for (const TestEntry& e : entries)
    if (!e.Directory) out.push_back({e.Path, e.Data});
  return out;
}

// Opens a damaged image in all three memory modes and from disk, and reads every listed
// entry: each read finds nothing or exactly the entry's bytes, and the image comes back
// unchanged. Only where the damage moved or resized an entry's data (`misplaced`), which no
// reader can tell from a sound entry, may a read give other bytes of the archive; even then
// nothing may go out of range (ASan) or hang. `listing`, when given, is what a search of
// the root finds in the intact archive: a damaged one that opens lists the same or nothing.
void Exercise(const std::string& image, const std::vector<ExpectedEntry>& entries, const std::string& dir,
              bool fromDisk = true, bool misplaced = false, const std::vector<std::string>* listing = nullptr) {
  auto check = [&](UmaArchive* a, const char* how) {
    for (const ExpectedEntry& e : entries) {
      std::string got = ReadEntry(a, e.Path.c_str(), 700);
      if (!misplaced) {
        EXPECT_TRUE(got == "<missing>" || got == e.Data)
            << how << ": " << e.Path << " read " << got.size() << " bytes that are not its own";
      }
    }
  };
  for (int mode = 0; mode < 3; ++mode) {
    std::string copy = image;
    UmaArchive* a = OpenArchiveImage(copy.data(), copy.size(), mode == 1, mode == 2, nullptr);
    if (a == nullptr) continue;
    check(a, mode == 0 ? "in place" : mode == 1 ? "own copy" : "kept scrambled");
    std::vector<std::string> root = Search(a, "*");
    if (listing != nullptr) {
      EXPECT_TRUE(root.empty() || root == *listing) << root.size() << " names listed";
    }
    Search(a, "Sound/*");
    CloseArchive(a);
    EXPECT_EQ(copy, image);
  }
  if (!fromDisk) return;
  std::string path = dir + "/X.UMA";
  WriteWholeFile(path, image);
  UmaArchive* a = OpenArchiveFile(path.c_str(), nullptr);
  if (a != nullptr) {
    check(a, "from disk");
    CloseArchive(a);
  }
}

// Small enough to be opened once per corrupted byte.
std::vector<TestEntry> SmallEntries() {
  return {
      {"Menu.Ogg", Text(600)},
      {"Sound/Shot.wav", RandomBytes(100, 5), UmaWriterCompression_Store},
      {"Sound/Deep/Zeros.bin", std::string(2000, '\0')},
      {"Sound/Deep/Empty.txt", ""},
  };
}


TEST_F(ArchiveTest, TruncatedArchivesFailCleanly) {
  std::string dir = MakeTempDirectory("uma");
  for (int version : {1, 4, 6}) {
    std::string image = BuildArchive(version, SmallEntries());
    UmaArchive* whole = OpenArchiveImage(image.data(), image.size(), 1, 0, nullptr);
    ASSERT_NE(whole, nullptr);
    std::vector<std::string> listing = Search(whole, "*");
    CloseArchive(whole);
    for (size_t size = 0; size < image.size(); size += (size < 64 ? 1 : 97)) {
      SCOPED_TRACE(testing::Message() << "version " << version << " cut at " << size);
      Exercise(image.substr(0, size), Expected(SmallEntries()), dir, true, false, &listing);
    }
    // Cut inside the table area: the open fails.
    std::string cut = image.substr(0, image.size() - 1);
    EXPECT_EQ(OpenArchiveImage(cut.data(), cut.size(), 1, 0, nullptr), nullptr);
  }
  RemoveTree(dir);
}

// Whether a byte of a plain image lies in a field that places or sizes file data: the
// header's version (which decides the records' layout) and data offset, or a file entry's
// data offset, size or stored size. The rest of the header and the tables either still lead
// to the right bytes or to none.
bool PlacesData(const PlainLayout& l, size_t at) {
  bool wide = l.Version >= 6;
  size_t width = wide ? 8 : 4;
  if (at < l.HeaderSize) return (at >= 2 && at < 4) || (at >= 8 && at < 8 + width);
  size_t fileTable = l.TableOffset + l.FileTable, dirTable = l.TableOffset + l.DirTable;
  if (at < fileTable || at >= dirTable) return false;
  size_t entrySize = UmaFileEntrySize(l.Version), field = (at - fileTable) % entrySize;
  return field >= (wide ? 40u : 32u);
}

TEST_F(ArchiveTest, CorruptedBytesNeverReadOutOfRange) {
  std::string dir = MakeTempDirectory("uma");
  std::mt19937 rng(5);
  for (int version : {2, 6}) {
    std::string image = BuildArchive(version, SmallEntries());
    PlainLayout layout = ToggleTables(image);
    std::string plain = image;
    // Every byte of the header and the tables set to a few hostile values.
    for (size_t at = 0; at < layout.HeaderSize; ++at) {
      for (int value : {0x00, 0xFF}) {
        SCOPED_TRACE(testing::Message() << "version " << version << " header byte " << at << " = " << value);
        std::string bad = plain;
        bad[at] = static_cast<char>(value);
        ToggleTables(bad, &layout);
        Exercise(bad, Expected(SmallEntries()), dir, at % 4 == 0, PlacesData(layout, at));
      }
    }
    for (size_t at = layout.TableOffset; at < layout.TableOffset + layout.TableSize; ++at) {
      SCOPED_TRACE(testing::Message() << "version " << version << " table byte " << at - layout.TableOffset);
      std::string bad = plain;
      bad[at] = static_cast<char>(rng() % 3 == 0 ? 0xFF : rng() & 0xFF);
      ToggleTables(bad, &layout);
      // The disk path reads the same tables.
      Exercise(bad, Expected(SmallEntries()), dir, at % 4 == 0, PlacesData(layout, at));
    }
  }
  RemoveTree(dir);
}

// One way to damage the tables. EntryAFails means that A must read as missing if the archive opens
// at all; where it is false, the damage lies elsewhere, and A may read whole or be missing. Edit
// is a plain function pointer, so its lambdas cannot capture anything.
struct TableEdit {
  const char* Name;
  bool EntryAFails;
  void (*Edit)(std::string& plain, const PlainLayout& l);
};

// Offsets of version 6 records in a plain image.
size_t FileEntryAt(const PlainLayout& l, int index) { return l.TableOffset + l.FileTable + 64 * index; }
size_t DirEntryAt(const PlainLayout& l, int index) { return l.TableOffset + l.DirTable + 32 * index; }

TEST_F(ArchiveTest, HostileTablesFailEntryByEntry) {
  // Entries: root holds A (compressed text) and D (a directory holding B, stored).
  std::vector<TestEntry> entries = {{"A", Text(4000), UmaWriterCompression_Force}, {"D/B", "stored bytes", UmaWriterCompression_Store}};
  TableEdit edits[] = {
      {"table area beyond the file", true, [](std::string& s, const PlainLayout&) { SetLe(s, 4, 4, 0xFFFFFF00u); }},
      {"table offset beyond the file", true, [](std::string& s, const PlainLayout&) { SetLe(s, 16, 8, 1ull << 62); }},
      {"file table after directory table", true, [](std::string& s, const PlainLayout& l) { SetLe(s, 24, 8, l.DirTable + 1); }},
      {"directory table past the area", true, [](std::string& s, const PlainLayout& l) { SetLe(s, 32, 8, l.TableSize); }},
      {"root count too large", true, [](std::string& s, const PlainLayout& l) { SetLe(s, DirEntryAt(l, 0) + 16, 8, 1ull << 40); }},
      {"root first entry outside", true, [](std::string& s, const PlainLayout& l) { SetLe(s, DirEntryAt(l, 0) + 24, 8, ~0ull - 5); }},
      {"name offset outside", true, [](std::string& s, const PlainLayout& l) { SetLe(s, FileEntryAt(l, 0), 8, 1ull << 33); }},
      {"name words outside", true, [](std::string& s, const PlainLayout& l) { SetLe(s, l.TableOffset, 2, 0xFFFF); }},
      {"name without terminator", true,
       [](std::string& s, const PlainLayout& l) {
         // "A" stored as one word: fill the word so no zero follows the name.
         for (int i = 1; i < 4; ++i) s[l.TableOffset + 4 + i] = 'Z';
       }},
      {"data offset outside", true, [](std::string& s, const PlainLayout& l) { SetLe(s, FileEntryAt(l, 0) + 40, 8, ~0ull - 3); }},
      {"decoded size huge", true, [](std::string& s, const PlainLayout& l) { SetLe(s, FileEntryAt(l, 0) + 48, 8, 1ull << 62); }},
      {"decoded size disagrees with the block", true, [](std::string& s, const PlainLayout& l) { SetLe(s, FileEntryAt(l, 0) + 48, 8, 3999); }},
      {"compressed size disagrees with the block", true, [](std::string& s, const PlainLayout& l) {
         SetLe(s, FileEntryAt(l, 0) + 56, 8, GetLe(s, FileEntryAt(l, 0) + 56, 8) - 1); }},
      {"compressed size beyond the file", true, [](std::string& s, const PlainLayout& l) { SetLe(s, FileEntryAt(l, 0) + 56, 8, 1ull << 40); }},
      {"compressed size below a block header", true, [](std::string& s, const PlainLayout& l) { SetLe(s, FileEntryAt(l, 0) + 56, 8, 4); }},
      {"stored size beyond the file", false, [](std::string& s, const PlainLayout& l) { SetLe(s, FileEntryAt(l, 2) + 48, 8, ~0ull); }},
      {"directory loop", false,
       [](std::string& s, const PlainLayout& l) {
         SetLe(s, FileEntryAt(l, 1) + 40, 8, 0);  // D points back at the root
       }},
      {"directory offset outside", false, [](std::string& s, const PlainLayout& l) { SetLe(s, FileEntryAt(l, 1) + 40, 8, 1ull << 50); }},
      {"parent loop", false, [](std::string& s, const PlainLayout& l) { SetLe(s, DirEntryAt(l, 1) + 8, 8, 32); }},
  };
  std::string dir = MakeTempDirectory("uma");
  std::string image = BuildArchive(6, entries);
  PlainLayout layout = ToggleTables(image);
  std::string plain = image;
  ASSERT_EQ(GetLe(plain, FileEntryAt(layout, 0) + 48, 8), 4000u);  // the layout these edits assume
  ASSERT_EQ(GetLe(plain, FileEntryAt(layout, 2) + 48, 8), 12u);
  for (const TableEdit& e : edits) {
    std::string bad = plain;
    e.Edit(bad, layout);
    ToggleTables(bad, &layout);
    SCOPED_TRACE(e.Name);
    Exercise(bad,
             {{"A", Text(4000)}, {"D/B", "stored bytes"}, {"D/../A", Text(4000)}, {"D/D/D/D/B", "stored bytes"},
              {"D/../../D/B", "stored bytes"}},
             dir);
    UmaArchive* a = OpenArchiveImage(bad.data(), bad.size(), 1, 1, nullptr);
    if (a != nullptr) {
      std::string text = ReadEntry(a, "A");
      EXPECT_TRUE(text == "<missing>" || text == Text(4000)) << e.Name;
      if (e.EntryAFails) {
        EXPECT_EQ(text, "<missing>") << e.Name;
      }
      CloseArchive(a);
    }
  }
  RemoveTree(dir);
}

TEST_F(ArchiveTest, HugeDecodedSizeIsRefusedBeforeAllocating) {
  // A tiny compressed entry that claims a decoded size far beyond what its code could make.
  std::string image = BuildArchive(5, {{"A", std::string(64, 'a'), UmaWriterCompression_Force}});
  PlainLayout l = ToggleTables(image);
  size_t entry = l.TableOffset + l.FileTable;
  uint64_t at = l.DataOffset + GetLe(image, entry + 32, 4);
  // 0x10000000 is 268435456 bytes. A match gives at most 8195 bytes for four bytes of code, so the
  // few bytes stored here cannot make that much, and the reader can tell before it allocates.
  SetLe(image, entry + 36, 4, 0x10000000u);
  ToggleTables(image, &l);
  // The block header is scrambled at key position = entry size; set its size field to match.
  unsigned char key[UmaKeySize];
  DeriveUmaKey(nullptr, key);
  std::string head = image.substr(at, 9);
  // The key position comes from the entry size, so the header is unscrambled at the old size and
  // scrambled again at the new one. Both 64 and 0x10000000 leave 4 when divided by 12, so the code
  // after the nine bytes still unscrambles as before; a claimed size with another remainder would
  // garble it.
  ScrambleUmaBytes(head.data(), 9, 64, key);
  SetLe(head, 0, 4, 0x10000000u);
  ScrambleUmaBytes(head.data(), 9, 0x10000000u, key);
  image.replace(at, 9, head);
  UmaArchive* a = OpenArchiveImage(image.data(), image.size(), 1, 1, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ReadEntry(a, "A"), "<missing>");
  CloseArchive(a);
}

// ---------------------------------------------------------------- Writer

TEST_F(ArchiveTest, WriterRefusesBadInput) {
  EXPECT_EQ(UmaWriterCreate(7, nullptr, nullptr), nullptr);
  EXPECT_EQ(UmaWriterCreate(-1, nullptr, nullptr), nullptr);
  UmaWriter* w = UmaWriterCreate(6, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(UmaWriterAddFile(w, "a/b.txt", "x", 1, UmaWriterCompression_Auto, nullptr), 0);
  // Names are compared as the reader looks them up, without regard to case or kind of slash, so
  // this is a second a/b.txt.
  EXPECT_EQ(UmaWriterAddFile(w, "A\\B.TXT", "y", 1, UmaWriterCompression_Auto, nullptr), -1);  // clash
  EXPECT_EQ(UmaWriterAddFile(w, "a/../c", "y", 1, UmaWriterCompression_Auto, nullptr), -1);
  EXPECT_EQ(UmaWriterAddFile(w, "", "y", 1, UmaWriterCompression_Auto, nullptr), -1);
  EXPECT_EQ(UmaWriterAddFile(w, "d/", "y", 1, UmaWriterCompression_Auto, nullptr), -1);
  // The longest name is 1023 characters, 1024 with its terminating zero.
  EXPECT_EQ(UmaWriterAddFile(w, std::string(1024, 'n').c_str(), "y", 1, UmaWriterCompression_Auto, nullptr), -1);
  EXPECT_EQ(UmaWriterAddFile(w, std::string(1023, 'n').c_str(), "y", 1, UmaWriterCompression_Auto, nullptr), 0);
  EXPECT_EQ(UmaWriterAddFile(w, "a/x", "abc", 3, UmaWriterCompression_Auto, nullptr), 0);
  EXPECT_EQ(UmaWriterLastStoredSize(w), 3);  // stored: compression does not help
  EXPECT_GT(UmaWriterFinish(w), 0);
  size_t size = 0;
  void* image = UmaWriterTakeImage(w, &size);
  ASSERT_NE(image, nullptr);
  // The image now belongs to the caller. The archive works in place on it, so it is closed before
  // UM_FREE; closing writes the scrambled bytes back into that memory.
  UmaArchive* a = OpenArchiveImage(image, size, 0, 0, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ReadEntry(a, std::string(1023, 'N').c_str()), "y");
  CloseArchive(a);
  UM_FREE(image);
  EXPECT_EQ(UmaWriterFinish(w), -1);
  EXPECT_EQ(UmaWriterAddFile(w, "late", "y", 1, UmaWriterCompression_Auto, nullptr), -1);
  UmaWriterDestroy(w);
  w = UmaWriterCreate(1, nullptr, nullptr);  // versions 0 and 1 cannot compress
  ASSERT_NE(w, nullptr);
  std::string zeros(1000, '\0');
  EXPECT_EQ(UmaWriterAddFile(w, "z", zeros.data(), zeros.size(), UmaWriterCompression_Auto, nullptr), 0);
  EXPECT_EQ(UmaWriterLastStoredSize(w), 1000);
  UmaWriterDestroy(w);
}

TEST_F(ArchiveTest, RefusalsSayWhyInTheLogOncePerFile) {
  std::string dir = MakeTempDirectory("uma_log");
  LoadSystemLibraries();
  SetLogFolder(dir.c_str());
  StartLog();
  std::vector<TestEntry> entries = {{"A", Text(4000), UmaWriterCompression_Force}, {"D/B", "stored bytes", UmaWriterCompression_Store}};
  const std::string image = BuildArchive(6, entries);
  std::string plain = image;
  PlainLayout layout = ToggleTables(plain);
  struct Case {
    const char* What;
    void (*Edit)(std::string& plain, const PlainLayout& l);
    const char* Entry;  // null: the archive itself is refused
    const char* Reason;
  } cases[] = {
      {"version 7", [](std::string& s, const PlainLayout&) { SetLe(s, 2, 2, 7); }, nullptr, "archive version newer than 6"},
      {"table area beyond the file", [](std::string& s, const PlainLayout&) { SetLe(s, 4, 4, 0xFFFFFF00u); }, nullptr,
       "table outside the archive"},
      {"file table after directory table", [](std::string& s, const PlainLayout& l) { SetLe(s, 24, 8, l.DirTable + 1); },
       nullptr, "bad table regions"},
      {"data offset outside", [](std::string& s, const PlainLayout& l) { SetLe(s, FileEntryAt(l, 0) + 40, 8, ~0ull - 3); },
       "A", "entry data outside the archive"},
      {"compressed size below a block header",
       [](std::string& s, const PlainLayout& l) { SetLe(s, FileEntryAt(l, 0) + 56, 8, 4); }, "A", "bad compressed entry size"},
      {"decoded size disagrees with the block",
       [](std::string& s, const PlainLayout& l) { SetLe(s, FileEntryAt(l, 0) + 48, 8, 3999); }, "A",
       "block header does not match the entry"},
  };
  // The log grows at its end, so whatever lies past the length read earlier was written since
  // then. That earlier text has to be read just before the step under test.
  auto lines = [&](const std::string& before) {
    std::string added = ReadWholeFile(GetLogFilePath()).substr(before.size());
    return added;
  };
  // This Japanese phrase says that something could not be read. The checks below look for a second
  // occurrence, so one occurrence stands for one refusal.
  const char refused[] = "を読み込めませんでした";
  auto expectOneLine = [&](const std::string& added, const char* reason) {
    size_t at = added.find(refused);
    // ASSERT leaves just this lambda when the phrase is missing, so the remaining cases still run.
    ASSERT_NE(at, std::string::npos) << added;
    EXPECT_EQ(added.find(refused, at + 1), std::string::npos) << "more than one line: " << added;
    EXPECT_NE(added.find(reason), std::string::npos) << added;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::string bad = plain;
    c.Edit(bad, layout);
    ToggleTables(bad, &layout);
    std::string before = ReadWholeFile(GetLogFilePath());
    UmaArchive* a = OpenArchiveImage(bad.data(), bad.size(), 1, 0, nullptr);
    // A case without an entry damages the archive as a whole, so the open itself must fail and log
    // the line. In the others the open succeeds and the line comes from reading the entry.
    if (c.Entry == nullptr) {
      EXPECT_EQ(a, nullptr);
    } else {
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(ReadEntry(a, c.Entry), "<missing>");
      CloseArchive(a);
    }
    expectOneLine(lines(before), c.Reason);
  }
  // Files on disk name themselves; bytes that are no archive under either key, and a header cut short.
  struct DiskCase {
    std::string Bytes;
    const char* Reason;
  } disk[] = {{"hello, world, this is no archive", "no archive magic with either key"},
              {image.substr(0, 20), "truncated archive header"}};
  for (const DiskCase& c : disk) {
    std::string path = dir + "/BAD.UMA";
    WriteWholeFile(path, c.Bytes);
    std::string before = ReadWholeFile(GetLogFilePath());
    EXPECT_EQ(OpenArchiveFile(path.c_str(), nullptr), nullptr);
    std::string added = lines(before);
    expectOneLine(added, c.Reason);
    EXPECT_NE(added.find("BAD.UMA"), std::string::npos) << added;
  }
  // What is simply not there says nothing: a lookup meets that all the time.
  std::string good = image;
  std::string before = ReadWholeFile(GetLogFilePath());
  UmaArchive* a = OpenArchiveImage(good.data(), good.size(), 1, 0, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ReadEntry(a, "NoSuchFile"), "<missing>");
  EXPECT_EQ(ReadEntry(a, "D/B"), "stored bytes");
  CloseArchive(a);
  EXPECT_EQ(OpenArchiveFile((dir + "/MISSING.UMA").c_str(), nullptr), nullptr);
  EXPECT_EQ(lines(before).find(refused), std::string::npos);
  RemoveTree(dir);
}

}  // namespace
