// Sound handles on the silent output with a clock the test moves: loading, buffers used in
// turn, resuming, waiting plays, the volume and pan curves, deletion and pausing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <cmath>
#include <functional>

#include "EngineFixture.h"
#include "SoundFixture.h"
#include "UmEngineState.h"
#include "UmWindow.h"
#include "UmSoundDevice.h"
#include "UmASyncLoad.h"
#include "UmMemory.h"
#include "UmSound.h"

namespace {

int64_t FakeNow = 0;
int64_t StepPerRead = 0;  // microseconds the clock moves each time it is read
int64_t FakeClock() {
  FakeNow += StepPerRead;
  return FakeNow;
}

// A 16-bit mono PCM WAVE file of the given length at 8 kHz, a quiet ramp.
std::string Wave(double seconds, int rate = 8000) {
  uint32_t frames = static_cast<uint32_t>(seconds * rate);
  std::vector<int16_t> ramp(frames);
  for (uint32_t i = 0; i < frames; ++i) ramp[i] = static_cast<int16_t>((i % 200) * 10);
  return Wave16(ramp, 1, rate);
}

class SoundTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    FakeNow = 1000000;
    StepPerRead = 0;
    SetSilentOutputClock(FakeClock);
    SetUseSilentSoundOutput(1);
    SetSoundWorkerThread(0);
    Start();
    ASSERT_EQ(AudioOutputIsSilent(), 1);
  }
  void TearDown() override {
    EngineTest::TearDown();
    SetSilentOutputClock(nullptr);
    SetUseSilentSoundOutput(0);
    SetSoundWorkerThread(1);
  }
  std::string WriteWave(const char* name, double seconds) {
    std::string path = Folder + "/" + name;
    WriteWholeFile(path, Wave(seconds));
    return path;
  }
  static int Cursor(SoundHandleData* s, int buffer) {
    int play = -1, write = -1;
    AudioVoiceGetPosition(s->Buffers[buffer].Voice, &play, &write);
    return play;
  }
  static void Advance(double seconds) {
    FakeNow += static_cast<int64_t>(seconds * 1e6);
  }
};

TEST_F(SoundTest, BuffersAreUsedInTurn) {
  int h = LoadSoundFromFile(WriteWave("a.wav", 1.0).c_str(), 3, -1);
  ASSERT_GE(h, 0);
  SoundHandleData* s = LookupSound(h);
  ASSERT_EQ(s->BufferCount, 3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(StartSound(h, PlayType_Back, 1), 0);
    Advance(0.1);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(AudioVoiceIsPlaying(s->Buffers[i].Voice), 1) << i;
  int before = Cursor(s, 1);
  EXPECT_GT(before, 0);
  ASSERT_EQ(StartSound(h, PlayType_Back, 1), 0);  // the fourth restarts the first copy
  EXPECT_EQ(s->CurrentBuffer, 1);
  EXPECT_EQ(Cursor(s, 1), 0);
  EXPECT_EQ(IsSoundPlaying(h), 1);
  Advance(2.0);
  EXPECT_EQ(IsSoundPlaying(h), 0);
}

TEST_F(SoundTest, OneBufferResumesOrKeepsPlaying) {
  int h = LoadSoundFromFile(WriteWave("b.wav", 1.0).c_str(), 1, -1);
  SoundHandleData* s = LookupSound(h);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(StartSound(h, PlayType_Back, 1), 0);
  Advance(0.25);
  int playing = Cursor(s, 0);
  EXPECT_EQ(StartSound(h, PlayType_Back, 0), 0);  // playing: nothing happens
  EXPECT_EQ(Cursor(s, 0), playing);
  ASSERT_EQ(HaltSound(h), 0);
  EXPECT_EQ(IsSoundPlaying(h), 0);
  int stopped = Cursor(s, 0);
  EXPECT_NEAR(stopped, 4000, 100);  // a quarter of 16000 bytes
  ASSERT_EQ(StartSound(h, PlayType_Back, 0), 0);  // resumes where it stopped
  EXPECT_EQ(Cursor(s, 0), stopped);
  EXPECT_EQ(IsSoundPlaying(h), 1);
}

TEST_F(SoundTest, LoopsUntilHalted) {
  int h = LoadSoundFromFile(WriteWave("c.wav", 0.5).c_str(), 1, -1);
  ASSERT_EQ(StartSound(h, PlayType_Loop, 1), 0);
  Advance(1.7);
  EXPECT_EQ(IsSoundPlaying(h), 1);
  HaltSound(h);
  EXPECT_EQ(IsSoundPlaying(h), 0);
}

TEST_F(SoundTest, NormalPlayWaitsForTheEnd) {
  int h = LoadSoundFromFile(WriteWave("d.wav", 0.5).c_str(), 1, -1);
  StepPerRead = 5000;  // the clock moves as the wait looks at it
  int64_t start = FakeNow;
  ASSERT_EQ(StartSound(h, PlayType_Normal, 1), 0);
  EXPECT_EQ(IsSoundPlaying(h), 0);
  EXPECT_GE(FakeNow - start, 500000);
}

// The pump's periodic work, watched: while the window is away it counts the rounds the pump
// waits and whether the sound is held as playing meanwhile, and after a few of them it
// brings the window back, as a user would.
struct DeactivationWatch {
  EngineSubsystemHooks Saved;
  int Handle;
  int Rounds;
  int Held;
} Watch;

int WatchingPeriodicWork() {
  if (ShouldWaitWhileInactive() == 1) {
    SoundHandleData* s = LookupSound(Watch.Handle);
    if (s != nullptr && IsSoundPlaying(Watch.Handle) == 1 && AudioVoiceIsPlaying(s->Buffers[0].Voice) == 0)
      ++Watch.Held;
    if (++Watch.Rounds == 5) PushWindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED);
  }
  return Watch.Saved.SoundPeriodicWork();
}

