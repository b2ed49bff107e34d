// The file access layer: plain and threaded disk files, memory streams, paths, searches,
// archive lookup and the File handles.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "PlatformFile.h"
#include "TestSupport.h"
#include "UmASyncLoad.h"
#include "UmArchiveWriter.h"
#include "UmArchive_.h"
#include "UmBaseFunc.h"
#include "UmFile.h"
#include "UmHandle.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmSystem.h"
#include "Wait.h"

namespace {

// Each test runs inside a temporary folder of its own as the current directory, so a relative name
// such as "ten.bin" and Path("ten.bin") mean the same file. The layer is started before the body
// and ended after it, and the end checks that neither open files nor tracked memory are left.
class FileTest : public ::testing::Test {
 protected:
  // The old working directory is saved before the change so that TearDown can go back. The log
  // folder is set before StartLog, because LogText looks for Log.txt in the test's own folder. The
  // plain-file preference and the archive switch are set explicitly, so that tests which change
  // them don't influence the next one.
  void SetUp() override {
    SetEngineCharset(EngineCharset_ShiftJis);
    LoadSystemLibraries();
    dir_ = MakeTempDirectory("ulmox_file_");
    ASSERT_FALSE(dir_.empty());
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    savedCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    SetLogFolder(dir_.c_str());
    StartLog();
    InitializeFileAccess();
    SetPreferPlainFiles(0);
    SetUseArchive(1);
    // Taken after the layer has started but compared after it has ended, so starting and ending it
    // must leave the same count. Memory a test still holds, such as a loaded file it did not free,
    // shows up as a difference.
    allocationsAtStart_ = GetTrackedAllocCount();
  }
  // The layer ends before the counts are checked, so what it frees on the way out is not reported
  // as lost. The working directory is restored before the tree is removed, since until then the
  // process stands inside it.
  void TearDown() override {
    TerminateFileAccess();
    EXPECT_EQ(GetOpenDataFileCount(), 0);
    EXPECT_EQ(GetTrackedAllocCount(), allocationsAtStart_);
    ASSERT_EQ(chdir(savedCwd_.c_str()), 0);
    RemoveTree(dir_);
  }
  // Used after the change of directory, so dir_ has to be an absolute path for this to name the
  // right place.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Reads the whole log again at each call. A test interested only in new lines remembers the size
  // before its action and takes the text from there on.
  std::string LogText() const { return ReadWholeFile(Path("Log.txt")); }

