// What the engine really plays: a stream sound from an Ogg file made by oggenc, played
// through SDL's disk audio driver (which writes the device's PCM to a file at real-time
// pace) with the sound worker on its own thread, compared sample for sample with oggdec's
// decoding of the same file, across a loop point.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>

#include "EngineFixture.h"
#include "SoundFixture.h"

using namespace soundtest;

namespace {

class DiskDriverTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Recording = Folder + "/device.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", Recording.c_str(), 1);
  }
  void TearDown() override {
    EngineTest::TearDown();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("SDL_DISKAUDIOFILE");
  }
  static std::vector<int16_t> ReadRaw(const std::string& path) {
    std::string bytes = ReadWholeFile(path);
    std::vector<int16_t> samples(bytes.size() / 2);
    memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }
  std::string Recording;
};

TEST_F(DiskDriverTest, AStreamPlaysTheDecodedSourceAcrossItsLoopPoint) {
  // A known WAVE: two tones that sweep, so that no stretch repeats.
  const int rate = 44100, frames = rate * 6 / 10;
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    pcm[2 * static_cast<size_t>(i)] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * (300 + 400 * t) * t) + 3000);
    pcm[2 * static_cast<size_t>(i) + 1] = static_cast<int16_t>(7000 * std::sin(2 * M_PI * (500 - 200 * t) * t));
  }
  std::string wave = Folder + "/known.wav", ogg = Folder + "/known.ogg", decoded = Folder + "/decoded.raw";
  WriteWholeFile(wave, Wave16(pcm, 2, rate));
  ASSERT_EQ(0, Shell("oggenc -Q -q 4 -o " + ogg + " " + wave + " && oggdec -Q -R -e 0 -b 16 -s 1 -o " + decoded + " " + ogg));
  std::vector<int16_t> source = ReadRaw(decoded);
  const int total = static_cast<int>(source.size() / 2);
  ASSERT_GT(total, rate / 2);

  Start();
  ASSERT_EQ(0, SoundSystem.NullOutput);
  ASSERT_EQ(1, IsSoundWorkerThreadRunning());
  ResetSoundLeadStats();
  SetSoundDataType(2);
  int h = LoadSoundFromFile(ogg.c_str(), 1, -1);
  SetSoundDataType(0);
  ASSERT_GE(h, 0);
  const int loopStart = total / 3;
  ASSERT_EQ(0, SetLoopPoint(loopStart, h));
  ASSERT_EQ(0, StartSound(h, PlayType_Back, 1));
  SleepMs(1800);  // three passes through the loop
  ASSERT_EQ(1, IsSoundPlaying(h));
  SoundLeadStats lead = GetStreamLeadStats();
  HaltSound(h);
  ASSERT_EQ(0, TerminateEngine());

  // Expected: the whole source, then from the loop point to the end, again and again.
  std::vector<int16_t> expected(source);
  while (expected.size() < source.size() * 4) Append(expected, source, static_cast<size_t>(loopStart) * 2);
  std::vector<int16_t> recorded = ReadRaw(Recording);
  // The start offset: where the first 32 frames of the source appear.
  size_t offset = 0;
  while (offset + 64 <= recorded.size() && memcmp(&recorded[offset], source.data(), 64 * 2) != 0) offset += 2;
  ASSERT_LT(offset + 64, recorded.size()) << "the source never starts in the recording";
  std::vector<int16_t> played(recorded.begin() + static_cast<long>(offset), recorded.end());
  // Compare what was played while the stream ran (the halt may cut the last period).
  size_t compared = played.size() - std::min<size_t>(played.size(), 4096 * 2);
  ASSERT_GT(compared, source.size() * 2) << "less than twice through the loop was recorded";
  EXPECT_EQ(-1, FirstDifference(played, expected, compared));
  printf("refill margin: at least %d us of sound written ahead over %lld refills, %d underruns\n",
         lead.MinLeadMicroseconds, static_cast<long long>(lead.Measures), lead.Underruns);
  RecordProperty("min_lead_us", lead.MinLeadMicroseconds);
  EXPECT_EQ(0, lead.Underruns);
}

}  // namespace
