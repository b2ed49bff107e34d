// The audio device: the mixer on its own (gains, pan, clamping, loops, rates), voices on
// the null output driven by a test clock, lock regions, shared samples, release while the
// device mixes, and the sound system started and stopped with the engine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "EngineFixture.h"
#include "PlatformAudio.h"
#include "UmSoundDevice.h"
#include "TestSupport.h"
#include "UmSound.h"
#include "UmSoundMixer.h"

namespace {

// ---------------------------------------------------------------- The mixer

MixVoice MakeVoice(const void* samples, int frames, int channels, int bits, int rate) {
  MixVoice v = {};
  v.Samples = static_cast<const uint8_t*>(samples);
  v.Frames = frames;
  v.Channels = channels;
  v.Bits = bits;
  v.SourceRate = rate;
  v.Playing = 1;
  v.GainLeft = MixUnityGain;
  v.GainRight = MixUnityGain;
  return v;
}

std::vector<int16_t> Mix(std::vector<MixVoice*> voices, int frames, int rate = 44100) {
  std::vector<int16_t> out(static_cast<size_t>(frames) * 2, 12345);
  MixVoices(voices.data(), static_cast<int>(voices.size()), out.data(), frames, rate);
  return out;
}

TEST(Mixer, VolumeAndPanBecomeGains) {
  struct Case {
    int Volume, Pan, Left, Right;  // gains as parts of 32768
  } cases[] = {
      {0, 0, 32768, 32768},
      {-10000, 0, 0, 0},
      {-20000, 0, 0, 0},
      {-600, 0, 16423, 16423},     // 10^(-6/20)
      {0, 2000, 3277, 32768},      // pan right: left down 20 dB
      {0, -2000, 32768, 3277},
      {0, 10000, 0, 32768},        // full pan silences the other side
      {0, -10000, 32768, 0},
      {-600, -600, 16423, 8231},
  };
  int16_t sample = 0;
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << t.Volume << " " << t.Pan);
    MixVoice v = MakeVoice(&sample, 1, 1, 16, 44100);
    MixComputeGains(&v, t.Volume, t.Volume, t.Pan);
    EXPECT_NEAR(t.Left * MixUnityGain / 32768.0, v.GainLeft, 1);
    EXPECT_NEAR(t.Right * MixUnityGain / 32768.0, v.GainRight, 1);
  }
  // A stereo voice takes its right gain from the right channel's volume.
  MixVoice stereo = MakeVoice(&sample, 1, 2, 16, 44100);
  MixComputeGains(&stereo, 0, -10000, 0);
  EXPECT_EQ(MixUnityGain, stereo.GainLeft);
  EXPECT_EQ(0, stereo.GainRight);
}

TEST(Mixer, TwoVoicesWithVolumeAndPanAddUp) {
  // A mono 16-bit voice at half amplitude panned right, and a stereo 8-bit voice at full.
  const int16_t mono[4] = {1000, -2000, 30000, -32768};
  const uint8_t stereo8[8] = {128, 128, 192, 64, 255, 0, 0, 255};
  MixVoice a = MakeVoice(mono, 4, 1, 16, 44100);
  MixVoice b = MakeVoice(stereo8, 4, 2, 8, 44100);
  MixComputeGains(&a, -602, -602, 600);
  MixComputeGains(&b, 0, 0, 0);
  std::vector<int16_t> out = Mix({&a, &b}, 6);
  double half = std::pow(10.0, -602 / 2000.0), panLeft = std::pow(10.0, -600 / 2000.0);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    double left = mono[i] * half * panLeft + (stereo8[2 * i] - 128) * 256;
    double right = mono[i] * half + (stereo8[2 * i + 1] - 128) * 256;
    EXPECT_NEAR(std::clamp(left, -32768.0, 32767.0), out[2 * i], 2);
    EXPECT_NEAR(std::clamp(right, -32768.0, 32767.0), out[2 * i + 1], 2);
  }
  // Both ended after four frames: silence follows, they stop and go back to the start.
  EXPECT_EQ(0, out[8]);
  EXPECT_EQ(0, out[11]);
  EXPECT_EQ(0, a.Playing);
  EXPECT_EQ(0, b.Playing);
  EXPECT_EQ(0u, a.Position);
}