  std::string dir_;
  std::string savedCwd_;
  int allocationsAtStart_ = 0;
};

// ---------------------------------------------------------------- Item counts at the end

// Ten bytes read in items of four: two whole items, then the last two bytes.
struct ItemCountCase {
  // The name appears in failure traces. The two switches go to OpenDataFile as its second and
  // fourth arguments and pick the way the file is read.
  const char* name;
  int readCache;
  int async;
};

// Traces ten bytes through three ways of reading. Asking for ten items of four gives 10 / 4 = 2
// items, and the position stops at 8 rather than 10: the two odd bytes stay unread until a smaller
// item size asks for them.
TEST_F(FileTest, ReadClipsToWholeItemsAndSetsTheEndFlag) {
  WriteWholeFile(Path("ten.bin"), "0123456789");
  const ItemCountCase cases[] = {{"plain", 0, 0}, {"read-cache thread", 1, 0}, {"async thread", 0, 1}};
  for (const ItemCountCase& c : cases) {
    SCOPED_TRACE(c.name);
    DataFileId id = OpenDataFile("ten.bin", c.readCache, 1, c.async);
    ASSERT_NE(id, 0u);
    char buffer[16] = {};
    EXPECT_EQ(ReadDataFile(buffer, 4, 10, id), 2u);
    // With a file thread the count may come back before the bytes do, so the buffer is not looked
    // at until the id reports that it is idle.
    ASSERT_TRUE(WaitFor([&] { return IsDataFileIdle(id) != 0; })) << "the file thread never finished";
    EXPECT_EQ(std::string(buffer, 8), "01234567");
    EXPECT_EQ(TellDataFile(id), 8);
    // Two bytes left: not one whole item, so nothing and the end flag.
    EXPECT_EQ(IsDataFileEnd(id), 0);
    EXPECT_EQ(ReadDataFile(buffer, 4, 1, id), 0u);
    EXPECT_EQ(IsDataFileEnd(id), -1);
    // A seek clears it; at the very end the flag is only set by a read.
    EXPECT_EQ(SeekDataFile(id, 0, 2), 0);
    EXPECT_EQ(TellDataFile(id), 10);
    EXPECT_EQ(IsDataFileEnd(id), 0);
    EXPECT_EQ(ReadDataFile(buffer, 1, 1, id), 0u);
    EXPECT_EQ(IsDataFileEnd(id), -1);
    // Seven bytes left in items of three: two items.
    SeekDataFile(id, 3, 0);
    // Fifteen bytes are asked for and seven remain from position 3, so 7 / 3 = 2 items, which are
    // the six bytes at 3 to 8. The item size of zero further down must give 0 instead of dividing
    // by it.
    EXPECT_EQ(ReadDataFile(buffer, 3, 5, id), 2u);
    ASSERT_TRUE(WaitFor([&] { return IsDataFileIdle(id) != 0; })) << "the file thread never finished";
    EXPECT_EQ(std::string(buffer, 6), "345678");
    EXPECT_EQ(ReadDataFile(buffer, 0, 5, id), 0u);
    EXPECT_EQ(CloseDataFile(id), 0);
  }
}

// Memory streams differ from disk files here: when less than one item remains, the rest is copied
// and counted as one item. The first read shows the limit of this: it finds two whole items and
// returns 2, leaving the last two bytes to the next read.
TEST_F(FileTest, MemoryStreamHandsOverALastPartialItem) {
  const char data[] = "0123456789";
  void* stream = OpenMemoryStream(data, 10);
  ASSERT_NE(stream, nullptr);
  char buffer[16] = {};
  EXPECT_EQ(MemoryStreamFunctions.Read(buffer, 4, 10, stream), 2u);
  EXPECT_EQ(std::string(buffer, 8), "01234567");
  EXPECT_EQ(MemoryStreamFunctions.Eof(stream), 0);
  memset(buffer, 0, sizeof(buffer));
  EXPECT_EQ(MemoryStreamFunctions.Read(buffer, 4, 1, stream), 1u);  // the two bytes left
  EXPECT_EQ(std::string(buffer, 2), "89");
  // Reaching the end through the partial item does not set the flag; the following read, which
  // finds nothing, does. The flag's value is 1, where a data file id answers -1.
  EXPECT_EQ(MemoryStreamFunctions.Eof(stream), 0);
  EXPECT_EQ(MemoryStreamFunctions.Read(buffer, 4, 1, stream), 0u);
  EXPECT_EQ(MemoryStreamFunctions.Eof(stream), 1);
  // Seeks clamp to 0 .. size and clear the flag.
  MemoryStreamFunctions.Seek(stream, -5, 0);
  EXPECT_EQ(MemoryStreamFunctions.Tell(stream), 0);
  EXPECT_EQ(MemoryStreamFunctions.Eof(stream), 0);
  // Origin 1 counts from the current position, here 0, so the target 100 is cut to the size, 10.
  // Origin 2 counts from the end, so -3 gives 7. An unknown origin such as 9 ignores the offset
  // and goes to the start.
  MemoryStreamFunctions.Seek(stream, 100, 1);
  EXPECT_EQ(MemoryStreamFunctions.Tell(stream), 10);
  MemoryStreamFunctions.Seek(stream, -3, 2);
  EXPECT_EQ(MemoryStreamFunctions.Tell(stream), 7);
  MemoryStreamFunctions.Seek(stream, 4, 9);
  EXPECT_EQ(MemoryStreamFunctions.Tell(stream), 0);
  EXPECT_EQ(MemoryStreamFunctions.Read(buffer, 4, 0, stream), 0u);
  EXPECT_EQ(MemoryStreamFunctions.IdleCheck(stream), 1);
  EXPECT_EQ(MemoryStreamFunctions.Close(stream), 0);
}

// Negative targets are raised to 0, but a position past the end is kept as it is, unlike in memory
// streams and archive entries.
TEST_F(FileTest, PlainSeekFollowsItsOriginsWithoutClampingToTheSize) {
  WriteWholeFile(Path("seek.bin"), "abcdefghij");
  DataFileId id = OpenDataFile("seek.bin");
  ASSERT_NE(id, 0u);
  // The rows run in order on one open file, so those with origin 1 build on the row before: {2, 1}
  // goes from 0 to 2, then {3, 1} from 2 to 5. Origin 2 adds to the size of ten, so 5 gives 15.
  // Origin 3 is unknown and leads to 0. Inserting or moving a row changes what the relative ones
  // must expect.
  struct {
    int64_t offset;
    int origin;
    int64_t expected;
  } const cases[] = {{4, 0, 4}, {-3, 0, 0}, {2, 1, 2}, {3, 1, 5}, {-2, 2, 8}, {5, 2, 15}, {7, 3, 0}, {-100, 1, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(SeekDataFile(id, c.offset, c.origin), 0);
    EXPECT_EQ(TellDataFile(id), c.expected) << c.offset << " from " << c.origin;
  }
  // Past the end a read finds nothing.
  SeekDataFile(id, 20, 0);
  char byte;
  EXPECT_EQ(ReadDataFile(&byte, 1, 1, id), 0u);
  EXPECT_EQ(IsDataFileEnd(id), -1);
  EXPECT_EQ(IsDataFileIdle(id), 1);
  CloseDataFile(id);
}

// ---------------------------------------------------------------- Threaded disk files

TEST_F(FileTest, ThreadedDiskFilesReadTheSameBytesAsPlainOnes) {
  // Fixed seeds make the content and the sequence of seeks and reads the same at each run. The
  // generator is shared by the four modes, so each mode meets a different sequence.
  const std::string content = RandomBytes(300000, 7);
  WriteWholeFile(Path("big.bin"), content);
  struct {
    int readCache;
    int async;
  } const modes[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  std::mt19937 random(3);
  for (const auto& mode : modes) {
    SCOPED_TRACE(testing::Message() << "cache " << mode.readCache << " async " << mode.async);
    DataFileId id = OpenDataFile(Path("big.bin").c_str(), mode.readCache, 1, mode.async);
    ASSERT_NE(id, 0u);
    std::vector<char> chunk(70000);
    // Random seeks and reads: each piece must be the file's bytes at that place.
    int64_t position = 0;
    // One step in five starts with a jump, the others go on from where the last read stopped. That
    // mixes reads which a read-ahead could serve with reads that make its contents useless.
    for (int step = 0; step < 200; ++step) {
      if (step % 5 == 2) {
        position = static_cast<int64_t>(random() % content.size());
        SeekDataFile(id, position, 0);
      }
      size_t want = 1 + random() % chunk.size();
      size_t read = ReadDataFile(chunk.data(), 1, want, id);
      ASSERT_TRUE(WaitFor([&] { return IsDataFileIdle(id) != 0; })) << "the file thread never finished";
      // The subtraction can't wrap below zero, because position is either below the size after a
      // jump or has grown by bytes really read. Near the end the expected count is what remains:
      // at 299000 a request for 5000 must give 1000.
      size_t expected = std::min(want, content.size() - static_cast<size_t>(position));
      ASSERT_EQ(read, expected) << "step " << step;
      ASSERT_EQ(memcmp(chunk.data(), content.data() + position, read), 0) << "step " << step;
      position += static_cast<int64_t>(read);
      // At least one byte is asked for, so a zero means the end of the file was reached. Going
      // back to the start keeps the following steps from reading nothing until the next jump.
      if (read == 0) {
        position = 0;
        SeekDataFile(id, 0, 0);
      }
    }
    // Then the whole file in one pass.
    SeekDataFile(id, 0, 0);
    std::string got;
    size_t read;
    // Five reads bring bytes: four of 65536 and one of 37856, then a zero ends the loop. Each
    // piece must have arrived before it is appended, since the next read uses the same buffer.
    while ((read = ReadDataFile(chunk.data(), 1, 65536, id)) > 0) {
      ASSERT_TRUE(WaitFor([&] { return IsDataFileIdle(id) != 0; })) << "the file thread never finished";
      got.append(chunk.data(), read);
    }
    // Compared inside EXPECT_TRUE so that a failure doesn't print 300000 bytes of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(got == content);
    EXPECT_EQ(CloseDataFile(id), 0);
  }
}

// The thread fills its cache while it waits for the next command. The first read of the
// file (seen from outside, through inotify) is the thread's own read-ahead: nobody has asked
// for a byte yet. The file is then changed on disk, so that what comes from the cache is the
// old content and what comes from the file is the new one.
TEST_F(FileTest, ReadAheadCacheServesReadsFromWhatTheThreadReadBefore) {
  // Both contents have the same length, so the file can be overwritten without changing its size,
  // and different seeds, so a comparison tells which of the two a byte came from.
  const std::string old = RandomBytes(3 * FileReadCacheSize + 123, 11);
  const std::string changed = RandomBytes(old.size(), 12);
  const std::string path = Path("ahead.bin");
  WriteWholeFile(path, old);
  // The watch is in place before the file is opened, otherwise the thread's first read could pass
  // unseen. Being non-blocking, a read of the watch fails at once while there is no event, which
  // lets WaitFor ask again until its time is up.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_ACCESS), 0);
  DataFileId id = OpenDataFile("ahead.bin", 1, 1, 0);
  ASSERT_NE(id, 0u);
  bool readAhead = WaitFor([&] {
    // The kernel fills the buffer with inotify_event records, hence the alignment. Their contents
    // don't matter, because one file is watched for one kind of event: getting any bytes means the
    // file was read.
    alignas(inotify_event) char events[4096];
    return read(watch, events, sizeof(events)) > 0;
  });
  close(watch);
  ASSERT_TRUE(readAhead) << "the file-access thread never read ahead";
  // Opened without truncation and written from offset 0, so it stays the same file on disk and the
  // descriptor held by the layer sees the new bytes. Replacing the file by a rename would leave
  // that descriptor on the old content.
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
  close(fd);

  // Larger than the cache on purpose, so that a single read has to be put together from both
  // sources: the first FileReadCacheSize bytes from memory and the remainder from disk.
  std::vector<char> chunk(150000);
  ASSERT_EQ(ReadDataFile(chunk.data(), 1, chunk.size(), id), chunk.size());
  EXPECT_EQ(0, memcmp(chunk.data(), old.data(), FileReadCacheSize)) << "the first 128 KB did not come from the cache";
  EXPECT_EQ(0, memcmp(chunk.data() + FileReadCacheSize, changed.data() + FileReadCacheSize,
                      chunk.size() - FileReadCacheSize))
      << "what the cache did not hold was not read from the file";
  // The rest of the file, whether the cache refilled meanwhile or not, is the file as it is.
  std::string rest;
  // Whatever is fetched from here on is read after the overwrite, so it can only be the changed
  // content. The item size of one makes the short last piece count in full.
  for (size_t read; (read = ReadDataFile(chunk.data(), 1, chunk.size(), id)) > 0;) rest.append(chunk.data(), read);
  EXPECT_TRUE(rest == changed.substr(150000)) << rest.size() << " bytes after the first read";
  CloseDataFile(id);
}

// The failure must come from the open itself, with a file thread as well as without one, and a
// null path is answered like a missing file. The count at the end shows that a failed open keeps
// no slot.
TEST_F(FileTest, MissingFilesFailToOpen) {
  EXPECT_EQ(OpenDataFile("nothing.bin"), 0u);
  EXPECT_EQ(OpenDataFile("nothing.bin", 1, 1, 0), 0u);
  EXPECT_EQ(OpenDataFile(dir_.c_str()), 0u);  // a folder is not a file
  EXPECT_EQ(OpenDataFile(nullptr), 0u);
  EXPECT_EQ(GetOpenDataFileCount(), 0);
}

// ---------------------------------------------------------------- Untrusted ids

TEST_F(FileTest, AnyIdThatIsNotOpenGivesFailureValues) {
  WriteWholeFile(Path("one.bin"), "x");
  // This file stays open during the whole loop. Its id with all but the index bits removed is
  // among the bad ones, so an id has to be checked beyond its slot number: the slot is in use, and
  // the call must fail all the same.
  DataFileId open = OpenDataFile("one.bin");
  ASSERT_NE(open, 0u);
  DataFileId closed = OpenDataFile("one.bin");
  ASSERT_EQ(CloseDataFile(closed), 0);
  const DataFileId ids[] = {0u, 1u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0xF0000000u | 0x7FFF, 0xF0008000u, 0xFFFFFFFFu,
                            open & DataFileIdIndexMask, closed, 0x80000000u};
  for (DataFileId id : ids) {
    SCOPED_TRACE(id);
    char buffer[4];
    EXPECT_EQ(ReadDataFile(buffer, 1, 4, id), 0u);
    EXPECT_EQ(TellDataFile(id), -1);
    EXPECT_EQ(SeekDataFile(id, 0, 0), -1);
    // The answer for a bad id is the same -1 as at the end of a file, so a loop that reads until
    // the end stops on a bad id too. Reads give 0, and the other calls give -1.
    EXPECT_EQ(IsDataFileEnd(id), -1);
    EXPECT_EQ(IsDataFileIdle(id), -1);
    EXPECT_EQ(CloseDataFile(id), -1);
    EXPECT_EQ(FileStreamFunctions.Read(buffer, 1, 4, FileIdToStreamHandle(id)), 0u);
  }
  EXPECT_EQ(FindNextDataFile(12345, nullptr), -1);
  EXPECT_EQ(FindCloseDataFile(-1), -1);
  EXPECT_EQ(CloseDataFile(open), 0);
}

// A stream is a function table together with a handle, and here the handle carries the data file
// id. Closing through the stream closes the id itself, which the count of open files confirms.
TEST_F(FileTest, FileStreamsForwardToTheCurrentTable) {
  WriteWholeFile(Path("stream.bin"), "streamed");
  DataFileId id = OpenDataFile("stream.bin");
  ASSERT_NE(id, 0u);
  StreamData stream = {FileStreamFunctions, FileIdToStreamHandle(id)};
  char buffer[8];
  // Four items of two bytes fill the buffer exactly. No terminator is written, so the text is
  // compared with an explicit length.
  EXPECT_EQ(stream.Functions.Read(buffer, 2, 4, stream.Handle), 4u);
  EXPECT_EQ(std::string(buffer, 8), "streamed");
  EXPECT_EQ(stream.Functions.Tell(stream.Handle), 8);
  EXPECT_EQ(stream.Functions.Seek(stream.Handle, 2, 0), 0);
  EXPECT_EQ(stream.Functions.Eof(stream.Handle), 0);
  EXPECT_EQ(stream.Functions.IdleCheck(stream.Handle), 1);
  EXPECT_EQ(stream.Functions.Close(stream.Handle), 0);
  EXPECT_EQ(GetOpenDataFileCount(), 0);
}

// ---------------------------------------------------------------- Paths

TEST_F(FileTest, MakeFullPathResolvesDotsAndNeverClimbsAboveTheRoot) {
  // A ".." takes away the last folder and has no effect at the root: from "/game/sound" the first
  // two of four reach "/", and the other two are dropped. An absolute path ignores the base. Both
  // kinds of slash separate, and runs of them or one at the end disappear.
  struct {
    const char* path;
    const char* base;
    const char* expected;
  } const cases[] = {
      {"..\\a.txt", "/game", "/a.txt"},
      {"../a.txt", "/", "/a.txt"},
      {"../../../../a.txt", "/game/sound", "/a.txt"},
      {"Sound/Menu.ogg", "/Game", "/Game/Sound/Menu.ogg"},
      {"./x/./y/../z", "/b", "/b/x/z"},
      {"/abs/./Path", "/ignored", "/abs/Path"},
      {"\\\\server\\share", "/b", "/server/share"},
      {"a//b\\\\c/", "/b", "/b/a/b/c"},
      {"..", "/", "/"},
      // The second byte of a double-byte character may be "\\": it is not a separator.
      {"\x83\x5C\\x", "/b", "/b/\x83\x5C/x"},
      {"\x83\x5C/..", "/b", "/b"},
  };
  for (const auto& c : cases) {
    char out[512];
    ASSERT_EQ(MakeFullPath(c.path, out, sizeof(out), c.base), 0) << c.path;
    EXPECT_STREQ(out, c.expected) << c.path << " against " << c.base;
  }
  char out[512];
  // Without a base the current directory is used. The expected text goes through canonical because
  // the temporary folder may be reached through a symbolic link, which the current directory shows
  // resolved.
  ASSERT_EQ(MakeFullPath("sub/../f.txt", out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), std::filesystem::canonical(dir_).string() + "/f.txt");
  // The result "/long/name" needs eleven bytes with its terminator. A buffer that is too small
  // gives -1, not a shortened path that would name another file.
  char tiny[4];
  EXPECT_EQ(MakeFullPath("long/name", tiny, sizeof(tiny), "/"), -1);
}

TEST_F(FileTest, ArbitraryPathBytesGiveAbsolutePathsWithoutDotsOrFailure) {
  std::mt19937 random(17);
  // The dot is listed twice to make "." and ".." parts frequent, and 0x83 and 0x81 can start a
  // double-byte character whose second byte is the backslash. There is no zero byte, so c_str()
  // passes on the whole path.
  const char alphabet[] = {'/', '\\', '.', '.', 'a', 'Z', '\x83', '\x5C', '\x81', '\xFF', ':', ' '};
  for (int round = 0; round < 800; ++round) {
    std::string path;
    // Lengths run from 0 to 599 against an output of 256 bytes, so paths that fit and paths that
    // don't both occur. A refusal is accepted; the checks below apply to the results reported as
    // good.
    size_t length = random() % 600;
    for (size_t i = 0; i < length; ++i) path += alphabet[random() % sizeof(alphabet)];
    char out[256];
    for (int upper = 0; upper < 2; ++upper) {
      int result = upper ? NormalizeArchivePath(path.c_str(), out, sizeof(out)) : MakeFullPath(path.c_str(), out, sizeof(out), "/base");
      if (result != 0) continue;
      std::string made = out;
      ASSERT_EQ(made[0], '/') << path;
      ASSERT_LT(made.size(), sizeof(out));
      EXPECT_EQ(made.find("//"), std::string::npos) << path;
      // The added slash lets the search for a dot part between two slashes also find one at the
      // very end, as in "/base/.".
      EXPECT_EQ((made + "/").find("/./"), std::string::npos) << path;
      EXPECT_EQ((made + "/").find("/../"), std::string::npos) << path;
    }
  }
}

TEST_F(FileTest, NormalizedArchivePathsAreUpperCaseExceptDoubleByteCharacters) {
  char out[512];
  ASSERT_EQ(NormalizeArchivePath("/game/Sound/menu.ogg", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "/GAME/SOUND/MENU.OGG");
  // 0x83 0x61 is one character whose second byte looks like "a".
  ASSERT_EQ(NormalizeArchivePath("/x\x83\x61y/b", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "/X\x83\x61Y/B");
  // A relative path is first made absolute from the current directory and then put in upper case,
  // folders above the test's own included. That is why the expected text is the whole canonical
  // path in capitals.
  ASSERT_EQ(NormalizeArchivePath("rel/../name", out, sizeof(out)), 0);
  std::string upper = std::filesystem::canonical(dir_).string() + "/NAME";
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(std::string(out), upper);
}

TEST_F(FileTest, LetterCaseResolutionFollowsChangesOnDisk) {
  std::filesystem::create_directories(Path("Game/Sub"));
  WriteWholeFile(Path("Game/Sub/Data.Uma"), "x");
  std::string upper = std::filesystem::canonical(dir_).string() + "/GAME/SUB/DATA.UMA";
  char out[1024];
  // Takes a path in any letter case and gives back the spelling found on disk, for the parent
  // folders as well as for the file. A name that isn't there and a path that isn't absolute both
  // give -1.
  ASSERT_EQ(PlatformResolvePathNoCase(upper.c_str(), out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), std::filesystem::canonical(dir_).string() + "/Game/Sub/Data.Uma");
  // A rename is seen although the folder's listing was cached.
  std::filesystem::rename(Path("Game/Sub/Data.Uma"), Path("Game/Sub/data.uma"));
  ASSERT_EQ(PlatformResolvePathNoCase(upper.c_str(), out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), std::filesystem::canonical(dir_).string() + "/Game/Sub/data.uma");
  std::filesystem::remove(Path("Game/Sub/data.uma"));
  EXPECT_EQ(PlatformResolvePathNoCase(upper.c_str(), out, sizeof(out)), -1);
  EXPECT_EQ(PlatformResolvePathNoCase("relative/path", out, sizeof(out)), -1);
}

TEST_F(FileTest, CurrentDirectoryOfTheTable) {
  std::filesystem::create_directories(Path("inner"));
  WriteWholeFile(Path("inner/f.txt"), "abc");
  ASSERT_EQ(SetDataCurrentDir("inner"), 0);
  // The call is given no size, so the buffer has to be of DataPathBufferSize.
  char current[DataPathBufferSize];
  ASSERT_EQ(GetDataCurrentDir(current), 0);
  EXPECT_EQ(std::string(current), std::filesystem::canonical(Path("inner")).string());
  EXPECT_EQ(GetDataFileSize("f.txt"), 3);
  EXPECT_EQ(SetDataCurrentDir("no/such/folder"), -1);
  ASSERT_EQ(SetDataCurrentDir(dir_.c_str()), 0);
}

// ---------------------------------------------------------------- Whole files and sizes

TEST_F(FileTest, WholeFileHelpers) {
  WriteWholeFile(Path("whole.bin"), "hello world");
  EXPECT_EQ(GetDataFileSize("whole.bin"), 11);
  EXPECT_EQ(GetDataFileSize("none.bin"), -1);
  char small[4] = {'-', '-', '-', '-'};
  // The return value is the size of the file even when nothing was copied, so a caller has to
  // compare it with its buffer: 11 against 4 means the buffer was left alone. A missing file gives
  // 0 here, while GetDataFileSize gives -1.
  EXPECT_EQ(LoadWholeDataFile("whole.bin", small, sizeof(small)), 11);
  EXPECT_EQ(small[0], '-');  // too small: nothing is read
  char big[32] = {};
  EXPECT_EQ(LoadWholeDataFile("whole.bin", big, sizeof(big)), 11);
  EXPECT_STREQ(big, "hello world");
  EXPECT_EQ(LoadWholeDataFile("none.bin", big, sizeof(big)), 0);
}

// ---------------------------------------------------------------- Searches

TEST_F(FileTest, SearchesMatchWildcardsRegardlessOfCase) {
  std::filesystem::create_directories(Path("find/Folder.txt"));
  WriteWholeFile(Path("find/A.TXT"), "12345");
  WriteWholeFile(Path("find/b.txt"), "1");
  WriteWholeFile(Path("find/c.bin"), "1");
  DataFileFindInfo info;
  // A successful first call already fills info with a match, hence the do-while loops: a plain
  // while loop on the next call would lose the first name. The pattern is separated by a backslash
  // here and by a slash further down.
  int find = FindFirstDataFile("find\\*.txt", &info);
  ASSERT_NE(find, -1);
  std::vector<std::string> names;
  do {
    names.push_back(info.Name);
    if (names.back() == "A.TXT") {
      EXPECT_EQ(info.Size, 5);
      EXPECT_EQ(info.IsDirectory, 0);
      EXPECT_GE(info.Written.Year, 2000);
    }
    if (names.back() == "Folder.txt") {
      EXPECT_EQ(info.IsDirectory, 1);
    }
  } while (FindNextDataFile(find, &info) == 0);
  EXPECT_EQ(FindCloseDataFile(find), 0);
  // The order of a disk search is not relied on, so the names are sorted first. The comparison is
  // by byte value, which puts "Folder.txt" before "b.txt".
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "Folder.txt", "b.txt"}));

  find = FindFirstDataFile("find/?.BIN", &info);
  ASSERT_NE(find, -1);
  EXPECT_STREQ(info.Name, "c.bin");
  // Running out of matches does not close the search, so FindCloseDataFile is still called. A
  // first call that finds nothing gives -1 and leaves nothing to close.
  EXPECT_EQ(FindNextDataFile(find, &info), -1);
  FindCloseDataFile(find);
  EXPECT_EQ(FindFirstDataFile("find/*.none", &info), -1);
  EXPECT_EQ(FindFirstDataFile("nofolder/*", &info), -1);
}

// ---------------------------------------------------------------- Tables and settings

int replacedOpens = 0;
// Counts the call and passes it on to the plain table, so the file really opens. The counter is
// not reset anywhere, and the test below compares totals: another user of this function would have
// to allow for what is already counted.
DataFileId CountingOpen(const char* path, int readCache, int reserved, int async) {
  ++replacedOpens;
  return PlainFileAccessFunctions.OpenDataFile(path, readCache, reserved, async);
}

TEST_F(FileTest, ReplacingTheTableAndSwitchingArchivesOff) {
  WriteWholeFile(Path("t.bin"), "t");
  // Starts as a full copy with one entry changed, because a table with empty entries is refused,
  // as the attempt with holes shows. The counter tells which table is in force: it also rises for
  // a file that doesn't exist, and stands still once a null pointer has brought the built-in table
  // back.
  FileAccessFunctions custom = PlainFileAccessFunctions;
  custom.OpenDataFile = CountingOpen;
  ASSERT_EQ(ReplaceFileAccessFunctions(&custom), 0);
  DataFileId id = OpenDataFile("t.bin");
  EXPECT_EQ(replacedOpens, 1);
  CloseDataFile(id);
  // The archive switch leaves an application's table alone.
  SetUseArchive(0);
  OpenDataFile("none");
  EXPECT_EQ(replacedOpens, 2);
  FileAccessFunctions holes = {};
  EXPECT_EQ(ReplaceFileAccessFunctions(&holes), -1);
  ASSERT_EQ(ReplaceFileAccessFunctions(nullptr), 0);
  OpenDataFile("none");
  EXPECT_EQ(replacedOpens, 2);
  SetUseArchive(1);
  SetArchiveExtension("dat");
  EXPECT_STREQ(GetArchiveExtension(), "dat");
  // A name of 64 characters is not accepted, and the result is the default extension, not the
  // "dat" set just before. A null pointer has the same effect.
  SetArchiveExtension(std::string(64, 'x').c_str());
  EXPECT_STREQ(GetArchiveExtension(), "UMA");
  SetArchiveExtension("dat");
  SetArchiveExtension(nullptr);
  EXPECT_STREQ(GetArchiveExtension(), "UMA");
}

// ---------------------------------------------------------------- File handles

class FileHandleTest : public FileTest {
 protected:
  // File handles sit on top of the file layer, so they start after it and end before it. Ending
  // them first lets them give back their files and memory before the base class counts what is
  // left.
  void SetUp() override {
    FileTest::SetUp();
    ASSERT_EQ(StartFileHandles(), 0);
  }
  void TearDown() override {
    EndFileHandles();
    FileTest::TearDown();
  }
};

// The file has 20 bytes: a line of 10 ended by two bytes, a line of 6 ended by one, and a single
// "x". Reading a line drops either ending from the text and from the count.
TEST_F(FileHandleTest, ReadsLinesCharactersAndScans) {
  WriteWholeFile(Path("lines.txt"), "first line\r\n42 7.5\nx");
  int handle = OpenFileHandle("lines.txt", 0);
  ASSERT_NE(handle, -1);
  char line[64];
  EXPECT_EQ(ReadFileHandleLine(line, sizeof(line), handle), 10);
  EXPECT_STREQ(line, "first line");
  int number = 0;
  float value = 0;
  // Besides the two values the scan takes the end of their line too, since the next character read
  // is the "x" and not the newline.
  EXPECT_EQ(ScanFileHandle(handle, "%d %f", &number, &value), 2);
  EXPECT_EQ(number, 42);
  EXPECT_FLOAT_EQ(value, 7.5f);
  EXPECT_EQ(IsFileHandleEnd(handle), 0);
  EXPECT_EQ(ReadFileHandleChar(handle), 'x');
  EXPECT_EQ(ReadFileHandleChar(handle), -1);
  EXPECT_EQ(IsFileHandleEnd(handle), 1);
  EXPECT_EQ(ReadFileHandleLine(line, sizeof(line), handle), -1);
  // Seeking away from the end makes the handle usable again after the failed reads: offset 6 is
  // the first letter of "line" in the first row.
  EXPECT_EQ(SeekFileHandle(handle, 6, 0), 0);
  EXPECT_EQ(TellFileHandle(handle), 6);
  char bytes[4];
  EXPECT_EQ(ReadFileHandle(bytes, 4, handle), 4);
  EXPECT_EQ(std::string(bytes, 4), "line");
  EXPECT_EQ(IsFileHandleIdle(handle), 1);
  EXPECT_EQ(GetFileSizeOfPath("lines.txt"), 20);
  EXPECT_EQ(CloseFileHandle(handle), 0);
  EXPECT_EQ(CloseFileHandle(handle), -1);
  EXPECT_EQ(GetOpenDataFileCount(), 0);
  // A line longer than the buffer is cut, and the rest of it skipped.
  WriteWholeFile(Path("long.txt"), "abcdefgh\nz");
  handle = OpenFileHandle("long.txt", 0);
  // A buffer of four holds three characters and the terminator. The cut-off "defgh" and the
  // newline are passed over, so the next character read is the "z" of the following line.
  EXPECT_EQ(ReadFileHandleLine(line, 4, handle), 3);
  EXPECT_STREQ(line, "abc");
  EXPECT_EQ(ReadFileHandleChar(handle), 'z');
  CloseFileHandle(handle);
}

TEST_F(FileHandleTest, BadHandlesAndMissingFiles) {
  EXPECT_EQ(OpenFileHandle("missing.txt", 0), -1);
  // A failed open must not leave a handle behind.
  EXPECT_EQ(GetHandleCount(HandleType::File), 0);
  const int handles[] = {0, -1, 1, 0x7FFFFFFF, static_cast<int>(0x44000000), 17 << 26};
  char buffer[4];
  for (int handle : handles) {
    // Reading from a bad handle gives -1, unlike ReadDataFile, which gives 0 for a bad id. A
    // caller can therefore tell it from a read that finds no more bytes.
    EXPECT_EQ(ReadFileHandle(buffer, 4, handle), -1);
    EXPECT_EQ(TellFileHandle(handle), -1);
    EXPECT_EQ(SeekFileHandle(handle, 0, 0), -1);
    EXPECT_EQ(IsFileHandleEnd(handle), -1);
    EXPECT_EQ(IsFileHandleIdle(handle), -1);
    EXPECT_EQ(ReadFileHandleChar(handle), -1);
    EXPECT_EQ(ReadFileHandleLine(buffer, 4, handle), -1);
    EXPECT_EQ(CloseFileHandle(handle), -1);
  }
}

TEST_F(FileHandleTest, LoadsWholeFilesIntoTrackedMemory) {
  const std::string content = RandomBytes(5000, 5);
  WriteWholeFile(Path("whole.bin"), content);
  int64_t size = 0;
  // The memory belongs to the caller and is released with UM_FREE; without that the allocation
  // check in TearDown fails. On failure the pointer is null and the size is set to -1.
  void* data = LoadFileToMemory("whole.bin", &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 5000);
  EXPECT_EQ(memcmp(data, content.data(), content.size()), 0);
  UM_FREE(data);
  EXPECT_EQ(LoadFileToMemory("none.bin", &size), nullptr);
  EXPECT_EQ(size, -1);
}


// ---------------------------------------------------------------- Archives

// Writes an archive holding the given files (path, content) to disk.
void WriteArchive(const std::string& diskPath, const std::vector<std::pair<std::string, std::string>>& files,
                  int version = 6, int compression = UmaWriterCompression_Auto) {
  // The order matters: files are added, the archive is finished, and then its image is taken. The
  // image is freed apart from the writer, since taking it hands it over. It may contain zero
  // bytes, so the string is built with an explicit size.
  UmaWriter* writer = UmaWriterCreate(version, nullptr, nullptr);
  ASSERT_NE(writer, nullptr);
  for (const auto& file : files) {
    ASSERT_EQ(UmaWriterAddFile(writer, file.first.c_str(), file.second.data(), file.second.size(), compression, nullptr), 0)
        << file.first;
  }
  ASSERT_GT(UmaWriterFinish(writer), 0);
  size_t size = 0;
  void* image = UmaWriterTakeImage(writer, &size);
  ASSERT_NE(image, nullptr);
  WriteWholeFile(diskPath, std::string(static_cast<const char*>(image), size));
  UM_FREE(image);
  UmaWriterDestroy(writer);
}

std::string ReadThroughLayer(const char* path) {
  DataFileId id = OpenDataFile(path);
  // A marker text, because an empty string is a valid result: it is what an empty file gives.
  // Tests compare with it to learn that the open failed.
  if (id == 0) return "<missing>";
  std::string bytes;
  char buffer[4096];
  size_t got;
  while ((got = ReadDataFile(buffer, 1, sizeof(buffer), id)) > 0) bytes.append(buffer, got);
  CloseDataFile(id);
  return bytes;
}

class ArchiveFileTest : public FileTest {
 protected:
  // The archive Sound.uma stands for the folder Sound beside it. menu.ogg exists in both with
  // different text, only_plain.ogg just on disk, and ten.bin and Sub/deep.txt just in the archive,
  // so the text read shows which source was used.
  void SetUp() override {
    FileTest::SetUp();
    std::filesystem::create_directories(Path("Sound"));
    WriteWholeFile(Path("Sound/menu.ogg"), "plain menu");
    WriteWholeFile(Path("Sound/only_plain.ogg"), "plain only");
    // The archive's name is found whatever its letter case on disk.
    WriteArchive(Path("Sound.uma"), {{"menu.ogg", "archived menu"}, {"ten.bin", "0123456789"}, {"Sub/deep.txt", "deep"}});
  }
};

TEST_F(ArchiveFileTest, AnArchiveBesideTheFolderIsReadBeforeThePlainFiles) {
  // The two settings are not mirror images. With plain files preferred, a name missing on disk is
  // still looked for in the archive, as ten.bin shows. Without the preference, an archive that
  // covers the folder has the last word, and only_plain.ogg is not found.
  const struct {
    const char* path;
    int preferPlain;
    const char* expected;
  } cases[] = {
      {"Sound/menu.ogg", 0, "archived menu"},
      {"sound/MENU.ogg", 0, "archived menu"},
      {"Sound\\Sub\\DEEP.TXT", 0, "deep"},
      {"./Sound/../Sound/menu.ogg", 0, "archived menu"},
      // Covered by the archive but missing from it: no fall back to the plain file.
      {"Sound/only_plain.ogg", 0, "<missing>"},
      {"Sound/menu.ogg", 1, "plain menu"},
      {"Sound/only_plain.ogg", 1, "plain only"},
      {"Sound/ten.bin", 1, "0123456789"},
      {"Sound/none.bin", 1, "<missing>"},
  };
  for (const auto& c : cases) {
    SetPreferPlainFiles(c.preferPlain);
    EXPECT_EQ(ReadThroughLayer(c.path), c.expected) << c.path << " plain first " << c.preferPlain;
  }
  SetPreferPlainFiles(0);
  // With an absolute path too, and with archives off only the plain files count.
  EXPECT_EQ(ReadThroughLayer(Path("Sound/menu.ogg").c_str()), "archived menu");
  EXPECT_EQ(1, GetUseArchive());
  SetUseArchive(0);
  EXPECT_EQ(0, GetUseArchive());
  EXPECT_EQ(ReadThroughLayer("Sound/menu.ogg"), "plain menu");
  // Any value other than zero turns archives on and is reported back as 1.
  SetUseArchive(7);
  EXPECT_EQ(1, GetUseArchive());
  EXPECT_EQ(ReadThroughLayer("Sound/menu.ogg"), "archived menu");
}

TEST_F(ArchiveFileTest, AnOuterArchiveHidesTheInnerOnes) {
  std::filesystem::create_directories(Path("Game/Sound"));
  WriteArchive(Path("Game/Sound.UMA"), {{"menu.ogg", "inner"}});
  EXPECT_EQ(ReadThroughLayer("Game/Sound/menu.ogg"), "inner");
  // Added after the inner archive has been read, so the layer already remembers an answer for this
  // folder. The read of another folder that follows makes it search anew; the outer archive holds
  // the file under its path below Game, "Sound/menu.ogg".
  WriteArchive(Path("GAME.uma"), {{"Sound/menu.ogg", "outer"}});
  // A new lookup from a folder outside the remembered archive finds the outer one first.
  EXPECT_EQ(ReadThroughLayer("Sound/menu.ogg"), "archived menu");
  EXPECT_EQ(ReadThroughLayer("Game/Sound/menu.ogg"), "outer");
}

TEST_F(ArchiveFileTest, ArchiveEntriesCountOnlyWholeItems) {
  // The count alone does not tell how many bytes arrived: 10 / 4 gives 2 although the last two
  // bytes are in the buffer as well. A caller that needs the exact number reads with an item size
  // of one.
  DataFileId id = OpenDataFile("Sound/ten.bin");
  ASSERT_NE(id, 0u);
  char buffer[16] = {};
  // Ten bytes asked as items of four: all ten are copied, two items counted.
  EXPECT_EQ(ReadDataFile(buffer, 4, 3, id), 2u);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(IsDataFileEnd(id), 0);
  EXPECT_EQ(ReadDataFile(buffer, 4, 1, id), 0u);
  EXPECT_EQ(IsDataFileEnd(id), -1);
  // Seeks clamp to the entry.
  EXPECT_EQ(SeekDataFile(id, 100, 0), 0);
  EXPECT_EQ(TellDataFile(id), 10);
  EXPECT_EQ(SeekDataFile(id, -3, 2), 0);
  EXPECT_EQ(TellDataFile(id), 7);
  EXPECT_EQ(ReadDataFile(buffer, 1, 3, id), 3u);
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(IsDataFileIdle(id), 1);
  EXPECT_EQ(GetDataFileSize("Sound/ten.bin"), 10);
  CloseDataFile(id);
}

TEST_F(ArchiveFileTest, SearchesRunInsideTheArchive) {
  DataFileFindInfo info;
  // The pattern matches regardless of case. only_plain.ogg would match as well, but it lies in the
  // folder on disk that the archive covers, so it must not be listed.
  int find = FindFirstDataFile("Sound/*.OGG", &info);
  ASSERT_NE(find, -1);
  std::vector<std::string> names;
  do {
    names.push_back(info.Name);
  } while (FindNextDataFile(find, &info) == 0);
  EXPECT_EQ(FindCloseDataFile(find), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"menu.ogg"}));
}

