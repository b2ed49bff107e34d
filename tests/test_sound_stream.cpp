// Stream sounds on the silent output, checked by what they play: entries with repeats, the
// loop of the entry list, loop points and ends, the drain, static sounds made streams, rings
// shared between handles, long Ogg files made with oggenc played through, the memory a long
// stream holds, and damaged sources.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <memory>

#include "EngineFixture.h"
#include "SoundFixture.h"
#include "PlatformAudio.h"
#include "UmMemory.h"

using namespace soundtest;

namespace {

constexpr int Rate = 44100;

class StreamTest : public SoundTestBase {
 protected:
  // A stereo 44100 Hz WAVE of Marked(base, frames).
  std::string MarkedWave(const char* name, int base, int frames) {
    return WriteFile(name, Wave16(Marked(base, frames), 2, Rate));
  }
  // The left channel heard from three entries marked from 1, 10001 and 20001, the second
  // played twice.
  static std::vector<int16_t> ThreeEntriesLeft(int frames) {
    std::vector<int16_t> e0 = LeftOf(Marked(1, frames)), e1 = LeftOf(Marked(10001, frames)),
                         e2 = LeftOf(Marked(20001, frames));
    std::vector<int16_t> left;
    for (const auto* part : {&e0, &e1, &e1, &e2}) Append(left, *part);
    return left;
  }
  int LoadStream(const std::string& path, int dataType = 2, int unionHandle = -1) {
    SetSoundDataType(dataType);
    int h = LoadSoundFromFile(path.c_str(), 1, unionHandle);
    SetSoundDataType(0);
    return h;
  }
};

TEST_F(StreamTest, EntriesPlayWithTheirRepeatsAndTheListLoops) {
  const int frames = 8000;
  const std::vector<int16_t> once = ThreeEntriesLeft(frames);
  for (int playType : {PlayType_Back, PlayType_Loop}) {
    SCOPED_TRACE(playType);
    Played.clear();
    int h = LoadStream(MarkedWave("e0.wav", 1, frames));
    ASSERT_GE(h, 0);
    EXPECT_EQ(1, LookupSound(h)->IsStream);
    ASSERT_EQ(0, AddStreamFile(MarkedWave("e1.wav", 10001, frames).c_str(), 1, h, 3, -1));
    // Another rate cannot join: the entries share one ring.
    std::string other = WriteFile("other.wav", Wave16(Marked(1, 100), 2, 22050));
    EXPECT_EQ(-1, AddStreamFile(other.c_str(), 0, h, 2, -1));
    EXPECT_NE(std::string::npos, Log().find("フォーマットの違う音声データは同時に使うことは出来ません"));
    ASSERT_EQ(0, AddStreamFile(MarkedWave("e2.wav", 20001, frames).c_str(), 0, h, 0, -1));
    EXPECT_EQ(-1, AddStreamFile(MarkedWave("e3.wav", 1, frames).c_str(), 0, h, 2, -1));
    EXPECT_NE(std::string::npos, Log().find("ストリーム風サウンドの制御データ領域がいっぱいです"));
    EXPECT_EQ(3, LookupSound(h)->EntryCount);
    EXPECT_EQ(3 * frames, LookupSound(h)->TotalSamples);

    ASSERT_EQ(0, StartSound(h, playType, 1));
    EXPECT_EQ(-1, AddStreamFile(MarkedWave("e4.wav", 1, frames).c_str(), 0, h, 2, -1));
    EXPECT_NE(std::string::npos, Log().find("既に再生中のストリームサウンドデータにデータを追加しようとしました"));
    Play(2.0);
    std::vector<int16_t> left = PlayedLeft();
    std::vector<int16_t> expected = once;
    if (playType == PlayType_Loop) {
      // The list starts again from entry 0 without a gap.
      while (expected.size() < left.size()) Append(expected, once);
      EXPECT_EQ(1, IsSoundPlaying(h));
      EXPECT_EQ(-1, FirstDifference(left, expected, left.size()));
    } else {
      // Played once, then silence, and the sound has stopped and gone back to the start.
      EXPECT_EQ(-1, FirstDifference(left, expected, expected.size()));
      EXPECT_TRUE(std::all_of(left.begin() + static_cast<long>(expected.size()), left.end(), [](int16_t v) { return v == 0; }));
      EXPECT_EQ(0, IsSoundPlaying(h));
      EXPECT_EQ(0, LookupSound(h)->CurrentEntry);
    }
    EXPECT_EQ(0, GetStreamLeadStats().Underruns);
    EXPECT_EQ(0, DeleteSound(h));
  }
  EXPECT_EQ(0, AudioVoiceCount());
}

// Entries from sound files in memory: each storage keeps what it needs, so the caller's block
// may be overwritten and freed at once; the entries play in order with their repeats.
TEST_F(StreamTest, EntriesFromMemoryOutliveTheCallersBlock) {
  const int frames = 6000;
  const std::vector<int16_t> expected = ThreeEntriesLeft(frames);
  for (int storage : {0, 2, 3}) {
    SCOPED_TRACE(storage);
    Played.clear();
    int h = LoadStream(MarkedWave("m0.wav", 1, frames));
    ASSERT_GE(h, 0);
    for (auto [base, repeats] : {std::pair{10001, 1}, std::pair{20001, 0}}) {
      auto image = std::make_unique<std::string>(Wave16(Marked(base, frames), 2, Rate));
      ASSERT_EQ(0, AddStreamMemory(image->data(), static_cast<int>(image->size()), repeats, h, storage, -1));
      std::fill(image->begin(), image->end(), '\x55');
    }
    EXPECT_EQ(3, LookupSound(h)->EntryCount);
    ASSERT_EQ(0, StartSound(h, PlayType_Back, 1));
    Play(1.0);
    std::vector<int16_t> left = PlayedLeft();
    EXPECT_EQ(-1, FirstDifference(left, expected, expected.size()));
    EXPECT_EQ(0, IsSoundPlaying(h));
    EXPECT_EQ(0, DeleteSound(h));
  }
  std::string wave = Wave16(Marked(1, 100), 2, Rate);
  int h = LoadStream(MarkedWave("m1.wav", 1, 100));
  ASSERT_GE(h, 0);
  EXPECT_EQ(-1, AddStreamMemory(nullptr, 100, 0, h, 0, -1));
  EXPECT_EQ(-1, AddStreamMemory(wave.data(), 0, 0, h, 0, -1));
  EXPECT_EQ(-1, AddStreamMemory(wave.data(), static_cast<int>(wave.size()), 0, h, 1, -1));  // no storage 1
  EXPECT_EQ(-1, AddStreamMemory(wave.data(), static_cast<int>(wave.size()), 0, 0x12345, 0, -1));
  const std::string notASound(400, 'x');
  EXPECT_EQ(-1, AddStreamMemory(notASound.data(), static_cast<int>(notASound.size()), 0, h, 0, -1));
  EXPECT_NE(std::string::npos, Log().find("ＷＡＶファイルのストリームイメージのセットアップに失敗しました"));
}

TEST_F(StreamTest, LoopPointAndLoopEnd) {
  const int frames = 20000, loopStart = 3000, loopEnd = 15000;
  std::vector<int16_t> source = LeftOf(Marked(1, frames));
  int h = LoadSoundFromFile(MarkedWave("loop.wav", 1, frames).c_str(), 2, -1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, LookupSound(h)->IsStream);
  SetSoundPan(100, h);
  int pan = LookupSound(h)->Pan;
  // Past the end, and an end not after the loop's start, are refused.
  EXPECT_EQ(-1, SetLoopPoint(frames, h));
  EXPECT_EQ(0, LookupSound(h)->IsStream);
  ASSERT_EQ(0, SetLoopPoint(loopStart, h));
  // The static sound has become a stream under the same handle, keeping its settings.
  ASSERT_NE(nullptr, LookupSound(h));
  EXPECT_EQ(1, LookupSound(h)->IsStream);
  EXPECT_EQ(pan, LookupSound(h)->Pan);
  EXPECT_EQ(-1, SetLoopEnd(frames + 5, h));
  EXPECT_EQ(-1, SetLoopEnd(loopStart, h));
  ASSERT_EQ(0, SetLoopEnd(loopEnd, h));
  SetSoundPan(0, h);
  ASSERT_EQ(0, StartSound(h, PlayType_Back, 1));
  Play(1.5);
  std::vector<int16_t> expected;
  Append(expected, source, 0, loopEnd);
  std::vector<int16_t> left = PlayedLeft();
  while (expected.size() < left.size()) Append(expected, source, loopStart, loopEnd);
  EXPECT_EQ(-1, FirstDifference(left, expected, left.size()));
  EXPECT_EQ(1, IsSoundPlaying(h));  // a loop point loops for ever, whatever the play type
  // Cleared: the rest plays to the end and the sound stops.
  ASSERT_EQ(0, SetLoopPoint(-1, h));
  ASSERT_EQ(0, SetLoopEnd(-1, h));
  Play(2.0);
  EXPECT_EQ(0, IsSoundPlaying(h));
}

TEST_F(StreamTest, LoopEndBehindWhatWasDecodedTakesEffectAtOnce) {
  const int frames = 60000, loopEnd = 25000;
  std::vector<int16_t> source = LeftOf(Marked(1, frames));
  int h = LoadStream(MarkedWave("late.wav", 1, frames));
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, SetLoopPoint(0, h));
  ASSERT_EQ(0, StartSound(h, PlayType_Back, 1));
  Play(0.2);  // about 8800 frames played, 0.75 s (33075 frames) more decoded ahead
  ASSERT_GT(LookupSound(h)->EntryBytes, loopEnd * 4);
  ASSERT_LT(LookupSound(h)->PlayedBytes, loopEnd * 4);
  ASSERT_EQ(0, SetLoopEnd(loopEnd, h));
  Play(1.0);
  std::vector<int16_t> left = PlayedLeft(), expected;
  while (expected.size() < left.size()) Append(expected, source, 0, loopEnd);
  EXPECT_EQ(-1, FirstDifference(left, expected, left.size()));
}

