// ----------------------------------------------------------------------------
// UmSoundConvert - sound files to PCM.
//
// Trust boundary: every byte of the source is untrusted. Chunk and frame lengths are
// compared with the bytes left before use, every format field is checked before it sizes
// anything, and no buffer is larger than the data it will hold. A set-up that fails frees
// what it made and returns -1 without a log line (the caller names the file); a decoding
// error later on writes one line and ends the data.
// Depends on: UmMemory, UmLog, UmFile, UmUseCLibOgg, PlatformMp3.
// ----------------------------------------------------------------------------
#include "UmSoundConvert.h"

#include <cmath>
#include <cstring>

#include "PlatformMp3.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmUseCLibOgg.h"

namespace {

constexpr uint16_t WaveTagPcm = 1;
constexpr uint16_t WaveTagMsAdpcm = 2;
constexpr uint16_t WaveTagFloat = 3;
constexpr uint16_t WaveTagALaw = 6;
constexpr uint16_t WaveTagMuLaw = 7;
constexpr uint16_t WaveTagImaAdpcm = 0x11;
constexpr uint16_t WaveTagMpegLayer3 = 0x55;

constexpr int MaxChannels = 8;
constexpr uint32_t MaxSampleRate = 384000;
constexpr int VorbisBlockBytes = 4096;
// The first MPEG frame must start this close to the beginning of the data.
constexpr int Mp3SyncWindow = 4096;
constexpr int MaxFormatExtra = 256;

struct SoundConvertState {
  int Started;
  int Mp3Available;
};
SoundConvertState SoundConvert;

// ---------------------------------------------------------------- Source access

int ReadSource(SoundConverter* c, void* buffer, int bytes) {
  if (bytes <= 0) return 0;
  size_t got = c->Source.Functions.Read(buffer, 1, static_cast<size_t>(bytes), c->Source.Handle);
  return static_cast<int>(got);
}

int ReadSourceExact(SoundConverter* c, void* buffer, int bytes) { return ReadSource(c, buffer, bytes) == bytes ? 0 : -1; }

int SeekSource(SoundConverter* c, int64_t offset) { return c->Source.Functions.Seek(c->Source.Handle, offset, 0); }

int64_t TellSource(SoundConverter* c) { return c->Source.Functions.Tell(c->Source.Handle); }

int64_t MeasureSource(SoundConverter* c) {
  if (c->Source.Functions.Seek(c->Source.Handle, 0, 2) != 0) return -1;
  int64_t end = TellSource(c);
  if (SeekSource(c, 0) != 0) return -1;
  return end;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

void MakePcmFormat(WAVEFORMATEX* f, int channels, int rate, int bits) {
  f->wFormatTag = WaveTagPcm;
  f->nChannels = static_cast<uint16_t>(channels);
  f->nSamplesPerSec = static_cast<uint32_t>(rate);
  f->nBlockAlign = static_cast<uint16_t>(channels * (bits / 8));
  f->nAvgBytesPerSec = f->nSamplesPerSec * f->nBlockAlign;
  f->wBitsPerSample = static_cast<uint16_t>(bits);
  f->cbSize = 0;
}

// A block never needs to be larger than the whole PCM: one second (or the decoder's
// size) at most, whole sample frames, at least one frame.
int ChooseBlockSize(int wanted, int64_t totalBytes, int blockAlign) {
  int64_t size = wanted;
  if (totalBytes < size) size = totalBytes;
  size -= size % blockAlign;
  if (size < blockAlign) size = blockAlign;
  return static_cast<int>(size);
}

// ---------------------------------------------------------------- RIFF WAVE

struct RiffWave {
  WAVEFORMATEX Format;
  uint8_t Extra[MaxFormatExtra];  // the bytes after the 18-byte format
  int ExtraSize;
  int FmtSize;
  int DataOffset;
  int DataSize;
  uint32_t StatedDataSize;  // what the data chunk's header says
  int Short;                // the file ends before the data chunk does
};

// A file cut inside its data chunk (or written by a tool that could not go back to fill in
// the size) plays up to its end; the log says so once the file has been accepted.
void NoteShortWave(const RiffWave* wave) {
  if (!wave->Short) return;
  WriteLogFormat("WAVE ファイルが短すぎます、data チャンクのサイズ %u バイトに対してデータが %d バイトしかありません、ある分だけを再生します",
                 wave->StatedDataSize, wave->DataSize);
}

// Walks the chunks: "fmt " first (after one optional "bext"), then anything up to "data".
int ParseRiffWave(SoundConverter* c, RiffWave* wave) {
  memset(wave, 0, sizeof(*wave));
  uint8_t head[12];
  if (ReadSourceExact(c, head, 12) != 0 || memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) return -1;
  int64_t position = 12;
  uint8_t chunk[8];
  if (ReadSourceExact(c, chunk, 8) != 0) return -1;
  position += 8;
  if (memcmp(chunk, "bext", 4) == 0) {
    uint64_t size = Le32(chunk + 4) + (Le32(chunk + 4) & 1u);
    if (size > static_cast<uint64_t>(c->SourceSize - position)) return -1;
    position += static_cast<int64_t>(size);
    if (SeekSource(c, position) != 0 || ReadSourceExact(c, chunk, 8) != 0) return -1;
    position += 8;
  }
  if (memcmp(chunk, "fmt ", 4) != 0) return -1;
  uint32_t fmtSize = Le32(chunk + 4);
  if (fmtSize < 16 || fmtSize > static_cast<uint64_t>(c->SourceSize - position)) return -1;
  uint8_t fmt[18 + MaxFormatExtra];
  int keep = fmtSize < sizeof(fmt) ? static_cast<int>(fmtSize) : static_cast<int>(sizeof(fmt));
  if (ReadSourceExact(c, fmt, keep) != 0) return -1;
  WAVEFORMATEX* f = &wave->Format;
  f->wFormatTag = Le16(fmt);
  f->nChannels = Le16(fmt + 2);
  f->nSamplesPerSec = Le32(fmt + 4);
  f->nAvgBytesPerSec = Le32(fmt + 8);
  f->nBlockAlign = Le16(fmt + 12);
  f->wBitsPerSample = Le16(fmt + 14);
  f->cbSize = keep >= 18 ? Le16(fmt + 16) : 0;
  wave->FmtSize = static_cast<int>(fmtSize);
  if (keep > 18) {
    int extra = keep - 18;
    if (extra > f->cbSize) extra = f->cbSize;
    memcpy(wave->Extra, fmt + 18, static_cast<size_t>(extra));
    wave->ExtraSize = extra;
  }
  position += fmtSize + (fmtSize & 1u);
  for (;;) {
    if (position > c->SourceSize || SeekSource(c, position) != 0 || ReadSourceExact(c, chunk, 8) != 0) return -1;
    position += 8;
    uint32_t size = Le32(chunk + 4);
    if (memcmp(chunk, "data", 4) == 0) {
      uint64_t present = static_cast<uint64_t>(c->SourceSize - position);
      wave->StatedDataSize = size;
      if (size > present) {
        // Nothing at all of the data: nothing to play.
        if (present == 0) return -1;
        wave->Short = 1;
        size = static_cast<uint32_t>(present);
      }
      if (size > SoundConvertMaxBytes) return -1;
      wave->DataOffset = static_cast<int>(position);
      wave->DataSize = static_cast<int>(size);
      return position > SoundConvertMaxBytes ? -1 : 0;
    }
    uint64_t skip = static_cast<uint64_t>(size) + (size & 1u);
    if (skip > static_cast<uint64_t>(c->SourceSize - position)) return -1;
    position += static_cast<int64_t>(skip);
  }
}

int PlausibleRate(uint32_t rate) { return rate >= 1 && rate <= MaxSampleRate; }

// ---------------------------------------------------------------- Kind 0: PCM and float

int OpenRiffPcm(SoundConverter* c) {
  RiffWave wave;
  if (ParseRiffWave(c, &wave) != 0) return -1;
  WAVEFORMATEX f = wave.Format;
  if (f.nChannels < 1 || f.nChannels > MaxChannels || !PlausibleRate(f.nSamplesPerSec) || f.nBlockAlign == 0) return -1;
  if (f.wFormatTag == WaveTagPcm) {
    // A bare 16-byte format gives its sample size only through the block alignment.
    if (wave.FmtSize == 16) {
      if (f.nBlockAlign % f.nChannels != 0) return -1;
      f.wBitsPerSample = static_cast<uint16_t>(f.nBlockAlign / f.nChannels * 8);
    }
    int bits = f.wBitsPerSample;
    if ((bits != 8 && bits != 16 && bits != 24 && bits != 32) || f.nBlockAlign != f.nChannels * bits / 8) return -1;
    c->SourceFormat = f;
    MakePcmFormat(&c->Format, f.nChannels, static_cast<int>(f.nSamplesPerSec), bits);
    c->DataOffset = wave.DataOffset;
    c->DataSize = wave.DataSize - wave.DataSize % f.nBlockAlign;
    c->BlockSize = ChooseBlockSize(static_cast<int>(c->Format.nAvgBytesPerSec), c->DataSize, c->Format.nBlockAlign);
  } else if (f.wFormatTag == WaveTagFloat) {
    int bits = f.wBitsPerSample;
    if ((bits != 32 && bits != 64) || f.nBlockAlign != f.nChannels * bits / 8) return -1;
    c->SourceFormat = f;
    MakePcmFormat(&c->Format, f.nChannels, static_cast<int>(f.nSamplesPerSec), 16);
    c->DataOffset = wave.DataOffset;
    c->DataSize = wave.DataSize - wave.DataSize % f.nBlockAlign;
    int64_t outBytes = static_cast<int64_t>(c->DataSize) / (bits / 16);
    c->BlockSize = ChooseBlockSize(static_cast<int>(c->Format.nAvgBytesPerSec), outBytes, c->Format.nBlockAlign);
    c->FloatBufferSize = c->BlockSize / c->Format.nBlockAlign * f.nBlockAlign;
    c->FloatBuffer = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(c->FloatBufferSize)));
    if (c->FloatBuffer == nullptr) return -1;
  } else {
    return -1;
  }
  c->Kind = SoundConverterKind_RiffPcm;
  c->DataRead = 0;
  if (SeekSource(c, c->DataOffset) != 0) return -1;
  NoteShortWave(&wave);
  return 0;
}

