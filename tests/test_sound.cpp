// Sound handles on the silent output with a clock the test moves: loading, buffers used in
// turn, resuming, waiting plays, the volume and pan curves, deletion and pausing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "SoundFixture.h"
#include "UmEngineState.h"
#include "UmWindow.h"
#include "UmSoundDevice.h"
#include "UmASyncLoad.h"
#include "UmMemory.h"
#include "UmSound.h"

namespace {

// Runs sound handles on a silent output whose time is the variable below, so playing, waiting and
// finishing are exact and take no real time. A test writes a small WAVE file, loads it into a
// handle, starts it, moves the clock and then looks at the play cursor or the playing state. The
// clock and output are chosen before the engine starts. The worker thread is off, so work it would
// do happens when a test calls RunSoundWorkerPass.
int64_t FakeNow = 0;
int64_t StepPerRead = 0;  // microseconds the clock moves each time it is read
// Moves before it answers, so a loop that keeps reading the clock sees time pass. With a step of 0
// time stands still between calls to Advance.
int64_t FakeClock() {
  FakeNow += StepPerRead;
  return FakeNow;
}

// A 16-bit mono PCM WAVE file of the given length at 8 kHz, a quiet ramp.
std::string Wave(double seconds, int rate = 8000) {
  uint32_t frames = static_cast<uint32_t>(seconds * rate);
  std::vector<int16_t> ramp(frames);
  // The ramp climbs from 0 to 1990 and starts again every 200 frames.
  for (uint32_t i = 0; i < frames; ++i) ramp[i] = static_cast<int16_t>((i % 200) * 10);
  return Wave16(ramp, 1, rate);
}

class SoundTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    FakeNow = 1000000;
    StepPerRead = 0;
    // These three settings come before Start, so the sound system comes up with them already in
    // force.
    SetSilentOutputClock(FakeClock);
    SetUseSilentSoundOutput(1);
    SetSoundWorkerThread(0);
    Start();
    ASSERT_EQ(AudioOutputIsSilent(), 1);
  }
  void TearDown() override {
    // The base fixture is taken down first, while the clock is still in place; only then are the
    // clock, output and worker settings put back for later tests.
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
  // Play position of one buffer in bytes, not frames; at 8 kHz mono 16 bit, one second is 16000.
  // It stays -1 if the voice does not fill it in.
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
  // The starts are 0.1 seconds apart and the sound lasts a second, so the three copies overlap and
  // each start needs a buffer of its own.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(StartSound(h, PlayType_Back, 1), 0);
    Advance(0.1);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(AudioVoiceIsPlaying(s->Buffers[i].Voice), 1) << i;
  int before = Cursor(s, 1);
  // The first copy is held in buffer 1, not 0, and has run 0.3 seconds by now. Its cursor must be
  // past 0 here, or finding it at 0 after the fourth start would show nothing.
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
  // A last argument of 0 keeps the position, where 1 starts from the beginning.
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
  // 1.7 seconds are three passes of the half-second sound and part of a fourth; without looping it
  // would have ended long before.
  Advance(1.7);
  EXPECT_EQ(IsSoundPlaying(h), 1);
  HaltSound(h);
  EXPECT_EQ(IsSoundPlaying(h), 0);
}

TEST_F(SoundTest, NormalPlayWaitsForTheEnd) {
  int h = LoadSoundFromFile(WriteWave("d.wav", 0.5).c_str(), 1, -1);
  // At 5 ms a reading, the half second is over after about 100 readings. With the clock standing
  // still the wait would not see the end.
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
  // The event is queued before the start because the start itself blocks. The clock stands still
  // in this test, so the ten-second sound cannot finish and the quit event has to end the wait.
  SDL_PushEvent(&quit);
  ASSERT_EQ(StartSound(h, PlayType_Normal, 1), 0);  // returns with the sound still playing
  EXPECT_EQ(IsSoundPlaying(h), 1);
}