TEST_F(SoundTest, NormalPlayWaitsThroughADeactivation) {
  int h = LoadSoundFromFile(WriteWave("away.wav", 0.5).c_str(), 1, -1);
  ASSERT_GE(h, 0);
  Watch = {*GetEngineSubsystemHooks(), h, 0, 0};
  EngineSubsystemHooks watching = Watch.Saved;
  watching.SoundPeriodicWork = WatchingPeriodicWork;
  SetEngineSubsystemHooks(&watching);
  StepPerRead = 5000;
  PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);  // taken by the first pump of the wait
  int result = StartSound(h, PlayType_Normal, 1);
  SetEngineSubsystemHooks(&Watch.Saved);
  ASSERT_EQ(result, 0);
  EXPECT_GE(Watch.Rounds, 5);  // it waited for the window to come back
  EXPECT_EQ(Watch.Held, Watch.Rounds);
  EXPECT_EQ(GetWindowActiveFlag(), 1);
  EXPECT_EQ(IsSoundPlaying(h), 0);  // and then for the rest of the sound
}

TEST_F(SoundTest, NormalPlayEndsWhenTheWindowCloses) {
  int h = LoadSoundFromFile(WriteWave("e.wav", 10.0).c_str(), 1, -1);
  SDL_Event quit;
  SDL_zero(quit);
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  ASSERT_EQ(StartSound(h, PlayType_Normal, 1), 0);  // returns with the sound still playing
  EXPECT_EQ(IsSoundPlaying(h), 1);
}

TEST_F(SoundTest, LengthAndBufferLimits) {
  int ten = LoadSoundFromFile(WriteWave("f.wav", 0.1).c_str(), 12, -1);
  ASSERT_GE(ten, 0);
  EXPECT_EQ(LookupSound(ten)->BufferCount, 10);
  int exact = LoadSoundFromFile(WriteWave("g.wav", 180.0).c_str(), 1, -1);
  ASSERT_GE(exact, 0);
  EXPECT_EQ(LookupSound(exact)->IsStream, 0);
  int longer = LoadSoundFromFile(WriteWave("h.wav", 181.0).c_str(), 1, -1);
  ASSERT_GE(longer, 0);
  EXPECT_EQ(LookupSound(longer)->IsStream, 1);
  EXPECT_EQ(LoadSoundFromFile((Folder + "/missing.wav").c_str(), 1, -1), -1);
  WriteWholeFile(Folder + "/junk.wav", "RIFF....WAVEjunk");
  EXPECT_EQ(LoadSoundFromFile((Folder + "/junk.wav").c_str(), 1, -1), -1);
  EXPECT_NE(Log().find("右記の音声ファイルのロードに失敗しました"), std::string::npos);
  EXPECT_EQ(StartSound(0x1234, PlayType_Back, 1), -1);
  EXPECT_EQ(IsSoundPlaying(0x1234), -1);
}