int16_t FloatToSample(double f) {
  double scaled = f * 32768.0;
  if (!(scaled > -32768.0)) return scaled != scaled ? 0 : -32768;  // NaN gives silence
  if (scaled >= 32767.0) return 32767;
  return static_cast<int16_t>(scaled);  // truncates toward zero
}

int DecodeRiffBlock(SoundConverter* c) {
  int left = c->DataSize - c->DataRead;
  if (left <= 0) return 0;
  if (c->SourceFormat.wFormatTag == WaveTagPcm) {
    int bytes = left < c->BlockSize ? left : c->BlockSize;
    int got = ReadSource(c, c->Block, bytes);
    got -= got % c->Format.nBlockAlign;
    c->DataRead += got;
    return got;
  }
  int bytes = left < c->FloatBufferSize ? left : c->FloatBufferSize;
  int got = ReadSource(c, c->FloatBuffer, bytes);
  got -= got % c->SourceFormat.nBlockAlign;
  c->DataRead += got;
  int16_t* out = reinterpret_cast<int16_t*>(c->Block);
  if (c->SourceFormat.wBitsPerSample == 32) {
    int count = got / 4;
    for (int i = 0; i < count; ++i) {
      float f;
      memcpy(&f, c->FloatBuffer + i * 4, 4);
      out[i] = FloatToSample(f);
    }
    return count * 2;
  }
  int count = got / 8;
  for (int i = 0; i < count; ++i) {
    double f;
    memcpy(&f, c->FloatBuffer + i * 8, 8);
    out[i] = FloatToSample(f);
  }
  return count * 2;
}