TEST_F(ArchiveFileTest, TheOpenFileTableHoldsAtMost32768Files) {
  // Entries of an archive held in memory use no descriptors, so the table itself is the limit.
  char table[1024];
  // The archive is registered under its normalized path, while the second argument of the preload
  // is the real file on disk. The same normalized path is used at the end to find it and give up
  // the hold the preload took.
  ASSERT_EQ(NormalizeArchivePath("Sound.UMA", table, sizeof(table)), 0);
  ASSERT_GE(PreloadArchiveInTable(table, Path("Sound.uma").c_str()), 0);
  std::vector<DataFileId> ids;
  for (int i = 0; i < MaxOpenDataFiles; ++i) {
    DataFileId id = OpenDataFile("Sound/ten.bin");
    ASSERT_NE(id, 0u) << i;
    ids.push_back(id);
  }
  EXPECT_EQ(OpenDataFile("Sound/ten.bin"), 0u);
  EXPECT_NE(LogText().find("同時に開けるファイルの数が限界を超えました"), std::string::npos);
  // A freed slot is taken again, the lowest first.
  CloseDataFile(ids[5]);
  // Only the index part of the new id is compared with slot 5. The new id then replaces the old
  // one in the list, because closing the old one would fail and leave a file open.
  DataFileId again = OpenDataFile("Sound/ten.bin");
  EXPECT_EQ(again & DataFileIdIndexMask, 5u);
  ids[5] = again;
  for (DataFileId id : ids) CloseDataFile(id);
  EXPECT_EQ(GetOpenDataFileCount(), 0);
  ReleaseArchive(FindOpenArchive(table));
}