TEST_F(StreamTest, StartingAPlayingStreamFromWhereItIsChangesNothing) {
  int h = LoadStream(MarkedWave("s.wav", 1, 20000));
  ASSERT_EQ(0, StartSound(h, PlayType_Back, 1));
  Play(0.1);
  int played = LookupSound(h)->PlayedBytes;
  EXPECT_EQ(-1, StartSound(h, PlayType_Back, 0));
  EXPECT_EQ(1, IsSoundPlaying(h));
  EXPECT_EQ(played, LookupSound(h)->PlayedBytes);
  // Halted and started from where it was: the sound goes on without a jump.
  ASSERT_EQ(0, HaltSound(h));
  Play(0.1);
  ASSERT_EQ(0, StartSound(h, PlayType_Back, 0));
  Play(0.5);
  // The samples are never 0: leaving out the silence of the halt must give the source.
  std::vector<int16_t> left = PlayedLeft(), source = LeftOf(Marked(1, 20000));
  left.erase(std::remove(left.begin(), left.end(), 0), left.end());
  EXPECT_EQ(-1, FirstDifference(left, source, source.size()));
}

TEST_F(StreamTest, UnionHandlesShareOneRing) {
  int a = LoadStream(MarkedWave("a.wav", 1, 20000));
  ASSERT_GE(a, 0);
  int b = LoadStream(MarkedWave("b.wav", 20001, 5000), 2, a);
  ASSERT_GE(b, 0);
  EXPECT_EQ(a, LookupSound(b)->UnionHandle);
  EXPECT_EQ(1, LookupSound(a)->UnionUsers);
  EXPECT_EQ(1, AudioVoiceCount()) << "one ring, not two";
  ASSERT_EQ(0, StartSound(a, PlayType_Loop, 1));
  Play(0.2);
  ASSERT_EQ(0, StartSound(b, PlayType_Back, 1));  // takes the ring: a stops
  EXPECT_EQ(0, IsSoundPlaying(a));
  EXPECT_EQ(1, IsSoundPlaying(b));
  size_t before = Played.size();
  Play(0.5);
  std::vector<int16_t> after(Played.begin() + static_cast<long>(before), Played.end());
  std::vector<int16_t> left = LeftOf(after), expected = LeftOf(Marked(20001, 5000));
  EXPECT_EQ(-1, FirstDifference(left, expected, expected.size()));
  EXPECT_EQ(0, IsSoundPlaying(b));
  // The ring's owner released first: gone for the program, kept while b uses its ring.
  ASSERT_EQ(0, StartSound(b, PlayType_Loop, 1));
  EXPECT_EQ(0, DeleteSound(a));
  EXPECT_EQ(-1, IsSoundPlaying(a));
  EXPECT_EQ(1, IsSoundPlaying(b));
  Play(0.3);
  EXPECT_EQ(1, IsSoundPlaying(b));
  EXPECT_EQ(2, GetHandleCount(HandleType::Sound));
  EXPECT_EQ(0, DeleteSound(b));
  EXPECT_EQ(0, GetHandleCount(HandleType::Sound));
  EXPECT_EQ(0, AudioVoiceCount());
}