TEST(Mixer, SumsAreClampedNotWrapped) {
  const int16_t loud[2] = {30000, -30000};
  MixVoice a = MakeVoice(loud, 2, 1, 16, 44100), b = MakeVoice(loud, 2, 1, 16, 44100);
  std::vector<int16_t> out = Mix({&a, &b}, 2);
  EXPECT_EQ((std::vector<int16_t>{32767, 32767, -32768, -32768}), out);
}

TEST(Mixer, LoopingWrapsAndStoppedVoicesAreSkipped) {
  const int16_t ramp[3] = {100, 200, 300};
  MixVoice looping = MakeVoice(ramp, 3, 1, 16, 44100);
  looping.Looping = 1;
  std::vector<int16_t> out = Mix({&looping}, 8);
  std::vector<int16_t> left;
  for (int i = 0; i < 8; ++i) left.push_back(out[2 * i]);
  EXPECT_EQ((std::vector<int16_t>{100, 200, 300, 100, 200, 300, 100, 200}), left);
  EXPECT_EQ(1, looping.Playing);
  EXPECT_EQ(2ull << 32, looping.Position);

  // Past the mixer's run length too, with a voice that starts mid-way.
  MixVoice later = MakeVoice(ramp, 3, 1, 16, 44100);
  later.Position = 2ull << 32;
  later.Looping = 1;
  std::vector<int16_t> longRun = Mix({&later}, MixChunkFrames * 2 + 5);
  for (int i = 0; i < MixChunkFrames * 2 + 5; i += 397) EXPECT_EQ(ramp[(i + 2) % 3], longRun[2 * i]) << i;

  MixVoice stopped = MakeVoice(ramp, 3, 1, 16, 44100);
  stopped.Playing = 0;
  EXPECT_EQ(std::vector<int16_t>(6, 0), Mix({&stopped, nullptr}, 3));
}

TEST(Mixer, OtherRatesAreInterpolated) {
  const int16_t ramp[4] = {0, 1000, 2000, 4000};
  // Half the output rate: every sample, then the point halfway to the next.
  MixVoice slow = MakeVoice(ramp, 4, 1, 16, 22050);
  std::vector<int16_t> out = Mix({&slow}, 10);
  std::vector<int16_t> left;
  for (int i = 0; i < 10; ++i) left.push_back(out[2 * i]);
  EXPECT_EQ((std::vector<int16_t>{0, 500, 1000, 1500, 2000, 3000, 4000, 4000, 0, 0}), left);
  EXPECT_EQ(0, slow.Playing);

  // Looping, the last frame leads back towards the first.
  MixVoice slowLoop = MakeVoice(ramp, 4, 1, 16, 22050);
  slowLoop.Looping = 1;
  out = Mix({&slowLoop}, 10);
  left.clear();
  for (int i = 0; i < 10; ++i) left.push_back(out[2 * i]);
  EXPECT_EQ((std::vector<int16_t>{0, 500, 1000, 1500, 2000, 3000, 4000, 2000, 0, 500}), left);

  // A frequency twice the output rate takes every second sample; a looping one wraps.
  MixVoice fast = MakeVoice(ramp, 4, 1, 16, 44100);
  fast.Frequency = 88200;
  fast.Looping = 1;
  out = Mix({&fast}, 5);
  left.clear();
  for (int i = 0; i < 5; ++i) left.push_back(out[2 * i]);
  EXPECT_EQ((std::vector<int16_t>{0, 2000, 0, 2000, 0}), left);
}

// The wide multiply-add works four or eight frames at a time: every length around that, mono
// and stereo, with gains at and below unity, with the widest vectors the processor has and
// with the baseline ones, gives for each frame what the gain makes of that sample, worked
// out without the multiply: at unity the sample; one below unity a positive sample loses
// one, others stay (s - s / 16384 rounded down, for -16384 < s <= 16384); at half the sample
// halved and rounded down; at the least gain, 1, a negative sample is -1 and others 0
// (s / 16384 rounded down); at 0 nothing.
int ByGain(int sample, int gain) {
  if (gain == MixUnityGain) return sample;
  if (gain == MixUnityGain - 1) return sample > 0 ? sample - 1 : sample;
  if (gain == MixUnityGain / 2) return sample >= 0 ? sample / 2 : -((-sample + 1) / 2);
  if (gain == 1) return sample < 0 ? -1 : 0;
  return 0;
}