int SeekRiff(SoundConverter* c, int sample) {
  int64_t source = static_cast<int64_t>(sample) * c->SourceFormat.nBlockAlign;
  if (source > c->DataSize) source = c->DataSize;
  if (SeekSource(c, c->DataOffset + source) != 0) return -1;
  c->DataRead = static_cast<int>(source);
  c->Position = static_cast<int>(source / c->SourceFormat.nBlockAlign * c->Format.nBlockAlign);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- Kind 1: compressed formats

enum SoundCodecType { SoundCodec_ImaAdpcm, SoundCodec_MsAdpcm, SoundCodec_ALaw, SoundCodec_MuLaw, SoundCodec_Mp3 };

struct SoundCodecState {
  int Type;
  uint8_t* Data;  // the whole encoded data
  int Size;
  int ReadPos;
  int Channels;
  int InBlock;           // ADPCM: bytes per encoded block
  int SamplesPerBlock;   // ADPCM: frames per full block
  int CoefCount;
  int16_t Coefs[32][2];
  Mp3Decoder* Mp3;
  int64_t TotalBytes;
};

namespace {

const int ImaIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
const int ImaStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
const int MsAdaptTable[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};
const int16_t MsStandardCoefs[7][2] = {{256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};

int Clamp16(int v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }

// Frames a (possibly cut) encoded block of `bytes` gives.
int AdpcmBlockFrames(const SoundCodecState* s, int bytes) {
  if (bytes >= s->InBlock) return s->SamplesPerBlock;
  int ch = s->Channels;
  if (s->Type == SoundCodec_ImaAdpcm) {
    if (bytes < 4 * ch) return 0;
    int frames = 1 + (bytes - 4 * ch) / (4 * ch) * 8;
    return frames < s->SamplesPerBlock ? frames : s->SamplesPerBlock;
  }
  if (bytes < 7 * ch) return 0;
  int frames = 2 + (bytes - 7 * ch) * 2 / ch;
  return frames < s->SamplesPerBlock ? frames : s->SamplesPerBlock;
}

// One IMA ADPCM block: per channel a 4-byte head (first sample, step index), then groups of
// four bytes per channel, eight samples each, low nibble first.
void DecodeImaBlock(const SoundCodecState* s, const uint8_t* in, int frames, int16_t* out) {
  int ch = s->Channels;
  for (int c = 0; c < ch; ++c) {
    int predictor = static_cast<int16_t>(Le16(in + c * 4));
    int index = in[c * 4 + 2];
    if (index > 88) index = 88;
    out[c] = static_cast<int16_t>(predictor);
    const uint8_t* group = in + 4 * ch + c * 4;
    for (int f = 1; f < frames; ++f) {
      int k = f - 1;
      const uint8_t* byte = group + (k / 8) * 4 * ch + (k % 8) / 2;
      int nibble = (k & 1) ? (*byte >> 4) : (*byte & 0x0F);
      int step = ImaStepTable[index];
      int diff = step >> 3;
      if (nibble & 1) diff += step >> 2;
      if (nibble & 2) diff += step >> 1;
      if (nibble & 4) diff += step;
      predictor = Clamp16((nibble & 8) ? predictor - diff : predictor + diff);
      index += ImaIndexTable[nibble];
      index = index < 0 ? 0 : index > 88 ? 88 : index;
      out[f * ch + c] = static_cast<int16_t>(predictor);
    }
  }
}

// One MS ADPCM block: predictor numbers, deltas, first and second samples per channel, then
// nibbles high first, channels alternating.
int DecodeMsBlock(const SoundCodecState* s, const uint8_t* in, int frames, int16_t* out) {
  int ch = s->Channels;
  int coef1[2], coef2[2], delta[2], sample1[2], sample2[2];
  for (int c = 0; c < ch; ++c) {
    int predictor = in[c];
    if (predictor >= s->CoefCount) return -1;
    coef1[c] = s->Coefs[predictor][0];
    coef2[c] = s->Coefs[predictor][1];
    delta[c] = static_cast<int16_t>(Le16(in + ch + c * 2));
    sample1[c] = static_cast<int16_t>(Le16(in + ch * 3 + c * 2));
    sample2[c] = static_cast<int16_t>(Le16(in + ch * 5 + c * 2));
  }
  for (int c = 0; c < ch; ++c) {
    out[c] = static_cast<int16_t>(sample2[c]);
    if (frames > 1) out[ch + c] = static_cast<int16_t>(sample1[c]);
  }
  const uint8_t* data = in + 7 * ch;
  int nibbles = (frames - 2) * ch;
  for (int n = 0; n < nibbles; ++n) {
    int c = n % ch;
    int code = (n & 1) ? (data[n / 2] & 0x0F) : (data[n / 2] >> 4);
    int signedCode = code >= 8 ? code - 16 : code;
    int predicted = (sample1[c] * coef1[c] + sample2[c] * coef2[c]) >> 8;
    int value = Clamp16(predicted + signedCode * delta[c]);
    sample2[c] = sample1[c];
    sample1[c] = value;
    // A forged delta would otherwise grow without bound; real streams stay far below this.
    delta[c] = static_cast<int>(static_cast<int64_t>(MsAdaptTable[code]) * delta[c] >> 8);
    if (delta[c] < 16) delta[c] = 16;
    if (delta[c] > 0x7FFFFF) delta[c] = 0x7FFFFF;
    out[(2 + n / ch) * ch + c] = static_cast<int16_t>(value);
  }
  return 0;
}

int16_t DecodeALaw(uint8_t code) {
  code ^= 0x55;
  int exponent = (code >> 4) & 7;
  int mantissa = code & 0x0F;
  int magnitude = exponent == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (exponent - 1);
  return static_cast<int16_t>((code & 0x80) ? magnitude : -magnitude);
}

int16_t DecodeMuLaw(uint8_t code) {
  code = static_cast<uint8_t>(~code);
  int exponent = (code >> 4) & 7;
  int mantissa = code & 0x0F;
  int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
  return static_cast<int16_t>((code & 0x80) ? -magnitude : magnitude);
}

// ---------------------------------------------------------------- MPEG audio frames

struct MpegFrame {
  int Version;  // 1, 2, or 25 for 2.5
  int Layer;
  int Bitrate;  // kbit/s
  int Rate;
  int Channels;
  int Length;   // bytes including the header
  int Samples;  // frames of PCM per channel
  int SideInfo;
};

const int MpegBitrates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // V1 L1
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // V1 L2
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // V1 L3
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // V2 L1
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // V2 L2, L3
};
const int MpegRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

// Parses a 4-byte header; 0 when it is a valid frame with a known bit rate.
int ParseMpegHeader(const uint8_t* h, MpegFrame* f) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return -1;
  int versionBits = (h[1] >> 3) & 3, layerBits = (h[1] >> 1) & 3;
  int bitrateIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
  if (versionBits == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return -1;
  f->Version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
  f->Layer = 4 - layerBits;
  int table = f->Version == 1 ? f->Layer - 1 : (f->Layer == 1 ? 3 : 4);
  f->Bitrate = MpegBitrates[table][bitrateIndex];
  f->Rate = MpegRates[f->Version == 1 ? 0 : f->Version == 2 ? 1 : 2][rateIndex];
  f->Channels = (h[3] >> 6) == 3 ? 1 : 2;
  if (f->Layer == 1) {
    f->Length = (12 * f->Bitrate * 1000 / f->Rate + padding) * 4;
    f->Samples = 384;
  } else if (f->Layer == 2 || f->Version == 1) {
    f->Length = 144 * f->Bitrate * 1000 / f->Rate + padding;
    f->Samples = 1152;
  } else {
    f->Length = 72 * f->Bitrate * 1000 / f->Rate + padding;
    f->Samples = 576;
  }
  f->SideInfo = f->Version == 1 ? (f->Channels == 1 ? 17 : 32) : (f->Channels == 1 ? 9 : 17);
  if ((h[1] & 1) == 0) f->SideInfo += 2;  // a CRC follows the header
  return f->Length >= 4 ? 0 : -1;
}

// A frame that carries the encoder's stream summary instead of sound.
int IsSummaryFrame(const uint8_t* frame, const MpegFrame* f) {
  if (f->Layer != 3 || 4 + f->SideInfo + 4 > f->Length) return 0;
  const uint8_t* tag = frame + 4 + f->SideInfo;
  return memcmp(tag, "Xing", 4) == 0 || memcmp(tag, "Info", 4) == 0;
}

struct MpegScan {
  int Start;          // offset of the first frame in the buffer
  int End;            // end of the kept frames once they are packed together from Start
  int64_t Samples;    // PCM frames of all counted frames
  MpegFrame First;
  int SkippedRuns;    // damaged stretches left out between frames
  int SkippedBytes;
};

// A frame header at `at` that belongs to the stream of `like` (when given) and is confirmed
// by its successor, or which ends the data exactly: a lone 0xFF in damaged bytes or in
// the middle of a frame seldom passes both.
int IsConfirmedFrame(const uint8_t* data, int size, int at, const MpegFrame* like, MpegFrame* frame) {
  if (data[at] != 0xFF || ParseMpegHeader(data + at, frame) != 0 || frame->Length > size - at) return 0;
  if (like != nullptr && (frame->Version != like->Version || frame->Layer != like->Layer ||
                          frame->Rate != like->Rate || frame->Channels != like->Channels))
    return 0;
  int next = at + frame->Length;
  if (next == size) return 1;
  MpegFrame follower;
  return size - next >= 4 && ParseMpegHeader(data + next, &follower) == 0 && follower.Rate == frame->Rate &&
         follower.Channels == frame->Channels;
}

// Finds the frames in data[0..size): the first confirmed header near the start, then frame
// after frame. A stretch that is no frame (a damaged frame, stray bytes) is skipped up to
// the next confirmed header of the same stream, as players resynchronise, and the frames
// that are kept are moved together so that the decoder sees an unbroken stream.
int ScanMpegFrames(uint8_t* data, int size, MpegScan* scan) {
  int limit = size < Mp3SyncWindow ? size : Mp3SyncWindow;
  int start = -1;
  MpegFrame first;
  for (int at = 0; at + 4 <= limit && start < 0; ++at)
    if (IsConfirmedFrame(data, size, at, nullptr, &first)) start = at;
  if (start < 0) return -1;
  scan->Start = start;
  scan->First = first;
  scan->Samples = 0;
  scan->SkippedRuns = 0;
  scan->SkippedBytes = 0;
  int at = start;
  int kept = start;
  while (size - at >= 4) {
    MpegFrame f;
    if (ParseMpegHeader(data + at, &f) == 0 && f.Length <= size - at && f.Rate == first.Rate &&
        f.Channels == first.Channels) {
      if (!(at == start && IsSummaryFrame(data + at, &f))) scan->Samples += f.Samples;
      if (kept != at) memmove(data + kept, data + at, static_cast<size_t>(f.Length));
      kept += f.Length;
      at += f.Length;
      continue;
    }
    // Bytes after the last frame (another kind of tag, a cut frame) end the stream quietly.
    int resume = -1;
    for (int candidate = at + 1; candidate + 4 <= size && resume < 0; ++candidate)
      if (IsConfirmedFrame(data, size, candidate, &first, &f)) resume = candidate;
    if (resume < 0) break;
    ++scan->SkippedRuns;
    scan->SkippedBytes += resume - at;
    at = resume;
  }
  scan->End = kept;
  return scan->Samples > 0 ? 0 : -1;
}

// ---------------------------------------------------------------- Kind 1 set-up and blocks

void FreeCodec(SoundConverter* c) {
  if (c->Codec == nullptr) return;
  if (c->Codec->Mp3 != nullptr) CloseMp3Decoder(c->Codec->Mp3);
  if (c->Codec->Data != nullptr) UM_FREE(c->Codec->Data);
  UM_FREE(c->Codec);
  c->Codec = nullptr;
}

// Reads `size` bytes at `offset` of the source into the codec's buffer.
int LoadCodecData(SoundConverter* c, int offset, int size) {
  c->Codec->Data = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(size > 0 ? size : 1)));
  if (c->Codec->Data == nullptr) return -1;
  c->Codec->Size = size;
  if (SeekSource(c, offset) != 0 || ReadSourceExact(c, c->Codec->Data, size) != 0) return -1;
  return 0;
}