// A source that makes its PCM on demand (as a synthesizer does) feeds the same ring: a
// counter of frames, ending after a set number of them.
struct CountingSource {
  int Frame = 0;
  int Frames = 0;
  int Seeks = 0;
  int Closed = 0;
};
int RenderCount(void* context, void* out, int bytes) {
  auto* c = static_cast<CountingSource*>(context);
  int16_t* frames = static_cast<int16_t*>(out);
  int n = 0;
  for (; n < bytes / 4 && c->Frame < c->Frames; ++n, ++c->Frame) {
    frames[2 * n] = static_cast<int16_t>(1 + c->Frame);
    frames[2 * n + 1] = static_cast<int16_t>(-1 - c->Frame);
  }
  return n * 4;
}
int SeekCount(void* context, int sample) {
  auto* c = static_cast<CountingSource*>(context);
  c->Frame = sample;
  ++c->Seeks;
  return 0;
}
int64_t UnknownLength(void*) { return -1; }
void CloseCount(void* context) { ++static_cast<CountingSource*>(context)->Closed; }
const SoundRenderFunctions Counting = {RenderCount, SeekCount, UnknownLength, CloseCount, nullptr};

TEST_F(StreamTest, ARendererFeedsTheRingThroughTheSameRefill) {
  WAVEFORMATEX format = {1, 2, Rate, Rate * 4, 4, 16, 0};
  for (int playType : {PlayType_Back, PlayType_Loop}) {
    SCOPED_TRACE(playType);
    Played.clear();
    CountingSource source;
    source.Frames = 10000;
    int h = CreateSoundHandle();
    ASSERT_EQ(0, AddStreamRenderer(format, &Counting, &source, 0, h));
    ASSERT_EQ(0, SetupStreamSound(h));
    ASSERT_EQ(0, StartSound(h, playType, 0));
    Play(1.0);
    std::vector<int16_t> left = PlayedLeft(), expected = LeftOf(Marked(1, 10000));
    if (playType == PlayType_Loop) {
      // Looped by seeking the renderer back to its start.
      while (expected.size() < left.size()) Append(expected, LeftOf(Marked(1, 10000)));
      EXPECT_EQ(-1, FirstDifference(left, expected, left.size()));
      EXPECT_GE(source.Seeks, 4);
      EXPECT_EQ(1, IsSoundPlaying(h));
    } else {
      EXPECT_EQ(-1, FirstDifference(left, expected, expected.size()));
      EXPECT_EQ(0, IsSoundPlaying(h));
    }
    EXPECT_EQ(0, DeleteSound(h));
    EXPECT_EQ(1, source.Closed);
  }
  // A refused renderer is closed all the same.
  CountingSource refused;
  EXPECT_EQ(-1, AddStreamRenderer(format, &Counting, &refused, 0, 0x1234));
  EXPECT_EQ(1, refused.Closed);
}

