// The calls that Ulmox.h made public for games: a table of bad arguments (null pointers,
// values that are no handle, handles of another type), archives preloaded by a game, sounds
// loaded from memory, and file memory handed back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "EngineFixture.h"
#include "UmFile.h"
#include "UmSound.h"

namespace {

// A 16-bit mono PCM WAVE file image of a ramp at 8 kHz.
std::string Wave(int frames) {
  std::vector<int16_t> ramp(static_cast<size_t>(frames));
  // The ramp climbs from -15000 in steps of 300 to 14700 and starts again every 100 frames, so the
  // values stay within 16 bits.
  for (int i = 0; i < frames; ++i) ramp[static_cast<size_t>(i)] = static_cast<int16_t>((i % 100) * 300 - 15000);
  return Wave16(ramp, 1, 8000);
}

class PublicCallsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The engine is already running when a test body begins; a test that needs it stopped has to
    // end it itself.
    Start();
  }
  void TearDown() override {
    // A failed ASSERT leaves the test body at once, but TearDown() still runs, so a changed
    // extension does not reach the next test.
    SetArchiveExtension(nullptr);
    EngineTest::TearDown();
  }
  std::string Path(const std::string& name) const { return Folder + "/" + name; }
};

// Every row must fail without touching anything: -1 (0 where the call's failure value is 0).
TEST_F(PublicCallsTest, BadArgumentsFail) {
  WriteWholeFile(Path("text.txt"), "12 34\n");
  int file = OpenFileHandle(Path("text.txt").c_str(), 0);
  ASSERT_NE(file, -1);
  // 800 frames of two bytes each. One row passes just the first 30 bytes of this image, which end
  // before any sample data.
  const std::string wave = Wave(800);
  // A valid handle of the wrong type for the file calls. The open file plays the same part for
  // StartSound() and FindNextDataFile().
  int sound = LoadSoundFromMemory(wave.data(), wave.size(), 1, -1);
  ASSERT_NE(sound, -1);
  // A stale handle: it did name a file, but that file is closed before the table runs.
  int closed = OpenFileHandle(Path("text.txt").c_str(), 0);
  ASSERT_EQ(CloseFileHandle(closed), 0);
  char buffer[64] = {};
  int number = 0;
  // The LoadFileToMemory row folds two results into one: it counts as a failure only if the
  // pointer is null and this size has been set to -1.
  int64_t size = 0;
  DataFileFindInfo info;
  const std::string notASound(200, 'x');
  const char* noFormat = nullptr;

  // One bad call and the value it must return. The wide return type lets calls with different
  // integer results share a table, and the text names the row when it fails.
  struct Row {
    const char* What;
    std::function<int64_t()> Call;
    int64_t Failure;
  };
  // The lambdas run in the loop further down, not here, and many capture by reference. The handles
  // and buffers they use must stay as they are until then.
  const Row rows[] = {
      {"OpenFileHandle null", [] { return OpenFileHandle(nullptr, 0); }, -1},
      {"OpenFileHandle missing", [&] { return OpenFileHandle(Path("none.txt").c_str(), 0); }, -1},
      {"TellFileHandle sound", [&] { return TellFileHandle(sound); }, -1},
      {"SeekFileHandle sound", [&] { return SeekFileHandle(sound, 0, 0); }, -1},
      {"ReadFileHandle null buffer", [&] { return ReadFileHandle(nullptr, 4, file); }, -1},
      {"ReadFileHandle negative size", [&] { return ReadFileHandle(buffer, -1, file); }, -1},
      {"ReadFileHandle sound", [&] { return ReadFileHandle(buffer, 4, sound); }, -1},
      {"ReadFileHandle closed", [&] { return ReadFileHandle(buffer, 4, closed); }, -1},
      {"IsFileHandleEnd sound", [&] { return IsFileHandleEnd(sound); }, -1},
      {"IsFileHandleIdle sound", [&] { return IsFileHandleIdle(sound); }, -1},
      {"ReadFileHandleChar sound", [&] { return ReadFileHandleChar(sound); }, -1},
      {"ReadFileHandleLine null buffer", [&] { return ReadFileHandleLine(nullptr, 8, file); }, -1},
      {"ReadFileHandleLine no room", [&] { return ReadFileHandleLine(buffer, 0, file); }, -1},
      {"ReadFileHandleLine sound", [&] { return ReadFileHandleLine(buffer, 8, sound); }, -1},
      {"ScanFileHandle null format", [&] { return ScanFileHandle(file, noFormat); }, -1},
      {"ScanFileHandle sound", [&] { return ScanFileHandle(sound, "%d", &number); }, -1},
      {"CloseFileHandle sound", [&] { return CloseFileHandle(sound); }, -1},
      {"CloseFileHandle closed", [&] { return CloseFileHandle(closed); }, -1},
      {"GetFileSizeOfPath null", [] { return GetFileSizeOfPath(nullptr); }, -1},
      {"GetDataFileSize missing", [&] { return GetDataFileSize(Path("none.txt").c_str()); }, -1},
      {"LoadWholeDataFile null", [&] { return LoadWholeDataFile(nullptr, buffer, sizeof(buffer)); }, 0},
      {"LoadFileToMemory null", [&] { return LoadFileToMemory(nullptr, &size) == nullptr && size == -1 ? -1 : 0; }, -1},
      {"ReleaseFileMemory null", [] { return ReleaseFileMemory(nullptr); }, -1},
      {"OpenDataFile null", [] { return OpenDataFile(nullptr); }, 0},
      {"CloseDataFile 0", [] { return CloseDataFile(0); }, -1},
      {"CloseDataFile unused id", [] { return CloseDataFile(0xF0001234u); }, -1},
      {"TellDataFile unused id", [] { return TellDataFile(0xF0001234u); }, -1},
      {"SeekDataFile unused id", [] { return SeekDataFile(0xF0001234u, 0, 0); }, -1},
      {"ReadDataFile unused id", [&] { return static_cast<int64_t>(ReadDataFile(buffer, 1, 4, 0xF0001234u)); }, 0},
      {"IsDataFileIdle unused id", [] { return IsDataFileIdle(0xF0001234u); }, -1},
      {"FindFirstDataFile null pattern", [&] { return FindFirstDataFile(nullptr, &info); }, -1},
      {"FindFirstDataFile null info", [&] { return FindFirstDataFile(Path("*").c_str(), nullptr); }, -1},
      {"FindNextDataFile no search", [&] { return FindNextDataFile(-1, &info); }, -1},
      {"FindNextDataFile file handle", [&] { return FindNextDataFile(file, &info); }, -1},
      {"FindCloseDataFile no search", [] { return FindCloseDataFile(-1); }, -1},
      {"SetDataCurrentDir null", [] { return SetDataCurrentDir(nullptr); }, -1},
      {"GetDataCurrentDir null", [] { return GetDataCurrentDir(nullptr); }, -1},
      {"MakeFullPath null path", [&] { return MakeFullPath(nullptr, buffer, sizeof(buffer)); }, -1},
      {"MakeFullPath null output", [] { return MakeFullPath("a", nullptr, 64); }, -1},
      {"MakeFullPath no room", [&] { return MakeFullPath("a", buffer, 1); }, -1},
      {"OpenMemoryStream null", [] { return OpenMemoryStream(nullptr, 10) == nullptr ? -1 : 0; }, -1},
      {"CloseMemoryStream null", [] { return CloseMemoryStream(nullptr); }, -1},
      {"PreloadArchive null", [] { return PreloadArchive(nullptr, 0); }, -1},
      {"PreloadArchive empty", [] { return PreloadArchive("", 0); }, -1},
      {"PreloadArchive missing", [&] { return PreloadArchive(Path("none.uma").c_str(), 0); }, -1},
      {"PreloadArchive not an archive", [&] { return PreloadArchive(Path("text.txt").c_str(), 0); }, -1},
      {"IsHandleLoading -1", [] { return IsHandleLoading(-1); }, -1},
      {"IsHandleLoading 0", [] { return IsHandleLoading(0); }, -1},
      {"IsHandleLoading closed", [&] { return IsHandleLoading(closed); }, -1},
      {"GetHandleLoadResult -1", [] { return GetHandleLoadResult(-1); }, -1},
      {"GetHandleLoadResult closed", [&] { return GetHandleLoadResult(closed); }, -1},
      {"LoadSoundFromMemory null", [] { return LoadSoundFromMemory(nullptr, 100, 1, -1); }, -1},
      {"LoadSoundFromMemory empty", [&] { return LoadSoundFromMemory(wave.data(), 0, 1, -1); }, -1},
      {"LoadSoundFromMemory not a sound", [&] { return LoadSoundFromMemory(notASound.data(), notASound.size(), 1, -1); }, -1},
      {"LoadSoundFromMemory cut short", [&] { return LoadSoundFromMemory(wave.data(), 30, 1, -1); }, -1},
      {"StartSound file handle", [&] { return StartSound(file, PlayType_Back, 1); }, -1},
      {"WriteLogFormatWide null", [] { return WriteLogFormatWide(nullptr); }, -1},
      {"ScreenLogPrint null", [&] { return ScreenLogPrint(noFormat); }, -1},
      {"ScreenLogAddText null", [] { return ScreenLogAddText(nullptr); }, -1},
  };
  // Counted after the valid sound was made, so a handle left behind by one of the failing loads
  // would raise the number.
  int sounds = GetHandleCount(HandleType::Sound);
  for (const Row& row : rows) EXPECT_EQ(row.Call(), row.Failure) << row.What;
  // Nothing was made or lost on the way.
  EXPECT_EQ(GetHandleCount(HandleType::Sound), sounds);
  EXPECT_EQ(IsHandleLoading(file), 0);
  // Five characters, without the line break. Getting the whole first line also shows that the
  // refused reads and seeks did not move the file position.
  EXPECT_EQ(ReadFileHandleLine(buffer, sizeof(buffer), file), 5);
  EXPECT_STREQ(buffer, "12 34");
  EXPECT_EQ(IsSoundPlaying(sound), 0);
  EXPECT_EQ(CloseFileHandle(file), 0);
  // Both files opened here are closed by now, so anything above 0 would come from a failing row.
  EXPECT_EQ(GetOpenDataFileCount(), 0);
}

