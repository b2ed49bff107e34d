// The tracked allocator: tags, tracing, the dump, totals and overwrite detection.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "UmLog.h"
#include "UmMemory.h"

namespace {

// A size no test allocates: nothing is traced.
constexpr int NoTrace = 0x7FFFFFF0;

// The allocator's settings and its list of live blocks belong to the process, not to a test, so
// each test starts from a known state here: a fresh log folder, tracing silent, no live block. A
// test must free all it allocates, or the next one run in the same process fails in SetUp.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder = MakeTempDirectory("ulmox-memory-");
    StartTestLog(Folder);
    SetAllocTraceSize(NoTrace);  // trace nothing unless a test asks
    ASSERT_EQ(GetTrackedAllocCount(), 0);
  }
  void TearDown() override {
    SetAllocTraceSize(0);
    SetAllocTraceAll(0);
    SetAllocPrintTotals(0);
    SetAllocCheckEach(0);
    RemoveTree(Folder);
  }
  std::string Folder;
};

// The header lies directly before the bytes the caller sees. The pointer must come from the
// tracked allocator and still be live.
const TrackedBlockHeader* HeaderOf(const void* pointer) {
  return reinterpret_cast<const TrackedBlockHeader*>(static_cast<const unsigned char*>(pointer) - TrackedHeaderSize);
}

}  // namespace

TEST_F(MemoryTest, ZeroByteAllocationIsTracedByDefault) {
  SetAllocTraceSize(0);
  void* p = TrackedAlloc(0, "UmGraphics.cpp", 321);
  ASSERT_NE(p, nullptr);
  std::string log = ReadTestLog();
  std::regex line(
      "mem alloc  \tsize:         0\\(     0\\.000kb\\)  file:UmGraphics\\.cpp {12}  line:321    ID:[0-9 ]{5}  "
      "addr:[0-9a-f]{16}  data:<> \\[\\]\r\n");
  // regex_match has to cover the whole log, so this also proves that nothing but the one line was
  // written.
  EXPECT_TRUE(std::regex_match(log, line)) << log;
  TrackedFree(p);
  EXPECT_NE(ReadTestLog().find("mem free  \tsize:         0"), std::string::npos);
}

TEST_F(MemoryTest, TagKeepsTheLastFifteenCharacters) {
  struct Case {
    const char* Path;
    const char* Tag;
  } cases[] = {
      {"Short.cpp", "Short.cpp"},
      {"FifteenChars.cc", "FifteenChars.cc"},
      {"/long/path/to/UmSoundConvert.cpp", "SoundConvert.cpp" + 1},
      {nullptr, ""},
  };
  // The tag field is 16 bytes, 15 characters and a terminator. UmSoundConvert.cpp has 18
  // characters, so the first three go and "oundConvert.cpp" stays; a null path gives an empty tag.
  for (const Case& c : cases) {
    void* p = TrackedAlloc(8, c.Path, 70000);
    const TrackedBlockHeader* h = HeaderOf(p);
    EXPECT_STREQ(h->Identity.FileTag, c.Tag);
    // The bytes after the terminator hold 0xA5.
    for (size_t i = strlen(c.Tag) + 1; i < 16; ++i) EXPECT_EQ(static_cast<unsigned char>(h->Identity.FileTag[i]), 0xA5);
    // 70000 - 65536 = 4464 is the line number that is stored.
    EXPECT_EQ(h->Identity.Line, static_cast<uint16_t>(70000));  // truncated to 16 bits
    TrackedFree(p);
  }
}

TEST_F(MemoryTest, TotalsCountsAndZeroedAllocation) {
  void* a = UM_ALLOC(100);
  unsigned char* b = static_cast<unsigned char*>(UM_CALLOC(50));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(b[i], 0);
  // The total counts the bytes asked for, 100 + 50, without headers and trailers.
  EXPECT_EQ(GetTrackedAllocTotal(), 150);
  EXPECT_EQ(GetTrackedAllocCount(), 2);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  UM_FREE(a);
  EXPECT_EQ(GetTrackedAllocTotal(), 50);
  UM_FREE(b);
  EXPECT_EQ(GetTrackedAllocCount(), 0);
  EXPECT_EQ(TrackedFree(nullptr), 0);
  EXPECT_EQ(GetTrackedAllocCount(), 0);
}