// ---------------------------------------------------------------- Long Ogg files

// A tone of the given length made with sox and encoded with oggenc. Encoding minutes of
// sound takes a while, and ctest runs each test in a process of its own: the file is kept
// in the temporary folder for the tests that come after (written under a name of its own
// and renamed, so tests running side by side never see half a file).
std::string LongOgg(int seconds) {
  std::string dir = (std::filesystem::temp_directory_path() / "ulmox-test-long-ogg").string();
  std::filesystem::create_directories(dir);
  std::string path = dir + "/tone" + std::to_string(seconds) + ".ogg";
  if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) return path;
  std::string work = dir + "/making-" + std::to_string(getpid());
  if (Shell("sox -n -r 8000 -c 1 -b 16 " + work + ".wav synth " + std::to_string(seconds) +
            " sine 300-900 vol 0.5 && oggenc -Q -q 0 -o " + work + ".ogg " + work + ".wav") != 0)
    return std::string();
  std::filesystem::rename(work + ".ogg", path);
  std::filesystem::remove(work + ".wav");
  return path;
}

class LongOggTest : public StreamTest {
 protected:
  // Without the graphics device's back buffers, what the engine holds is the sound's.
  void BeforeStart() override { SetRunWithoutGraphics(1); }
};

TEST_F(LongOggTest, TwoHundredSecondsPlayAsAStreamToTheEnd) {
  SetSilentOutputCapture(nullptr, nullptr);  // only the clock moves: nothing is mixed
  std::string ogg = LongOgg(200);
  ASSERT_FALSE(ogg.empty());
  int h = LoadSoundFromFile(ogg.c_str(), 3, -1);
  ASSERT_GE(h, 0);
  SoundHandleData* s = LookupSound(h);
  EXPECT_EQ(1, s->IsStream);
  EXPECT_EQ(200 * 8000, s->TotalSamples);
  EXPECT_EQ(StreamStorage_FileImage, s->Entries[0].Storage);
  ASSERT_EQ(0, StartSound(h, PlayType_Back, 1));
  Play(199.5, 0.1);
  EXPECT_EQ(1, IsSoundPlaying(h));
  Play(1.0, 0.1);
  EXPECT_EQ(0, IsSoundPlaying(h));
  EXPECT_EQ(0, GetStreamLeadStats().Underruns);
}