int RestartMp3(SoundConverter* c) {
  SoundCodecState* s = c->Codec;
  if (s->Mp3 != nullptr) CloseMp3Decoder(s->Mp3);
  s->Mp3 = OpenMp3Decoder(s->Data, static_cast<size_t>(s->Size), static_cast<int>(c->Format.nSamplesPerSec),
                          c->Format.nChannels);
  return s->Mp3 != nullptr ? 0 : -1;
}

// Frames in data[0..size) that become the codec's data; sets the output format.
int AdoptMpegData(SoundConverter* c, uint8_t* data, int size) {
  MpegScan scan;
  if (!SoundConvert.Mp3Available || ScanMpegFrames(data, size, &scan) != 0) return -1;
  int64_t total = scan.Samples * scan.First.Channels * 2;
  if (total > SoundConvertMaxBytes) return -1;
  SoundCodecState* s = c->Codec;
  s->Type = SoundCodec_Mp3;
  s->Channels = scan.First.Channels;
  s->TotalBytes = total;
  memmove(s->Data, data + scan.Start, static_cast<size_t>(scan.End - scan.Start));
  s->Size = scan.End - scan.Start;
  MakePcmFormat(&c->Format, scan.First.Channels, scan.First.Rate, 16);
  c->BlockSize = ChooseBlockSize(static_cast<int>(c->Format.nAvgBytesPerSec) * 2 / 3, total, c->Format.nBlockAlign);
  if (RestartMp3(c) != 0) return -1;
  if (scan.SkippedRuns > 0)
    WriteLogFormat("MP3 データの壊れた部分を読み飛ばしました ( %d 箇所 %d バイト )", scan.SkippedRuns, scan.SkippedBytes);
  return 0;
}

