// Sound files to PCM: WAVE files built here byte by byte (PCM, float, ADPCM made by small
// reference encoders, G.711), Ogg Vorbis made with libvorbisenc and MP3 made with LAME,
// checked for format, length and pitch; block-by-block reading against the whole, seeking,
// the disable mask, and refusal of truncated and corrupt files.
#include <gtest/gtest.h>
#include <lame/lame.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ChunkedStream.h"
#include "TestSupport.h"
#include "VorbisEncode.h"
#include "UmFile.h"
#include "UmMemory.h"
#include "UmSoundConvert.h"
#include "UmSystem.h"

namespace {

// ---------------------------------------------------------------- Building files

std::string Samples16(const std::vector<int16_t>& v) {
  std::string s;
  for (int16_t x : v) AppendLe16(s, x);
  return s;
}

// Each channel runs 7 frames ahead of the one before it, so a decoder that swaps channels or
// copies one into the other cannot match by chance: frame 0 of a stereo tone holds sin(0) on the
// left and the value of frame 7 on the right. The amplitude must stay within 32767, as the rounded
// value is cut to 16 bits without a clamp.
std::vector<int16_t> Sine(int frames, int channels, double hertz, int rate, double amplitude = 12000) {
  std::vector<int16_t> out(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      out[static_cast<size_t>(i) * channels + c] =
          static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hertz * (i + 7 * c) / rate)));
  return out;
}

// Copies instead of casting the pointer, so the byte string needs no alignment. Samples are taken
// in the machine's byte order, and an odd last byte is dropped: 7 bytes give 3 samples.
std::vector<int16_t> AsSamples(const std::string& bytes) {
  std::vector<int16_t> v(bytes.size() / 2);
  memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

// Each byte goes through uint8_t first, because a plain char may be signed: 0xFE would widen to -2
// and spoil the high bits. The bytes FE FF give 0xFFFE. The length is not checked, so the caller
// must know that both bytes are there.
size_t Le16At(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | (static_cast<size_t>(static_cast<uint8_t>(s[at + 1])) << 8);
}
// The cast to int16_t restores the sign that Le16At leaves out: the bytes FE FF read as 65534
// there and as -2 here.
int Sample16At(const std::string& s, size_t at) { return static_cast<int16_t>(Le16At(s, at)); }

// Pitch of one channel: upward crossings of a band around zero (so that the quiet lead-in
// and tail of a codec do not count), over the time from the first crossing to the last.
double Pitch(const std::vector<int16_t>& samples, int channels, int channel, int rate) {
  size_t frames = samples.size() / channels;
  long first = -1, last = -1, crossings = 0;
  // Set once the wave has gone below -2000 and cleared when it rises above 2000. A crossing counts
  // only after both, so ripple smaller than the band, or noise around zero, cannot count one
  // period twice.
  bool low = false;
  for (size_t i = 0; i < frames; ++i) {
    int v = samples[i * channels + channel];
    if (v < -2000) low = true;
    if (low && v > 2000) {
      low = false;
      if (first < 0) first = static_cast<long>(i);
      last = static_cast<long>(i);
      ++crossings;
    }
  }
  // One crossing marks no full period, and first would equal last, so the division below would be
  // by zero. A result of 0 also makes any pitch comparison fail for a silent channel.
  if (crossings < 2) return 0;
  // N crossings enclose N - 1 periods. One second of 440 Hz at 44100 Hz with 440 crossings has 439
  // periods over about 44000 frames, and 439 * 44100 / 44000 gives 440.
  return (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first);
}

// ---------------------------------------------------------------- Reference encoders

const int ImaIndex[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
// Step size for each value of the running index. The 89 entries are why ImaEncode clamps the index
// to 0..88; a wider clamp would read past the table.
const int ImaStep[89] = {7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
                         25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
                         88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
                         307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
                         1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
                         3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
                         12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// What one channel carries from nibble to nibble: the last value a decoder would have reached and
// its place in the step table. ImaEncodeAll sets Predictor anew at each block head but lets Index
// run on from block to block.
struct ImaChannel {
  int Predictor = 0;
  int Index = 0;
};

// Codes the distance to the predictor as a sign bit and three halving fractions of the step, then
// moves the state as a decoder would. With Predictor 0, Index 0 (step 7) and sample 10: 10 >= 7
// sets 4 and leaves 3, 3 >= 3 sets 2 and leaves 0, so the nibble is 6. The predictor becomes 0 + 3
// + 7 = 10 and the index 6.
int ImaEncode(ImaChannel& st, int sample) {
  int step = ImaStep[st.Index];
  int diff = sample - st.Predictor;
  int nibble = 0;
  if (diff < 0) {
    nibble = 8;
    diff = -diff;
  }
  if (diff >= step) { nibble |= 4; diff -= step; }
  if (diff >= step / 2) { nibble |= 2; diff -= step / 2; }
  if (diff >= step / 4) nibble |= 1;
  // The change is rebuilt from the nibble alone, with the decoder's own shifts, and not taken from
  // the sample. Encoder and decoder thus hold the same predictor, and the rounding loss of one
  // sample is made good by the next instead of adding up.
  int delta = step >> 3;
  if (nibble & 1) delta += step >> 2;
  if (nibble & 2) delta += step >> 1;
  if (nibble & 4) delta += step;
  st.Predictor = std::clamp((nibble & 8) ? st.Predictor - delta : st.Predictor + delta, -32768, 32767);
  st.Index = std::clamp(st.Index + ImaIndex[nibble], 0, 88);
  return nibble;
}

// IMA ADPCM blocks of `blockAlign` bytes; `decoded` receives what a decoder must give. The
// last block may be cut short after `lastBlockBytes` bytes (0: whole).
std::string ImaEncodeAll(const std::vector<int16_t>& pcm, int channels, int blockAlign, std::vector<int16_t>* decoded,
                         int* samplesPerBlock) {
  // The head of 4 bytes per channel holds one sample, and each further group of 4 bytes per
  // channel holds eight. A mono block of 256 bytes gives 252 / 4 * 8 + 1 = 505 frames, and a
  // stereo block of 512 gives 505 as well.
  int perBlock = (blockAlign - 4 * channels) / (4 * channels) * 8 + 1;
  *samplesPerBlock = perBlock;
  int frames = static_cast<int>(pcm.size()) / channels;
  std::string out;
  decoded->clear();
  ImaChannel st[2];
  for (int start = 0; start < frames; start += perBlock) {
    int count = std::min(perBlock, frames - start);
    // The block must start as zeros, since the nibbles are merged in with OR, two to a byte. The
    // fourth head byte of each channel is never written and stays zero.
    std::string block(static_cast<size_t>(blockAlign), '\0');
    std::vector<int16_t> blockOut(static_cast<size_t>(perBlock) * channels);
    for (int c = 0; c < channels; ++c) {
      // The head stores the first sample exactly, so any error built up in the block before ends
      // here. The index is not reset; it is written to the head as it stands, and a decoder can
      // therefore start at any block.
      st[c].Predictor = pcm[static_cast<size_t>(start) * channels + c];
      block[c * 4] = static_cast<char>(st[c].Predictor & 0xFF);
      block[c * 4 + 1] = static_cast<char>((st[c].Predictor >> 8) & 0xFF);
      block[c * 4 + 2] = static_cast<char>(st[c].Index);
      blockOut[c] = static_cast<int16_t>(st[c].Predictor);
      for (int k = 0; k < perBlock - 1; ++k) {
        int f = start + 1 + k;
        // Past the end of the input the block is filled up with encoded silence. These frames also
        // go to the expected output, so it can be longer than the input.
        int sample = f < frames ? pcm[static_cast<size_t>(f) * channels + c] : 0;
        int nibble = ImaEncode(st[c], sample);
        // Eight nibbles of one channel lie together in 4 bytes, then the 4 bytes of the next
        // channel follow, low nibble first. For stereo, channel 1 and k = 9 the byte is 8 + 1 * 8
        // + 4 + 0 = 20, and as k is odd the nibble goes to its high half.
        size_t at = 4 * channels + (k / 8) * 4 * channels + c * 4 + (k % 8) / 2;
        block[at] = static_cast<char>(block[at] | ((k & 1) ? nibble << 4 : nibble));
        // The predictor after encoding is exactly what a decoder reaches, so the expected output
        // comes out of the encoding itself and can be compared without a tolerance.
        blockOut[static_cast<size_t>(k + 1) * channels + c] = static_cast<int16_t>(st[c].Predictor);
      }
    }
    // A short last block still decodes whole: the padding samples are part of the output.
    (void)count;
    decoded->insert(decoded->end(), blockOut.begin(), blockOut.end());
    out += block;
  }
  return out;
}

// Factors in 256ths for the next delta, looked up by the raw 4-bit code, where 8 to 15 stand for
// -8 to -1. Small codes shrink the delta (230 / 256) and large ones widen it, up to threefold for
// -8.
const int MsAdapt[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};

// MS ADPCM blocks with coefficient set 1 (512, -256) in mono.
std::string MsEncodeMono(const std::vector<int16_t>& pcm, int blockAlign, std::vector<int16_t>* decoded) {
  // The head takes 7 bytes and holds two samples; every other byte holds two more. A block of 128
  // bytes gives 121 * 2 + 2 = 244 samples.
  int perBlock = (blockAlign - 7) * 2 + 2;
  std::string out;
  decoded->clear();
  // Only whole blocks are written and the rest of the input is left out: 2000 samples at 244 per
  // block give 8 blocks, or 1952 samples. Callers must therefore compare against the size of
  // decoded and not that of pcm.
  for (size_t start = 0; start + perBlock <= pcm.size(); start += perBlock) {
    std::string block;
    // s2 is the older sample and s1 the newer. The head stores the newer one first, yet the output
    // starts with the older, so the order of the writes below differs from the order of the two
    // push_back calls.
    int delta = 64, s2 = pcm[start], s1 = pcm[start + 1];
    block += static_cast<char>(1);
    AppendLe16(block, delta);
    AppendLe16(block, s1);
    AppendLe16(block, s2);
    decoded->push_back(static_cast<int16_t>(s2));
    decoded->push_back(static_cast<int16_t>(s1));
    int pending = -1;
    for (int n = 2; n < perBlock; ++n) {
      // With this coefficient pair the prediction is 2 * s1 - s2, a straight line through the last
      // two samples: 90 then 100 gives (51200 - 23040) >> 8 = 110.
      int predicted = (s1 * 512 + s2 * -256) >> 8;
      int code = static_cast<int>(std::lround(static_cast<double>(pcm[start + n] - predicted) / delta));
      code = std::clamp(code, -8, 7);
      // Uses the clamped code and not the source sample, so that s1 and s2 stay what a decoder
      // will have. Predicting from the original samples would drift away from the decoded sound.
      int value = std::clamp(predicted + code * delta, -32768, 32767);
      s2 = s1;
      s1 = value;
      int nibble = code & 0x0F;
      // The product is formed before the shift, as * binds tighter than >>. From a delta of 64,
      // code 0 gives 230 * 64 >> 8 = 57 and code 7 gives 614 * 64 >> 8 = 153. The floor of 16
      // keeps the delta from shrinking to nothing, which would end in a division by zero above.
      delta = std::max(16, MsAdapt[nibble] * delta >> 8);
      decoded->push_back(static_cast<int16_t>(value));
      // The first code of a pair goes to the high nibble, the other way round from IMA. After the
      // two head samples an even number of codes follows, (blockAlign - 7) * 2, so none is left
      // pending at the end of the block.
      if (pending < 0) {
        pending = nibble;
      } else {
        block += static_cast<char>((pending << 4) | nibble);
        pending = -1;
      }
    }
    out += block;
  }
  return out;
}

// The leading :: picks the encoder declared at global scope; without it this function would call
// itself without end. An empty result is reported here, at its source, before a converter's
// refusal of it could mislead.
std::string EncodeVorbis(const std::vector<int16_t>& pcm, int channels, int rate) {
  std::string ogg = ::EncodeVorbis(pcm, channels, rate);
  EXPECT_FALSE(ogg.empty());
  return ogg;
}

// Encodes at a constant 128 kbit/s with equal input and output rates, so LAME does no resampling
// that would change the length. summaryFrame turns on LAME's own tag frame, and the MP3 tests run
// both with and without it.
std::string EncodeMp3(const std::vector<int16_t>& pcm, int channels, int rate, bool summaryFrame) {
  lame_global_flags* gf = lame_init();
  lame_set_num_channels(gf, channels);
  lame_set_in_samplerate(gf, rate);
  lame_set_out_samplerate(gf, rate);
  lame_set_brate(gf, 128);
  lame_set_mode(gf, channels == 1 ? MONO : JOINT_STEREO);
  lame_set_bWriteVbrTag(gf, summaryFrame ? 1 : 0);
  EXPECT_GE(lame_init_params(gf), 0);
  int frames = static_cast<int>(pcm.size()) / channels;
  // LAME's documented worst case is 1.25 bytes per sample plus 7200; the further 16384 bytes leave
  // room for the flush, which is written into the same buffer behind the encoded data.
  std::vector<unsigned char> out(static_cast<size_t>(frames) * 5 / 4 + 7200 + 16384);
  int written = channels == 2
                    ? lame_encode_buffer_interleaved(gf, const_cast<short*>(pcm.data()), frames, out.data(),
                                                     static_cast<int>(out.size()))
                    : lame_encode_buffer(gf, pcm.data(), nullptr, frames, out.data(), static_cast<int>(out.size()));
  EXPECT_GE(written, 0);
  // The encoder holds back the last samples until it is flushed; without this call the end of the
  // sound would be missing. The room passed is what the first call left over.
  int flushed = lame_encode_flush(gf, out.data() + written, static_cast<int>(out.size()) - written);
  EXPECT_GE(flushed, 0);
  lame_close(gf);
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(written + flushed));
}

// ---------------------------------------------------------------- Converting

struct Converted {
  // The defaults describe a refused file: not accepted, a total of -1 and no PCM. All returns them
  // untouched when set-up fails, so a test must look at Accepted before it trusts the other
  // fields.
  bool Accepted = false;
  WAVEFORMATEX Format = {};
  int Total = -1;
  std::string Pcm;
};

// Shared ground for the conversion tests. The temporary directory, the log and the conversion
// system live for the whole suite, while the input bytes and their memory streams belong to one
// test and are given up with it. All decodes a file in one go and Pieces through repeated reads,
// and the tests compare the two or hold them against a reference.
class SoundConvertTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = MakeTempDirectory("ulmox-sound-convert-");
    StartTestLog(Dir);
    StartSoundConversion();
  }
  static void TearDownTestSuite() {
    StopSoundConversion();
    RemoveTree(Dir);
  }

  // Sets a converter up over the bytes (kept alive by the fixture).
  bool Open(SoundConverter* c, const std::string& bytes, int disable = 0, int vorbisBytes = 2, int alternate = 0) {
    Held.push_back(bytes);
    const std::string& kept = Held.back();
    void* memory = OpenMemoryStream(kept.data(), kept.size());
    Streams.push_back(memory);
    // This pair of function table and handle is a local that ends with Open, while the tests go on
    // reading through the converter. They therefore rely on SetupConverter keeping its own copy of
    // it. The memory stream itself stays open until TearDown, whether or not the file was
    // accepted.
    StreamData source = {MemoryStreamFunctions, memory};
    return SetupConverter(c, &source, disable, vorbisBytes, alternate) == 0;
  }

  Converted All(const std::string& bytes, int disable = 0, int vorbisBytes = 2, int alternate = 0) {
    Converted out;
    SoundConverter c;
    if (!Open(&c, bytes, disable, vorbisBytes, alternate)) return out;
    out.Accepted = true;
    // Asked for before anything is decoded, so it is the length the converter claims in advance.
    // Comparing it with the size of Pcm then tests the claim.
    out.Total = ConvertTotalBytes(&c);
    void* data = nullptr;
    int size = 0;
    // EXPECT is used because the ASSERT macros return without a value and so only work in void
    // functions. The buffer handed back belongs to the caller and has to go back through UM_FREE,
    // or the count in TearDown would not match.
    EXPECT_EQ(0, ConvertAllFast(&c, &out.Format, &data, &size));
    out.Pcm.assign(static_cast<char*>(data), static_cast<size_t>(size));
    UM_FREE(data);
    EXPECT_EQ(0, CloseConverter(&c));
    return out;
  }

  // Reads everything in pieces of `piece` bytes.
  std::string Pieces(const std::string& bytes, int piece) {
    SoundConverter c;
    // A word that is no valid decode of the test files, so a refusal shows up as a mismatch
    // against the whole decode and not as an empty sound.
    if (!Open(&c, bytes)) return "refused";
    std::string out;
    std::vector<char> buffer(static_cast<size_t>(piece));
    for (;;) {
      int got = ConvertRead(&c, buffer.data(), piece);
      EXPECT_GE(got, 0);
      if (got <= 0) break;
      out.append(buffer.data(), static_cast<size_t>(got));
      // A read may give less than asked only at the end of the sound. The next read must then
      // answer 0; a converter that came up short in the middle would return more data here and
      // fail.
      if (got < piece) {
        EXPECT_EQ(0, ConvertRead(&c, buffer.data(), piece));
        break;
      }
    }
    CloseConverter(&c);
    return out;
  }

  void SetUp() override { AllocationsAtStart = GetTrackedAllocCount(); }
  // The streams are closed before the count is taken, so that nothing they hold can count against
  // the converters. A refused file goes through the same check, which makes each refusal test a
  // leak test for the set-up path too.
  void TearDown() override {
    for (void* s : Streams) CloseMemoryStream(s);
    // Whatever a converter allocated went with it.
    EXPECT_EQ(AllocationsAtStart, GetTrackedAllocCount());
  }
  int AllocationsAtStart = 0;

  static std::string Dir;
  std::vector<std::string> Held;
  std::vector<void*> Streams;
};
std::string SoundConvertTest::Dir;