// A tree of a few hundred files of mixed content packed by the archive tool, read back
// through the layer byte for byte (with each of the tool's layouts and keys).
TEST_F(FileTest, ATreePackedByTheArchiveToolReadsBackByteForByte) {
  std::map<std::string, std::string> files;
  std::mt19937 random(99);
  for (int i = 0; i < 300; ++i) {
    std::string name = "d" + std::to_string(i % 7) + "/s" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
    std::string content;
    // Four kinds of content take turns: random bytes, zeros, repeated lines of text, and runs of
    // one letter at most 12 long. The last kind includes empty files, for instance i = 39, where
    // 39 % 13 is 0; they must read back as empty and not as missing.
    switch (i % 4) {
      case 0: content = RandomBytes(random() % 6000, static_cast<unsigned>(i)); break;
      case 1: content.assign(random() % 20000, '\0'); break;
      case 2:
        for (int line = 0; line < static_cast<int>(random() % 400); ++line) content += "line " + std::to_string(line) + " of text\n";
        break;
      default: content = std::string(static_cast<size_t>(i % 13), static_cast<char>('a' + i % 26)); break;
    }
    files[name] = content;
    std::filesystem::create_directories(std::filesystem::path(Path("Source/" + name)).parent_path());
    WriteWholeFile(Path("Source/" + name), content);
  }
  // The key must be the one in the options beside it, or null when the options name none, since
  // the layer has to be told separately how to read what the tool wrote.
  const struct {
    const char* options;
    const char* key;
  } layouts[] = {{"", nullptr}, {"-V 5 -k SecretKey", "SecretKey"}, {"-0", nullptr}};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.options);
    // The paths are quoted for the shell and the tool's output is discarded, so success is judged
    // by its exit code.
    std::string command = std::string(UMAPACK_PATH) + " pack " + layout.options + " '" + Path("Source") + "' '" +
                          Path("Tree.uma") + "' > /dev/null 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    SetArchiveKeyString(layout.key);
    for (const auto& file : files) {
      // The tool packs the folder Source, but the files are asked for under Tree, the name of the
      // archive. No folder of that name exists, so the bytes can't come from plain files.
      std::string path = "Tree/" + file.first;
      ASSERT_TRUE(ReadThroughLayer(path.c_str()) == file.second) << path;
    }
    TerminateFileAccess();  // closes the archive so the next layout is read afresh
    InitializeFileAccess();
    std::filesystem::remove(Path("Tree.uma"));
  }
  SetArchiveKeyString(nullptr);
}