TEST_F(SoundTest, LoadedInTheBackground) {
  std::string path = WriteWave("async.wav", 0.5);
  SetUseAsyncLoad(1);
  int h = LoadSoundFromFile(path.c_str(), 4, -1);
  int missing = LoadSoundFromFile((Folder + "/none.wav").c_str(), 1, -1);
  SetUseAsyncLoad(0);
  ASSERT_GE(h, 0);
  ASSERT_EQ(WaitForAllAsyncLoads(), 0);
  ASSERT_NE(LookupSound(h), nullptr);
  EXPECT_EQ(LookupSound(h)->BufferCount, 4);
  EXPECT_EQ(LookupSound(h)->PcmSize, 8000);
  EXPECT_EQ(StartSound(h, PlayType_Back, 1), 0);
  EXPECT_EQ(IsSoundPlaying(missing), -1);  // the failed load released its handle
}

TEST_F(SoundTest, VolumeAndPanCurves) {
  struct Case {
    int Value, Volume, Pan;
  } cases[] = {
      {255, 0, 10000}, {128, -1496, 1513}, {1, -10000, 8}, {0, -10000, 0}, {-128, -10000, -1513},
      {-255, -10000, -10000}, {300, 0, 10000}, {-300, -10000, -10000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SoundVolumeToHundredths(c.Value), c.Volume) << c.Value;
    EXPECT_EQ(SoundPanToHundredths(c.Value), c.Pan) << c.Value;
  }
}

TEST_F(SoundTest, DeleteAllAndPause) {
  int a = LoadSoundFromFile(WriteWave("i.wav", 1.0).c_str(), 2, -1);
  int b = LoadSoundFromFile(WriteWave("j.wav", 1.0).c_str(), 1, -1);
  ASSERT_TRUE(a >= 0 && b >= 0);
  StartSound(a, PlayType_Loop, 1);
  ASSERT_EQ(PauseAllSounds(1), 0);
  EXPECT_EQ(AudioVoiceIsPlaying(LookupSound(a)->Buffers[0].Voice), 0);  // silent, and still playing
  EXPECT_EQ(IsSoundPlaying(a), 1);
  ASSERT_EQ(PauseAllSounds(0), 0);
  EXPECT_EQ(IsSoundPlaying(a), 1);
  EXPECT_EQ(IsSoundPlaying(b), 0);
  EXPECT_EQ(DeleteAllSounds(), 0);
  EXPECT_EQ(GetHandleCount(HandleType::Sound), 0);
  EXPECT_EQ(AudioVoiceCount(), 0);
  EXPECT_EQ(IsSoundPlaying(a), -1);
}

// Faults of the static path: a halt during a pause holds, the pause state does not outlive
// the sound system, background loads that fail do not race the pause walk, and a sound's
// PCM is held once.
TEST_F(SoundTest, HaltedWhilePausedStaysHalted) {
  SetSoundDataType(2);
  int stream = LoadSoundFromFile(WriteWave("stream.wav", 2.0).c_str(), 1, -1);
  SetSoundDataType(0);
  int plain = LoadSoundFromFile(WriteWave("plain.wav", 2.0).c_str(), 2, -1);
  int kept = LoadSoundFromFile(WriteWave("kept.wav", 2.0).c_str(), 1, -1);
  ASSERT_TRUE(stream >= 0 && plain >= 0 && kept >= 0);
  for (int h : {stream, plain, kept}) ASSERT_EQ(StartSound(h, PlayType_Loop, 1), 0);
  ASSERT_EQ(PauseAllSounds(1), 0);
  for (int h : {stream, plain, kept}) {
    EXPECT_EQ(AudioVoiceIsPlaying(LookupSound(h)->Buffers[0].Voice), 0) << h;
    EXPECT_EQ(IsSoundPlaying(h), 1) << h;
  }
  EXPECT_EQ(HaltSound(stream), 0);
  EXPECT_EQ(HaltSound(plain), 0);
  EXPECT_EQ(IsSoundPlaying(stream), 0);
  EXPECT_EQ(IsSoundPlaying(plain), 0);
  ASSERT_EQ(PauseAllSounds(0), 0);
  EXPECT_EQ(IsSoundPlaying(stream), 0);
  EXPECT_EQ(IsSoundPlaying(plain), 0);
  EXPECT_EQ(IsSoundPlaying(kept), 1);
}