// What the outside decoders make of a file: 16-bit samples, interleaved, in the machine's
// byte order; "<failed>" when the command fails.
std::string DecodedByCommand(const std::string& file, const std::string& dir, const std::string& command) {
  // Writes the bytes to a file, puts the two paths in place of IN and OUT in the command and runs
  // it through the shell. Replacement goes on until neither word is left, so dir must contain
  // neither of them in capitals.
  std::string in = dir + "/reference.in", out = dir + "/reference.raw";
  WriteWholeFile(in, file);
  // The output name is the same for every call. A file left from the last one could pass for the
  // result of a command that succeeded without writing anything.
  remove(out.c_str());
  std::string line = command;
  for (size_t at; (at = line.find("IN")) != std::string::npos;) line.replace(at, 2, in);
  for (size_t at; (at = line.find("OUT")) != std::string::npos;) line.replace(at, 3, out);
  if (std::system((line + " 2>/dev/null").c_str()) != 0) return "<failed>";
  return ReadWholeFile(out);
}
// The options ask for raw, little-endian, signed 16-bit samples without a header, so the output
// can be compared byte for byte with the converter's.
std::string Oggdec(const std::string& ogg, const std::string& dir) {
  return DecodedByCommand(ogg, dir, "oggdec -Q -R -e 0 -b 16 -s 1 -o OUT IN");
}
// Without gapless trimming: the engine hands out every decoded frame.
std::string Mpg123(const std::string& mp3, const std::string& dir) {
  // With -s mpg123 writes raw samples to standard output, hence the redirection; the error stream
  // is turned away later, in DecodedByCommand.
  return DecodedByCommand(mp3, dir, "mpg123 -q --no-gapless -s IN > OUT");
}

// ---------------------------------------------------------------- RIFF PCM

TEST_F(SoundConvertTest, PcmWavesComeOutAsStored) {
  // The length is given because the string holds a zero byte at its start; built from the literal
  // alone it would be empty.
  std::string pcm8("\x00\x40\x80\xC0\xFF\x7F", 6);
  std::string pcm16 = Samples16({0, 1000, -1000, 32767, -32768, 5, -5, 77});
  // In the bare format the bits field says 99 and must be ignored: 4 bytes per frame over 2
  // channels give 16 bits. In the last case 16 bytes of samples plus "xy" make 18, of which only
  // the four whole frames of 4 bytes may come out.
  struct Case {
    const char* Name;
    std::string File;
    int Channels, Rate, Bits;
    std::string Pcm;
  } cases[] = {
      {"8-bit mono", WaveFile(WaveFmtBody(1, 1, 8000, 8, 1), pcm8), 1, 8000, 8, pcm8},
      {"16-bit stereo", WaveFile(WaveFmtBody(1, 2, 44100, 16, 4), pcm16), 2, 44100, 16, pcm16},
      {"bare 16-byte fmt takes bits from block align", WaveFile(WaveFmtBody(1, 2, 22050, 99, 4, "", true), pcm16), 2,
       22050, 16, pcm16},
      {"bext before fmt",
       RiffWave(RiffChunk("bext", std::string(13, 'b')) + RiffChunk("fmt ", WaveFmtBody(1, 1, 8000, 8, 1)) +
                RiffChunk("data", pcm8)),
       1, 8000, 8, pcm8},
      {"odd chunk before data skipped with its pad",
       RiffWave(RiffChunk("fmt ", WaveFmtBody(1, 1, 11025, 16, 2)) + RiffChunk("LIST", "abc") +
                RiffChunk("data", pcm16)),
       1, 11025, 16, pcm16},
      {"partial last frame dropped", WaveFile(WaveFmtBody(1, 2, 8000, 16, 4), pcm16 + "xy"), 2, 8000, 16, pcm16},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.Name);
    Converted r = All(t.File);
    ASSERT_TRUE(r.Accepted);
    EXPECT_EQ(1, r.Format.wFormatTag);
    EXPECT_EQ(t.Channels, r.Format.nChannels);
    EXPECT_EQ(static_cast<uint32_t>(t.Rate), r.Format.nSamplesPerSec);
    EXPECT_EQ(t.Bits, r.Format.wBitsPerSample);
    EXPECT_EQ(t.Channels * t.Bits / 8, r.Format.nBlockAlign);
    EXPECT_EQ(static_cast<uint32_t>(t.Rate * r.Format.nBlockAlign), r.Format.nAvgBytesPerSec);
    EXPECT_EQ(0, r.Format.cbSize);
    EXPECT_EQ(static_cast<int>(t.Pcm.size()), r.Total);
    EXPECT_EQ(t.Pcm, r.Pcm);
  }
}