int SetupWaveCodec(SoundConverter* c, const RiffWave* wave) {
  const WAVEFORMATEX& f = wave->Format;
  SoundCodecState* s = c->Codec;
  int ch = f.nChannels;
  if (ch < 1 || ch > MaxChannels || !PlausibleRate(f.nSamplesPerSec)) return -1;
  s->Channels = ch;
  if (f.wFormatTag == WaveTagALaw || f.wFormatTag == WaveTagMuLaw) {
    if (f.wBitsPerSample != 8 || f.nBlockAlign != ch) return -1;
    s->Type = f.wFormatTag == WaveTagALaw ? SoundCodec_ALaw : SoundCodec_MuLaw;
    s->Size -= s->Size % ch;
    s->TotalBytes = static_cast<int64_t>(s->Size) * 2;
  } else if (f.wFormatTag == WaveTagImaAdpcm || f.wFormatTag == WaveTagMsAdpcm) {
    if (ch > 2 || f.wBitsPerSample != 4) return -1;
    s->InBlock = f.nBlockAlign;
    int maxFrames;
    if (f.wFormatTag == WaveTagImaAdpcm) {
      if (s->InBlock <= 4 * ch || s->InBlock % (4 * ch) != 0) return -1;
      s->Type = SoundCodec_ImaAdpcm;
      maxFrames = (s->InBlock - 4 * ch) / (4 * ch) * 8 + 1;
    } else {
      if (s->InBlock < 7 * ch) return -1;
      s->Type = SoundCodec_MsAdpcm;
      maxFrames = (s->InBlock - 7 * ch) * 2 / ch + 2;
      // Coefficient pairs follow the frame count in the format's extra bytes.
      if (wave->ExtraSize >= 4) {
        int count = Le16(wave->Extra + 2);
        if (count < 1 || count > 32 || 4 + count * 4 > wave->ExtraSize) return -1;
        for (int i = 0; i < count; ++i) {
          s->Coefs[i][0] = static_cast<int16_t>(Le16(wave->Extra + 4 + i * 4));
          s->Coefs[i][1] = static_cast<int16_t>(Le16(wave->Extra + 6 + i * 4));
        }
        s->CoefCount = count;
      } else {
        memcpy(s->Coefs, MsStandardCoefs, sizeof(MsStandardCoefs));
        s->CoefCount = 7;
      }
    }
    s->SamplesPerBlock = maxFrames;
    if (wave->ExtraSize >= 2) {
      int stated = Le16(wave->Extra);
      if (stated >= 1 && stated < maxFrames) s->SamplesPerBlock = stated;
    }
    int64_t frames = static_cast<int64_t>(s->Size / s->InBlock) * s->SamplesPerBlock +
                     AdpcmBlockFrames(s, s->Size % s->InBlock);
    s->TotalBytes = frames * ch * 2;
  } else if (f.wFormatTag == WaveTagMpegLayer3) {
    return AdoptMpegData(c, s->Data, s->Size);
  } else {
    return -1;
  }
  if (s->TotalBytes > SoundConvertMaxBytes) return -1;
  MakePcmFormat(&c->Format, ch, static_cast<int>(f.nSamplesPerSec), 16);
  int wanted = static_cast<int>(c->Format.nAvgBytesPerSec);
  if (s->Type == SoundCodec_ImaAdpcm || s->Type == SoundCodec_MsAdpcm) {
    // Whole decoded blocks: a second's worth, at least one.
    int outBlock = s->SamplesPerBlock * ch * 2;
    int64_t blocks = wanted / outBlock;
    if (blocks < 1) blocks = 1;
    int64_t total = s->TotalBytes;
    int64_t needed = (total + outBlock - 1) / outBlock;
    if (needed < 1) needed = 1;
    if (blocks > needed) blocks = needed;
    c->BlockSize = static_cast<int>(blocks * outBlock);
  } else {
    c->BlockSize = ChooseBlockSize(wanted, s->TotalBytes, c->Format.nBlockAlign);
  }
  return 0;
}