TEST_F(SoundTest, APauseDoesNotOutliveTheSoundSystem) {
  ASSERT_EQ(PauseAllSounds(1), 0);
  ASSERT_EQ(StopSoundSystem(), 0);
  ASSERT_EQ(StartSoundSystem(), 0);
  int h = LoadSoundFromFile(WriteWave("after.wav", 1.0).c_str(), 1, -1);
  ASSERT_EQ(StartSound(h, PlayType_Loop, 1), 0);
  ASSERT_EQ(PauseAllSounds(1), 0);  // the new system pauses: its sound stops
  EXPECT_EQ(AudioVoiceIsPlaying(LookupSound(h)->Buffers[0].Voice), 0);
  ASSERT_EQ(PauseAllSounds(0), 0);
  EXPECT_EQ(IsSoundPlaying(h), 1);
}

TEST_F(SoundTest, FailingBackgroundLoadsDoNotRaceThePauseWalk) {
  std::string good = WriteWave("good.wav", 0.2);
  WriteWholeFile(Folder + "/bad.wav", "RIFF....WAVEjunk");
  int playing = LoadSoundFromFile(good.c_str(), 1, -1);
  ASSERT_EQ(StartSound(playing, PlayType_Loop, 1), 0);
  SetUseAsyncLoad(1);
  for (int i = 0; i < 40; ++i) {
    LoadSoundFromFile((Folder + (i % 2 ? "/bad.wav" : "/none.wav")).c_str(), 1, -1);
    // The walk meets records that the loading threads release as their loads fail.
    PauseAllSounds(i % 2 == 0);
  }
  SetUseAsyncLoad(0);
  ASSERT_EQ(WaitForAllAsyncLoads(), 0);
  PauseAllSounds(0);
  EXPECT_EQ(GetHandleCount(HandleType::Sound), 1);
  EXPECT_EQ(IsSoundPlaying(playing), 1);
}

TEST_F(SoundTest, APcmIsHeldOnceHoweverManyBuffers) {
  int before = GetTrackedAllocTotal();
  int h = LoadSoundFromFile(WriteWave("once.wav", 2.0).c_str(), 10, -1);  // 32000 bytes of PCM
  ASSERT_GE(h, 0);
  EXPECT_EQ(LookupSound(h)->BufferCount, 10);
  int held = GetTrackedAllocTotal() - before;
  EXPECT_GE(held, 32000);
  EXPECT_LT(held, 2 * 32000);
  // The handle's PCM is what the voices play.
  void* first = nullptr;
  int bytes = 0;
  ASSERT_EQ(AudioVoiceLock(LookupSound(h)->Buffers[3].Voice, 0, 0, &first, &bytes, nullptr, nullptr), 0);
  EXPECT_EQ(first, LookupSound(h)->PcmData);
  EXPECT_EQ(DeleteSound(h), 0);
  EXPECT_EQ(GetTrackedAllocTotal(), before);
}

// A pause holds the play state: sounds to release when finished stay through it and go on
// after it, static and stream alike, until they have really ended.
TEST_F(SoundTest, APauseNeitherEndsNorReleasesASound) {
  SetSoundDataType(2);
  int stream = LoadSoundFromFile(WriteWave("stream.wav", 0.5).c_str(), 1, -1);
  SetSoundDataType(0);
  int plain = LoadSoundFromFile(WriteWave("plain.wav", 0.5).c_str(), 1, -1);
  ASSERT_TRUE(stream >= 0 && plain >= 0);
  for (int h : {stream, plain}) {
    ASSERT_EQ(StartSound(h, PlayType_Back, 1), 0);
    ASSERT_EQ(DeleteSoundWhenFinished(h), 0);
  }
  Advance(0.2);
  RunSoundWorkerPass();
  ASSERT_EQ(PauseAllSounds(1), 0);
  for (int i = 0; i < 20; ++i) {  // two seconds with the window away
    Advance(0.1);
    RunSoundWorkerPass();
  }
  for (int h : {stream, plain}) EXPECT_EQ(IsSoundPlaying(h), 1) << h;
  ASSERT_EQ(PauseAllSounds(0), 0);
  for (int h : {stream, plain}) EXPECT_EQ(AudioVoiceIsPlaying(LookupSound(h)->Buffers[0].Voice), 1) << h;
  for (int i = 0; i < 8; ++i) {  // ends 0.3 s (and the stream's silent tail) later
    Advance(0.1);
    RunSoundWorkerPass();
  }
  EXPECT_EQ(IsSoundPlaying(stream), -1);
  EXPECT_EQ(IsSoundPlaying(plain), -1);
  EXPECT_EQ(GetHandleCount(HandleType::Sound), 0);
}