// ---------------------------------------------------------------- Damaged archives

// Every file a listing reports below folder (depth-limited: damaged tables can loop).
void ListFiles(const std::string& folder, std::vector<std::string>* out, int depth = 0) {
  DataFileFindInfo info;
  // Folders at depths 0 to 3 are searched; a deeper one is treated as if nothing matched and ends
  // the recursion.
  int find = depth < 4 ? FindFirstDataFile((folder + "/*").c_str(), &info) : -1;
  if (find == -1) return;
  do {
    std::string name = info.Name;
    // In a do-while loop continue goes to the condition, so the next entry is fetched and the loop
    // doesn't stay on this one.
    if (name == "." || name == "..") continue;
    if (info.IsDirectory) ListFiles(folder + "/" + name, out, depth + 1);
    else out->push_back(folder + "/" + name);
  } while (FindNextDataFile(find, &info) == 0);
  FindCloseDataFile(find);
}

const char ArchiveRefusal[] = "を読み込めませんでした";

// Pack builds a good archive and keeps a copy whose tables are in plain form. A test damages a
// copy of that text, and Use puts the tables back into their stored form, writes the file and
// tries everything in it. Pack therefore has to come before Use.
class DamagedArchiveTest : public FileTest {
 protected:
  // A small tree packed by the archive tool, and its header and tables in plain form.
  void Pack(const char* options) {
    for (const auto& file : files_) {
      std::filesystem::create_directories(std::filesystem::path(Path("Source/" + file.first)).parent_path());
      WriteWholeFile(Path("Source/" + file.first), file.second);
    }
    std::string command = std::string(UMAPACK_PATH) + " pack " + options + " '" + Path("Source") + "' '" +
                          Path("Tree.uma") + "' > /dev/null 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    plain_ = ReadWholeFile(Path("Tree.uma"));
    // Converts plain_ in place and returns where the header and tables lie. Tests need both: the
    // readable bytes to edit and the offsets to aim at.
    layout_ = ToggleTables(plain_);
  }
  // What a program meets with the damaged archive: whether a preload took it, the packed
  // files it could not read, the listed files it could not open, and the log lines added.
  struct Outcome {
    // Stays 0 when no preload was asked for, so a value other than 0 means that the archive was
    // refused.
    int Preload = 0;
    std::vector<std::string> Missing, Unopenable;
    std::string PreloadLog, Log;
  };
  Outcome Use(std::string damaged, bool preload) {
    // The positions come from the layout of the good archive, because the header in this text may
    // itself be damaged. The text is a parameter by value, since the conversion changes it.
    ToggleTables(damaged, &layout_);
    TerminateFileAccess();  // forgets the archive read before
    InitializeFileAccess();
    WriteWholeFile(Path("Tree.uma"), damaged);
    Outcome o;
    StartLog();  // each use reads a log of its own
    if (preload) o.Preload = PreloadArchive("Tree.uma", 0);
    // Kept apart from the full log, because the reads that follow can add lines of their own.
    o.PreloadLog = LogText();
    for (const auto& file : files_) {
      std::string path = "Tree/" + file.first;
      // Counts files that don't open. Their contents are not compared, so a file that opens with
      // wrong bytes is not recorded as a loss.
      if (ReadThroughLayer(path.c_str()) == "<missing>") o.Missing.push_back(path);
    }
    std::vector<std::string> listed;
    // Damage can also make the listing show names that were never packed. Whatever is listed
    // should open, so these are tried too.
    ListFiles("Tree", &listed);
    for (const std::string& path : listed)
      if (ReadThroughLayer(path.c_str()) == "<missing>") o.Unopenable.push_back(path);
    o.Log = LogText();
    return o;
  }
  // Small, because the sweep tries each byte of the tables many times, but varied: runs, random
  // bytes, short text and zeros. The folder "sub" gives the tables a second directory.
  std::map<std::string, std::string> files_ = {{"a.txt", std::string(300, 'a')},
                                               {"b.bin", RandomBytes(500, 3)},
                                               {"sub/c.txt", "hello c"},
                                               {"sub/d.bin", std::string(2000, '\0')}};
  std::string plain_;
  PlainLayout layout_;
};