int OpenWaveCodec(SoundConverter* c) {
  RiffWave wave;
  if (ParseRiffWave(c, &wave) != 0) return -1;
  if (wave.Format.wFormatTag == WaveTagPcm || wave.Format.wFormatTag == WaveTagFloat) return -1;
  c->Codec = static_cast<SoundCodecState*>(UM_CALLOC(sizeof(SoundCodecState)));
  if (c->Codec == nullptr) return -1;
  if (LoadCodecData(c, wave.DataOffset, wave.DataSize) != 0 || SetupWaveCodec(c, &wave) != 0) {
    FreeCodec(c);
    return -1;
  }
  c->SourceFormat = wave.Format;
  c->Kind = SoundConverterKind_Codec;
  c->DataOffset = wave.DataOffset;
  c->DataSize = c->Codec->Size;
  NoteShortWave(&wave);
  return 0;
}

int OpenMp3(SoundConverter* c) {
  if (!SoundConvert.Mp3Available || c->SourceSize < 4 || c->SourceSize > SoundConvertMaxBytes) return -1;
  int64_t start = 0, end = c->SourceSize;
  uint8_t head[10];
  if (c->SourceSize >= 10) {
    if (ReadSourceExact(c, head, 10) != 0) return -1;
    // An ID3v2 tag: its size is four 7-bit bytes, plus the header and a version 4 footer.
    if (memcmp(head, "ID3", 3) == 0) {
      if ((head[6] | head[7] | head[8] | head[9]) & 0x80) return -1;
      start = 10 + ((head[6] << 21) | (head[7] << 14) | (head[8] << 7) | head[9]);
      if (head[3] == 4 && (head[5] & 0x10)) start += 10;
    }
  }
  if (end - start >= 128) {
    uint8_t tag[3];
    if (SeekSource(c, end - 128) != 0 || ReadSourceExact(c, tag, 3) != 0) return -1;
    if (memcmp(tag, "TAG", 3) == 0) end -= 128;
  }
  if (start >= end) return -1;
  int size = static_cast<int>(end - start);
  // Only a frame header near the start is worth reading the whole file for.
  uint8_t probe[Mp3SyncWindow + 4];
  int probeSize = size < static_cast<int>(sizeof(probe)) ? size : static_cast<int>(sizeof(probe));
  if (SeekSource(c, start) != 0 || ReadSourceExact(c, probe, probeSize) != 0) return -1;
  int found = 0;
  for (int at = 0; at + 4 <= probeSize && !found; ++at) {
    MpegFrame f;
    found = probe[at] == 0xFF && ParseMpegHeader(probe + at, &f) == 0;
  }
  if (!found) return -1;
  c->Codec = static_cast<SoundCodecState*>(UM_CALLOC(sizeof(SoundCodecState)));
  if (c->Codec == nullptr) return -1;
  if (LoadCodecData(c, static_cast<int>(start), size) != 0 || AdoptMpegData(c, c->Codec->Data, size) != 0) {
    FreeCodec(c);
    return -1;
  }
  c->SourceFormat = c->Format;
  c->Kind = SoundConverterKind_Codec;
  c->DataOffset = static_cast<int>(start);
  c->DataSize = c->Codec->Size;
  return 0;
}

int DecodeCodecBlock(SoundConverter* c) {
  SoundCodecState* s = c->Codec;
  int16_t* out = reinterpret_cast<int16_t*>(c->Block);
  int left = s->Size - s->ReadPos;
  switch (s->Type) {
    case SoundCodec_ALaw:
    case SoundCodec_MuLaw: {
      int count = c->BlockSize / 2;
      if (count > left) count = left;
      const uint8_t* in = s->Data + s->ReadPos;
      for (int i = 0; i < count; ++i) out[i] = s->Type == SoundCodec_ALaw ? DecodeALaw(in[i]) : DecodeMuLaw(in[i]);
      s->ReadPos += count;
      return count * 2;
    }
    case SoundCodec_ImaAdpcm:
    case SoundCodec_MsAdpcm: {
      int written = 0;
      int outBlock = s->SamplesPerBlock * s->Channels * 2;
      while (left > 0 && c->BlockSize - written >= outBlock) {
        int bytes = left < s->InBlock ? left : s->InBlock;
        int frames = AdpcmBlockFrames(s, bytes);
        if (frames == 0) {
          s->ReadPos = s->Size;
          break;
        }
        int16_t* dest = out + written / 2;
        if (s->Type == SoundCodec_ImaAdpcm) {
          DecodeImaBlock(s, s->Data + s->ReadPos, frames, dest);
        } else if (DecodeMsBlock(s, s->Data + s->ReadPos, frames, dest) != 0) {
          s->ReadPos = s->Size;
          WriteLogLine("MS ADPCM のブロックに不正な予測係数番号があります\n");
          return written;
        }
        s->ReadPos += bytes;
        left -= bytes;
        written += frames * s->Channels * 2;
      }
      return written;
    }
    case SoundCodec_Mp3: {
      int got = Mp3DecodePcm(s->Mp3, c->Block, c->BlockSize);
      return got < 0 ? WriteLogLine("MP3 のデコード中にエラーが発生しました\n") : got;
    }
  }
  return -1;
}