TEST_F(SoundTest, SoundsReleasedWhenTheyHaveFinished) {
  int h = LoadSoundFromFile(WriteWave("done.wav", 0.5).c_str(), 1, -1);
  ASSERT_EQ(StartSound(h, PlayType_Back, 1), 0);
  ASSERT_EQ(DeleteSoundWhenFinished(h), 0);
  RunSoundWorkerPass();
  EXPECT_EQ(IsSoundPlaying(h), 1);  // still playing: kept
  Advance(0.6);
  RunSoundWorkerPass();
  EXPECT_EQ(IsSoundPlaying(h), -1);
  EXPECT_EQ(GetHandleCount(HandleType::Sound), 0);
  EXPECT_EQ(DeleteSoundWhenFinished(h), -1);
}

// ---------------------------------------------------------------- What the output plays

class SoundOutputTest : public soundtest::SoundTestBase {
 protected:
  // Mean level of each channel over the middle of the sound that the last Play heard.
  void Levels(size_t from, double* left, double* right) const {
    double l = 0, r = 0;
    size_t n = 0;
    for (size_t i = from + 2 * 2000; i + 1 < Played.size() && n < 4000; i += 2, ++n) {
      l += std::abs(Played[i]);
      r += std::abs(Played[i + 1]);
    }
    *left = n > 0 ? l / n : 0;
    *right = n > 0 ? r / n : 0;
  }
};

double Gain(int hundredths) { return std::pow(10.0, hundredths / 2000.0); }

// Each next-play value reaches the next play only; the play after it has the sound's own.
TEST_F(SoundOutputTest, NextPlayValuesApplyToOnePlay) {
  const double level = 10000;
  struct Case {
    const char* Name;
    std::function<int(int)> Set;
    double Left, Right;  // gains of the next play
  } cases[] = {
      {"volume", [](int h) { return SetNextSoundVolume(128, h); }, Gain(-1496), Gain(-1496)},
      {"channel volume", [](int h) { return SetNextSoundChannelVolume(1, 128, h); }, Gain(-1989), Gain(-1496)},
      {"volume in hundredths", [](int h) { return SetNextSoundVolumeHundredths(8000, h); }, Gain(-2000), Gain(-2000)},
      {"pan", [](int h) { return SetNextSoundPan(-128, h); }, Gain(-1989), Gain(-1513)},
      {"pan in hundredths", [](int h) { return SetNextSoundPanHundredths(3000, h); }, Gain(-1989) * Gain(-3000), 1.0},
      {"pan in hundredths beyond the range", [](int h) { return SetNextSoundPanHundredths(-20000, h); },
       Gain(-1989), 0},
  };
  std::vector<int16_t> flat(static_cast<size_t>(44100 / 4) * 2, static_cast<int16_t>(level));
  std::string path = WriteFile("flat.wav", Wave16(flat, 2, 44100));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int h = LoadSoundFromFile(path.c_str(), 1, -1);
    ASSERT_GE(h, 0);
    // The sound's own volume: the left channel at -19.89 dB (50 x log10(102 / 255)), the
    // right at full.
    ASSERT_EQ(SetSoundChannelVolume(0, 102, h), 0);
    ASSERT_EQ(c.Set(h), 0);
    double left = 0, right = 0;
    for (int play = 0; play < 2; ++play) {
      size_t from = Played.size();
      ASSERT_EQ(StartSound(h, PlayType_Back, 1), 0);
      Play(0.3);
      Levels(from, &left, &right);
      double wantLeft = play == 0 ? c.Left : Gain(-1989), wantRight = play == 0 ? c.Right : 1.0;
      EXPECT_NEAR(left, level * wantLeft, 0.02 * level * wantLeft + 2) << "play " << play;
      EXPECT_NEAR(right, level * wantRight, 0.02 * level * wantRight + 2) << "play " << play;
    }
    EXPECT_EQ(DeleteSound(h), 0);
  }
  EXPECT_EQ(SetNextSoundChannelVolume(8, 128, 0x1234), -1);
  EXPECT_EQ(SetNextSoundVolumeHundredths(5000, 0x1234), -1);
  EXPECT_EQ(SetNextSoundPanHundredths(5000, 0x1234), -1);
}

}  // namespace