TEST_F(SoundTest, LengthAndBufferLimits) {
  int ten = LoadSoundFromFile(WriteWave("f.wav", 0.1).c_str(), 12, -1);
  ASSERT_GE(ten, 0);
  // Twelve buffers were asked for; the count is cut to ten and the load still succeeds.
  EXPECT_EQ(LookupSound(ten)->BufferCount, 10);
  int exact = LoadSoundFromFile(WriteWave("g.wav", 180.0).c_str(), 1, -1);
  ASSERT_GE(exact, 0);
  // 180 seconds is the last length still held whole; one second more is streamed, even though the
  // call is the same.
  EXPECT_EQ(LookupSound(exact)->IsStream, 0);
  int longer = LoadSoundFromFile(WriteWave("h.wav", 181.0).c_str(), 1, -1);
  ASSERT_GE(longer, 0);
  EXPECT_EQ(LookupSound(longer)->IsStream, 1);
  EXPECT_EQ(LoadSoundFromFile((Folder + "/missing.wav").c_str(), 1, -1), -1);
  // It starts like a WAVE file but has no usable chunks, so the file is found and then fails to
  // load.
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
  // Turned off straight after the two requests; the loads already begun still finish in the
  // background.
  SetUseAsyncLoad(0);
  ASSERT_GE(h, 0);
  // The record is filled in by the background load, so its fields are read only after the wait.
  ASSERT_EQ(WaitForAllAsyncLoads(), 0);
  ASSERT_NE(LookupSound(h), nullptr);
  EXPECT_EQ(LookupSound(h)->BufferCount, 4);
  // Half a second at 8000 frames of 2 bytes is 8000 bytes.
  EXPECT_EQ(LookupSound(h)->PcmSize, 8000);
  EXPECT_EQ(StartSound(h, PlayType_Back, 1), 0);
  EXPECT_EQ(IsSoundPlaying(missing), -1);  // the failed load released its handle
}

TEST_F(SoundTest, VolumeAndPanCurves) {
  // The volume figures fit 5000 * log10(v / 255) cut towards zero and held at -10000: 128 gives
  // -1496.6, so -1496, and 1 would give about -12032, so -10000. Pan fits the same curve on what
  // is left of the range: 128 leaves 127, which gives 1513. Pan keeps the sign of its input, and
  // inputs beyond 255 either way count as 255.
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
  // Even rounds ask for a missing file and pause, odd rounds ask for a broken one and resume.
  // Round 39 is odd, so the loop ends resumed.
  for (int i = 0; i < 40; ++i) {
    LoadSoundFromFile((Folder + (i % 2 ? "/bad.wav" : "/none.wav")).c_str(), 1, -1);
    // The walk meets records that the loading threads release as their loads fail.
    PauseAllSounds(i % 2 == 0);
  }
  SetUseAsyncLoad(0);
  ASSERT_EQ(WaitForAllAsyncLoads(), 0);
  PauseAllSounds(0);
  // The 40 failed loads must have released their handles, leaving the one sound that plays.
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
  // Ten copies would take 320000 bytes. Less than twice the PCM leaves room for the records but
  // not for a second copy.
  EXPECT_LT(held, 2 * 32000);
  // The handle's PCM is what the voices play.
  void* first = nullptr;
  int bytes = 0;
  // Voice 3 stands for the ten: its locked memory must be the handle's own block, not a copy with
  // the same contents.
  ASSERT_EQ(AudioVoiceLock(LookupSound(h)->Buffers[3].Voice, 0, 0, &first, &bytes, nullptr, nullptr), 0);
  EXPECT_EQ(first, LookupSound(h)->PcmData);
  EXPECT_EQ(DeleteSound(h), 0);
  // The shared block must be given back once when the handle goes, bringing the total to where it
  // began.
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
  // This only marks the sound; the deletion is left to a worker pass that finds it finished.
  ASSERT_EQ(DeleteSoundWhenFinished(h), 0);
  RunSoundWorkerPass();
  EXPECT_EQ(IsSoundPlaying(h), 1);  // still playing: kept
  Advance(0.6);
  RunSoundWorkerPass();
  EXPECT_EQ(IsSoundPlaying(h), -1);
  EXPECT_EQ(GetHandleCount(HandleType::Sound), 0);
  // The handle is already gone, so marking it again is an error.
  EXPECT_EQ(DeleteSoundWhenFinished(h), -1);
}

}  // namespace