TEST_F(PublicCallsTest, CallsThatNeedTheEngineFailBeforeItStarts) {
  // Undoes the Start() of the fixture.
  TerminateEngine();
  const std::string wave = Wave(800);
  // The sound image itself is valid, so the missing engine is what makes this fail.
  EXPECT_EQ(LoadSoundFromMemory(wave.data(), wave.size(), 1, -1), -1);
  EXPECT_EQ(OpenFileHandle(Path("none.txt").c_str(), 0), -1);
  EXPECT_EQ(IsHandleLoading(0x44010000), -1);
}

// A game preloads its archive by the file's name, as it would open it; reads of paths in
// the archive's folder then come from memory, whatever happens to the file afterwards.
TEST_F(PublicCallsTest, APreloadedArchiveServesReadsFromMemory) {
  // In each row the folder in Read is the archive's file name without its extension.
  struct Case {
    const char* ArchiveFile;  // as written on disk and given to PreloadArchive
    const char* Extension;    // the archive extension setting
    const char* Read;         // the path a game reads
  };
  // Letter case is varied on purpose: SOUNDS/Hello.TXT has to find hello.txt in sounds.UMA, and
  // the setting dat has to match Pack.DAT.
  const Case cases[] = {
      {"Data.uma", nullptr, "Data/hello.txt"},
      {"sounds.UMA", nullptr, "SOUNDS/Hello.TXT"},
      {"Pack.DAT", "dat", "Pack/hello.txt"},
  };
  const std::string preloaded = BuildArchive(6, {{"hello.txt", "hello from memory"}}, "preload-key");
  // Same entry name and same key as the first archive; the text is the one difference in what goes
  // in.
  const std::string later = BuildArchive(6, {{"hello.txt", "hello from a file"}}, "preload-key");
  ASSERT_FALSE(preloaded.empty());
  ASSERT_FALSE(later.empty());
  // Both archives are built with this key, so it has to be set before the first preload opens one.
  SetArchiveKeyString("preload-key");
  for (const Case& c : cases) {
    // The extension must be in place before the preload and the read, since it links the folder
    // name to the archive. Null selects the default, which the .uma rows rely on.
    SetArchiveExtension(c.Extension);
    WriteWholeFile(Path(c.ArchiveFile), preloaded);
    ASSERT_EQ(PreloadArchive(Path(c.ArchiveFile).c_str(), 0), 0) << c.ArchiveFile;
    // Replaces the archive on disk after it was preloaded, so a read that went to the file would
    // return the other text.
    WriteWholeFile(Path(c.ArchiveFile), later);
    char text[64] = {};
    // Both texts are 17 characters long, so the length alone cannot tell which archive answered;
    // the comparison of the text does.
    EXPECT_EQ(LoadWholeDataFile(Path(c.Read).c_str(), text, sizeof(text)), 17) << c.ArchiveFile;
    EXPECT_STREQ(text, "hello from memory") << c.ArchiveFile;
  }
  SetArchiveKeyString(nullptr);
}