TEST_F(SoundConvertTest, FloatWavesBecome16BitPcm) {
  // The scale is 32768, so 0.5 becomes 16384 and -0.25 becomes -8192, while 1.0 would be 32768 and
  // is held at 32767. Values beyond the range are clamped and not wrapped, and a NaN, which no
  // comparison could clamp, has to come out as 0.
  const float values[] = {1.0f, -1.0f, 0.5f, -0.25f, 2.0f, -3.0f, 1e-9f, std::nanf("")};
  const int16_t expected[] = {32767, -32768, 16384, -8192, 32767, -32768, 0, 0};
  std::string data32, data64;
  for (float v : values) {
    data32.append(reinterpret_cast<const char*>(&v), 4);
    // Widening a float to a double is exact, so both depths hold the same values and share one
    // list of expected samples.
    double d = v;
    data64.append(reinterpret_cast<const char*>(&d), 8);
  }
  for (int bits : {32, 64}) {
    SCOPED_TRACE(bits);
    const std::string& data = bits == 32 ? data32 : data64;
    Converted r = All(WaveFile(WaveFmtBody(3, 2, 48000, bits, 2 * bits / 8), data));
    ASSERT_TRUE(r.Accepted);
    EXPECT_EQ(1, r.Format.wFormatTag);
    EXPECT_EQ(16, r.Format.wBitsPerSample);
    EXPECT_EQ(4, r.Format.nBlockAlign);
    // Eight values in two channels are four frames of 4 bytes, for the 32-bit and the 64-bit input
    // alike.
    EXPECT_EQ(16, r.Total);
    EXPECT_EQ(std::vector<int16_t>(std::begin(expected), std::end(expected)), AsSamples(r.Pcm));
  }
}

// What sox writes beyond 16 bits or two channels (WAVE_FORMAT_EXTENSIBLE, with a channel
// mask), and plain 24- and 32-bit files, come out as 16-bit (8-bit from 8) stereo at most:
// the depth reduced as sox reduces it, the channels mixed down by their speakers with every
// channel scaled so that no sum clips, as sox's remix with the same shares gives.
TEST_F(SoundConvertTest, WideAndManyChannelWavesBecomeWhatAVoicePlays) {
  // Shares of a 5.1 file: front left and right 1, centre and backs 0.7071, the LFE none,
  // all divided by their sum on one side, 2.4142.
  const std::string surround = "remix 1v0.414214,3v0.292893,5v0.292893 2v0.414214,3v0.292893,6v0.292893";
  // Where a side is made of one front channel and one at 0.7071, both are divided by 1.7071: 1 /
  // 1.7071 = 0.585786 and 0.7071 / 1.7071 = 0.414214. The shares add up to 1, which is what rules
  // out clipping.
  struct Case {
    const char* Name;
    const char* Made;       // sox options of the file
    const char* Reference;  // what sox does to it for the reference
    int Channels, Bits;     // of the output
    bool Extensible;
  } cases[] = {
      {"24-bit stereo", "-c 2 -b 24", "", 2, 16, true},
      {"32-bit stereo", "-c 2 -b 32", "", 2, 16, true},
      {"24-bit mono", "-c 1 -b 24", "", 1, 16, true},
      {"float with four channels", "-c 4 -b 32 -e floating-point",
       "remix 1v0.585786,3v0.414214 2v0.585786,4v0.414214", 2, 16, false},
      {"16-bit 5.1", "-c 6 -b 16", surround.c_str(), 2, 16, true},
      {"24-bit 5.1", "-c 6 -b 24", surround.c_str(), 2, 16, true},
      {"24-bit three channels", "-c 3 -b 24", "remix 1v0.585786,3v0.414214 2v0.585786,3v0.414214", 2, 16, true},
      {"8-bit quadraphonic", "-c 4 -b 8 -e unsigned", "remix 1v0.585786,3v0.414214 2v0.585786,4v0.414214", 2, 8,
       true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.Name);
    std::string made = Dir + "/wide.wav", raw = Dir + "/wide.raw";
    // The -D option turns sox's dither off; its random noise would make the reference differ from
    // run to run. The sines have different frequencies, so a channel mixed in from the wrong place
    // changes the result.
    ASSERT_EQ(0, system(("sox -D -n -r 22050 " + std::string(t.Made) + " " + made +
                         " synth 0.25 sine 300 sine 500 sine 700 sine 900 sine 1100 sine 1300 vol 0.9")
                            .c_str()));
    std::string file = ReadWholeFile(made);
    // The format tag stands at byte 20, after the 12-byte RIFF header and the 8-byte header of the
    // fmt chunk. The check makes sure that sox really wrote the kind of header the case is meant
    // to test.
    EXPECT_EQ(t.Extensible, Le16At(file, 20) == 0xFFFE);
    std::string as = t.Bits == 8 ? " -e unsigned -b 8 " : " -e signed -b 16 ";
    ASSERT_EQ(0, system(("sox -D " + made + " -t raw" + as + raw + " " + t.Reference).c_str()));
    std::string reference = ReadWholeFile(raw);
    Converted r = All(file);
    ASSERT_TRUE(r.Accepted);
    EXPECT_EQ(t.Channels, r.Format.nChannels);
    EXPECT_EQ(t.Bits, r.Format.wBitsPerSample);
    EXPECT_EQ(22050u, r.Format.nSamplesPerSec);
    EXPECT_EQ(t.Channels * t.Bits / 8, r.Format.nBlockAlign);
    EXPECT_EQ(static_cast<int>(r.Pcm.size()), r.Total);
    ASSERT_EQ(reference.size(), r.Pcm.size());
    int worst = 0;
    // Steps by one output sample, 1 or 2 bytes. 8-bit samples are unsigned and must be widened as
    // such, or 127 and 128 would look 255 apart. The worst difference is collected first so that
    // one wrong file gives one failure, not thousands.
    for (size_t i = 0; i < r.Pcm.size(); i += t.Bits / 8) {
      int got = t.Bits == 8 ? static_cast<uint8_t>(r.Pcm[i]) : Sample16At(r.Pcm, i);
      int want = t.Bits == 8 ? static_cast<uint8_t>(reference[i]) : Sample16At(reference, i);
      worst = std::max(worst, std::abs(got - want));
    }
    EXPECT_LE(worst, 1);
    // Read in small pieces and from a seek, the same samples.
    EXPECT_EQ(r.Pcm, Pieces(file, 7 * r.Format.nBlockAlign + 1));
    SoundConverter c;
    ASSERT_TRUE(Open(&c, file));
    // A quarter of a second at 22050 Hz is about 5500 frames, so frame 1000 and the 100 after it
    // lie well inside. Seeks count output frames, which is why the offset below is multiplied by
    // the output's block align and not by the file's.
    ASSERT_EQ(0, ConvertSeek(&c, 1000));
    std::string after(100 * r.Format.nBlockAlign, '\0');
    ASSERT_EQ(static_cast<int>(after.size()), ConvertRead(&c, after.data(), static_cast<int>(after.size())));
    EXPECT_EQ(r.Pcm.substr(1000 * r.Format.nBlockAlign, after.size()), after);
    CloseConverter(&c);
  }
}

// Extensible formats that say something else than PCM or float samples, or that do not
// hold together, are refused with a reason.
TEST_F(SoundConvertTest, ExtensibleFormatsMustHoldTogether) {
  // Builds a file of 40 frames with an extensible header. fixedTail false damages one byte of the
  // sub-format GUID behind its leading format tag, so the tag still reads as PCM while the GUID as
  // a whole is no longer the standard one.
  auto extensible = [](int channels, int bits, int validBits, uint32_t mask, uint16_t subTag, bool fixedTail) {
    std::string extra = WaveExtensibleExtra(validBits, mask, subTag);
    if (!fixedTail) extra[10] = 9;
    int block = channels * bits / 8;
    return WaveFile(WaveFmtBody(0xFFFE, channels, 8000, bits, block, extra), std::string(block * 40, '\x01'));
  };
  struct Case {
    const char* Name;
    std::string File;
    const char* Reason;  // null: accepted
  } cases[] = {
      {"PCM with a mask of its own", extensible(4, 16, 16, 0x1 | 0x2 | 0x8 | 0x100, 1, true), nullptr},
      {"20 valid bits in 24", extensible(2, 24, 20, 0x3, 1, true), nullptr},
      {"more valid bits than sample bits", extensible(2, 16, 24, 0x3, 1, true), "more valid bits than sample bits"},
      {"another sub-format", extensible(2, 16, 16, 0x3, 0x1234, true), "unsupported format tag"},
      {"a GUID of another kind", extensible(2, 16, 16, 0x3, 1, false), "unsupported format tag"},
      {"extra bytes cut short", WaveFile(WaveFmtBody(0xFFFE, 2, 8000, 16, 4, std::string(10, '\0')),
                                         std::string(40, '\0')), "extensible format too short"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.Name);
    // The log is shared by the whole suite and only grows. Noting its size first lets the check
    // see just the text that this file added; an earlier case with the same reason would otherwise
    // satisfy it.
    size_t logBefore = ReadTestLog().size();
    Converted r = All(t.File);
    EXPECT_EQ(t.Reason == nullptr, r.Accepted);
    if (t.Reason != nullptr) {
      EXPECT_NE(std::string::npos, ReadTestLog().substr(logBefore).find(t.Reason));
    }
  }
  // Four channels: front left and right, an LFE that is left out and a back centre shared
  // by both sides (0.7071 of it against 1 of each front, all over 1.7071).
  std::string four;
  // The left-out third channel is by far the loudest, so any trace of it would show. The expected
  // pair is (1000 + 2828.4) / 1.7071 = 2243 on the left and (-2000 + 2828.4) / 1.7071 = 485 on the
  // right.
  for (int16_t v : {1000, -2000, 30000, 4000}) AppendLe16(four, v);
  // The samples lie in the order of the mask's bits: front left 0x1, front right 0x2, LFE 0x8,
  // back centre 0x100. Changing the mask changes which speaker each of the four values belongs to.
  std::string extra = WaveExtensibleExtra(16, 0x1 | 0x2 | 0x8 | 0x100, 1);
  Converted r = All(WaveFile(WaveFmtBody(0xFFFE, 4, 8000, 16, 8, extra), four));
  ASSERT_TRUE(r.Accepted);
  EXPECT_EQ((std::vector<int16_t>{static_cast<int16_t>(std::lround((1000 + 0.70710678 * 4000) / 1.70710678)),
                                  static_cast<int16_t>(std::lround((-2000 + 0.70710678 * 4000) / 1.70710678))}),
            AsSamples(r.Pcm));
}