// Each byte of the header and of the tables set to 0, to 0xFF and with one bit flipped, read
// lazily from disk and preloaded into memory: whatever the damage costs (the archive refused,
// a packed file unreadable, a listed file that will not open), the log says why.
TEST_F(DamagedArchiveTest, EveryLossFromDamagedTablesIsExplainedInTheLog) {
  for (const char* options : {"", "-V 5", "-0"}) {
    SCOPED_TRACE(options);
    Pack(options);
    size_t end = layout_.TableOffset + layout_.TableSize;
    int losses = 0;
    for (size_t at = 0; at < end; ++at) {
      // Jumps from the end of the header to the start of the tables, so bytes of file content are
      // left as they are.
      if (at == layout_.HeaderSize) at = layout_.TableOffset;  // the data lie between
      for (int value : {0x00, 0xFF, -1}) {
        std::string damaged = plain_;
        // The value -1 stands for flipping one bit: 0x41 becomes 0x51. A byte that already has the
        // wanted value is skipped below, since that archive would be undamaged.
        damaged[at] = static_cast<char>(value < 0 ? damaged[at] ^ 0x10 : value);
        if (damaged == plain_) continue;
        for (bool preload : {false, true}) {
          Outcome o = Use(damaged, preload);
          bool lost = o.Preload != 0 || !o.Missing.empty() || !o.Unopenable.empty();
          // Damage that costs nothing needs no explanation, so it is neither checked nor counted.
          if (!lost) continue;
          ++losses;
          EXPECT_NE(o.Log.find(ArchiveRefusal), std::string::npos)
              << "byte " << at << " value " << value << (preload ? " preloaded" : " on disk") << ": preload "
              << o.Preload << ", " << o.Missing.size() << " missing, " << o.Unopenable.size() << " listed but unopenable";
        }
      }
    }
    // Without a lower limit the test would also pass if the edits never reached the tables and
    // nothing was lost.
    EXPECT_GT(losses, 100);  // the sweep does damage
  }
}