// ---------------------------------------------------------------- Volume, pan and frequency as heard
//
// What the silent output mixes is kept; a constant stereo sound at the output's rate comes
// out as its samples times the gains, which are worked out here from the documented curves:
// volume v multiplies by (v / 255)^2.5 (^0.5 with the flatter curve), pan p multiplies the
// far side by ((255 - |p|) / 255) to the same power, hundredths h of a decibel by 10^(h / 2000).

namespace {

constexpr int Level = 16000;  // left +Level, right -Level

double Curve(int value, double power) { return std::pow(value / 255.0, power); }
double Decibels(int hundredths) { return std::pow(10.0, hundredths / 2000.0); }

class SoundSetterTest : public soundtest::SoundTestBase {
 protected:
  // One second of constant stereo samples at the output's rate.
  int LoadConstant() {
    std::vector<int16_t> frames(2 * 44100);
    for (size_t i = 0; i < frames.size(); i += 2) {
      frames[i] = Level;
      frames[i + 1] = -Level;
    }
    std::string wave = Wave16(frames, 2, 44100);
    return LoadSoundFromMemory(wave.data(), wave.size(), 2, -1);
  }
  // Starts the sound from its top, plays a tenth of a second and answers the left and right
  // levels heard in the middle of it (as fractions of Level).
  void Hear(int handle, double* left, double* right) {
    Played.clear();
    ASSERT_EQ(0, StartSound(handle, PlayType_Back, 1));
    Play(0.1);
    ASSERT_GE(Played.size(), 2u * 2000);
    size_t middle = (Played.size() / 4) * 2;
    *left = Played[middle] / static_cast<double>(Level);
    *right = -Played[middle + 1] / static_cast<double>(Level);
    HaltSound(handle);
  }
};

}  // namespace

TEST_F(SoundSetterTest, VolumePanAndChannelVolumesAsHeard) {
  int h = LoadConstant();
  ASSERT_GE(h, 0);
  struct Case {
    const char* Name;
    std::function<void()> Set;
    double Left, Right;
  };
  const double tolerance = 0.002;  // a hundredth of a decibel and the mixer's 14-bit gains
  const Case cases[] = {
      {"as loaded", [&] {}, 1.0, 1.0},
      {"volume 128", [&] { SetSoundVolume(128, h); }, Curve(128, 2.5), Curve(128, 2.5)},
      {"volume 200", [&] { SetSoundVolume(200, h); }, Curve(200, 2.5), Curve(200, 2.5)},
      {"volume 0", [&] { SetSoundVolume(0, h); }, 0.0, 0.0},
      {"volume 400 counts as 255", [&] { SetSoundVolume(400, h); }, 1.0, 1.0},
      {"flatter curve, volume 128",
       [&] {
         SetSoundVolumeCurve(1);
         SetSoundVolume(128, h);
         SetSoundVolumeCurve(0);
       },
       Curve(128, 0.5), Curve(128, 0.5)},
      {"hundredths 9400: -6 dB", [&] { SetSoundVolumeHundredths(9400, h); }, Decibels(-600), Decibels(-600)},
      {"hundredths 0: -100 dB", [&] { SetSoundVolumeHundredths(0, h); }, 0.0, 0.0},
      {"hundredths above 10000: full", [&] { SetSoundVolumeHundredths(12000, h); }, 1.0, 1.0},
      {"pan 128 to the right", [&] { SetSoundPan(128, h); }, Curve(255 - 128, 2.5), 1.0},
      {"pan -200 to the left", [&] { SetSoundPan(-200, h); }, 1.0, Curve(255 - 200, 2.5)},
      {"pan 255: the left is silent", [&] { SetSoundPan(255, h); }, 0.0, 1.0},
      {"flatter curve, pan 128",
       [&] {
         SetSoundVolumeCurve(1);
         SetSoundPan(128, h);
         SetSoundVolumeCurve(0);
       },
       Curve(255 - 128, 0.5), 1.0},
      {"pan hundredths -1200", [&] { SetSoundPanHundredths(-1200, h); }, 1.0, Decibels(-1200)},
      {"pan hundredths 600", [&] { SetSoundPanHundredths(600, h); }, Decibels(-600), 1.0},
      {"pan hundredths beyond the range", [&] { SetSoundPanHundredths(-30000, h); }, 1.0, 0.0},
      {"right channel 128", [&] { SetSoundChannelVolume(1, 128, h); }, 1.0, Curve(128, 2.5)},
      {"left channel 200", [&] { SetSoundChannelVolume(0, 200, h); }, Curve(200, 2.5), 1.0},
      {"volume, then pan", [&] {
         SetSoundVolume(200, h);
         SetSoundPan(-128, h);
       },
       Curve(200, 2.5), Curve(200, 2.5) * Curve(255 - 128, 2.5)},
  };
  for (const Case& c : cases) {
    SetSoundVolume(255, h);
    SetSoundPan(0, h);
    c.Set();
    double left = -1, right = -1;
    Hear(h, &left, &right);
    EXPECT_NEAR(c.Left, left, tolerance) << c.Name;
    EXPECT_NEAR(c.Right, right, tolerance) << c.Name;
  }
  EXPECT_EQ(-1, SetSoundChannelVolume(-1, 100, h));
  EXPECT_EQ(-1, SetSoundChannelVolume(8, 100, h));
  for (int bad : {-1, 0x12345}) {
    EXPECT_EQ(-1, SetSoundVolume(100, bad));
    EXPECT_EQ(-1, SetSoundVolumeHundredths(100, bad));
    EXPECT_EQ(-1, SetSoundChannelVolume(0, 100, bad));
    EXPECT_EQ(-1, SetSoundPanHundredths(100, bad));
    EXPECT_EQ(-1, SetSoundFrequency(22050, bad));
    EXPECT_EQ(-1, SetNextSoundVolume(100, bad));
    EXPECT_EQ(-1, SetNextSoundPan(100, bad));
    EXPECT_EQ(-1, SetNextSoundFrequency(22050, bad));
  }
}