TEST_F(SoundConvertTest, MalformedWavesAreRefused) {
  std::string pcm16 = Samples16({1, 2, 3, 4});
  std::string good = WaveFile(WaveFmtBody(1, 2, 8000, 16, 4), pcm16);
  struct Case {
    const char* Name;
    std::string File;
  } cases[] = {
      {"empty", ""},
      {"RIFF of another kind", std::string("RIFF\x10\0\0\0AVI ", 12) + good.substr(12)},
      {"cut inside the header", good.substr(0, 10)},
      {"cut inside fmt", good.substr(0, 30)},
      {"cut before the data chunk", good.substr(0, 36)},
      {"data header with none of its data", good.substr(0, 44)},
      {"fmt longer than the file", RiffWave(std::string("fmt \xFF\xFF\0\0", 8) + WaveFmtBody(1, 1, 8000, 8, 1))},
      {"another chunk before fmt",
       RiffWave(RiffChunk("LIST", "ab") + RiffChunk("fmt ", WaveFmtBody(1, 2, 8000, 16, 4)) +
                RiffChunk("data", pcm16))},
      {"two bext chunks", RiffWave(RiffChunk("bext", "a") + RiffChunk("bext", "b") +
                                   RiffChunk("fmt ", WaveFmtBody(1, 2, 8000, 16, 4)) + RiffChunk("data", pcm16))},
      {"no data chunk", RiffWave(RiffChunk("fmt ", WaveFmtBody(1, 2, 8000, 16, 4)) + RiffChunk("LIST", "abcd"))},
      {"skipped chunk longer than the file",
       RiffWave(RiffChunk("fmt ", WaveFmtBody(1, 2, 8000, 16, 4)) + "junk\xF0\xFF\xFF\x7F")},
      {"fmt shorter than 16 bytes",
       RiffWave(RiffChunk("fmt ", WaveFmtBody(1, 2, 8000, 16, 4).substr(0, 14)) + RiffChunk("data", pcm16))},
      {"no channels", WaveFile(WaveFmtBody(1, 0, 8000, 16, 4), pcm16)},
      {"zero rate", WaveFile(WaveFmtBody(1, 2, 0, 16, 4), pcm16)},
      {"absurd rate", WaveFile(WaveFmtBody(1, 2, 2000000000, 16, 4), pcm16)},
      {"rate below what a voice plays", WaveFile(WaveFmtBody(1, 2, 99, 16, 4), pcm16)},
      {"rate above what a voice plays", WaveFile(WaveFmtBody(1, 2, 200001, 16, 4), pcm16)},
      {"no whole sample frame", WaveFile(WaveFmtBody(1, 2, 8000, 16, 4), "xyz")},
      {"nine channels", WaveFile(WaveFmtBody(1, 9, 8000, 8, 9), pcm16)},
      {"block align against bits", WaveFile(WaveFmtBody(1, 2, 8000, 16, 3), pcm16)},
      {"12-bit samples", WaveFile(WaveFmtBody(1, 1, 8000, 12, 2), pcm16)},
      {"64 channels", WaveFile(WaveFmtBody(1, 64, 8000, 8, 64), pcm16)},
      {"unknown format tag", WaveFile(WaveFmtBody(0x1234, 1, 8000, 8, 1), pcm16)},
      {"float of 16 bits", WaveFile(WaveFmtBody(3, 1, 8000, 16, 2), pcm16)},
  };
  // Only the refusal counts here; the reasons are checked in the test of the log lines. The files
  // go through All, so memory kept by a refused set-up fails the allocation count in TearDown.
  for (const Case& t : cases) {
    SCOPED_TRACE(t.Name);
    EXPECT_FALSE(All(t.File).Accepted);
  }
}

// WAVE files made by sox and then cut inside their data chunk, or written through a pipe
// (sox cannot go back to fill in the size, and other tools write 0xFFFFFFFF there): what is
// in the file plays, as sox itself decodes the whole file, and the log says the file is short.
// Bytes of output that one block of the file's data gives (whole output frames).
size_t outPerSourceBlock(const Converted& full, const std::string& whole, size_t data) {
  // The block align field is at byte 32: the fmt body starts at 20 and the tag, channel count,
  // rate and byte rate take 12 bytes. For ADPCM this is a whole compressed block, not a sample
  // frame.
  size_t sourceBlock = Le16At(whole, 32);
  size_t inBlock = full.Format.nBlockAlign;
  // Output bytes per source block, rounded down to whole output frames. For stereo float, 2400
  // source frames of 8 bytes give 9600 bytes of PCM, so 9600 / 2400 = 4. The data must hold at
  // least one source block, since that number is the divisor.
  return full.Pcm.size() / ((whole.size() - data) / sourceBlock) / inBlock * inBlock;
}

TEST_F(SoundConvertTest, CutAndUnsizedWavesPlayWhatIsThere) {
  struct Encoding {
    const char* Name;
    const char* SoxOptions;
    int Tolerance;  // sox rounds float samples where the converter truncates
  } encodings[] = {
      {"16-bit PCM", "-e signed -b 16", 0},
      {"8-bit PCM", "-e unsigned -b 8", 0},
      {"32-bit float", "-e floating-point -b 32", 1},
      {"IMA ADPCM", "-e ima-adpcm", 0},
      {"mu-law", "-e u-law", 0},
  };
  for (const Encoding& e : encodings) {
    SCOPED_TRACE(e.Name);
    std::string made = Dir + "/made.wav", piped = Dir + "/piped.wav", raw = Dir + "/ref.raw";
    std::string synth = std::string(" -r 8000 -c 2 ") + e.SoxOptions;
    // Made twice with the same settings: once into a file, where sox can go back and fill in the
    // sizes, and once through cat, where it cannot. The samples are the same, so one reference
    // serves both.
    ASSERT_EQ(0, system(("sox -D -n" + synth + " " + made + " synth 0.3 sine 440 sine 660").c_str()));
    ASSERT_EQ(0, system(("sox -D -n" + synth + " -t wav - synth 0.3 sine 440 sine 660 2>/dev/null | cat > " + piped).c_str()));
    std::string whole = ReadWholeFile(made);
    Converted full = All(whole);
    ASSERT_TRUE(full.Accepted);
    // The reference: sox's own decode of the whole file, as the converter's output format.
    std::string bits = full.Format.wBitsPerSample == 8 ? "-e unsigned -b 8" : "-e signed -b 16";
    ASSERT_EQ(0, system(("sox -D " + made + " -t raw " + bits + " " + raw).c_str()));
    std::string reference = ReadWholeFile(raw);
    ASSERT_EQ(reference.size(), full.Pcm.size());

    // Skips the chunk's name and its 4-byte size, so data is where the samples start and data - 4
    // is the size field that gets overwritten below.
    size_t data = whole.find("data") + 8;
    std::string unsized = whole;
    // An array of four chars without a terminator, so the length has to be passed to replace.
    const char all[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
    unsized.replace(data - 4, 4, all, 4);
    struct Cut {
      const char* Name;
      std::string File;
      size_t Present;  // data bytes in the file
    } cuts[] = {
        {"cut a third into the data", whole.substr(0, data + (whole.size() - data) / 3), (whole.size() - data) / 3},
        {"cut one byte short", whole.substr(0, whole.size() - 1), whole.size() - data - 1},
        {"cut after a few bytes", whole.substr(0, data + 5), 5},
        {"size 0xFFFFFFFF", unsized, whole.size() - data},
        {"size left as sox writes it to a pipe", ReadWholeFile(piped), whole.size() - data},
    };
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(cut.Name);
      size_t logBefore = ReadTestLog().size();
      Converted r = All(cut.File);
      size_t sourceBlock = Le16At(whole, 32);
      // Five bytes of data hold a whole frame of 16-bit stereo (4 bytes) but none of 32-bit float
      // stereo (8 bytes) and no ADPCM block. The first must play and the others may be refused, so
      // a refusal is checked against the block size instead of being failed outright.
      if (!r.Accepted) {
        // Refused only when not one whole frame is there: nothing to play.
        EXPECT_LT(cut.Present, sourceBlock);
        continue;
      }
      EXPECT_EQ(full.Format.nChannels, r.Format.nChannels);
      EXPECT_EQ(full.Format.nSamplesPerSec, r.Format.nSamplesPerSec);
      EXPECT_EQ(static_cast<int>(r.Pcm.size()), r.Total);
      // Has to be an ASSERT: the loop below indexes the reference by positions in the decoded
      // sound and would run past its end if the sound were longer.
      ASSERT_LE(r.Pcm.size(), reference.size());
      // At least the whole sample frames (or whole ADPCM blocks) that are there.
      EXPECT_GE(r.Pcm.size(), cut.Present / sourceBlock * outPerSourceBlock(full, whole, data));
      for (size_t i = 0; i < r.Pcm.size(); i += full.Format.wBitsPerSample / 8) {
        int got = full.Format.wBitsPerSample == 8 ? static_cast<uint8_t>(r.Pcm[i]) : Sample16At(r.Pcm, i);
        int want = full.Format.wBitsPerSample == 8 ? static_cast<uint8_t>(reference[i]) : Sample16At(reference, i);
        // The first sample outside the tolerance is reported with its place, then the loop stops,
        // as one shifted block would otherwise fill the output with failures.
        if (std::abs(got - want) > e.Tolerance) {
          ADD_FAILURE() << "byte " << i << ": " << got << " against sox's " << want;
          break;
        }
      }
      std::string added = ReadTestLog().substr(logBefore);
      EXPECT_NE(std::string::npos, added.find("WAVE ファイルが短すぎます")) << added;
    }
    // A whole file says nothing of the kind.
    size_t logBefore = ReadTestLog().size();
    EXPECT_TRUE(All(whole).Accepted);
    EXPECT_EQ(std::string::npos, ReadTestLog().substr(logBefore).find("WAVE ファイルが短すぎます"));
  }
}

TEST_F(SoundConvertTest, DisableMaskSkipsDecoders) {
  std::string wave = WaveFile(WaveFmtBody(1, 1, 8000, 8, 1), "abc");
  EXPECT_FALSE(All(wave, SoundConvertDisable_RiffPcm).Accepted);
  // The inverted mask turns off everything but the decoder under test, which shows that this
  // decoder takes the file by itself. The line before shows that no other decoder takes it
  // instead.
  EXPECT_TRUE(All(wave, ~SoundConvertDisable_RiffPcm).Accepted);
  std::vector<int16_t> pcm = Sine(4000, 1, 440, 8000);
  std::string ogg = EncodeVorbis(pcm, 1, 8000);
  EXPECT_FALSE(All(ogg, SoundConvertDisable_OggVorbis).Accepted);
  EXPECT_TRUE(All(ogg, SoundConvertDisable_Mp3 | SoundConvertDisable_RiffPcm).Accepted);
  std::string mp3 = EncodeMp3(Sine(8000, 1, 440, 16000), 1, 16000, false);
  EXPECT_FALSE(All(mp3, SoundConvertDisable_Mp3).Accepted);
  EXPECT_TRUE(All(mp3, SoundConvertDisable_OggVorbis).Accepted);
}