TEST_F(LongOggTest, TenMinutesStreamedFromTheFileStayUnderTwoMegabytes) {
  SetSilentOutputCapture(nullptr, nullptr);
  std::string ogg = LongOgg(600);
  ASSERT_FALSE(ogg.empty());
  int before = GetTrackedAllocTotal();
  int h = LoadStream(ogg, 3);
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, StartSound(h, PlayType_Back, 1));
  int most = GetTrackedAllocTotal();
  for (int second = 0; second < 601 && IsSoundPlaying(h) == 1; ++second) {
    Play(1.0, 0.1);
    most = std::max(most, GetTrackedAllocTotal());
  }
  EXPECT_EQ(0, IsSoundPlaying(h));
  RecordProperty("tracked_bytes_most", most);
  RecordProperty("tracked_bytes_before", before);
  printf("tracked bytes: %d before the load, at most %d while streaming\n", before, most);
  EXPECT_LT(most, 2 * 1024 * 1024);
  EXPECT_LT(most - before, 512 * 1024);
}

// ---------------------------------------------------------------- Damaged sources

TEST_F(StreamTest, ASourceCutShortEndsTheStreamWithSilence) {
  // Known sound in three containers, each cut off in the middle of its data.
  std::vector<int16_t> tone(static_cast<size_t>(Rate) * 2 * 2);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(((i / 2) % 100) * 200 - 10000);
  std::string wave = Folder + "/tone.wav";
  WriteWholeFile(wave, Wave16(tone, 2, Rate));
  ASSERT_EQ(0, Shell("oggenc -Q -q 2 -o " + Folder + "/tone.ogg " + wave + " && lame --quiet -b 128 " + wave + " " +
                   Folder + "/tone.mp3"));
  for (const char* name : {"tone.wav", "tone.ogg", "tone.mp3"}) {
    // Storage 2: the image in memory is cut. Storage 3: the file is cut on disk while the
    // stream reads it.
    for (int storage : {2, 3}) {
      SCOPED_TRACE(std::string(name) + " storage " + std::to_string(storage));
      std::string whole = ReadWholeFile(Folder + "/" + name);
      std::string cut = whole.substr(0, whole.size() * 45 / 100);
      std::string path = WriteFile("source", storage == 2 ? cut : whole);
      Played.clear();
      int h = LoadStream(path, storage);
      ASSERT_GE(h, 0);
      ASSERT_EQ(0, StartSound(h, PlayType_Back, 1));
      if (storage == 3) WriteWholeFile(path, cut);
      Play(3.0);
      EXPECT_EQ(0, IsSoundPlaying(h));
      // The MP3 decoder holds its frames in memory from the start: cutting the file later
      // changes nothing for it.
      bool readWhole = storage == 3 && std::string(name) == "tone.mp3";
      // What was there played, then only silence: no stale ring contents, no noise.
      std::vector<int16_t> left = PlayedLeft();
      ASSERT_GT(left.size(), static_cast<size_t>(Rate) / 4);
      size_t last = left.size();
      while (last > 0 && left[last - 1] == 0) --last;
      EXPECT_LT(last, static_cast<size_t>(Rate) * (readWhole ? 21 : 12) / 10);
      EXPECT_GT(left.size() - last, static_cast<size_t>(Rate) / 2);
      DeleteSound(h);
    }
  }
  EXPECT_NE(std::string::npos, Log().find("ストリームサウンドの音声データが途中で終わっています"));
}

