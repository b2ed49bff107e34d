// What the engine really plays of an Ogg file made by oggenc, compared sample for sample
// with oggdec's decoding of the same file. Through SDL's disk driver (which writes the
// device's PCM to a file at real-time pace): a sound decoded whole, looping, recorded until
// three passes have reached the file. Then a stream sound across its loop point on the
// silent output at a clock the test moves, so that the refills and what they write are the
// same on every run, and so is whether the refills kept ahead of the output.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "EngineFixture.h"
#include "SoundFixture.h"
#include "Wait.h"

using namespace soundtest;

namespace {

std::vector<int16_t> ReadRaw(const std::string& path) {
  std::string bytes = ReadWholeFile(path);
  std::vector<int16_t> samples(bytes.size() / 2);
  memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// A known WAVE made into Ogg by oggenc, and what oggdec decodes it to: two tones that sweep,
// so that no stretch repeats.
struct OggSource {
  std::string Ogg;
  std::vector<int16_t> Decoded;  // stereo
};

OggSource MakeOggSource(const std::string& folder, double seconds) {
  const int rate = 44100, frames = static_cast<int>(rate * seconds);
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    pcm[2 * static_cast<size_t>(i)] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * (300 + 400 * t) * t) + 3000);
    pcm[2 * static_cast<size_t>(i) + 1] = static_cast<int16_t>(7000 * std::sin(2 * M_PI * (500 - 200 * t) * t));
  }
  OggSource out;
  std::string wave = folder + "/known.wav", decoded = folder + "/decoded.raw";
  out.Ogg = folder + "/known.ogg";
  WriteWholeFile(wave, Wave16(pcm, 2, rate));
  EXPECT_EQ(0, Shell("oggenc -Q -q 4 -o " + out.Ogg + " " + wave + " && oggdec -Q -R -e 0 -b 16 -s 1 -o " + decoded +
                     " " + out.Ogg));
  out.Decoded = ReadRaw(decoded);
  return out;
}

// Where the first 64 frames of the source begin in a recording (in samples); npos if nowhere.
size_t StartOf(const std::vector<int16_t>& recorded, const std::vector<int16_t>& source) {
  for (size_t offset = 0; offset + 128 <= recorded.size(); offset += 2)
    if (memcmp(&recorded[offset], source.data(), 128 * 2) == 0) return offset;
  return std::string::npos;
}

int64_t FileSize(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0 ? static_cast<int64_t>(s.st_size) : -1;
}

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
  std::string Recording;
};

TEST_F(DiskDriverTest, TheDevicePlaysTheDecodedSourceLoopAfterLoop) {
  OggSource source = MakeOggSource(Folder, 0.4);
  const size_t sourceBytes = source.Decoded.size() * 2;
  ASSERT_GT(source.Decoded.size(), 44100u / 2);

  Start();
  ASSERT_EQ(0, SoundSystem.NullOutput) << "the disk driver did not open";
  int h = LoadSoundFromFile(source.Ogg.c_str(), 1, -1);
  ASSERT_GE(h, 0);
  // The sound starts within the next periods of what the file holds now; once three passes
  // and some periods more have been written, everything to compare is there.
  const int64_t before = FileSize(Recording);
  ASSERT_GE(before, 0);
  ASSERT_EQ(0, StartSound(h, PlayType_Loop, 1));
  const int64_t enough = before + 3 * static_cast<int64_t>(sourceBytes) + 16 * AudioOutputPeriodFrames * 4;
  EXPECT_TRUE(WaitFor([&] { return FileSize(Recording) >= enough; }))
      << "the device wrote " << FileSize(Recording) - before << " of " << enough - before << " bytes in a minute";
  EXPECT_EQ(1, IsSoundPlaying(h));
  HaltSound(h);
  ASSERT_EQ(0, TerminateEngine());

  std::vector<int16_t> recorded = ReadRaw(Recording);
  size_t offset = StartOf(recorded, source.Decoded);
  ASSERT_NE(std::string::npos, offset) << "the source never starts in the recording";
  std::vector<int16_t> expected;
  for (int pass = 0; pass < 3; ++pass) Append(expected, source.Decoded);
  ASSERT_LE(offset + expected.size(), recorded.size()) << "less than three passes were recorded";
  std::vector<int16_t> played(recorded.begin() + static_cast<long>(offset), recorded.end());
  EXPECT_EQ(-1, FirstDifference(played, expected, expected.size()));
}