// The reasons for the damage that went unexplained before: tables that are not where the
// header says, and records that no longer agree with each other.
TEST_F(DamagedArchiveTest, DamageIsNamedInOneLine) {
  Pack("");
  const PlainLayout& l = layout_;
  // File entries are 64 bytes apart and directory entries 32, so file entry 2 starts 128 bytes
  // into the file table.
  auto fileEntry = [&l](int index) { return static_cast<size_t>(l.TableOffset + l.FileTable) + 64 * index; };
  auto dirEntry = [&l](int index) { return static_cast<size_t>(l.TableOffset + l.DirTable) + 32 * index; };
  // The tool lists the root's entries first (a.txt, b.bin, sub), then those of sub.
  ASSERT_EQ(GetLe(plain_, fileEntry(2) + 8, 8) & 0x10, 0x10u);
  // Edit damages a copy of the good tables, Path is the file that must then fail to open, and
  // Reason is text the log line must contain. In the row that changes the written name, "a.txt"
  // becomes "X.txt", which is why that row asks for the new name.
  struct Case {
    const char* What;
    std::function<void(std::string&)> Edit;
    const char* Path;  // null: the preload refuses the archive
    const char* Reason;
  } cases[] = {
      {"tables elsewhere in the file", [&](std::string& s) { SetLe(s, 16, 8, l.TableOffset - 64); }, nullptr,
       "no root directory in the tables"},
      {"file table elsewhere in the area", [&](std::string& s) { SetLe(s, 24, 8, l.FileTable + 8); }, "Tree/a.txt",
       "damaged"},
      {"written name changed", [&](std::string& s) { s[static_cast<size_t>(l.TableOffset) + 4 + 8] = 'X'; }, "Tree/X.txt",
       "damaged name record"},
      {"upper-case name changed", [&](std::string& s) { s[static_cast<size_t>(l.TableOffset) + 4] = 'X'; }, "Tree/a.txt",
       "damaged name record"},
      {"two entries share a name", [&](std::string& s) { SetLe(s, fileEntry(1), 8, GetLe(s, fileEntry(0), 8)); },
       "Tree/b.bin", "damaged name record"},
      {"directory turned into a file", [&](std::string& s) { s[fileEntry(2) + 8] = 0; }, "Tree/sub/c.txt",
       "damaged directory record"},
      {"directory entry points at the root", [&](std::string& s) { SetLe(s, fileEntry(2) + 40, 8, 0); },
       "Tree/sub/c.txt", "damaged directory record"},
      {"root lists nothing", [&](std::string& s) { SetLe(s, dirEntry(0) + 16, 8, 0); }, "Tree/a.txt",
       "damaged directory record"},
      {"directory record outside the table", [&](std::string& s) { SetLe(s, dirEntry(1) + 16, 8, 1000); },
       "Tree/sub/c.txt", "damaged directory record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::string damaged = plain_;
    c.Edit(damaged);
    Outcome o = Use(damaged, true);
    if (c.Path == nullptr) {
      EXPECT_EQ(o.Preload, -1);
      // Use goes on to read files after a refused preload, and those attempts may log too. The
      // check for a single line therefore looks at the log as it stood right after the preload.
      o.Log = o.PreloadLog;
    } else {
      EXPECT_EQ(o.Preload, 0);
      // Use has already tried each file and filled the log with several messages. Measuring from
      // here leaves just what one more read of this path adds, which must be a single line.
      size_t before = LogText().size();
      EXPECT_EQ(ReadThroughLayer(c.Path), "<missing>");
      o.Log = LogText().substr(before);
    }
    size_t at = o.Log.find(ArchiveRefusal);
    ASSERT_NE(at, std::string::npos) << o.Log;
    // Searching again from just after the first match proves that the message was not written
    // twice.
    EXPECT_EQ(o.Log.find(ArchiveRefusal, at + 1), std::string::npos) << "one line: " << o.Log;
    EXPECT_NE(o.Log.find(c.Reason), std::string::npos) << o.Log;
  }
  // A sound archive says nothing when a name is simply not there.
  Outcome o = Use(plain_, true);
  EXPECT_EQ(o.Preload, 0);
  EXPECT_TRUE(o.Missing.empty() && o.Unopenable.empty());
  // Taken after Use, so the comparison covers just the three lookups below: two names missing from
  // existing folders and one in a folder that doesn't exist.
  size_t before = LogText().size();
  EXPECT_EQ(ReadThroughLayer("Tree/none.txt"), "<missing>");
  EXPECT_EQ(ReadThroughLayer("Tree/sub/a_a.png"), "<missing>");
  EXPECT_EQ(ReadThroughLayer("Tree/nodir/a.txt"), "<missing>");
  EXPECT_EQ(LogText().substr(before).find(ArchiveRefusal), std::string::npos);
}
}  // namespace