// A volume set while the sound plays is heard from then on.
TEST_F(SoundSetterTest, VolumeChangesWhilePlaying) {
  int h = LoadConstant();
  ASSERT_GE(h, 0);
  ASSERT_EQ(0, StartSound(h, PlayType_Back, 1));
  Play(0.05);
  Played.clear();
  ASSERT_EQ(0, SetSoundVolume(128, h));
  Play(0.05);
  ASSERT_FALSE(Played.empty());
  EXPECT_NEAR(Curve(128, 2.5), Played[Played.size() / 2 & ~size_t{1}] / static_cast<double>(Level), 0.002);
}

// The playback rate changes pitch and speed: a ramp played at twice its rate gives every
// other sample and ends in half the time; 0 goes back to the data's own rate.
TEST_F(SoundSetterTest, FrequencyChangesPitchAndSpeed) {
  const int frames = 22050;
  std::vector<int16_t> ramp(2 * static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    ramp[2 * static_cast<size_t>(i)] = static_cast<int16_t>(1 + i);
    ramp[2 * static_cast<size_t>(i) + 1] = static_cast<int16_t>(-1 - i);
  }
  std::string wave = Wave16(ramp, 2, 22050);
  int h = LoadSoundFromMemory(wave.data(), wave.size(), 1, -1);
  ASSERT_GE(h, 0);
  struct Case {
    int Hertz;
    double Step;  // source frames per output frame at 44100
  };
  EXPECT_EQ(-1, SetSoundFrequency(50, h));      // below 100 Hz
  EXPECT_EQ(-1, SetSoundFrequency(300000, h));  // above 200000 Hz
  for (const Case& c : {Case{44100, 1.0}, Case{88200, 2.0}, Case{0, 0.5}, Case{-1, 0.5}, Case{22050, 0.5}}) {
    ASSERT_EQ(0, SetSoundFrequency(c.Hertz, h)) << c.Hertz;
    Played.clear();
    ASSERT_EQ(0, StartSound(h, PlayType_Back, 1));
    Play(2.5);
    std::vector<int16_t> left = PlayedLeft();
    // Whole source frames are reached at every output frame (Step 1 or 2) or every other one.
    for (size_t j = 100; j < 2000; j += c.Step < 1 ? 2 : 1)
      ASSERT_EQ(static_cast<int>(1 + j * c.Step), left[j]) << c.Hertz << " at " << j;
    // The length heard: frames / Step output frames, then silence.
    size_t heard = 0;
    while (heard < left.size() && left[heard] != 0) ++heard;
    EXPECT_NEAR(frames / c.Step, static_cast<double>(heard), 3.0) << c.Hertz;
    EXPECT_EQ(0, IsSoundPlaying(h));
  }
}