int RestartCodec(SoundConverter* c) {
  c->Codec->ReadPos = 0;
  c->Position = 0;
  return c->Codec->Type == SoundCodec_Mp3 ? RestartMp3(c) : 0;
}

// ---------------------------------------------------------------- Kind 2: Ogg Vorbis

const VorbisFileFunctions* VorbisReader(const SoundConverter* c) {
  return c->AlternateVorbis ? &AlternateVorbisFile : &DefaultVorbisFile;
}

int OpenOggVorbis(SoundConverter* c) {
  uint8_t magic[4];
  if (ReadSourceExact(c, magic, 4) != 0 || memcmp(magic, "OggS", 4) != 0 || SeekSource(c, 0) != 0) return -1;
  const VorbisFileFunctions* vorbis = VorbisReader(c);
  VorbisDecoder* decoder = vorbis->Open(&c->Source);
  if (decoder == nullptr) return -1;
  int channels = 0, rate = 0;
  int64_t frames = vorbis->PcmTotal(decoder);
  if (vorbis->Info(decoder, &channels, &rate) != 0 || channels < 1 || channels > MaxChannels ||
      !PlausibleRate(static_cast<uint32_t>(rate)) || frames < 0 ||
      frames > SoundConvertMaxBytes / (channels * c->VorbisBytes)) {
    vorbis->Clear(decoder);
    return -1;
  }
  c->Vorbis = decoder;
  c->Kind = SoundConverterKind_OggVorbis;
  MakePcmFormat(&c->Format, channels, rate, 8 * c->VorbisBytes);
  c->DataOffset = 0;
  c->DataSize = static_cast<int>(frames * c->Format.nBlockAlign);
  c->BlockSize = ChooseBlockSize(VorbisBlockBytes, VorbisBlockBytes, c->Format.nBlockAlign);
  return 0;
}

int DecodeVorbisBlock(SoundConverter* c) {
  int got = VorbisReader(c)->Read(c->Vorbis, c->Block, c->BlockSize, c->VorbisBytes);
  return got < 0 ? WriteLogLine("Ogg Vorbis のデコード中にエラーが発生しました\n") : got;
}

// ---------------------------------------------------------------- The media-framework slot

// Decoding through a system media framework has no counterpart on this platform.
int OpenMediaFramework(SoundConverter*) { return -1; }

struct SoundDecoderEntry {
  int DisableBit;
  int (*Open)(SoundConverter* c);
};

const SoundDecoderEntry SoundDecoders[] = {
    {SoundConvertDisable_RiffPcm, OpenRiffPcm},
    {SoundConvertDisable_WaveCodec, OpenWaveCodec},
    {SoundConvertDisable_OggVorbis, OpenOggVorbis},
    {SoundConvertDisable_Mp3, OpenMp3},
    {SoundConvertDisable_MediaFramework, OpenMediaFramework},
};

// The next block into Block: bytes, 0 at the end (errors end the data too).
int DecodeNextBlock(SoundConverter* c) {
  int got = 0;
  switch (c->Kind) {
    case SoundConverterKind_RiffPcm: got = DecodeRiffBlock(c); break;
    case SoundConverterKind_Codec: got = DecodeCodecBlock(c); break;
    case SoundConverterKind_OggVorbis: got = DecodeVorbisBlock(c); break;
    default: got = 0; break;
  }
  return got > 0 ? got : 0;
}

void ReleaseKindState(SoundConverter* c) {
  if (c->FloatBuffer != nullptr) UM_FREE(c->FloatBuffer);
  c->FloatBuffer = nullptr;
  FreeCodec(c);
  if (c->Vorbis != nullptr) VorbisReader(c)->Clear(c->Vorbis);
  c->Vorbis = nullptr;
}

}  // namespace

// ---------------------------------------------------------------- Public operations

int SetupConverter(SoundConverter* converter, const StreamData* source, int disableMask, int vorbisBytes,
                   int alternateVorbis) {
  SoundConverter* c = converter;
  memset(c, 0, sizeof(*c));
  c->Source = *source;
  c->VorbisBytes = vorbisBytes == 1 ? 1 : 2;
  c->AlternateVorbis = alternateVorbis ? 1 : 0;
  c->SourceSize = MeasureSource(c);
  if (c->SourceSize < 0) return -1;
  int accepted = 0;
  for (const SoundDecoderEntry& decoder : SoundDecoders) {
    if (disableMask & decoder.DisableBit) continue;
    if (SeekSource(c, 0) != 0) return -1;
    if (decoder.Open(c) == 0) {
      accepted = 1;
      break;
    }
    ReleaseKindState(c);
  }
  if (!accepted) return -1;
  c->Block = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(c->BlockSize)));
  if (c->Block == nullptr) {
    ReleaseKindState(c);
    return -1;
  }
  c->BlockValid = 0;
  c->BlockOffset = 0;
  c->Position = 0;
  c->Ready = 1;
  return 0;
}