// ---------------------------------------------------------------- Compressed WAVE formats

TEST_F(SoundConvertTest, ImaAdpcmMatchesTheReferenceEncoder) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    std::vector<int16_t> pcm = Sine(3000, channels, 523.25, 22050);
    // Both channel counts give 505 frames per block, so 3000 frames need 6 blocks. The encoder
    // pads the last one, and the expected output is 6 * 505 = 3030 frames long.
    int blockAlign = 256 * channels, perBlock = 0;
    std::vector<int16_t> expected;
    std::string data = ImaEncodeAll(pcm, channels, blockAlign, &expected, &perBlock);
    std::string extra;
    // The extra bytes of an IMA format hold the frames per block, here the number the encoder
    // worked out from the same block size.
    AppendLe16(extra, perBlock);
    Converted r = All(WaveFile(WaveFmtBody(0x11, channels, 22050, 4, blockAlign, extra), data));
    ASSERT_TRUE(r.Accepted);
    EXPECT_EQ(16, r.Format.wBitsPerSample);
    EXPECT_EQ(channels * 2, r.Format.nBlockAlign);
    EXPECT_EQ(static_cast<int>(expected.size() * 2), r.Total);
    EXPECT_EQ(expected, AsSamples(r.Pcm));
    // The decoded sound follows the original closely.
    std::vector<int16_t> got = AsSamples(r.Pcm);
    double worst = 0;
    // The first 200 frames are left out because the step index starts at 0, with a step of 7, and
    // needs some samples to grow to the size of the tone. The loop ends with the source, as the
    // padding has no original to compare with.
    for (size_t i = 200 * channels; i < pcm.size(); ++i) worst = std::max(worst, std::fabs(got[i] - pcm[i]));
    EXPECT_LT(worst, 1500);

    // A last block cut short gives the samples its whole nibble groups hold.
    int cut = 4 * channels + 4 * channels * 3;  // head and three groups: 1 + 24 frames
    std::string shorter = data.substr(0, data.size() - blockAlign + cut);
    Converted c = All(WaveFile(WaveFmtBody(0x11, channels, 22050, 4, blockAlign, extra), shorter));
    ASSERT_TRUE(c.Accepted);
    // Samples of the blocks in front of the cut one: (6 - 1) * 505 = 2525 frames. With the 25 left
    // in the last block the mono output is 2550 samples, or 5100 bytes.
    size_t whole = (data.size() / blockAlign - 1) * perBlock * channels;
    ASSERT_EQ((whole + 25 * channels) * 2, c.Pcm.size());
    EXPECT_EQ(static_cast<int>(c.Pcm.size()), c.Total);
    EXPECT_EQ(std::vector<int16_t>(expected.begin(), expected.begin() + whole + 25 * channels), AsSamples(c.Pcm));
  }
}

TEST_F(SoundConvertTest, MsAdpcmMatchesTheReferenceEncoder) {
  std::vector<int16_t> pcm = Sine(2000, 1, 300, 11025);
  int blockAlign = 128;
  std::vector<int16_t> expected;
  std::string data = MsEncodeMono(pcm, blockAlign, &expected);
  // The format's extra bytes are the samples per block (244 here), the number of coefficient pairs
  // and then the pairs. The encoder names set 1 in each block head, which is the pair 512, -256 of
  // this table.
  std::string extra;
  AppendLe16(extra, (blockAlign - 7) * 2 + 2);
  AppendLe16(extra, 7);
  const int coefs[7][2] = {{256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};
  for (auto& pair : coefs) {
    AppendLe16(extra, pair[0]);
    AppendLe16(extra, pair[1]);
  }
  Converted r = All(WaveFile(WaveFmtBody(2, 1, 11025, 4, blockAlign, extra), data));
  ASSERT_TRUE(r.Accepted);
  EXPECT_EQ(expected, AsSamples(r.Pcm));
  EXPECT_EQ(static_cast<int>(r.Pcm.size()), r.Total);
  std::vector<int16_t> got = AsSamples(r.Pcm);
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - pcm[i]));
  EXPECT_LT(worst, 1500);

  // The standard coefficients are used when the format names none; a predictor number
  // beyond the table ends the data instead of reading past it.
  Converted bare = All(WaveFile(WaveFmtBody(2, 1, 11025, 4, blockAlign), data));
  ASSERT_TRUE(bare.Accepted);
  EXPECT_EQ(expected, AsSamples(bare.Pcm));
  std::string forged = data;
  // The first byte of each block names its coefficient set, and byte 128 opens the second block.
  // Set 9 lies beyond the seven known ones, so just the first block's 244 samples may come out.
  forged[blockAlign] = 9;
  Converted cut = All(WaveFile(WaveFmtBody(2, 1, 11025, 4, blockAlign), forged));
  ASSERT_TRUE(cut.Accepted);
  EXPECT_EQ(std::vector<int16_t>(expected.begin(), expected.begin() + (blockAlign - 7) * 2 + 2), AsSamples(cut.Pcm));
}

TEST_F(SoundConvertTest, G711CodesDecodeToKnownValues) {
  // G.711 stores its codes with bits inverted, and a set top bit means positive. Mu-law 0xEF
  // inverts to 0x10, segment 1 with mantissa 0, which is (132 << 1) - 132 = 132. A-law 0xD5 with
  // its alternate bits turned back is 0x80, the smallest positive step, 8. Mu-law has two codes
  // for zero, A-law none.
  struct Case {
    int Tag;
    std::string Codes;
    std::vector<int16_t> Values;
  } cases[] = {
      {7, std::string("\xFF\x7F\x00\x80\xEF", 5), {0, 0, -32124, 32124, 132}},
      {6, std::string("\xD5\x55\x2A\xAA", 4), {8, -8, -32256, 32256}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.Tag);
    Converted r = All(WaveFile(WaveFmtBody(t.Tag, 1, 8000, 8, 1), t.Codes));
    ASSERT_TRUE(r.Accepted);
    EXPECT_EQ(t.Values, AsSamples(r.Pcm));
  }
}

TEST_F(SoundConvertTest, MalformedCompressedWavesAreRefused) {
  // Each file breaks one rule. A stereo IMA head alone takes 8 bytes, so a block of 8 holds no
  // nibbles; 30 bytes in mono leave 26 after the head, not a multiple of 4. The three-channel
  // block of 36 is 12 + 24 and would fit, so only its channel count is wrong.
  struct Case {
    const char* Name;
    std::string File;
  } cases[] = {
      {"IMA block too small for its head", WaveFile(WaveFmtBody(0x11, 2, 8000, 4, 8), std::string(64, '\0'))},
      {"IMA block not whole groups", WaveFile(WaveFmtBody(0x11, 1, 8000, 4, 30), std::string(60, '\0'))},
      {"IMA three channels", WaveFile(WaveFmtBody(0x11, 3, 8000, 4, 36), std::string(72, '\0'))},
      {"MS ADPCM with 3 bits", WaveFile(WaveFmtBody(2, 1, 8000, 3, 64), std::string(64, '\0'))},
      {"MS ADPCM coefficient count beyond the format",
       WaveFile(WaveFmtBody(2, 1, 8000, 4, 64, std::string("\x02\x00\x09\x00", 4)), std::string(64, '\0'))},
      {"A-law of 16 bits", WaveFile(WaveFmtBody(6, 1, 8000, 16, 2), std::string(8, '\0'))},
      {"MP3 data that is not MPEG", WaveFile(WaveFmtBody(0x55, 1, 8000, 0, 1), std::string(4000, '\x11'))},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.Name);
    EXPECT_FALSE(All(t.File).Accepted);
  }
}

// A refused file leaves one line in the log saying why: the reason of the decoder that knew
// the data for its own, or else that none did.
TEST_F(SoundConvertTest, RefusedFilesSayWhyInOneLine) {
  std::string pcm16 = Samples16({1, 2, 3, 4});
  std::string good = WaveFile(WaveFmtBody(1, 2, 8000, 16, 4), pcm16);
  std::string fmt = RiffChunk("fmt ", WaveFmtBody(1, 2, 8000, 16, 4));
  struct Case {
    const char* Name;
    std::string File;
    std::string Reason;
  } cases[] = {
      {"none of the formats", std::string(5000, '\xFF'), "unknown format"},
      {"empty", "", "unknown format"},
      {"cut inside the RIFF header", good.substr(0, 10), "truncated RIFF header"},
      {"RIFF of another kind", std::string("RIFF\x10\0\0\0AVI ", 12) + good.substr(12), "RIFF file not WAVE"},
      {"bext longer than the file", RiffWave(std::string("bext\xFF\xFF\0\0", 8) + "abc"),
       "bext chunk past the end"},
      {"another chunk before fmt", RiffWave(RiffChunk("LIST", "ab") + fmt + RiffChunk("data", pcm16)),
       "no fmt chunk"},
      {"fmt shorter than 16 bytes", RiffWave(RiffChunk("fmt ", WaveFmtBody(1, 2, 8000, 16, 4).substr(0, 14))),
       "fmt chunk too short"},
      {"cut inside fmt", good.substr(0, 30), "fmt chunk past the end"},
      {"no data chunk", RiffWave(fmt + RiffChunk("LIST", "abcd")), "no data chunk"},
      {"data header with none of its data", good.substr(0, 46), "empty data chunk"},
      {"skipped chunk longer than the file", RiffWave(fmt + "junk\xF0\xFF\xFF\x7F"),
       "chunk past the end"},
      {"no channels", WaveFile(WaveFmtBody(1, 0, 8000, 16, 4), pcm16), "bad channel count"},
      {"float at an absurd rate", WaveFile(WaveFmtBody(3, 2, 2000000000, 32, 8), pcm16), "bad sample rate"},
      {"zero block align", WaveFile(WaveFmtBody(1, 2, 8000, 16, 0), pcm16), "zero block align"},
      {"bare fmt with a block of half a frame", WaveFile(WaveFmtBody(1, 2, 8000, 16, 3, "", true), pcm16),
       "block align not whole frames"},
      {"12-bit samples", WaveFile(WaveFmtBody(1, 1, 8000, 12, 2), pcm16), "bad PCM sample bits"},
      {"block align against bits", WaveFile(WaveFmtBody(1, 2, 8000, 16, 3), pcm16),
       "block align does not fit the samples"},
      {"float of 16 bits", WaveFile(WaveFmtBody(3, 1, 8000, 16, 2), pcm16),
       "bad float sample bits"},
      {"unknown format tag", WaveFile(WaveFmtBody(0x1234, 1, 8000, 8, 1), pcm16), "unsupported format tag"},
      {"IMA three channels", WaveFile(WaveFmtBody(0x11, 3, 8000, 4, 36), std::string(72, '\0')),
       "too many ADPCM channels"},
      {"MS ADPCM with 3 bits", WaveFile(WaveFmtBody(2, 1, 8000, 3, 64), std::string(64, '\0')),
       "ADPCM samples not 4 bits"},
      {"IMA block too small for its head", WaveFile(WaveFmtBody(0x11, 2, 8000, 4, 8), std::string(64, '\0')),
       "bad IMA ADPCM block align"},
      {"MS ADPCM block too small for its head", WaveFile(WaveFmtBody(2, 1, 8000, 4, 6), std::string(64, '\0')),
       "MS ADPCM block too small"},
      {"MS ADPCM coefficient count beyond the format",
       WaveFile(WaveFmtBody(2, 1, 8000, 4, 64, std::string("\x02\x00\x09\x00", 4)), std::string(64, '\0')),
       "bad MS ADPCM coefficient count"},
      {"A-law of 16 bits", WaveFile(WaveFmtBody(6, 1, 8000, 16, 2), std::string(8, '\0')),
       "G.711 samples not 8 bits"},
      {"MP3 in a WAVE that is not MPEG", WaveFile(WaveFmtBody(0x55, 1, 8000, 0, 1), std::string(4000, '\x11')),
       "no MPEG frame"},
      {"Ogg pages without Vorbis", "OggS" + std::string(3000, 'x'), "bad Vorbis headers"},
      {"ID3 size with its high bits set", std::string("ID3\x04\0\0\x80\0\0\0", 10) + std::string(300, '\x11'),
       "bad ID3 tag size"},
      {"ID3 tag past the end", std::string("ID3\x04\0\x10\x7F\x7F\x7F\x7F", 10) + "abc",
       "nothing after the ID3 tag"},
      {"ID3 tag and no frame", std::string("ID3\x03\0\0\0\0\0\x04", 10) + "tags" + std::string(300, '\x11'),
       "no MPEG frame"},
  };
  // The sizes in an ID3 tag use 7 bits of each byte, so a byte of 0x80 is invalid in itself, while
  // four bytes of 0x7F claim 268435455 bytes, far more than the three that follow. The two cases
  // must give different reasons.
  for (const Case& t : cases) {
    SCOPED_TRACE(t.Name);
    size_t logBefore = ReadTestLog().size();
    EXPECT_FALSE(All(t.File).Accepted);
    // The log ends its lines as the engine always has, with CR LF.
    EXPECT_EQ("音声データを読み込めませんでした（" + t.Reason + "）\r\n", ReadTestLog().substr(logBefore));
  }
  // An accepted file adds no such line, and neither does a WAVE whose format only a later
  // decoder knows.
  size_t logBefore = ReadTestLog().size();
  // The A-law file is one that the plain PCM decoder cannot play although it is a proper WAVE. Its
  // refusal must be held back until the other decoders have been asked, or a file that loads well
  // would leave an error in the log.
  EXPECT_TRUE(All(good).Accepted);
  EXPECT_TRUE(All(WaveFile(WaveFmtBody(6, 1, 8000, 8, 1), "abcd")).Accepted);
  EXPECT_EQ("", ReadTestLog().substr(logBefore));
}