TEST(Mixer, EveryRunLengthGivesWhatTheGainMakesOfEachSample) {
  std::vector<int16_t> samples(2 * 301);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 7919 % 32767) - 16383);
  struct Restore {
    ~Restore() { SetMixerWideVectors(1); }
  } restore;
  for (int wide : {1, 0}) {
    for (int channels : {1, 2}) {
      for (int frames : {1, 3, 4, 5, 8, 13, 300}) {
        for (int gain : {MixUnityGain, MixUnityGain - 1, MixUnityGain / 2, 0}) {
          SetMixerWideVectors(wide);
          SCOPED_TRACE(testing::Message() << (wide ? "wide, " : "baseline, ") << channels << " channels, " << frames
                                          << " frames, gain " << gain);
          MixVoice v = MakeVoice(samples.data(), frames, channels, 16, 44100);
          v.GainLeft = gain;
          v.GainRight = MixUnityGain - gain;
          std::vector<int16_t> out = Mix({&v}, frames);
          for (int i = 0; i < frames; ++i) {
            int left = samples[static_cast<size_t>(i) * channels];
            int right = channels == 2 ? samples[static_cast<size_t>(i) * 2 + 1] : left;
            ASSERT_EQ(ByGain(left, gain), out[2 * i]) << i;
            ASSERT_EQ(ByGain(right, MixUnityGain - gain), out[2 * i + 1]) << i;
          }
        }
      }
    }
  }
}

// A ramp of 3000 a frame played at a third of the output rate: each output frame moves a
// third of a frame on, but the step (2^32 / 3) is rounded down, so from the second frame on
// the position falls just short and frame i comes out as 1000 i - 1; half the gain halves
// that, rounding down.
TEST(Mixer, AThirdOfTheRateGivesTheValuesWorkedOutByHand) {
  std::vector<int16_t> ramp(2 * 11);
  for (int k = 0; k < 11; ++k) {
    ramp[2 * static_cast<size_t>(k)] = static_cast<int16_t>(3000 * k);
    ramp[2 * static_cast<size_t>(k) + 1] = static_cast<int16_t>(-3000 * k);
  }
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    std::vector<int16_t> mono(11);
    for (int k = 0; k < 11; ++k) mono[static_cast<size_t>(k)] = ramp[2 * static_cast<size_t>(k)];
    MixVoice slow = MakeVoice(channels == 2 ? ramp.data() : mono.data(), 11, channels, 16, 14700);
    slow.GainRight = MixUnityGain / 2;
    std::vector<int16_t> out = Mix({&slow}, 28);
    for (int i = 0; i < 28; ++i) {
      int left = i == 0 ? 0 : 1000 * i - 1;
      int right = channels == 2 ? -left : left;
      EXPECT_EQ(left, out[2 * i]) << i;
      EXPECT_EQ(ByGain(right, MixUnityGain / 2), out[2 * i + 1]) << i;
    }
  }
}

TEST(Mixer, AdvanceMovesPositionsLikeMixing) {
  std::vector<int16_t> data(1000, 7);
  struct Case {
    int Frequency, Looping;
    int64_t Frames;
    int Playing;
    uint64_t Position;
  } cases[] = {
      {0, 0, 300, 1, 300ull << 32},
      {0, 0, 1000, 0, 0},
      {0, 1, 2300, 1, 300ull << 32},
      {22050, 0, 300, 1, 150ull << 32},
      {0, 1, 44100ll * 3600, 1, (44100ull * 3600 % 1000) << 32},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.Frames);
    MixVoice advanced = MakeVoice(data.data(), 1000, 1, 16, 44100);
    advanced.Frequency = t.Frequency;
    advanced.Looping = t.Looping;
    AdvanceMixVoice(&advanced, t.Frames, 44100);
    EXPECT_EQ(t.Playing, advanced.Playing);
    EXPECT_EQ(t.Position, advanced.Position);
    if (t.Frames < 5000) {
      MixVoice mixed = MakeVoice(data.data(), 1000, 1, 16, 44100);
      mixed.Frequency = t.Frequency;
      mixed.Looping = t.Looping;
      Mix({&mixed}, static_cast<int>(t.Frames));
      EXPECT_EQ(advanced.Playing, mixed.Playing);
      EXPECT_EQ(advanced.Position, mixed.Position);
    }
  }
}

// ---------------------------------------------------------------- Voices on the null output