// The next-play forms apply to the next start only; the sound's own settings come back with
// the start after.
TEST_F(SoundSetterTest, NextPlayFormsApplyToOneStart) {
  int h = LoadConstant();
  ASSERT_GE(h, 0);
  SetSoundVolume(200, h);
  ASSERT_EQ(0, SetNextSoundVolume(128, h));
  ASSERT_EQ(0, SetNextSoundPan(255, h));
  double left = -1, right = -1;
  Hear(h, &left, &right);
  EXPECT_NEAR(0.0, left, 0.002);
  EXPECT_NEAR(Curve(128, 2.5), right, 0.002);
  Hear(h, &left, &right);
  EXPECT_NEAR(Curve(200, 2.5), left, 0.002);
  EXPECT_NEAR(Curve(200, 2.5), right, 0.002);

  // Twice the rate for one play: it ends in half a second.
  ASSERT_EQ(0, SetNextSoundFrequency(88200, h));
  EXPECT_EQ(-1, SetNextSoundFrequency(99, h));
  for (double expected : {0.5, 1.0}) {
    Played.clear();
    ASSERT_EQ(0, StartSound(h, PlayType_Back, 1));
    Play(1.5);
    std::vector<int16_t> heard = PlayedLeft();
    size_t n = 0;
    while (n < heard.size() && heard[n] != 0) ++n;
    EXPECT_NEAR(expected * 44100, static_cast<double>(n), 3.0) << expected;
  }
}

// The next-play forms of one channel's volume, and of the volume and pan in hundredths of a
// decibel: the channels they do not name keep the sound's own volumes, and the start after
// has the sound's own settings again.
TEST_F(SoundSetterTest, NextPlayChannelVolumeAndHundredths) {
  const double own = Curve(102, 2.5);  // the sound's own left channel; its right is at full
  struct Case {
    const char* Name;
    std::function<int(int)> Set;
    double Left, Right;  // of the next play
  } cases[] = {
      {"channel volume", [](int h) { return SetNextSoundChannelVolume(1, 128, h); }, own, Curve(128, 2.5)},
      {"volume in hundredths", [](int h) { return SetNextSoundVolumeHundredths(8000, h); }, Decibels(-2000),
       Decibels(-2000)},
      {"pan in hundredths", [](int h) { return SetNextSoundPanHundredths(3000, h); }, own * Decibels(-3000), 1.0},
      {"pan in hundredths beyond the range", [](int h) { return SetNextSoundPanHundredths(-20000, h); }, own, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int h = LoadConstant();
    ASSERT_GE(h, 0);
    ASSERT_EQ(0, SetSoundChannelVolume(0, 102, h));
    ASSERT_EQ(0, c.Set(h));
    double left = -1, right = -1;
    Hear(h, &left, &right);
    EXPECT_NEAR(c.Left, left, 0.002);
    EXPECT_NEAR(c.Right, right, 0.002);
    Hear(h, &left, &right);
    EXPECT_NEAR(own, left, 0.002);
    EXPECT_NEAR(1.0, right, 0.002);
    EXPECT_EQ(0, DeleteSound(h));
  }
  EXPECT_EQ(-1, SetNextSoundChannelVolume(8, 128, 0x1234));
  EXPECT_EQ(-1, SetNextSoundVolumeHundredths(5000, 0x1234));
  EXPECT_EQ(-1, SetNextSoundPanHundredths(5000, 0x1234));
}