// ---------------------------------------------------------------- Ogg Vorbis and MP3

TEST_F(SoundConvertTest, OggVorbisDecodesToTheRightPitchAndLength) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    // One second of sound, so the sample count equals the rate. Vorbis records the exact length in
    // its pages, and the output is therefore expected to match the source's length to the sample,
    // without codec padding.
    std::vector<int16_t> pcm = Sine(44100, channels, 440, 44100);
    std::string ogg = EncodeVorbis(pcm, channels, 44100);
    Converted r = All(ogg);
    ASSERT_TRUE(r.Accepted);
    EXPECT_EQ(1, r.Format.wFormatTag);
    EXPECT_EQ(16, r.Format.wBitsPerSample);
    EXPECT_EQ(channels, r.Format.nChannels);
    EXPECT_EQ(44100u, r.Format.nSamplesPerSec);
    EXPECT_EQ(static_cast<int>(pcm.size() * 2), r.Total);
    EXPECT_EQ(pcm.size() * 2, r.Pcm.size());
    std::vector<int16_t> got = AsSamples(r.Pcm);
    for (int c = 0; c < channels; ++c) EXPECT_NEAR(440, Pitch(got, channels, c, 44100), 5);
    // The peak shows that the level survived: a decoder with the wrong scale would pass the pitch
    // check but miss 12000 by more than the 1500 allowed for coding loss.
    int16_t peak = *std::max_element(got.begin(), got.end());
    EXPECT_NEAR(12000, peak, 1500);
    // Sample for sample what oggdec decodes.
    EXPECT_TRUE(r.Pcm == Oggdec(ogg, Dir)) << "not what oggdec decodes";
  }
}

TEST_F(SoundConvertTest, OggVorbisEightBitAndTheAlternateReaderAgree) {
  // A loud tone at a rate other than 44100 Hz, so that the 8-bit output uses nearly its full range
  // and neither reader can get by with a fixed rate.
  std::vector<int16_t> pcm = Sine(20000, 2, 660, 32000, 30000);
  std::string ogg = EncodeVorbis(pcm, 2, 32000);
  for (int bytes : {1, 2}) {
    SCOPED_TRACE(bytes);
    Converted normal = All(ogg, 0, bytes, 0);
    Converted alternate = All(ogg, 0, bytes, 1);
    ASSERT_TRUE(normal.Accepted);
    ASSERT_TRUE(alternate.Accepted);
    EXPECT_EQ(bytes * 8, normal.Format.wBitsPerSample);
    EXPECT_EQ(2 * bytes, normal.Format.nBlockAlign);
    EXPECT_EQ(static_cast<int>(pcm.size()) * bytes, normal.Total);
    ASSERT_EQ(normal.Pcm.size(), alternate.Pcm.size());
    EXPECT_TRUE(normal.Pcm == alternate.Pcm);
  }
  // 8-bit output is unsigned: the sine swings around 128.
  Converted eight = All(ogg, 0, 1, 0);
  // Read as unsigned char, since a signed one would move the average to about 0. A sine spends
  // equal time on both sides of its centre, so the mean of all bytes shows where silence lies.
  long sum = 0;
  for (unsigned char b : eight.Pcm) sum += b;
  EXPECT_NEAR(128, static_cast<double>(sum) / eight.Pcm.size(), 2);
}

TEST_F(SoundConvertTest, Mp3DecodesToTheRightPitchAndLength) {
  for (int channels : {1, 2}) {
    for (bool summary : {false, true}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, summary frame " << summary);
      std::vector<int16_t> pcm = Sine(44100, channels, 440, 44100);
      // The encoder's delay and padding stay in the output here, and the reference decoder runs
      // with its trimming off for the same reason. The trimmed case has a test of its own, with
      // files from the lame command.
      std::string mp3 = EncodeMp3(pcm, channels, 44100, summary);
      // A tag in front and one behind are skipped.
      std::string id3 = std::string("ID3\x03\0\0\0\0\0\x14", 10) + std::string(20, 'T');
      // A tag of this older kind is 128 bytes at the end of the file: the three letters and 125
      // more. The one in front has 0x14 as its size, which matches the 20 bytes after its header.
      std::string tail = "TAG" + std::string(125, ' ');
      Converted r = All(id3 + mp3 + tail);
      ASSERT_TRUE(r.Accepted);
      EXPECT_EQ(channels, r.Format.nChannels);
      EXPECT_EQ(44100u, r.Format.nSamplesPerSec);
      EXPECT_EQ(16, r.Format.wBitsPerSample);
      EXPECT_EQ(r.Total, static_cast<int>(r.Pcm.size()));
      // Whole frames, at least the input, less than three frames more (encoder delay).
      EXPECT_EQ(0u, r.Pcm.size() % (1152 * 2 * channels));
      EXPECT_GE(r.Pcm.size(), pcm.size() * 2);
      // 44100 frames need 39 MPEG frames of 1152. The bound allows fewer than 44100 + 3456 = 47556
      // frames, so at most 41 of them.
      EXPECT_LT(r.Pcm.size(), pcm.size() * 2 + 3 * 1152 * 2 * channels);
      std::vector<int16_t> got = AsSamples(r.Pcm);
      for (int c = 0; c < channels; ++c) EXPECT_NEAR(440, Pitch(got, channels, c, 44100), 8);
      // Sample for sample what mpg123 decodes, tags and all.
      std::string reference = Mpg123(id3 + mp3 + tail, Dir);
      EXPECT_EQ(r.Pcm.size(), reference.size());
      // Compared inside EXPECT_TRUE so that a failure prints one short message; EXPECT_EQ would
      // dump both sounds into the test output.
      EXPECT_TRUE(r.Pcm == reference) << "not what mpg123 decodes";
    }
  }
}

// MP3 files that lame writes with its tag decode to exactly the source, its first sample
// first (the encoder's delay, the decoder's and the padding dropped), so that a loop has no
// gap; without the tag every frame decodes whole. Both as the mpg123 command decodes them.
TEST_F(SoundConvertTest, Mp3FromLameDecodesGaplesslyAsMpg123Does) {
  struct Case {
    const char* Name;
    int Rate, Channels, Frames;
    const char* Lame;
    bool Gapless;
  } cases[] = {
      {"128 kbit/s stereo", 44100, 2, 132300, "-b 128", true},
      {"variable rate mono at 22050 Hz (MPEG-2)", 22050, 1, 66150, "-V 4", true},
      {"32000 Hz stereo", 32000, 2, 40000, "-b 96", true},
      {"without the tag", 44100, 2, 132300, "-t -b 128", false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.Name);
    std::string source = Dir + "/source.wav", mp3 = Dir + "/made.mp3", decoded = Dir + "/mpg123.wav";
    // The trailing s makes sox count the length in samples and not in seconds, so the source has
    // exactly t.Frames frames. The gapless check is only as good as that number, which is why it
    // is confirmed again further down.
    ASSERT_EQ(0, system(("sox -D -r " + std::to_string(t.Rate) + " -n -c " + std::to_string(t.Channels) + " -b 16 " +
                         source + " synth " + std::to_string(t.Frames) + "s sine 441 sine 882 vol 0.5")
                            .c_str()));
    ASSERT_EQ(0, system(("lame --quiet " + std::string(t.Lame) + " " + source + " " + mp3).c_str()));
    // Here mpg123 runs with its default gapless trimming, unlike in the helper that switches it
    // off. For the file without the tag there is nothing to trim by, so every frame decodes whole.
    ASSERT_EQ(0, system(("mpg123 -q -w " + decoded + " " + mp3).c_str()));
    ASSERT_EQ(0, system(("sox " + decoded + " -t raw " + Dir + "/mpg123.raw").c_str()));
    ASSERT_EQ(0, system(("sox " + source + " -t raw " + Dir + "/source.raw").c_str()));
    std::vector<int16_t> reference = AsSamples(ReadWholeFile(Dir + "/mpg123.raw"));
    std::vector<int16_t> original = AsSamples(ReadWholeFile(Dir + "/source.raw"));
    ASSERT_EQ(original.size(), static_cast<size_t>(t.Frames) * t.Channels);

    Converted r = All(ReadWholeFile(mp3));
    ASSERT_TRUE(r.Accepted);
    EXPECT_EQ(static_cast<uint32_t>(t.Rate), r.Format.nSamplesPerSec);
    EXPECT_EQ(t.Channels, r.Format.nChannels);
    EXPECT_EQ(static_cast<int>(r.Pcm.size()), r.Total);
    std::vector<int16_t> got = AsSamples(r.Pcm);
    ASSERT_EQ(reference.size(), got.size());
    size_t differ = 0;
    // A difference of 1 is let through, as two decoders may round a sample either way. The sizes
    // were asserted equal before, so both indexes are in range.
    for (size_t i = 0; i < got.size(); ++i) differ += std::abs(got[i] - reference[i]) > 1;
    EXPECT_EQ(0u, differ);
    if (!t.Gapless) continue;
    EXPECT_EQ(original.size(), got.size());
    // The source's own samples, not late: what is left after taking it away is small.
    double signal = 0, error = 0, late = 0;
    // 576 samples of encoder delay and 529 of decoder delay, the usual figures for LAME and layer
    // III. An output that was not trimmed would match the source moved by this many frames.
    const size_t lag = 1105 * static_cast<size_t>(t.Channels);
    // Sums of squares in double, as 16-bit samples squared and added over more than 100000 of them
    // would overflow an int. Starting at lag keeps i - lag from going below zero.
    for (size_t i = lag; i < got.size(); ++i) {
      signal += static_cast<double>(original[i]) * original[i];
      error += static_cast<double>(got[i] - original[i]) * (got[i] - original[i]);
      late += static_cast<double>(got[i] - original[i - lag]) * (got[i] - original[i - lag]);
    }
    // What differs from the source may carry at most a hundredth of its energy. The second check
    // turns this round: compared with the delayed source the error must be over ten times larger,
    // which proves that the alignment is the reason for the small one.
    EXPECT_LT(error, 0.01 * signal);
    EXPECT_GT(late, 10 * error);
  }
}