// The count and the total are read as another thread allocates and frees: both reads take
// the allocator's lock, so each sees a whole change and the sum settles where it began.
TEST_F(MemoryTest, TotalsAreReadWhileAnotherThreadAllocates) {
  std::atomic<int> done{0};
  std::thread other([&] {
    for (int i = 0; i < 20000; ++i) UM_FREE(UM_ALLOC(32));
    done = 1;
  });
  // The checks in this loop are EXPECT, since an ASSERT would return past the join and destroying
  // a joinable thread ends the process. The two reads are separate, so a count of 1 may come with
  // a total of 0, and they are not compared with each other.
  while (!done.load()) {
    int count = GetTrackedAllocCount();
    int64_t total = GetTrackedAllocTotal64();
    EXPECT_TRUE(count == 0 || count == 1) << count;
    EXPECT_TRUE(total == 0 || total == 32) << total;
  }
  other.join();
  EXPECT_EQ(0, GetTrackedAllocCount());
  EXPECT_EQ(0, GetTrackedAllocTotal64());
}

namespace {

// A heap of mappings whose pages stay untouched unless written: a block of hundreds of MB
// costs address space only (the sanitizer's heap would poison all of it on free). The
// mapping's length stands in its first 16 bytes.
void* MapAlloc(size_t size) {
  // A mapping starts on a page boundary, so stepping over 16 bytes keeps the block aligned to 16.
  void* base = mmap(nullptr, size + 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  *static_cast<size_t*>(base) = size + 16;
  return static_cast<char*>(base) + 16;
}
// The block must be one from MapAlloc or MapRealloc; null is not handled.
void MapFree(void* block) {
  char* base = static_cast<char*>(block) - 16;
  munmap(base, *reinterpret_cast<size_t*>(base));
}
// mremap moves the pages without touching their contents, so resizing a huge block stays cheap.
// When it fails the old mapping is left as it was, as with realloc.
void* MapRealloc(void* block, size_t size) {
  char* base = static_cast<char*>(block) - 16;
  void* moved = mremap(base, *reinterpret_cast<size_t*>(base), size + 16, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) return nullptr;
  *static_cast<size_t*>(moved) = size + 16;
  return static_cast<char*>(moved) + 16;
}
constexpr TrackedHeap MappedHeap = {MapAlloc, MapRealloc, MapFree};

}  // namespace

TEST_F(MemoryTest, TotalsPastTwoGigabytes) {
  ASSERT_NE(SetTrackedHeap(&MappedHeap), nullptr);
  // Three blocks of 768 MB: only their headers and trailers are ever written.
  constexpr size_t Block = size_t{768} << 20;
  void* blocks[3];
  for (void*& block : blocks) {
    block = UM_ALLOC(Block);
    ASSERT_NE(block, nullptr);
  }
  // 768 MB is 805306368 bytes, and three of them make 2415919104, past the INT_MAX of 2147483647.
  EXPECT_EQ(GetTrackedAllocTotal64(), 3 * static_cast<int64_t>(Block));
  EXPECT_EQ(GetTrackedAllocTotal(), INT_MAX) << "the int form says as much as it can, not a wrapped figure";
  PrintTrackedAllocTotals();
  EXPECT_NE(ReadTestLog().find("\tTotal size:2415919104(2359296.000kb)  Alloc num:3\r\n"), std::string::npos) << ReadTestLog();
  void* shrunk = TrackedRealloc(blocks[2], 16, "Shrink.cpp", 1);
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(GetTrackedAllocTotal64(), 2 * static_cast<int64_t>(Block) + 16);
  UM_FREE(blocks[0]);
  UM_FREE(blocks[1]);
  UM_FREE(shrunk);
  EXPECT_EQ(GetTrackedAllocTotal64(), 0);
  EXPECT_EQ(GetTrackedAllocTotal(), 0);
  // Null brings the default heap back. This has to follow the last free, because the change is
  // refused while a block is live, and later tests would otherwise run on the mappings.
  EXPECT_NE(SetTrackedHeap(nullptr), nullptr);
}

TEST_F(MemoryTest, HeapIsOnlyReplacedWhileNoBlockIsLive) {
  void* block = UM_ALLOC(8);
  // A null result means refused: the live block would otherwise be released through a heap that
  // never made it. On success the result is the heap used until then.
  EXPECT_EQ(SetTrackedHeap(&MappedHeap), nullptr);
  UM_FREE(block);  // back to the heap it came from
  ASSERT_NE(SetTrackedHeap(&MappedHeap), nullptr);
  block = UM_ALLOC(8);
  EXPECT_NE(block, nullptr);
  UM_FREE(block);
  EXPECT_EQ(SetTrackedHeap(nullptr), &MappedHeap);
}

TEST_F(MemoryTest, ReallocKeepsBytesAndRetagsTheBlock) {
  char* p = static_cast<char*>(TrackedAlloc(16, "First.cpp", 1));
  memcpy(p, "0123456789abcdef", 16);
  // Read now, because the realloc rewrites the header in place.
  uint16_t firstId = HeaderOf(p)->Identity.Id;
  char* same = static_cast<char*>(TrackedRealloc(p, 16, "Second.cpp", 2));
  EXPECT_EQ(same, p);
  EXPECT_NE(HeaderOf(same)->Identity.Id, firstId);
  EXPECT_STREQ(HeaderOf(same)->Identity.FileTag, "Second.cpp");
  char* other = static_cast<char*>(UM_ALLOC(4));  // a newer neighbour whose links must follow a move
  char* grown = static_cast<char*>(TrackedRealloc(same, 100000, "Third.cpp", 3));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(memcmp(grown, "0123456789abcdef", 16), 0);
  EXPECT_EQ(GetTrackedAllocTotal(), 100004);
  CheckTrackedAllocations();  // the links and copies are all intact
  char* fresh = static_cast<char*>(TrackedRealloc(nullptr, 8, "Fourth.cpp", 4));
  // A realloc of null acts as an allocation, so other, grown and fresh are live.
  EXPECT_EQ(GetTrackedAllocCount(), 3);
  UM_FREE(other);
  UM_FREE(grown);
  UM_FREE(fresh);
  EXPECT_EQ(GetTrackedAllocTotal(), 0);
}

TEST_F(MemoryTest, IdsWrapAfter65535) {
  void* p = UM_ALLOC(1);
  uint16_t start = HeaderOf(p)->Identity.Id;
  UM_FREE(p);
  // Each allocation takes one id and a free takes none. These use start + 1 to start + 65535, and
  // the next one is start + 65536, which is start again in 16 bits.
  for (int i = 0; i < 65535; ++i) UM_FREE(UM_ALLOC(1));
  p = UM_ALLOC(1);
  EXPECT_EQ(HeaderOf(p)->Identity.Id, start);
  UM_FREE(p);
}

TEST_F(MemoryTest, DumpListsLiveBlocksAndTotals) {
  void* p = TrackedAlloc(5, "Leak.cpp", 12);
  // The literal is split because "\xffc" would be read as a single hex escape. Bytes that do not
  // print show as dots in the dump.
  memcpy(p, "ab\x01\xff" "c", 5);
  DumpTrackedAllocations();
  std::string log = ReadTestLog();
  EXPECT_NE(log.find("\r\nAlloc memory dump\r\n"), std::string::npos);
  // The name is padded to 26 columns: 8 characters of Leak.cpp and 18 spaces.
  EXPECT_NE(log.find("file:Leak.cpp" + std::string(18, ' ') + "  line:12     ID:"), std::string::npos) << log;
  EXPECT_NE(log.find("data:<ab..c> [61 62 01 ff 63]\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tTotal size:5(0.005kb)  Alloc num:1\r\n"), std::string::npos) << log;
  UM_FREE(p);
}

TEST_F(MemoryTest, DumpAfterEverythingIsFreed) {
  UM_FREE(UM_ALLOC(10));
  StartLog();
  DumpTrackedAllocations();
  EXPECT_EQ(ReadTestLog(), "\r\nAlloc memory dump\r\n\tTotal size:0(0.000kb)  Alloc num:0\r\n\r\n");
}

TEST_F(MemoryTest, TraceSettings) {
  SetAllocTraceSize(24);
  // The trace size is a lower bound that is itself included: 23 stays silent, 24 is logged.
  UM_FREE(UM_ALLOC(23));
  EXPECT_EQ(ReadTestLog(), "");
  UM_FREE(UM_ALLOC(24));
  EXPECT_NE(ReadTestLog().find("mem alloc  "), std::string::npos);
  StartLog();
  SetAllocTraceSize(NoTrace);
  // Tracing all overrides the size limit, so even 3 bytes are logged. The setter returns the
  // previous value.
  EXPECT_EQ(SetAllocTraceAll(1), 0);
  UM_FREE(UM_ALLOC(3));
  EXPECT_NE(ReadTestLog().find("mem free  "), std::string::npos);
  SetAllocTraceAll(0);
  StartLog();
  SetAllocPrintTotals(1);
  void* p = UM_ALLOC(7);
  // Switched off before the free, so the log holds the line of the allocation alone; 7 / 1024
  // rounds to 0.007.
  SetAllocPrintTotals(0);
  EXPECT_EQ(ReadTestLog(), "\tTotal size:7(0.007kb)  Alloc num:1\r\n");
  SetAllocCheckEach(1);
  UM_FREE(p);
  EXPECT_EQ(SetAllocCheckEach(0), 1);
}

TEST_F(MemoryTest, ImpossibleSizeGivesNull) {
  EXPECT_EQ(UM_ALLOC(static_cast<size_t>(1) << 40), nullptr);
  // A failed allocation also writes the dump to the log.
  EXPECT_NE(ReadTestLog().find("Alloc memory dump"), std::string::npos);
  void* p = UM_ALLOC(8);
  EXPECT_EQ(UM_REALLOC(p, static_cast<size_t>(1) << 40), nullptr);
  EXPECT_EQ(GetTrackedAllocCount(), 1);  // the old block stays
  UM_FREE(p);
}

TEST_F(MemoryTest, OverrunIsDetectedByFreeAndEndsTheProcess) {
  std::string path = GetLogFilePath();
  // The statement runs in a child process, so the parent's allocator stays undamaged and only the
  // log on disk carries the result back. The XOR changes the byte whatever it held.
  EXPECT_EXIT(
      {
        unsigned char* p = static_cast<unsigned char*>(TrackedAlloc(10, "Overrun.cpp", 5));
        p[10] ^= 0xFF;  // one byte past the end
        TrackedFree(p);
      },
      ::testing::ExitedWithCode(255), "");
  std::string log = ReadWholeFile(path);
  EXPECT_NE(log.find("以下のメモリ確保情報が破損しました、強制終了します\r\n"), std::string::npos);
  size_t base = log.find("HEAD  BASE:");
  size_t temp1 = log.find("HEAD TEMP1:");
  size_t temp2 = log.find("HEAD TEMP2:");
  ASSERT_NE(base, std::string::npos);
  ASSERT_NE(temp1, std::string::npos);
  ASSERT_NE(temp2, std::string::npos);
  // Each label is 11 characters long, and the bytes run from there to the carriage return.
  std::string baseBytes = log.substr(base + 11, log.find('\r', base) - base - 11);
  std::string temp1Bytes = log.substr(temp1 + 11, log.find('\r', temp1) - temp1 - 11);
  std::string temp2Bytes = log.substr(temp2 + 11, log.find('\r', temp2) - temp2 - 11);
  // Only the byte behind the data was changed, so the first two copies of the header still agree
  // and the third one differs.
  EXPECT_EQ(baseBytes, temp1Bytes);
  EXPECT_NE(baseBytes, temp2Bytes);
  EXPECT_EQ(baseBytes.substr(0, 37), "4f 76 65 72  72 75 6e 2e  63 70 70 00");  // "Overrun.cpp"
  EXPECT_NE(log.find("file:Overrun.cpp"), std::string::npos);
}