// A seek, heard through the device: a stopped sound set to a position starts there. What the
// device writes after the silence before it is the source from that sample on, once.
TEST_F(DiskDriverTest, AStoppedSoundSetToAPositionIsHeardFromThatSample) {
  OggSource source = MakeOggSource(Folder, 0.5);
  const int total = static_cast<int>(source.Decoded.size() / 2);
  Start();
  ASSERT_EQ(0, SoundSystem.NullOutput) << "the disk driver did not open";
  int h = LoadSoundFromFile(source.Ogg.c_str(), 1, -1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(total, GetSoundTotalSamples(h));
  const int seekMs = 200, seekSample = seekMs * 44100 / 1000;
  ASSERT_EQ(0, SetSoundCurrentTime(seekMs, h));
  EXPECT_EQ(seekSample, GetSoundCurrentSample(h));
  const int64_t before = FileSize(Recording);
  ASSERT_GE(before, 0);
  ASSERT_EQ(0, StartSound(h, PlayType_Back, 0));
  const int64_t enough = before + static_cast<int64_t>(total - seekSample) * 4 + 16 * AudioOutputPeriodFrames * 4;
  EXPECT_TRUE(WaitFor([&] { return FileSize(Recording) >= enough; }))
      << "the device wrote " << FileSize(Recording) - before << " of " << enough - before << " bytes in a minute";
  ASSERT_EQ(0, TerminateEngine());

  std::vector<int16_t> recorded = ReadRaw(Recording);
  // The first sample that is not silence is where playing began.
  size_t first = 0;
  while (first < recorded.size() && recorded[first] == 0) ++first;
  first &= ~static_cast<size_t>(1);
  ASSERT_LT(first, recorded.size()) << "nothing was heard";
  std::vector<int16_t> expected(source.Decoded.begin() + static_cast<long>(seekSample) * 2, source.Decoded.end());
  ASSERT_LE(first + expected.size(), recorded.size()) << "the rest of the sound was not all recorded";
  std::vector<int16_t> played(recorded.begin() + static_cast<long>(first), recorded.end());
  EXPECT_EQ(-1, FirstDifference(played, expected, expected.size()));
  // And only once: silence after the end.
  for (size_t i = first + expected.size(); i < recorded.size(); ++i) ASSERT_EQ(0, recorded[i]) << "at sample " << i;
}

// The same comparison for a stream sound with a loop point, where the refills decide what is
// played: the worker's passes run as the test moves the clock.
class StreamLoopTest : public SoundTestBase {};

TEST_F(StreamLoopTest, AStreamPlaysTheDecodedSourceAcrossItsLoopPoint) {
  OggSource source = MakeOggSource(Folder, 0.6);
  const int total = static_cast<int>(source.Decoded.size() / 2);
  ASSERT_GT(total, 44100 / 2);
  SetSoundDataType(2);
  int h = LoadSoundFromFile(source.Ogg.c_str(), 1, -1);
  SetSoundDataType(0);
  ASSERT_GE(h, 0);
  const int loopStart = total / 3;
  ASSERT_EQ(0, SetLoopPoint(loopStart, h));
  ASSERT_EQ(0, StartSound(h, PlayType_Back, 1));
  Play(1.8);  // three passes through the loop
  EXPECT_EQ(1, IsSoundPlaying(h));
  SoundLeadStats lead = GetStreamLeadStats();
  HaltSound(h);

  // Expected: the whole source, then from the loop point to the end, again and again.
  std::vector<int16_t> expected(source.Decoded);
  while (expected.size() < source.Decoded.size() * 4) Append(expected, source.Decoded, static_cast<size_t>(loopStart) * 2);
  size_t offset = StartOf(Played, source.Decoded);
  ASSERT_NE(std::string::npos, offset) << "the source never starts in what was played";
  std::vector<int16_t> played(Played.begin() + static_cast<long>(offset), Played.end());
  ASSERT_GT(played.size(), source.Decoded.size() * 2) << "less than twice through the loop was played";
  EXPECT_EQ(-1, FirstDifference(played, expected, played.size()));
  // The refills stayed ahead of the output all along.
  EXPECT_GT(lead.Measures, 100);
  EXPECT_EQ(0, lead.Underruns);
  EXPECT_GT(lead.MinLeadMicroseconds, 0);
  RecordProperty("min_lead_us", lead.MinLeadMicroseconds);
}

}  // namespace
