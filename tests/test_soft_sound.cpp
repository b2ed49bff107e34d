// Software sounds and players: samples read, written and clamped, sizes refused before
// allocating, WAVE files saved and read back by sox and by the converter, software sounds
// made into sounds, and players fed at the pace they play, checked by what they play.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>

#include "SoundFixture.h"
#include "UmMemory.h"

using namespace soundtest;

namespace {

// Puts known samples into software sounds and players and checks that the same samples come back.
// Data goes in through the write call, the raw data pointer or the player queue, and comes out by
// reading, through a saved WAVE file, or as recorded output. In the playing cases a sound or
// player is started first, then the clock is moved with Play or FakeNow, and only then is the
// recording compared with what was fed. Software sounds and players share one handle type, so
// several cases also pass one where the other is expected.
class SoftSoundTest : public SoundTestBase {};

TEST_F(SoftSoundTest, SamplesAreReadAndWrittenWithClampingAndMonoDefaults) {
  // Each row writes one pair to the last sample and names the pair that must come back. Values
  // outside the sample's range are held at its ends, so 300 in 8 bits reads as 255 and -40000 in
  // 16 bits as -32768. The unused channel of a mono sound reads as silence, which is 128 in
  // unsigned 8-bit data and 0 in 16-bit data.
  struct Case {
    int Channels, Bits;
    int Write1, Write2;  // written
    int Read1, Read2;    // read back
  } cases[] = {
      {2, 8, 300, -5, 255, 0},
      {2, 8, 17, 200, 17, 200},
      {1, 8, 100, 7, 100, 128},  // mono: channel 2 ignored, reads 128
      {2, 16, -40000, 40000, -32768, 32767},
      {2, 16, -123, 456, -123, 456},
      {1, 16, 999, 5, 999, 0},  // mono: reads 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Channels << "ch " << c.Bits << "bit " << c.Write1 << "," << c.Write2);
    int h = MakeSoftSound(c.Channels, c.Bits, 22050, 10);
    ASSERT_GE(h, 0);
    // Ten samples make 9 the last valid index; 10 and -1 below are the nearest indexes outside it.
    ASSERT_EQ(0, WriteSoftSoundSample(h, 9, c.Write1, c.Write2));
    int a = -1, b = -1;
    ASSERT_EQ(0, ReadSoftSoundSample(h, 9, &a, &b));
    EXPECT_EQ(c.Read1, a);
    EXPECT_EQ(c.Read2, b);
    // Both output pointers may be null; the read still succeeds for a valid index.
    EXPECT_EQ(0, ReadSoftSoundSample(h, 9, nullptr, nullptr));
    EXPECT_EQ(-1, ReadSoftSoundSample(h, 10, &a, &b));
    EXPECT_EQ(-1, WriteSoftSoundSample(h, -1, 0, 0));
    EXPECT_EQ(10, GetSoftSoundSampleCount(h));
    int channels = 0, bits = 0, rate = 0;
    ASSERT_EQ(0, GetSoftSoundFormat(h, &channels, &bits, &rate));
    EXPECT_EQ(c.Channels, channels);
    EXPECT_EQ(c.Bits, bits);
    EXPECT_EQ(22050, rate);
    EXPECT_EQ(0, DeleteSoftSound(h));
  }
}

TEST_F(SoftSoundTest, FormsAndSizesAreCheckedBeforeAllocating) {
  // The tracked total is taken first so that a refused size can be shown to leave no memory held.
  int before = GetTrackedAllocTotal();
  EXPECT_EQ(-1, MakeSoftSound(2, 16, 44100, INT_MAX));
  // Eight channels of 32 bits are 32 bytes a sample, and 32 * 0x10000000 is 2 to the 33rd, which
  // wraps to exactly 0 in 32-bit arithmetic. A size worked out in 32 bits would look harmless
  // here, so the check has to be made on the full product.
  EXPECT_EQ(-1, MakeSoftSound(8, 32, 44100, 0x10000000));
  EXPECT_EQ(before, GetTrackedAllocTotal());
  EXPECT_NE(std::string::npos, Log().find("ソフトハンドルの波形を格納するメモリ領域の確保に失敗しました"));
  // Each row spoils one argument of an otherwise good call: no channels, 12 bits, a rate of 0, a
  // negative length.
  for (auto args : {std::vector<int>{0, 16, 44100, 10}, {2, 12, 44100, 10}, {2, 16, 0, 10}, {2, 16, 44100, -1}})
    EXPECT_EQ(-1, MakeSoftSound(args[0], args[1], args[2], args[3]));
  EXPECT_EQ(0, GetHandleCount(HandleType::SoftwareSound));
  // The fixed forms and the "like" form.
  int fixed = MakeSoftSound1Ch8Bit22KHz(5);
  // The "like" form copies the format of the given sound but takes its own length, so 7 samples
  // are expected and not 5.
  int like = MakeSoftSoundLike(fixed, 7);
  int channels = 0, bits = 0, rate = 0;
  ASSERT_EQ(0, GetSoftSoundFormat(like, &channels, &bits, &rate));
  EXPECT_EQ(1, channels);
  EXPECT_EQ(8, bits);
  EXPECT_EQ(22050, rate);
  EXPECT_EQ(7, GetSoftSoundSampleCount(like));
  EXPECT_EQ(-1, MakeSoftSoundLike(fixed, -1));
  EXPECT_EQ(-1, MakeSoftSoundLike(0x1234, 5));
  int player = MakeSoftSoundPlayerLike(fixed);
  ASSERT_GE(player, 0);
  // Kinds are not mixed up: a player is no software sound and the other way round.
  EXPECT_EQ(-1, GetSoftSoundSampleCount(player));
  // A shared handle type means the type check alone cannot tell these two apart; each delete must
  // also refuse the other kind and leave its record alive, which the counts below rely on.
  EXPECT_EQ(-1, DeleteSoftSound(player));
  EXPECT_EQ(-1, DeleteSoftSoundPlayer(fixed));
  EXPECT_EQ(nullptr, GetSoftSoundData(player));
  EXPECT_EQ(0, DeleteAllSoftSounds());
  // The two software sounds are gone and the player is the one handle left, so each "delete all"
  // call keeps to its own kind.
  EXPECT_EQ(1, GetHandleCount(HandleType::SoftwareSound));
  EXPECT_EQ(0, DeleteAllSoftSoundPlayers());
  EXPECT_EQ(0, GetHandleCount(HandleType::SoftwareSound));
}

TEST_F(SoftSoundTest, ASavedWaveReadsBackTheSameWithSoxAndTheConverter) {
  int h = MakeSoftSound2Ch16Bit44KHz(44100);
  ASSERT_GE(h, 0);
  int16_t* samples = static_cast<int16_t*>(GetSoftSoundData(h));
  // The product stays below 2 to the 31st (88199 * 7919 is about 698 million), and the cast keeps
  // its low 16 bits. As 7919 is odd, 65536 values pass before the pattern repeats, so a shifted or
  // swapped sample shows up.
  for (int i = 0; i < 44100 * 2; ++i) samples[i] = static_cast<int16_t>(i * 7919);
  std::string path = Folder + "/saved.wav";
  ASSERT_EQ(0, SaveSoftSound(h, path.c_str()));
  std::string file = ReadWholeFile(path);
  // 44100 frames of 4 bytes are 176400 bytes of samples, behind a 46-byte header.
  EXPECT_EQ(46u + 176400u, file.size());
  // sox's own reading of the header.
  std::string answer;
  // One run for each question, in the order channels, rate, samples per channel, bits; the
  // expected answer depends on this order.
  for (const char* option : {"-c", "-r", "-s", "-b"}) {
    FILE* pipe = popen(("sox --i " + std::string(option) + " " + path + " 2>&1").c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    char line[64] = {};
    // Standard error is joined to the pipe, so a complaint from sox ends up in the answer and is
    // shown when the comparison fails.
    if (fgets(line, sizeof(line), pipe) != nullptr) answer += line;
    pclose(pipe);
  }
  EXPECT_EQ("2\n44100\n44100\n16\n", answer);
  // sox's samples are ours.
  ASSERT_EQ(0, Shell("sox " + path + " -t raw " + Folder + "/sox.raw"));
  EXPECT_EQ(0, memcmp(ReadWholeFile(Folder + "/sox.raw").data(), samples, 176400));
  // And the engine's converter reads it back the same.
  int back = LoadSoftSound(path.c_str());
  ASSERT_GE(back, 0);
  EXPECT_EQ(44100, GetSoftSoundSampleCount(back));
  EXPECT_EQ(0, memcmp(GetSoftSoundData(back), samples, 176400));
  EXPECT_EQ(-1, SaveSoftSound(h, (Folder + "/no/such/folder.wav").c_str()));
  EXPECT_EQ(-1, LoadSoftSound((Folder + "/missing.wav").c_str()));
  // This file exists but holds no audio, so it fails in conversion, unlike the missing one above.
  WriteFile("junk.wav", std::string(100, 'j'));
  EXPECT_EQ(-1, LoadSoftSound((Folder + "/junk.wav").c_str()));
  EXPECT_NE(std::string::npos, Log().find("ソフトサウンド用の音声ファイルのＰＣＭへの変換に失敗しました"));
  std::string image = ReadWholeFile(path);
  int fromImage = LoadSoftSoundFromImage(image.data(), static_cast<int>(image.size()));
  EXPECT_EQ(44100, GetSoftSoundSampleCount(fromImage));
}

TEST_F(SoftSoundTest, ASoftSoundBecomesAStaticSound) {
  int soft = MakeSoftSound2Ch16Bit44KHz(4000);
  std::vector<int16_t> marked = Marked(1, 4000);
  memcpy(GetSoftSoundData(soft), marked.data(), marked.size() * 2);
  SetSoundDataType(3);  // no file to stream from: decoded whole all the same
  int h = LoadSoundFromSoftSound(soft, 2);
  // Back to 0, so that type 3 applies to this one load.
  SetSoundDataType(0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(0, LookupSound(h)->IsStream);
  EXPECT_EQ(2, LookupSound(h)->BufferCount);
  ASSERT_EQ(0, StartSound(h, PlayType_Back, 1));
  // 0.2 seconds are 8820 frames at 44100 Hz, enough for the 4000 frames to play to their end.
  Play(0.2);
  std::vector<int16_t> left = PlayedLeft(), expected = LeftOf(marked);
  EXPECT_EQ(-1, FirstDifference(left, expected, expected.size())) << left.size() << " " << (left.empty() ? 0 : left[0]);
  EXPECT_EQ(-1, LoadSoundFromSoftSound(0x1234, 1));
}

// One converter, one answer: a file that loads as a software sound loads as a sound, with
// the same samples, and one refused by either is refused by both. Files sox writes beyond
// 16 bits and two channels, and every combination of a few format tags, channel counts,
// sample sizes, block alignments and rates around what a voice plays.
TEST_F(SoftSoundTest, SoundsAndSoftSoundsTakeTheSameFiles) {
  struct File {
    std::string Name, Bytes;
  };
  std::vector<File> files;
  for (const char* made :
       {"-c 2 -b 24", "-c 1 -b 32", "-c 6 -b 16", "-c 4 -b 32 -e floating-point", "-c 3 -b 8 -e unsigned"}) {
    ASSERT_EQ(0, Shell("sox -D -n -r 11025 " + std::string(made) + " " + Folder +
                       "/made.wav synth 0.1 sine 300 sine 500 sine 700 sine 900 sine 1100 sine 1300"));
    files.push_back({std::string("sox ") + made, ReadWholeFile(Folder + "/made.wav")});
  }
  std::string data(4000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 37);
  for (int kind = 0; kind < 4; ++kind)  // PCM, float, and both extensible
    for (int channels : {1, 2, 3, 6, 9})
      for (int bits : {8, 16, 24, 32, 64})
        for (int rate : {99, 100, 8000, 200000, 200001})
          for (int misaligned : {0, 1}) {
            std::string extra = kind >= 2 ? WaveExtensibleExtra(bits, 0, kind == 2 ? 1 : 3) : "";
            int tag = kind == 0 ? 1 : kind == 1 ? 3 : 0xFFFE;
            files.push_back({"tag " + std::to_string(tag) + (kind == 3 ? " float" : "") + ", " +
                                 std::to_string(channels) + " channels, " + std::to_string(bits) + " bits, " +
                                 std::to_string(rate) + " Hz" + (misaligned ? ", misaligned" : ""),
                             WaveFile(WaveFmtBody(tag, channels, rate, bits, channels * bits / 8 + misaligned, extra),
                                      data)});
          }
  files.push_back({"no whole frame", WaveFile(WaveFmtBody(1, 2, 8000, 16, 4), "abc")});
  files.push_back({"empty data", WaveFile(WaveFmtBody(1, 2, 8000, 16, 4), "")});
  int loaded = 0;
  for (const File& f : files) {
    SCOPED_TRACE(f.Name);
    int soft = LoadSoftSoundFromImage(f.Bytes.data(), static_cast<int>(f.Bytes.size()));
    int sound = LoadSoundFromMemory(f.Bytes.data(), f.Bytes.size(), 1, -1);
    EXPECT_EQ(soft >= 0, sound >= 0);
    if (soft >= 0 && sound >= 0) {
      ++loaded;
      int channels = 0, bits = 0, rate = 0;
      ASSERT_EQ(0, GetSoftSoundFormat(soft, &channels, &bits, &rate));
      SoundHandleData* s = LookupSound(sound);
      ASSERT_NE(nullptr, s);
      EXPECT_EQ(s->Format.nChannels, channels);
      EXPECT_EQ(s->Format.wBitsPerSample, bits);
      EXPECT_EQ(static_cast<int>(s->Format.nSamplesPerSec), rate);
      ASSERT_EQ(s->PcmSize, GetSoftSoundSampleCount(soft) * s->Format.nBlockAlign);
      EXPECT_EQ(0, memcmp(s->PcmData, GetSoftSoundData(soft), static_cast<size_t>(s->PcmSize)));
    }
    if (soft >= 0) DeleteSoftSound(soft);
    if (sound >= 0) DeleteSound(sound);
  }
  EXPECT_GE(loaded, 100);  // the table is not all refusals
}

// Each fixed form makes its format: channels, bits and rate read back, and every sample of
// the count can be written and read.
TEST_F(SoftSoundTest, FixedFormsMakeTheirFormat) {
  struct Case {
    const char* Name;
    int (*Make)(int);
    int Channels, Bits, Rate;
  };
  const Case cases[] = {
      {"2ch 16bit 44kHz", MakeSoftSound2Ch16Bit44KHz, 2, 16, 44100},
      {"2ch 16bit 22kHz", MakeSoftSound2Ch16Bit22KHz, 2, 16, 22050},
      {"2ch 8bit 44kHz", MakeSoftSound2Ch8Bit44KHz, 2, 8, 44100},
      {"2ch 8bit 22kHz", MakeSoftSound2Ch8Bit22KHz, 2, 8, 22050},
      {"1ch 16bit 44kHz", MakeSoftSound1Ch16Bit44KHz, 1, 16, 44100},
      {"1ch 16bit 22kHz", MakeSoftSound1Ch16Bit22KHz, 1, 16, 22050},
      {"1ch 8bit 44kHz", MakeSoftSound1Ch8Bit44KHz, 1, 8, 44100},
      {"1ch 8bit 22kHz", MakeSoftSound1Ch8Bit22KHz, 1, 8, 22050},
  };
  for (const Case& c : cases) {
    int h = c.Make(33);
    ASSERT_GE(h, 0) << c.Name;
    int channels = 0, bits = 0, rate = 0;
    ASSERT_EQ(0, GetSoftSoundFormat(h, &channels, &bits, &rate)) << c.Name;
    EXPECT_EQ(c.Channels, channels) << c.Name;
    EXPECT_EQ(c.Bits, bits) << c.Name;
    EXPECT_EQ(c.Rate, rate) << c.Name;
    EXPECT_EQ(33, GetSoftSoundSampleCount(h)) << c.Name;
    for (int i = 0; i < 33; ++i) ASSERT_EQ(0, WriteSoftSoundSample(h, i, 100 + i, 50)) << c.Name;
    int a = 0, b = 0;
    ASSERT_EQ(0, ReadSoftSoundSample(h, 32, &a, &b)) << c.Name;
    EXPECT_EQ(132, a) << c.Name;
    EXPECT_EQ(c.Channels == 2 ? 50 : c.Bits == 8 ? 128 : 0, b) << c.Name;
    // The sample bytes: count x channels x bytes per sample, the first sample first.
    const uint8_t* data = static_cast<const uint8_t*>(GetSoftSoundData(h));
    ASSERT_NE(nullptr, data) << c.Name;
    EXPECT_EQ(100, c.Bits == 8 ? data[0] : data[0] | data[1] << 8) << c.Name;
    EXPECT_EQ(-1, c.Make(-1)) << c.Name;
    EXPECT_EQ(0, DeleteSoftSound(h));
  }
}

// ---------------------------------------------------------------- Players

class PlayerTest : public SoundTestBase {
 protected:
  // Stereo 16-bit frames numbered from `first` (never 0 while below 32767).
  static std::vector<int16_t> Frames(int first, int count) { return Marked(first, count); }
};

// Each player form plays its format at the output's rate: 8-bit samples are centred on 128,
// a mono player is heard on both sides, a 22050 Hz player lasts as long as its samples do.
// A tenth of a second of constant samples: +16384 on the left and -16384 on the right.
TEST_F(PlayerTest, EveryFormPlaysItsSamplesAtItsRate) {
  struct Case {
    const char* Name;
    std::function<int()> Make;
    int Channels, Bits, Rate;
  };
  const Case cases[] = {
      {"2ch 16bit 44kHz", MakeSoftSoundPlayer2Ch16Bit44KHz, 2, 16, 44100},
      {"2ch 16bit 22kHz", MakeSoftSoundPlayer2Ch16Bit22KHz, 2, 16, 22050},
      {"2ch 8bit 44kHz", MakeSoftSoundPlayer2Ch8Bit44KHz, 2, 8, 44100},
      {"2ch 8bit 22kHz", MakeSoftSoundPlayer2Ch8Bit22KHz, 2, 8, 22050},
      {"1ch 16bit 44kHz", MakeSoftSoundPlayer1Ch16Bit44KHz, 1, 16, 44100},
      {"1ch 16bit 22kHz", MakeSoftSoundPlayer1Ch16Bit22KHz, 1, 16, 22050},
      {"1ch 8bit 44kHz", MakeSoftSoundPlayer1Ch8Bit44KHz, 1, 8, 44100},
      {"1ch 8bit 22kHz", MakeSoftSoundPlayer1Ch8Bit22KHz, 1, 8, 22050},
      {"made by format, 2ch 8bit 11kHz", [] { return MakeSoftSoundPlayer(2, 8, 11025); }, 2, 8, 11025},
      {"made by format, 1ch 16bit 48kHz", [] { return MakeSoftSoundPlayer(1, 16, 48000); }, 1, 16, 48000},
  };
  for (const Case& c : cases) {
    int p = c.Make();
    ASSERT_GE(p, 0) << c.Name;
    int channels = 0, bits = 0, rate = 0;
    ASSERT_EQ(0, GetSoftSoundPlayerFormat(p, &channels, &bits, &rate)) << c.Name;
    EXPECT_EQ(c.Channels, channels) << c.Name;
    EXPECT_EQ(c.Bits, bits) << c.Name;
    EXPECT_EQ(c.Rate, rate) << c.Name;
    int count = c.Rate / 10;
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(0, c.Bits == 8 ? AddOneSampleToPlayer(p, 128 + 64, 128 - 64) : AddOneSampleToPlayer(p, 16384, -16384));
    Played.clear();
    ASSERT_EQ(0, StartSoftSoundPlayer(p));
    Play(0.4);
    size_t first = 0;
    while (first < Played.size() && Played[first] == 0) first += 2;
    size_t end = first;
    while (end < Played.size() && Played[end] != 0) end += 2;
    EXPECT_NEAR(4410.0, static_cast<double>(end - first) / 2, 3.0) << c.Name << ": a tenth of a second";
    size_t middle = first + ((end - first) / 4) * 2;
    ASSERT_LT(middle + 1, Played.size()) << c.Name;
    EXPECT_EQ(16384, Played[middle]) << c.Name;
    EXPECT_EQ(c.Channels == 2 ? -16384 : 16384, Played[middle + 1]) << c.Name;
    EXPECT_EQ(1, IsSoftSoundPlayerEmpty(p)) << c.Name;
    EXPECT_EQ(0, DeleteSoftSoundPlayer(p));
  }
  for (auto args : {std::vector<int>{3, 16, 44100}, {0, 16, 44100}, {2, 12, 44100}, {2, 16, 0}})
    EXPECT_EQ(-1, MakeSoftSoundPlayer(args[0], args[1], args[2])) << args[0] << " " << args[1] << " " << args[2];
}

TEST_F(PlayerTest, FedAtThePaceItPlaysItNeverRunsDry) {
  int p = MakeSoftSoundPlayer2Ch16Bit44KHz();
  ASSERT_GE(p, 0);
  EXPECT_EQ(0, IsSoftSoundPlayerPlaying(p));
  const int chunk = 441;  // 10 ms
  std::vector<int16_t> fed;
  // An ASSERT inside the lambda leaves only the lambda; the calling test goes on after it.
  auto feed = [&](int chunks) {
    for (int i = 0; i < chunks; ++i) {
      // The numbering goes on from the frames already fed and wraps by whole chunks. After 68
      // chunks, 29988 frames, the next runs from 29989 to 30429, and the one after starts at 430.
      // No number reaches 32767 or 0, so a gap of silence cannot pass for a fed frame.
      std::vector<int16_t> frames = Frames(1 + static_cast<int>(fed.size() / 2) % 30000, chunk);
      ASSERT_EQ(0, AddRawSamplesToPlayer(p, frames.data(), chunk));
      Append(fed, frames);
    }
  };
  feed(5);  // 50 ms before the start
  ASSERT_EQ(0, StartSoftSoundPlayer(p));
  EXPECT_EQ(1, IsSoftSoundPlayerPlaying(p));
  // Three seconds in steps of 10 ms. Each step feeds as much as it then plays, so the 50 ms queued
  // before the start remain as the lead.
  for (int step = 0; step < 300; ++step) {
    feed(1);
    FakeNow += 10000;
    RunSoundWorkerPass();
    ASSERT_EQ(0, IsSoftSoundPlayerEmpty(p)) << step;
  }
  EXPECT_EQ(0, GetPlayerLeadStats().Underruns);
  RecordProperty("player_min_lead_us", GetPlayerLeadStats().MinLeadMicroseconds);
  // Everything fed so far and heard comes out in order, without a gap.
  std::vector<int16_t> left = PlayedLeft(), expected = LeftOf(fed);
  // At least 2.9 of the 3 seconds, 127890 frames, must have been heard, or the comparison below
  // would prove little.
  ASSERT_GT(left.size(), 44100u * 29 / 10);
  EXPECT_EQ(-1, FirstDifference(left, expected, left.size()));
  // Fed no more: the rest plays, then silence, and the player is empty.
  Play(0.5);
  EXPECT_EQ(1, IsSoftSoundPlayerEmpty(p));
  EXPECT_EQ(0, GetPlayerQueuedSamples(p));
}

TEST_F(PlayerTest, SilenceThenSamplesBehindIt) {
  int p = MakeSoftSoundPlayer1Ch16Bit44KHz();
  ASSERT_EQ(0, StartSoftSoundPlayer(p));
  EXPECT_EQ(0, IsSoftSoundPlayerEmpty(p));  // the cursor has not yet passed the silence's start
  Play(0.05);
  EXPECT_EQ(1, IsSoftSoundPlayerEmpty(p));
  EXPECT_EQ(0, AddOneSampleToPlayer(p, 5000, 0));
  // The full-scale value 32767 is looked for right behind 5000 further down, which checks both the
  // clamping and the order.
  EXPECT_EQ(0, AddOneSampleToPlayer(p, 70000, 0));  // clamped
  EXPECT_EQ(2, GetPlayerQueuedSamples(p));
  EXPECT_EQ(0, IsSoftSoundPlayerEmpty(p));  // queued: not empty at once
  SoftSoundHandleData* record = LookupRecord<SoftSoundHandleData>(p, HandleType::SoftwareSound);
  int cursor = 0;
  AudioVoiceGetPosition(record->Buffer, &cursor, nullptr);
  Play(0.2);
  // Written behind the silence already there, at most twice the guard ahead of the cursor.
  std::vector<int16_t> left = LeftOf(Played);
  auto first = std::find(left.begin(), left.end(), 5000);
  ASSERT_NE(left.end(), first);
  EXPECT_EQ(32767, *(first + 1));
  EXPECT_EQ(1, IsSoftSoundPlayerEmpty(p));
  // Stop keeps the place, reset goes back to the start.
  EXPECT_EQ(0, StopSoftSoundPlayer(p));
  EXPECT_EQ(0, IsSoftSoundPlayerPlaying(p));
  // A sample is queued while the player is stopped, so that the reset has something to drop.
  EXPECT_EQ(0, AddOneSampleToPlayer(p, 1, 1));
  EXPECT_EQ(0, ResetSoftSoundPlayer(p));
  EXPECT_EQ(0, GetPlayerQueuedSamples(p));
  EXPECT_EQ(0, IsSoftSoundPlayerPlaying(p));
}

TEST_F(PlayerTest, AddsAreChecked) {
  int p = MakeSoftSoundPlayer2Ch16Bit44KHz();
  // The sounds differ from the player in one respect at most: the first matches, the second has
  // one channel, the third half the rate.
  int sound = MakeSoftSound2Ch16Bit44KHz(100);
  int mono = MakeSoftSound1Ch16Bit44KHz(100);
  int slower = MakeSoftSound2Ch16Bit22KHz(100);
  struct Case {
    const char* Name;
    int Sound, First, Count, Result;
  } cases[] = {
      {"whole", sound, 0, 100, 0},       {"count 0", sound, 0, 0, -1},       {"past the end", sound, 50, 51, -1},
      {"negative first", sound, -1, 10, -1}, {"other channels", mono, 0, 10, -1}, {"other rate", slower, 0, 10, -1},
      {"a player as the sound", p, 0, 10, -1},
  };
  // The rows share one player, so the total after the loop also shows that the refused rows queued
  // nothing.
  for (const Case& c : cases) EXPECT_EQ(c.Result, AddSoftSoundToPlayer(p, c.Sound, c.First, c.Count)) << c.Name;
  EXPECT_EQ(-1, AddSoftSoundToPlayer(sound, sound, 0, 10));
  EXPECT_EQ(100, GetPlayerQueuedSamples(p));
  EXPECT_EQ(-1, AddRawSamplesToPlayer(p, nullptr, 10));
  EXPECT_EQ(-1, GetPlayerQueuedSamples(sound));
  int channels = 0, bits = 0, rate = 0;
  ASSERT_EQ(0, GetSoftSoundPlayerFormat(p, &channels, &bits, &rate));
  EXPECT_EQ(2, channels);
  EXPECT_EQ(16, bits);
  EXPECT_EQ(44100, rate);
}

TEST_F(PlayerTest, AQueueFedFasterThanItPlaysStopsAtItsLimit) {
  int p = MakeSoftSoundPlayer2Ch16Bit44KHz();
  // The limit is in bytes, and a stereo 16-bit frame takes 4 of them.
  SetSoftSoundPlayerQueueLimit(40000);  // 10000 frames
  std::vector<int16_t> frames = Frames(1, 4000);
  EXPECT_EQ(0, AddRawSamplesToPlayer(p, frames.data(), 4000));
  EXPECT_EQ(0, AddRawSamplesToPlayer(p, frames.data(), 4000));
  // 8000 frames are queued and 4000 more would make 12000. The add is refused as a whole, although
  // 2000 frames would still have fitted.
  EXPECT_EQ(-1, AddRawSamplesToPlayer(p, frames.data(), 4000));
  EXPECT_NE(std::string::npos, Log().find("リングバッファへのデータの追加に失敗しました"));
  // Refused without losing what was queued.
  EXPECT_EQ(8000, GetPlayerQueuedSamples(p));
  ASSERT_EQ(0, StartSoftSoundPlayer(p));
  // 0.3 seconds are 13230 frames, more than the 8000 queued.
  Play(0.3);
  std::vector<int16_t> left = PlayedLeft(), expected = LeftOf(frames);
  Append(expected, LeftOf(frames));
  EXPECT_EQ(-1, FirstDifference(left, expected, expected.size()));
}

TEST_F(PlayerTest, WindowDeactivationPausesPlayers) {
  int p = MakeSoftSoundPlayer2Ch16Bit44KHz();
  int idle = MakeSoftSoundPlayer2Ch16Bit44KHz();
  ASSERT_EQ(0, StartSoftSoundPlayer(p));
  SoftSoundHandleData* record = LookupRecord<SoftSoundHandleData>(p, HandleType::SoftwareSound);
  ASSERT_EQ(0, PauseAllSounds(1));
  EXPECT_EQ(0, AudioVoiceIsPlaying(record->Buffer));
  // The pause halts the voice beneath, while the player goes on reporting that it plays.
  EXPECT_EQ(1, IsSoftSoundPlayerPlaying(p));
  ASSERT_EQ(0, PauseAllSounds(0));
  EXPECT_EQ(1, AudioVoiceIsPlaying(record->Buffer));
  // The player that was never started must not be set going by the resume.
  EXPECT_EQ(0, AudioVoiceIsPlaying(LookupRecord<SoftSoundHandleData>(idle, HandleType::SoftwareSound)->Buffer));
}

}  // namespace