TEST_F(SoundConvertTest, Mp3InsideAWaveIsDecoded) {
  std::string mp3 = EncodeMp3(Sine(16000, 1, 440, 16000), 1, 16000, false);
  Converted plain = All(mp3);
  // The 12 extra bytes are the size that the MP3 format block has in a WAVE; their contents are
  // zero here, and the sound has to come from the MPEG frames themselves.
  Converted wrapped = All(WaveFile(WaveFmtBody(0x55, 1, 16000, 0, 1, std::string(12, '\0')), mp3));
  ASSERT_TRUE(plain.Accepted);
  ASSERT_TRUE(wrapped.Accepted);
  EXPECT_TRUE(plain.Pcm == wrapped.Pcm);
}

// An MP3 made by the lame tool with one frame in the middle damaged: the frames after it
// still play (the stream resynchronises at the next frame header), and the log says what
// was skipped.
TEST_F(SoundConvertTest, DamagedMp3FramesAreSkipped) {
  std::string wav = Dir + "/tone.wav", mp3 = Dir + "/tone.mp3";
  ASSERT_EQ(0, system(("sox -D -n -r 44100 -c 1 -b 16 " + wav + " synth 1.5 sine 440").c_str()));
  ASSERT_EQ(0, system(("lame --quiet -b 128 " + wav + " " + mp3).c_str()));
  std::string whole = ReadWholeFile(mp3);
  Converted clean = All(whole);
  ASSERT_TRUE(clean.Accepted);
  // Frame starts found from outside: an MPEG-1 layer III header at 44.1 kHz, 128 kbit/s,
  // with or without padding (417 or 418 bytes apart).
  std::vector<size_t> starts;
  for (size_t at = 0; at + 4 <= whole.size(); ++at) {
    // The masks pass MPEG-1 layer III with or without a checksum at the bit rate index of 128
    // kbit/s. A frame takes 144 * 128000 / 44100 = 417.96 bytes, hence 417 or 418. The distance to
    // the last start keeps out chance matches inside the compressed data.
    if (static_cast<uint8_t>(whole[at]) == 0xFF && (static_cast<uint8_t>(whole[at + 1]) & 0xFE) == 0xFA &&
        (static_cast<uint8_t>(whole[at + 2]) & 0xF0) == 0x90 &&
        (starts.empty() || at - starts.back() == 417 || at - starts.back() == 418))
      starts.push_back(at);
  }
  // One and a half seconds hold about 57 frames. The count must be well above 40 for the last 20
  // frames, compared below, to lie clear of the damage in the middle.
  ASSERT_GT(starts.size(), 40u);
  size_t middle = starts[starts.size() / 2];
  size_t frameBytes = starts[starts.size() / 2 + 1] - middle;
  struct Case {
    const char* Name;
    std::string File;
    // More than the damaged frame itself may be lost, because a layer III frame can keep part of
    // its data in the frames before it; the ones behind the damage may then lack bits. Stray bytes
    // destroy no frame and get a smaller allowance.
    size_t MaxFramesLost;
  } cases[] = {
      {"header and body zeroed", whole.substr(0, middle) + std::string(frameBytes, '\0') + whole.substr(middle + frameBytes), 3},
      {"header scrambled", whole.substr(0, middle) + "\x12\x34\x56\x78" + whole.substr(middle + 4), 3},
      {"frame cut short", whole.substr(0, middle + 100) + whole.substr(middle + frameBytes), 3},
      {"stray bytes between frames", whole.substr(0, middle) + std::string(37, '\x5A') + whole.substr(middle), 2},
  };
  int frame = 1152 * 2;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.Name);
    size_t logBefore = ReadTestLog().size();
    Converted r = All(t.File);
    ASSERT_TRUE(r.Accepted);
    EXPECT_EQ(static_cast<int>(r.Pcm.size()), r.Total);
    EXPECT_LE(r.Pcm.size(), clean.Pcm.size());
    // The bound is written as an addition because both sizes are unsigned; subtracting the lost
    // frames from the clean size could wrap around for a very short decode.
    EXPECT_GE(r.Pcm.size() + t.MaxFramesLost * frame, clean.Pcm.size());
    // The end of the sound is the clean decode's end.
    size_t tail = 20 * frame;
    ASSERT_GT(r.Pcm.size(), tail);
    std::vector<int16_t> last = AsSamples(r.Pcm.substr(r.Pcm.size() - tail));
    std::vector<int16_t> cleanLast = AsSamples(clean.Pcm.substr(clean.Pcm.size() - tail));
    double worst = 0;
    // The comparison is counted from the end, so it holds however many frames were lost. It starts
    // four frames into the tail and allows a difference of 64, far below the level of the tone.
    for (size_t i = 4 * 1152; i < last.size(); ++i) worst = std::max(worst, std::fabs(last[i] - cleanLast[i]));
    EXPECT_LT(worst, 64);
    EXPECT_NEAR(440, Pitch(AsSamples(r.Pcm), 1, 0, 44100), 8);
    std::string added = ReadTestLog().substr(logBefore);
    EXPECT_NE(std::string::npos, added.find("MP3 データの壊れた部分を読み飛ばしました")) << added;
  }
  // A clean file says nothing of the kind.
  size_t logBefore = ReadTestLog().size();
  EXPECT_TRUE(All(whole).Accepted);
  EXPECT_EQ(std::string::npos, ReadTestLog().substr(logBefore).find("壊れた部分"));
}

// ---------------------------------------------------------------- Blocks and seeking

class SoundKindsTest : public SoundConvertTest {
 protected:
  struct Kind {
    const char* Name;
    std::string File;
  };
  // Builds one file for each decoder from nearly the same tone, long enough to span many blocks.
  // The expected samples that the ADPCM encoders return are dropped: the tests built on this list
  // compare the converter with its own whole decode.
  std::vector<Kind> Kinds() {
    std::vector<int16_t> stereo = Sine(30000, 2, 300, 22050);
    std::string floats;
    for (int16_t s : stereo) {
      // Dividing by 32768 undoes the converter's scale exactly, so the float file holds the same
      // samples as the PCM one.
      float f = s / 32768.0f;
      floats.append(reinterpret_cast<const char*>(&f), 4);
    }
    std::vector<int16_t> imaOut;
    int perBlock;
    std::string ima = ImaEncodeAll(stereo, 2, 512, &imaOut, &perBlock);
    std::vector<int16_t> msOut;
    std::vector<int16_t> mono = Sine(30000, 1, 300, 22050);
    // Noise on the tone keeps the Ogg file's audio on several pages, so that a cut keeps some.
    std::vector<int16_t> noisy = stereo;
    uint32_t seed = 1;
    // A small generator with a fixed seed, so the file is the same in every run; the unsigned
    // multiplication is meant to wrap. The top 12 bits give 0 to 4095, and less 2048 that is noise
    // of -2048 to 2047. Halving the tone first keeps the sum near 8000, far from overflow.
    for (int16_t& v : noisy) v = static_cast<int16_t>(v / 2 + static_cast<int>((seed = seed * 1103515245u + 12345u) >> 20) - 2048);
    std::string ms = MsEncodeMono(mono, 256, &msOut);
    return {
        {"PCM", WaveFile(WaveFmtBody(1, 2, 22050, 16, 4), Samples16(stereo))},
        {"float", WaveFile(WaveFmtBody(3, 2, 22050, 32, 8), floats)},
        {"IMA ADPCM", WaveFile(WaveFmtBody(0x11, 2, 22050, 4, 512), ima)},
        {"MS ADPCM", WaveFile(WaveFmtBody(2, 1, 22050, 4, 256), ms)},
        {"Ogg Vorbis", EncodeVorbis(noisy, 2, 22050)},
        {"MP3", EncodeMp3(stereo, 2, 22050, true)},
    };
  }
};

TEST_F(SoundKindsTest, BlockByBlockEqualsWhole) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.Name);
    Converted whole = All(kind.File);
    ASSERT_TRUE(whole.Accepted);
    // Two empty outputs would also be equal, so this makes sure there is something to compare and
    // that it spans several reads of the smaller sizes.
    ASSERT_GT(whole.Pcm.size(), 10000u);
    // One byte at a time splits every 16-bit sample, 1001 is no multiple of a frame, and 65536 is
    // larger than a decoded block of any of the formats, so a single read has to gather several
    // blocks.
    for (int piece : {1, 1001, 65536}) {
      SCOPED_TRACE(piece);
      EXPECT_TRUE(Pieces(kind.File, piece) == whole.Pcm);
    }
  }
}

TEST_F(SoundKindsTest, SeekingMovesTheOutputToTheSample) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.Name);
    Converted whole = All(kind.File);
    ASSERT_TRUE(whole.Accepted);
    // Seeks count frames and reads count bytes; this factor ties the two together in every offset
    // below.
    int align = whole.Format.nBlockAlign;
    int frames = static_cast<int>(whole.Pcm.size()) / align;
    SoundConverter c;
    ASSERT_TRUE(Open(&c, kind.File));
    std::vector<char> buffer(4000);
    // Forwards, backwards, to the start, and to the last frame.
    for (int sample : {frames / 2, 1234, 0, frames - 1, 17}) {
      SCOPED_TRACE(sample);
      ASSERT_EQ(0, ConvertSeek(&c, sample));
      // At the last frame just one frame is left, so a request for 4000 bytes must give 2 or 4
      // bytes and not an error.
      int want = std::min(4000, (frames - sample) * align);
      ASSERT_EQ(want, ConvertRead(&c, buffer.data(), 4000));
      EXPECT_EQ(0, memcmp(buffer.data(), whole.Pcm.data() + static_cast<size_t>(sample) * align, static_cast<size_t>(want)));
    }
    // After the end a seek makes the data available again.
    ASSERT_EQ(0, ConvertSeek(&c, frames - 1));
    ASSERT_EQ(align, ConvertRead(&c, buffer.data(), 4000));
    EXPECT_EQ(0, ConvertRead(&c, buffer.data(), 4000));
    ASSERT_EQ(0, ConvertSeek(&c, 100));
    EXPECT_EQ(4000, ConvertRead(&c, buffer.data(), 4000));
    EXPECT_EQ(0, memcmp(buffer.data(), whole.Pcm.data() + 100 * align, 4000));
    EXPECT_EQ(0, CloseConverter(&c));
  }
}