int ConvertRead(SoundConverter* c, void* destination, int bytes) {
  if (c == nullptr || !c->Ready) return -1;
  if (c->AtEnd || bytes <= 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(destination);
  int delivered = 0;
  while (delivered < bytes) {
    if (c->BlockValid == 0) {
      c->BlockOffset = 0;
      c->BlockValid = DecodeNextBlock(c);
      if (c->BlockValid == 0) {
        c->AtEnd = 1;
        break;
      }
    }
    int take = bytes - delivered < c->BlockValid ? bytes - delivered : c->BlockValid;
    memcpy(out + delivered, c->Block + c->BlockOffset, static_cast<size_t>(take));
    c->BlockOffset += take;
    c->BlockValid -= take;
    c->Position += take;
    delivered += take;
  }
  return delivered;
}

namespace {

// Moves the output to the sample, however near it is.
int SeekConverter(SoundConverter* c, int sample) {
  int64_t target = static_cast<int64_t>(sample) * c->Format.nBlockAlign;
  c->AtEnd = 0;
  if (c->Kind == SoundConverterKind_Codec && target >= c->Position) {
    // Forwards the block in hand counts first: it is the PCM right after Position.
    int64_t needed = target - c->Position;
    if (needed < c->BlockValid) {
      c->BlockOffset += static_cast<int>(needed);
      c->BlockValid -= static_cast<int>(needed);
      c->Position = static_cast<int>(target);
      return 0;
    }
    c->Position += c->BlockValid;
  }
  c->BlockValid = 0;
  c->BlockOffset = 0;
  switch (c->Kind) {
    case SoundConverterKind_RiffPcm:
      return SeekRiff(c, sample);
    case SoundConverterKind_OggVorbis:
      if (VorbisReader(c)->PcmSeek(c->Vorbis, sample) != 0) return -1;
      c->Position = static_cast<int>(target > SoundConvertMaxBytes ? SoundConvertMaxBytes : target);
      return 0;
    case SoundConverterKind_Codec: {
      // Backwards means from the beginning; forwards decodes and drops.
      if (target < c->Position && RestartCodec(c) != 0) return -1;
      while (c->Position < target) {
        int got = DecodeNextBlock(c);
        if (got == 0) {
          c->AtEnd = 1;
          return 0;
        }
        int64_t needed = target - c->Position;
        if (got > needed) {
          c->BlockOffset = static_cast<int>(needed);
          c->BlockValid = got - static_cast<int>(needed);
          c->Position = static_cast<int>(target);
          return 0;
        }
        c->Position += got;
      }
      return 0;
    }
  }
  return -1;
}

}  // namespace

int ConvertSeek(SoundConverter* c, int sample) {
  if (c == nullptr || !c->Ready || sample < 0) return -1;
  int64_t distance = static_cast<int64_t>(sample) * c->Format.nBlockAlign - c->Position;
  if (distance >= -15 && distance <= 15) return 0;
  return SeekConverter(c, sample);
}

int ConvertTotalBytes(SoundConverter* c) {
  if (c == nullptr || !c->Ready) return -1;
  switch (c->Kind) {
    case SoundConverterKind_RiffPcm:
      if (c->SourceFormat.wFormatTag == 3) return c->DataSize / (c->SourceFormat.wBitsPerSample / 16);
      return c->DataSize;
    case SoundConverterKind_Codec:
      return static_cast<int>(c->Codec->TotalBytes);
    case SoundConverterKind_OggVorbis:
      return c->DataSize;
  }
  return -1;
}

int ConvertAllFast(SoundConverter* c, WAVEFORMATEX* format, void** data, int* bytes) {
  if (c == nullptr || !c->Ready) return -1;
  int total = ConvertTotalBytes(c);
  // From the very start: a few bytes already read must not be left out.
  if (total < 0 || (c->Position != 0 && SeekConverter(c, 0) != 0)) return -1;
  if (c->Kind == SoundConverterKind_RiffPcm && c->SourceFormat.wFormatTag == WaveTagPcm) {
    uint8_t* pcm = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(total > 0 ? total : 1)));
    if (pcm == nullptr) return -1;
    if (SeekRiff(c, 0) != 0) {
      UM_FREE(pcm);
      return -1;
    }
    int got = ReadSource(c, pcm, total);
    c->DataRead = got;
    c->Position = got;
    *format = c->Format;
    *data = pcm;
    *bytes = got;
    return 0;
  }
  // A decoder's total is only what the file claims: the buffer grows with what is really
  // decoded, never past that total.
  int capacity = total < (4 << 20) ? total : (4 << 20);
  if (capacity < 1) capacity = 1;
  uint8_t* pcm = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(capacity)));
  if (pcm == nullptr) return -1;
  int filled = 0;
  while (filled < total) {
    if (filled == capacity) {
      int grown = capacity > total / 2 ? total : capacity * 2;
      uint8_t* bigger = static_cast<uint8_t*>(UM_REALLOC(pcm, static_cast<size_t>(grown)));
      if (bigger == nullptr) {
        UM_FREE(pcm);
        return -1;
      }
      pcm = bigger;
      capacity = grown;
    }
    int got = ConvertRead(c, pcm + filled, capacity - filled);
    if (got <= 0) break;
    filled += got;
  }
  *format = c->Format;
  *data = pcm;
  *bytes = filled;
  return 0;
}

int CloseConverter(SoundConverter* c) {
  if (c == nullptr || !c->Ready) return -1;
  ReleaseKindState(c);
  if (c->Block != nullptr) UM_FREE(c->Block);
  c->Block = nullptr;
  c->Ready = 0;
  return 0;
}

int StartSoundConversion() {
  if (SoundConvert.Started) return 0;
  SoundConvert.Mp3Available = StartMp3Library() == 0;
  SoundConvert.Started = 1;
  return SoundConvert.Mp3Available ? 0 : -1;
}

int StopSoundConversion() {
  if (!SoundConvert.Started) return 0;
  if (SoundConvert.Mp3Available) StopMp3Library();
  SoundConvert.Mp3Available = 0;
  SoundConvert.Started = 0;
  return 0;
}