// The memory form decodes what the file form decodes, and keeps nothing of the caller's.
TEST_F(PublicCallsTest, ASoundFromMemoryIsTheSoundOfItsFile) {
  std::string wave = Wave(1600);
  WriteWholeFile(Path("ramp.wav"), wave);
  int fromFile = LoadSoundFromFile(Path("ramp.wav").c_str(), 2, -1);
  int fromMemory = LoadSoundFromMemory(wave.data(), wave.size(), 2, -1);
  ASSERT_NE(fromFile, -1);
  ASSERT_NE(fromMemory, -1);
  // Overwrites the image before anything is compared or played. A sound that still pointed into it
  // would now differ from the one loaded from the file.
  wave.assign(wave.size(), '\0');  // the block is the caller's again
  SoundHandleData* file = LookupSound(fromFile);
  SoundHandleData* memory = LookupSound(fromMemory);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->BufferCount, 2);
  EXPECT_EQ(memory->Format.nSamplesPerSec, 8000u);
  EXPECT_EQ(memory->Format.nChannels, 1);
  // The sizes must agree before memcmp() runs, because it reads the file sound's size from both
  // blocks.
  ASSERT_EQ(memory->PcmSize, file->PcmSize);
  // 1600 mono frames of two bytes each.
  EXPECT_EQ(memory->PcmSize, 3200);
  EXPECT_EQ(memcmp(memory->PcmData, file->PcmData, static_cast<size_t>(file->PcmSize)), 0);
  EXPECT_EQ(StartSound(fromMemory, PlayType_Back, 1), 0);
  EXPECT_EQ(IsSoundPlaying(fromMemory), 1);
  EXPECT_EQ(HaltSound(fromMemory), 0);
}

TEST_F(PublicCallsTest, FileMemoryGoesBackToTheEngine) {
  WriteWholeFile(Path("block.bin"), std::string(3000, 'b'));
  // The test compares against this starting count because the running engine may hold blocks of
  // its own.
  int blocks = GetTrackedAllocCount();
  int64_t size = 0;
  void* data = LoadFileToMemory(Path("block.bin").c_str(), &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 3000);
  EXPECT_EQ(GetTrackedAllocCount(), blocks + 1);
  // The block belongs to the engine's tracked allocations, so it has to go back through this call;
  // the count returning to its start shows that it did.
  EXPECT_EQ(ReleaseFileMemory(data), 0);
  EXPECT_EQ(GetTrackedAllocCount(), blocks);
}

}  // namespace