TEST_F(StreamTest, EntriesThatGiveNothingEndTheStreamInsteadOfSpinning) {
  // A source that gives nothing at all, played looping: the stream ends.
  WAVEFORMATEX format = {1, 2, Rate, Rate * 4, 4, 16, 0};
  CountingSource nothing;
  int h = CreateSoundHandle();
  ASSERT_EQ(0, AddStreamRenderer(format, &Counting, &nothing, 0, h));
  ASSERT_EQ(0, StartSound(h, PlayType_Loop, 1));
  Play(1.0);
  EXPECT_EQ(0, IsSoundPlaying(h));
  EXPECT_TRUE(std::all_of(Played.begin(), Played.end(), [](int16_t v) { return v == 0; }));
  EXPECT_EQ(0, DeleteSound(h));  // before the source goes
  EXPECT_EQ(1, nothing.Closed);
  // A WAVE whose data chunk is empty has nothing to play: refused when it is loaded.
  EXPECT_EQ(-1, LoadStream(WriteFile("empty.wav", Wave16({}, 2, Rate))));
  EXPECT_NE(std::string::npos, Log().find("no samples"));
  // Not sound at all: refused when it is added.
  EXPECT_EQ(-1, LoadStream(WriteFile("junk.ogg", std::string(5000, 'x'))));
  EXPECT_NE(std::string::npos, Log().find("音声データのオープンに失敗しました"));
}

// ---------------------------------------------------------------- On a device of its own thread

// An output whose thread mixes as fast as it can, so that the mixer is nearly always reading
// the voices: what another thread writes into a ring while it plays meets the mixer at once.
struct EagerDevice {
  std::thread Thread;
  std::atomic<int> Stop{0};
  std::atomic<int> Paused{1};
  AudioMixFunction Mix = nullptr;
  void* Context = nullptr;
} Eager;

int EagerOpen(int, int periodFrames, AudioMixFunction mix, void* context) {
  Eager.Mix = mix;
  Eager.Context = context;
  Eager.Stop = 0;
  Eager.Paused = 1;
  Eager.Thread = std::thread([periodFrames] {
    std::vector<int16_t> out(static_cast<size_t>(periodFrames) * 2);
    while (!Eager.Stop.load()) {
      if (!Eager.Paused.load()) Eager.Mix(Eager.Context, out.data(), periodFrames);
      std::this_thread::yield();  // the others get the voices' lock between two mixes
    }
  });
  return 0;
}
int EagerPause(int pause) {
  Eager.Paused = pause;
  return 0;
}
int EagerClose() {
  if (!Eager.Thread.joinable()) return -1;
  Eager.Stop = 1;
  Eager.Thread.join();
  return 0;
}
const AudioOutputFunctions EagerOutput = {"eager", EagerOpen, EagerPause, EagerClose};

// The program moves the loop's end about while the mixer plays the ring on its thread and
// the worker refills it on another: the ring is rewritten at the play cursor again and
// again, which the thread sanitizer watches.
class StreamOnDeviceTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    SetAudioOutputBackEnd(&EagerOutput);
  }
  void TearDown() override {
    EngineTest::TearDown();
    SetAudioOutputBackEnd(nullptr);
  }
};

TEST_F(StreamOnDeviceTest, LoopEndsMovedWhileTheMixerPlaysTheRing) {
  Start();
  ASSERT_EQ(0, AudioOutputIsSilent());
  const int frames = 2 * Rate;
  WriteWholeFile(Folder + "/loop.wav", Wave16(Marked(1, frames), 2, Rate));
  SetSoundDataType(2);
  int h = LoadSoundFromFile((Folder + "/loop.wav").c_str(), 1, -1);
  SetSoundDataType(0);
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, SetLoopPoint(0, h));
  ASSERT_EQ(0, StartSound(h, PlayType_Loop, 1));
  for (int round = 0; round < 300; ++round) {
    // An end early in the sound, mostly behind what the refills have decoded meanwhile: the
    // ring is decoded again from the play cursor on.
    ASSERT_EQ(0, SetLoopEnd(2000 + round * 37 % 2000, h));
    ASSERT_EQ(0, SetLoopEnd(-1, h));
  }
  EXPECT_EQ(1, IsSoundPlaying(h));
  EXPECT_EQ(0, DeleteSound(h));
}

}  // namespace