int64_t FakeNow = 0;
int64_t FakeClock() { return FakeNow; }

class NullOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeNow = 1000000;
    SetSilentOutputClock(FakeClock);
    ASSERT_EQ(1, AudioOutputOpen(8000, 1));
    ASSERT_EQ(1, AudioOutputIsSilent());
  }
  void TearDown() override {
    AudioOutputClose();
    SetSilentOutputClock(nullptr);
  }
  static int Cursor(AudioVoice* v) {
    int play = -1, write = -1;
    EXPECT_EQ(0, AudioVoiceGetPosition(v, &play, &write));
    EXPECT_EQ(play, write);
    return play;
  }
  AudioVoiceFormat Mono16 = {1, 8000, 16};
};

TEST_F(NullOutputTest, PlayPositionAdvancesWithTheClock) {
  AudioVoice* v = AudioVoiceCreate(&Mono16, 16000);  // one second
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(-1, AudioOutputOpen(8000, 0));  // already open
  EXPECT_EQ(0, AudioVoicePlay(v, 0));
  FakeNow += 250000;
  EXPECT_EQ(4000, Cursor(v));
  EXPECT_EQ(1, AudioVoiceIsPlaying(v));
  // Twice the frequency, twice the pace.
  EXPECT_EQ(0, AudioVoiceSetFrequency(v, 16000));
  FakeNow += 250000;
  EXPECT_EQ(12000, Cursor(v));
  // A stopped voice stays put; playing again goes on from there.
  EXPECT_EQ(0, AudioVoiceStop(v));
  FakeNow += 500000;
  EXPECT_EQ(12000, Cursor(v));
  EXPECT_EQ(0, AudioVoicePlay(v, 0));
  FakeNow += 250000;
  EXPECT_EQ(0, AudioVoiceIsPlaying(v));
  EXPECT_EQ(0, Cursor(v));
  EXPECT_EQ(0, AudioVoiceRelease(v));
  EXPECT_EQ(0, AudioVoiceCount());
}

TEST_F(NullOutputTest, LoopingVoicesWrap) {
  AudioVoice* v = AudioVoiceCreate(&Mono16, 8000);  // half a second
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(0, AudioVoiceSetPosition(v, 2000));
  EXPECT_EQ(0, AudioVoicePlay(v, 1));
  FakeNow += 5 * 1000000 + 125000;  // 41000 frames from frame 1000: frame 2000 of 4000
  EXPECT_EQ(1, AudioVoiceIsPlaying(v));
  EXPECT_EQ(4000, Cursor(v));
  EXPECT_EQ(0, AudioVoiceRelease(v));
}

TEST_F(NullOutputTest, SettersCheckTheirRanges) {
  AudioVoice* v = AudioVoiceCreate(&Mono16, 1000);
  ASSERT_NE(nullptr, v);
  struct Case {
    const char* Name;
    int Result;
  } cases[] = {
      {"volume 0", AudioVoiceSetVolume(v, 0)},
      {"volume -10000", AudioVoiceSetVolume(v, -10000)},
      {"volume 1", AudioVoiceSetVolume(v, 1) + 1},
      {"volume -10001", AudioVoiceSetVolume(v, -10001) + 1},
      {"channel 7", AudioVoiceSetChannelVolume(v, 7, -300)},
      {"channel 8", AudioVoiceSetChannelVolume(v, 8, -300) + 1},
      {"pan 10000", AudioVoiceSetPan(v, 10000)},
      {"pan -10001", AudioVoiceSetPan(v, -10001) + 1},
      {"frequency 0", AudioVoiceSetFrequency(v, 0)},
      {"frequency 99", AudioVoiceSetFrequency(v, 99) + 1},
      {"frequency 200001", AudioVoiceSetFrequency(v, 200001) + 1},
      {"position at the end", AudioVoiceSetPosition(v, 1000) + 1},
      {"negative position", AudioVoiceSetPosition(v, -2) + 1},
  };
  for (const Case& t : cases) EXPECT_EQ(0, t.Result) << t.Name;
  EXPECT_EQ(8000, AudioVoiceGetFrequency(v));
  // An odd position falls to the start of its frame.
  EXPECT_EQ(0, AudioVoiceSetPosition(v, 501));
  EXPECT_EQ(500, Cursor(v));
  EXPECT_EQ(0, AudioVoiceRelease(v));

  AudioVoiceFormat bad[] = {{3, 8000, 16}, {1, 8000, 24}, {2, 50, 8}, {1, 300000, 16}};
  for (const AudioVoiceFormat& f : bad) EXPECT_EQ(nullptr, AudioVoiceCreate(&f, 1000));
  EXPECT_EQ(nullptr, AudioVoiceCreate(&Mono16, 1));
  EXPECT_EQ(-1, AudioVoicePlay(nullptr, 0));
  EXPECT_EQ(-1, AudioVoiceIsPlaying(nullptr));
  EXPECT_EQ(-1, AudioVoiceRelease(nullptr));
}

