// A sound's length and play position, and seeking, on the silent output: after a seek the
// next sample heard is the source's sample at that position, for static sounds and for
// streams of every storage kind, from WAVE files made by sox and Ogg Vorbis files made by
// oggenc, judged against sox's and oggdec's own decoding of the same files.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "SoundFixture.h"

using namespace soundtest;

namespace {

constexpr int Rate = 44100;

std::vector<int16_t> ReadRaw(const std::string& path) {
  std::string bytes = ReadWholeFile(path);
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

class SoundPositionTest : public SoundTestBase {
 protected:
  // Three seconds of two sweeping tones (no stretch repeats), as a WAVE made by sox and an
  // Ogg made from it by oggenc, with each tool's decoding as 16-bit stereo frames.
  void MakeSources() {
    Wave = Folder + "/sweep.wav";
    Ogg = Folder + "/sweep.ogg";
    std::string waveRaw = Folder + "/wave.raw", oggRaw = Folder + "/ogg.raw";
    ASSERT_EQ(0, Shell("sox -D -n -r 44100 -c 2 -b 16 " + Wave + " synth 3 sine 200-2000 sine 3000-300 gain -3"));
    ASSERT_EQ(0, Shell("sox -D " + Wave + " -t raw -e signed -b 16 " + waveRaw));
    ASSERT_EQ(0, Shell("oggenc -Q -q 4 -o " + Ogg + " " + Wave + " && oggdec -Q -R -e 0 -b 16 -s 1 -o " + oggRaw +
                       " " + Ogg));
    WaveFrames = ReadRaw(waveRaw);
    OggFrames = ReadRaw(oggRaw);
    ASSERT_EQ(3u * Rate * 2, WaveFrames.size());
    ASSERT_GT(OggFrames.size(), 2u * Rate * 2);
  }
  int Load(const std::string& path, int dataType) {
    SetSoundDataType(dataType);
    int h = LoadSoundFromFile(path.c_str(), 1, -1);
    SetSoundDataType(0);
    return h;
  }
  // Whether what was played since Played was cleared starts with the reference's frames
  // from the sample on.
  void ExpectHeardFrom(const std::vector<int16_t>& reference, int sample, size_t frames) {
    ASSERT_GE(Played.size(), frames * 2);
    std::vector<int16_t> expected(reference.begin() + 2L * sample, reference.begin() + 2L * sample + 2L * frames);
    std::vector<int16_t> heard(Played.begin(), Played.begin() + static_cast<long>(frames) * 2);
    EXPECT_EQ(-1, FirstDifference(heard, expected, frames * 2)) << "after a seek to " << sample;
  }

  std::string Wave, Ogg;
  std::vector<int16_t> WaveFrames, OggFrames;
};

struct SourceCase {
  const char* Name;
  bool IsOgg;
  int DataType;     // 0 static, 2 the file's bytes in memory, 3 from the file
  bool MadeStream;  // a static sound made a stream (its entry holds the decoded PCM)
};

const SourceCase Sources[] = {
    {"static WAVE", false, 0, false},
    {"static Ogg", true, 0, false},
    {"decoded WAVE stream", false, 0, true},
    {"WAVE stream from memory", false, 2, false},
    {"WAVE stream from the file", false, 3, false},
    {"decoded Ogg stream", true, 0, true},
    {"Ogg stream from memory", true, 2, false},
    {"Ogg stream from the file", true, 3, false},
};

}  // namespace

TEST_F(SoundPositionTest, ASeekIsHeardAtOnceWhilePlayingAndFromTheStartWhenStopped) {
  MakeSources();
  for (const SourceCase& c : Sources) {
    SCOPED_TRACE(c.Name);
    const std::vector<int16_t>& reference = c.IsOgg ? OggFrames : WaveFrames;
    const int total = static_cast<int>(reference.size() / 2);
    int h = Load(c.IsOgg ? Ogg : Wave, c.DataType);
    ASSERT_GE(h, 0);
    if (c.MadeStream) {
      ASSERT_EQ(0, SetLoopPoint(-1, h));  // no loop, and a stream from now on
    }
    EXPECT_EQ(c.DataType != 0 || c.MadeStream, LookupSound(h)->IsStream == 1);
    EXPECT_EQ(total, GetSoundTotalSamples(h));
    EXPECT_EQ(static_cast<int>(static_cast<int64_t>(total) * 1000 / Rate), GetSoundTotalTime(h));
    EXPECT_EQ(0, GetSoundCurrentSample(h));

    // While playing, forwards and backwards, by sample and by time.
    ASSERT_EQ(0, StartSound(h, PlayType_Back, 1));
    Play(0.3);
    EXPECT_NEAR(Rate * 3 / 10, GetSoundCurrentSample(h), 2);
    EXPECT_NEAR(300, GetSoundCurrentTime(h), 1);
    for (int sample : {total * 3 / 4 + 7, 1234, 0}) {
      ASSERT_EQ(0, SetSoundCurrentSample(sample, h));
      EXPECT_EQ(sample, GetSoundCurrentSample(h));
      Played.clear();
      Play(0.2);
      ExpectHeardFrom(reference, sample, Rate / 10);
      EXPECT_NEAR(sample + Rate / 5, GetSoundCurrentSample(h), 2);
    }
    ASSERT_EQ(0, SetSoundCurrentTime(2000, h));
    EXPECT_EQ(2000, GetSoundCurrentTime(h));
    Played.clear();
    Play(0.1);
    ExpectHeardFrom(reference, 2 * Rate, Rate / 20);

    // Stopped: a start from where it is begins at the sample set.
    ASSERT_EQ(0, HaltSound(h));
    ASSERT_EQ(0, SetSoundCurrentSample(total / 2, h));
    EXPECT_EQ(total / 2, GetSoundCurrentSample(h));
    Play(0.1);
    EXPECT_EQ(total / 2, GetSoundCurrentSample(h)) << "a stopped sound does not move";
    Played.clear();
    ASSERT_EQ(0, StartSound(h, PlayType_Back, 0));
    Play(0.2);
    ExpectHeardFrom(reference, total / 2, Rate / 10);

    // Played to its end: back at the start.
    Play(2.5);
    EXPECT_EQ(0, IsSoundPlaying(h));
    EXPECT_EQ(0, GetSoundCurrentSample(h));
    EXPECT_EQ(0, DeleteSound(h));
  }
  EXPECT_EQ(0, AudioVoiceCount());
}

TEST_F(SoundPositionTest, PositionsOutsideTheSoundAreRefused) {
  MakeSources();
  for (int dataType : {0, 3}) {
    SCOPED_TRACE(dataType);
    int h = Load(Wave, dataType);
    ASSERT_GE(h, 0);
    const int total = GetSoundTotalSamples(h);
    ASSERT_EQ(3 * Rate, total);
    for (int sample : {-1, INT_MIN, total, total + 1, INT_MAX}) EXPECT_EQ(-1, SetSoundCurrentSample(sample, h)) << sample;
    for (int ms : {-1, INT_MIN, 3000, INT_MAX}) EXPECT_EQ(-1, SetSoundCurrentTime(ms, h)) << ms;
    EXPECT_EQ(0, GetSoundCurrentSample(h)) << "a refused seek changes nothing";
    EXPECT_EQ(0, SetSoundCurrentSample(total - 1, h));  // the last sample
    EXPECT_EQ(0, SetSoundCurrentTime(2999, h));
    EXPECT_EQ(0, DeleteSound(h));
  }
  for (int bad : {-1, 0, 12345}) {
    EXPECT_EQ(-1, GetSoundTotalTime(bad));
    EXPECT_EQ(-1, GetSoundCurrentTime(bad));
    EXPECT_EQ(-1, SetSoundCurrentTime(0, bad));
    EXPECT_EQ(-1, GetSoundTotalSamples(bad));
  }
}

// The position follows loops back: a looping static sound wraps at its end, a stream with
// a loop point goes back to the loop's start, and so does the loop of a whole entry list.
TEST_F(SoundPositionTest, ThePositionFollowsLoops) {
  const int frames = 20000, loopStart = 5000;
  std::string path = WriteFile("marked.wav", Wave16(Marked(1, frames), 2, Rate));
  const int played = Rate / 2;  // 22050 frames: past the end once
  struct LoopCase {
    const char* Name;
    int DataType;
    int LoopPoint;
    int Expected;
  };
  const LoopCase cases[] = {
      {"static, looping", 0, -1, played - frames},
      {"stream, looping list", 2, -1, played - frames},
      {"stream with a loop point", 2, loopStart, loopStart + (played - frames)},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.Name);
    int h = Load(path, c.DataType);
    ASSERT_GE(h, 0);
    if (c.LoopPoint >= 0) {
      ASSERT_EQ(0, SetLoopPoint(c.LoopPoint, h));
    }
    ASSERT_EQ(0, StartSound(h, PlayType_Loop, 1));
    Play(0.5);
    EXPECT_NEAR(c.Expected, GetSoundCurrentSample(h), 2);
    // The frame heard now is the one the position names.
    Played.clear();
    Play(0.01);
    ASSERT_FALSE(Played.empty());
    EXPECT_NEAR(1 + c.Expected, Played[0], 2);
    EXPECT_EQ(0, DeleteSound(h));
  }
}