// The same files read through the file layer's streams, as sounds streamed from disk are.
TEST_F(SoundKindsTest, FileStreamsGiveTheSamePcm) {
  // The file layer has to be running before a data file can be opened and is shut down only after
  // the last one is closed.
  InitializeFileAccess();
  int index = 0;
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.Name);
    std::string path = Dir + "/kind" + std::to_string(index++) + ".snd";
    WriteWholeFile(path, kind.File);
    Converted memory = All(kind.File);
    DataFileId id = OpenDataFile(path.c_str());
    ASSERT_NE(0u, id);
    StreamData source = {FileStreamFunctions, FileIdToStreamHandle(id)};
    SoundConverter c;
    ASSERT_EQ(0, SetupConverter(&c, &source, 0, 2, 0));
    // The stream kind must not change the claim either: a file stream finds its length in another
    // way than a memory stream, and the total depends on it for some formats.
    EXPECT_EQ(memory.Total, ConvertTotalBytes(&c));
    WAVEFORMATEX format;
    void* data = nullptr;
    int bytes = 0;
    ASSERT_EQ(0, ConvertAllFast(&c, &format, &data, &bytes));
    EXPECT_TRUE(std::string(static_cast<char*>(data), static_cast<size_t>(bytes)) == memory.Pcm);
    UM_FREE(data);
    int align = format.nBlockAlign;
    std::vector<char> buffer(3000);
    // The whole sound has just been converted, so this seek starts from wherever that left the
    // position. It shows that a full conversion does not use the converter up.
    ASSERT_EQ(0, ConvertSeek(&c, 2000));
    ASSERT_EQ(3000, ConvertRead(&c, buffer.data(), 3000));
    EXPECT_EQ(0, memcmp(buffer.data(), memory.Pcm.data() + 2000 * align, 3000));
    // The converter is closed before the file, since it reads through the file's handle.
    EXPECT_EQ(0, CloseConverter(&c));
    CloseDataFile(id);
  }
  TerminateFileAccess();
}

// A stream may hand over less than asked before its end (a file-access thread, an archive
// entry): every kind still comes out whole.
TEST_F(SoundKindsTest, StreamsWithShortReadsGiveTheSamePcm) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.Name);
    Converted whole = All(kind.File);
    ASSERT_TRUE(whole.Accepted);
    // Set up by hand instead of through Open, because the converter must see the limited stream
    // and not the memory stream below it. The wrapper and the memory stream both have to outlive
    // the converter, and TearDown does not know this stream, so it is closed here.
    void* memory = OpenMemoryStream(kind.File.data(), kind.File.size());
    ChunkedStream chunked = {{MemoryStreamFunctions, memory}, 1000};
    StreamData source = chunked.Stream();
    SoundConverter c;
    ASSERT_EQ(0, SetupConverter(&c, &source, 0, 2, 0));
    WAVEFORMATEX format;
    void* data = nullptr;
    int bytes = 0;
    ASSERT_EQ(0, ConvertAllFast(&c, &format, &data, &bytes));
    EXPECT_TRUE(std::string(static_cast<char*>(data), static_cast<size_t>(bytes)) == whole.Pcm);
    UM_FREE(data);
    EXPECT_EQ(0, CloseConverter(&c));
    CloseMemoryStream(memory);
  }
}

// Seeks that land within 15 bytes of the output position change nothing, so repeated
// seeks to where a stream already stands cost no restart.
TEST_F(SoundConvertTest, SeeksWithinFifteenBytesAreIgnored) {
  // Each byte holds its own position, so the value that a read returns says where the converter
  // stood. 8-bit mono makes one frame one byte, and the seek targets below are plain byte offsets.
  std::string pcm;
  for (int i = 0; i < 64; ++i) pcm += static_cast<char>(i);
  SoundConverter c;
  ASSERT_TRUE(Open(&c, WaveFile(WaveFmtBody(1, 1, 8000, 8, 1), pcm)));
  char buffer[8];
  ASSERT_EQ(8, ConvertRead(&c, buffer, 8));
  EXPECT_EQ(0, ConvertSeek(&c, 0));  // 8 bytes back: ignored
  ASSERT_EQ(1, ConvertRead(&c, buffer, 1));
  EXPECT_EQ(8, buffer[0]);
  EXPECT_EQ(0, ConvertSeek(&c, 24));  // 15 bytes ahead: ignored
  ASSERT_EQ(1, ConvertRead(&c, buffer, 1));
  EXPECT_EQ(9, buffer[0]);
  EXPECT_EQ(0, ConvertSeek(&c, 26));  // 16 bytes ahead: done
  ASSERT_EQ(1, ConvertRead(&c, buffer, 1));
  EXPECT_EQ(26, buffer[0]);
  EXPECT_EQ(0, CloseConverter(&c));

  // Converting everything starts from the beginning even when that is near (a decoded
  // format: plain PCM is read straight from its offset anyway).
  std::string muLaw = WaveFile(WaveFmtBody(7, 1, 8000, 8, 1), pcm);
  Converted fresh = All(muLaw);
  SoundConverter d;
  ASSERT_TRUE(Open(&d, muLaw));
  // Six bytes are three decoded samples, so the start is only 6 bytes back and an ordinary seek to
  // it would be ignored. ConvertAllFast must rewind all the same, or the first three samples would
  // be missing.
  ASSERT_EQ(6, ConvertRead(&d, buffer, 6));
  WAVEFORMATEX format;
  void* data = nullptr;
  int bytes = 0;
  ASSERT_EQ(0, ConvertAllFast(&d, &format, &data, &bytes));
  EXPECT_EQ(fresh.Pcm, std::string(static_cast<char*>(data), static_cast<size_t>(bytes)));
  UM_FREE(data);
  EXPECT_EQ(0, CloseConverter(&d));
}

TEST_F(SoundKindsTest, NotReadyConverterRefusesEverything) {
  // All zero is the state before any set-up. Every call must answer -1 from the state alone, since
  // there is no stream or decoder behind it to ask.
  SoundConverter c = {};
  char buffer[16];
  EXPECT_EQ(-1, ConvertRead(&c, buffer, 16));
  EXPECT_EQ(-1, ConvertSeek(&c, 0));
  EXPECT_EQ(-1, ConvertTotalBytes(&c));
  EXPECT_EQ(-1, CloseConverter(&c));
  SoundConverter d;
  ASSERT_TRUE(Open(&d, WaveFile(WaveFmtBody(1, 1, 8000, 8, 1), "abcd")));
  // Asking for no bytes of a ready converter is no error: 0 here, against the -1 of one that is
  // not ready.
  EXPECT_EQ(0, ConvertRead(&d, buffer, 0));
  EXPECT_EQ(0, CloseConverter(&d));
  // Closing makes the converter not ready again, so a second close is refused instead of releasing
  // the same things twice, and a read after it is refused too.
  EXPECT_EQ(-1, CloseConverter(&d));
  EXPECT_EQ(-1, ConvertRead(&d, buffer, 16));
}

// A file cut short is refused while its headers are incomplete; after that it decodes to a
// prefix of what the whole file decodes to, no more than it claims, without reading outside
// anything (the sanitizers watch).
TEST_F(SoundKindsTest, TruncatedAndCorruptFilesAreRefusedOrCut) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.Name);
    Converted whole = All(kind.File);
    ASSERT_TRUE(whole.Accepted);
    // Headers cut off: refused.
    for (size_t cut : {size_t{4}, size_t{11}, size_t{40}}) EXPECT_FALSE(All(kind.File.substr(0, cut)).Accepted) << cut;
    // Cut past the headers (the Ogg file's setup header fills about half of it).
    for (size_t cut : {kind.File.size() * 2 / 3, kind.File.size() * 5 / 6, kind.File.size() - 1}) {
      SCOPED_TRACE(cut);
      Converted r = All(kind.File.substr(0, cut));
      ASSERT_TRUE(r.Accepted);
      // The total may promise more than a cut file can give, since it can come from a header
      // written for the whole sound, but the output must never exceed it: a caller that sizes a
      // buffer by the total would be overrun.
      EXPECT_LE(static_cast<int>(r.Pcm.size()), r.Total);
      EXPECT_LT(r.Pcm.size(), whole.Pcm.size());
      EXPECT_GT(r.Pcm.size(), whole.Pcm.size() / 10) << "a cut past the headers gave almost nothing";
      // compare looks at the first r.Pcm.size() bytes of the whole decode only, so 0 means that
      // the cut file gives the same samples up to where it stops.
      EXPECT_TRUE(whole.Pcm.compare(0, r.Pcm.size(), r.Pcm) == 0) << "not a prefix of the whole decode";
      // And what the outside decoders make of the same cut file.
      std::string name = kind.Name;
      if (name == "Ogg Vorbis") {
        EXPECT_TRUE(r.Pcm == Oggdec(kind.File.substr(0, cut), Dir)) << "not what oggdec decodes";
      }
      if (name == "MP3") {
        EXPECT_TRUE(r.Pcm == Mpg123(kind.File.substr(0, cut), Dir)) << "not what mpg123 decodes";
      }
    }
    // Every 97th byte scrambled past the first 64: nothing may go wrong.
    std::string corrupt = kind.File;
    // XOR with a value other than zero changes every byte it touches. The first 64 bytes stay as
    // they are, so the file is still recognised and the damage reaches the decoders instead of
    // being turned away at the door.
    for (size_t i = 64; i < corrupt.size(); i += 97) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
    Converted r = All(corrupt);
    // Both refusal and acceptance are fine for scrambled data. What counts is that the output
    // keeps to the announced total, where a negative total is taken as 0 because a size cannot be
    // less.
    if (r.Accepted) {
      EXPECT_LE(static_cast<int>(r.Pcm.size()), std::max(r.Total, 0));
    }
  }
  // Bytes that are none of the formats.
  EXPECT_FALSE(All(std::string(5000, '\xFF')).Accepted);
  // A signature alone must not be enough: the first four bytes are those of an Ogg page, and the
  // decoder has to refuse when the headers behind them make no sense.
  EXPECT_FALSE(All("OggS" + std::string(3000, 'x')).Accepted);
  EXPECT_FALSE(All(std::string("ID3\x04\0\x10\x7F\x7F\x7F\x7F", 10) + "abc").Accepted);
}

}  // namespace