TEST_F(NullOutputTest, LockGivesRegionsThatWrap) {
  AudioVoiceFormat stereo8 = {2, 8000, 8};
  AudioVoice* v = AudioVoiceCreate(&stereo8, 100);
  ASSERT_NE(nullptr, v);
  void *a = nullptr, *b = nullptr;
  int na = 0, nb = 0;
  ASSERT_EQ(0, AudioVoiceLock(v, 0, 0, &a, &na, &b, &nb));  // the whole buffer
  EXPECT_EQ(100, na);
  EXPECT_EQ(0, nb);
  EXPECT_EQ(std::vector<uint8_t>(100, 0x80), std::vector<uint8_t>(static_cast<uint8_t*>(a), static_cast<uint8_t*>(a) + 100));
  uint8_t* start = static_cast<uint8_t*>(a);
  ASSERT_EQ(0, AudioVoiceLock(v, 80, 40, &a, &na, &b, &nb));
  EXPECT_EQ(start + 80, a);
  EXPECT_EQ(20, na);
  EXPECT_EQ(start, b);
  EXPECT_EQ(20, nb);
  EXPECT_EQ(0, AudioVoiceUnlock(v, a, na, b, nb));
  EXPECT_EQ(-1, AudioVoiceUnlock(v, start + 90, 20, nullptr, 0));
  EXPECT_EQ(-1, AudioVoiceLock(v, 100, 4, &a, &na, &b, &nb));
  EXPECT_EQ(-1, AudioVoiceLock(v, 0, 101, &a, &na, &b, &nb));
  EXPECT_EQ(-1, AudioVoiceLock(v, 90, 20, &a, &na, nullptr, nullptr));
  EXPECT_EQ(0, AudioVoiceRelease(v));
}

TEST_F(NullOutputTest, DuplicatesShareSamplesButNotPlayState) {
  AudioVoice* first = AudioVoiceCreate(&Mono16, 800);
  ASSERT_NE(nullptr, first);
  void *a = nullptr, *b = nullptr;
  int na = 0, nb = 0;
  ASSERT_EQ(0, AudioVoiceLock(first, 0, 0, &a, &na, &b, &nb));
  memset(a, 0x11, static_cast<size_t>(na));
  AudioVoiceUnlock(first, a, na, b, nb);
  AudioVoice* second = AudioVoiceDuplicate(first);
  ASSERT_NE(nullptr, second);
  void* c = nullptr;
  int nc = 0;
  ASSERT_EQ(0, AudioVoiceLock(second, 0, 0, &c, &nc, nullptr, nullptr));
  EXPECT_EQ(a, c);
  EXPECT_EQ(0, AudioVoicePlay(first, 1));
  EXPECT_EQ(0, AudioVoiceIsPlaying(second));
  // The samples outlive the voice that made them.
  EXPECT_EQ(0, AudioVoiceRelease(first));
  EXPECT_EQ(0x11, static_cast<uint8_t*>(c)[799]);
  EXPECT_EQ(0, AudioVoicePlay(second, 0));
  FakeNow += 20000;
  EXPECT_EQ(320, Cursor(second));
  EXPECT_EQ(0, AudioVoiceRelease(second));
}

// Voices left alive are freed when the output closes (the allocator's list shows no leak).
TEST_F(NullOutputTest, CloseFreesVoicesLeftAlive) {
  for (int i = 0; i < 5; ++i) {
    AudioVoice* v = AudioVoiceCreate(&Mono16, 100);
    ASSERT_NE(nullptr, v);
    AudioVoicePlay(v, i & 1);
  }
  EXPECT_EQ(5, AudioVoiceCount());
  EXPECT_EQ(0, AudioOutputClose());
  EXPECT_EQ(0, AudioVoiceCount());
  EXPECT_EQ(-1, AudioOutputClose());
  EXPECT_EQ(nullptr, AudioVoiceCreate(&Mono16, 100));
}

// ---------------------------------------------------------------- A real device thread

// SDL's dummy driver calls the mixer on its own thread in real time. Voices are made,
// played, changed and released around it; the sanitizers see any use after release.
TEST(AudioDevice, ReleaseWhileMixingIsSafe) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_EQ(0, AudioOutputOpen(0, 0));
  EXPECT_EQ(0, AudioOutputIsSilent());
  EXPECT_EQ(44100, AudioOutputRate());
  AudioVoiceFormat format = {2, 22050, 16};
  std::vector<AudioVoice*> voices;
  for (int round = 0; round < 400; ++round) {
    AudioVoice* v = round % 3 == 0 && !voices.empty() ? AudioVoiceDuplicate(voices.back())
                                                      : AudioVoiceCreate(&format, 4096 + round * 4);
    ASSERT_NE(nullptr, v);
    AudioVoiceSetFrequency(v, 8000 + round * 100);
    AudioVoiceSetPan(v, round * 37 % 20000 - 10000);
    AudioVoicePlay(v, round & 1);
    voices.push_back(v);
    if (voices.size() > 16) {
      size_t victim = static_cast<size_t>(round) * 7 % voices.size();
      EXPECT_EQ(0, AudioVoiceRelease(voices[victim]));
      voices.erase(voices.begin() + static_cast<long>(victim));
    }
    if (round % 50 == 0) SDL_Delay(1);  // let the device thread in
  }
  for (AudioVoice* v : voices) EXPECT_EQ(0, AudioVoiceRelease(v));
  EXPECT_EQ(0, AudioVoiceCount());
  EXPECT_EQ(0, AudioOutputClose());
}

// ---------------------------------------------------------------- With the engine

class SoundSystemTest : public EngineTest {};

// A back end with no device behind it.
int RefuseOpen(int, int, AudioMixFunction, void*) { return -1; }
int NoPause(int) { return -1; }
int NoClose() { return -1; }
const AudioOutputFunctions NoDevice = {"none", RefuseOpen, NoPause, NoClose};

TEST_F(SoundSystemTest, StartsAndStopsWithTheEngineHeadless) {
  struct Case {
    const char* Name;
    const AudioOutputFunctions* BackEnd;  // null: the platform's (SDL's dummy driver)
    int AskSilent;
    int Silent;
    const char* Line;
  } cases[] = {
      {"device", nullptr, 0, 0, "サウンドデバイスの初期化は正常に終了しました"},
      {"no device", &NoDevice, 0, 1, "サウンドデバイスが開けないため、音を出さない出力を使用します"},
      {"silent asked for", nullptr, 1, 1, "音を出さない出力を使用します"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SetAudioOutputBackEnd(c.BackEnd);
    ASSERT_EQ(0, SetUseSilentSoundOutput(c.AskSilent));
    Start();
    EXPECT_EQ(1, SoundSystem.Running);
    EXPECT_EQ(44100, SoundSystem.OutputRate);
    EXPECT_EQ(c.Silent, SoundSystem.NullOutput);
    EXPECT_EQ(c.Silent, AudioOutputIsSilent());
    EXPECT_EQ(-1, StartSoundSystem());
    EXPECT_EQ(-1, SetUseSilentSoundOutput(0));  // not while running
    EXPECT_EQ(0, TerminateEngine());
    EXPECT_EQ(0, SoundSystem.Running);
    EXPECT_EQ(0, AudioOutputIsOpen());
    EXPECT_EQ(-1, FindInOrder(Log(), {"サウンドデバイスの初期化を行います", c.Line,
                                      "サウンドデバイスの終了処理は正常に終了しました"}));
  }
  SetAudioOutputBackEnd(nullptr);
  SetUseSilentSoundOutput(0);
}

TEST_F(SoundSystemTest, NoSoundLeavesTheDeviceClosed) {
  SetRunWithoutSound(1);
  Start();
  EXPECT_EQ(0, SoundSystem.Running);
  EXPECT_EQ(0, AudioOutputIsOpen());
  TerminateEngine();
  SetRunWithoutSound(0);
}

}  // namespace
