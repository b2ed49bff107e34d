// ----------------------------------------------------------------------------
// UmSoundConvert - sound files to PCM.
//
// Trust boundary: every byte of the source is untrusted. Chunk and frame lengths are
// compared with the bytes left before use, every format field is checked before it sizes
// anything, and no buffer is larger than the data it will hold. A set-up that fails frees
// what it made, writes one line saying why (the caller's line names the file) and returns
// -1; a decoding error later on writes one line and ends the data.
//
// Layout: the source access and the RIFF parser that the WAVE rows share, each row's open,
// block decoder, seek and release, the table of rows, then the public operations, which
// reach a decoder only through its row.
// Depends on: UmMemory, UmLog, UmStream, UmUseCLibOgg, UmSoundDevice (the rates a voice
// plays), PlatformMp3.
// ----------------------------------------------------------------------------
#include "UmSoundConvert.h"

#include <cmath>
#include <cstring>

#include "PlatformMp3.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmSoundDevice.h"
#include "UmStream.h"
#include "UmUseCLibOgg.h"

// A row of the decoder table: one format, tried in the table's order. An open that refuses
// leaves what it made in State for the release; a row that never opens needs only its open.
struct SoundDecoder {
  const char* Name;
  int DisableBit;                                    // the bit of the disable mask that skips it
  int (*Open)(SoundConverter* c);                    // 0 when it takes the data
  int (*DecodeBlock)(SoundConverter* c);             // bytes into Block, 0 at the end, -1 on error
  int (*Seek)(SoundConverter* c, int sample);        // output to a sample frame; 0 or -1
  void (*Release)(SoundConverter* c);                // frees State
  int (*ReadWhole)(SoundConverter* c, uint8_t* out, int bytes);  // optional: the whole PCM in one go
};

namespace {

constexpr uint16_t WaveTagPcm = 1;
constexpr uint16_t WaveTagMsAdpcm = 2;
constexpr uint16_t WaveTagFloat = 3;
constexpr uint16_t WaveTagALaw = 6;
constexpr uint16_t WaveTagMuLaw = 7;
constexpr uint16_t WaveTagImaAdpcm = 0x11;
constexpr uint16_t WaveTagMpegLayer3 = 0x55;
constexpr uint16_t WaveTagExtensible = 0xFFFE;

constexpr int MaxChannels = SoundConvertMaxChannels;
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
  return static_cast<int>(StreamReadUpTo(&c->Source, buffer, static_cast<size_t>(bytes)));
}

int SeekSource(SoundConverter* c, int64_t offset) { return StreamSeek(&c->Source, offset, 0); }

int ReadSourceExact(SoundConverter* c, void* buffer, int bytes) {
  return StreamReadExact(&c->Source, buffer, static_cast<size_t>(bytes));
}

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

// Why the data is refused, for the one log line of a failed set-up: a decoder that knows the
// data for its own says why it refuses it, and the first such reason stands.
int Refuse(SoundConverter* c, const char* reason) {
  if (!c->RefusalFirm) {
    c->Refusal = reason;
    c->RefusalFirm = 1;
  }
  return -1;
}

// A reason that holds only while no decoder gives a firmer one.
void SuggestRefusal(SoundConverter* c, const char* reason) {
  if (c->Refusal == nullptr) c->Refusal = reason;
}

// ---------------------------------------------------------------- RIFF WAVE

struct RiffWave {
  WAVEFORMATEX Format;  // an extensible format's tag is its sub-format's
  uint32_t ChannelMask;  // the speakers of an extensible format's channels, 0 when not given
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

// The sub-format GUIDs of WAVE_FORMAT_EXTENSIBLE: a format tag in the first two bytes, then
// always these fourteen.
const uint8_t ExtensibleGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// An extensible format (what tools write beyond 16 bits or two channels) holding PCM or
// float samples takes its sub-format's tag, and its channel mask is kept. Other sub-formats
// keep the extensible tag, which no row takes. 0, or -1 with the reason.
int UnwrapExtensible(SoundConverter* c, RiffWave* wave) {
  if (wave->ExtraSize < 22) return Refuse(c, "extensible format too short");
  const uint8_t* x = wave->Extra;
  int validBits = Le16(x);
  if (validBits > wave->Format.wBitsPerSample) return Refuse(c, "more valid bits than sample bits");
  uint16_t tag = Le16(x + 6);
  if (memcmp(x + 8, ExtensibleGuidTail, sizeof(ExtensibleGuidTail)) != 0) return 0;
  if (tag != WaveTagPcm && tag != WaveTagFloat) return 0;
  wave->Format.wFormatTag = tag;
  wave->ChannelMask = Le32(x + 2);
  return 0;
}

// Walks the chunks: "fmt " first (after one optional "bext"), then anything up to "data".
int ParseRiffWave(SoundConverter* c, RiffWave* wave) {
  memset(wave, 0, sizeof(*wave));
  uint8_t head[12];
  int got = ReadSource(c, head, 12);
  if (got < 4 || memcmp(head, "RIFF", 4) != 0) return -1;  // not ours to explain
  if (got < 12) return Refuse(c, "truncated RIFF header");
  if (memcmp(head + 8, "WAVE", 4) != 0) return Refuse(c, "RIFF file not WAVE");
  int64_t position = 12;
  uint8_t chunk[8];
  if (ReadSourceExact(c, chunk, 8) != 0) return Refuse(c, "no fmt chunk");
  position += 8;
  if (memcmp(chunk, "bext", 4) == 0) {
    uint64_t size = Le32(chunk + 4) + (Le32(chunk + 4) & 1u);
    if (size > static_cast<uint64_t>(c->SourceSize - position)) return Refuse(c, "bext chunk past the end");
    position += static_cast<int64_t>(size);
    if (SeekSource(c, position) != 0 || ReadSourceExact(c, chunk, 8) != 0) return Refuse(c, "no fmt chunk");
    position += 8;
  }
  if (memcmp(chunk, "fmt ", 4) != 0) return Refuse(c, "no fmt chunk");
  uint32_t fmtSize = Le32(chunk + 4);
  if (fmtSize < 16) return Refuse(c, "fmt chunk too short");
  if (fmtSize > static_cast<uint64_t>(c->SourceSize - position)) return Refuse(c, "fmt chunk past the end");
  uint8_t fmt[18 + MaxFormatExtra];
  int keep = fmtSize < sizeof(fmt) ? static_cast<int>(fmtSize) : static_cast<int>(sizeof(fmt));
  if (ReadSourceExact(c, fmt, keep) != 0) return Refuse(c, "fmt chunk unreadable");
  ByteCursor in = MakeByteCursor(fmt, static_cast<size_t>(keep));
  WAVEFORMATEX* f = &wave->Format;
  f->wFormatTag = in.Le16();
  f->nChannels = in.Le16();
  f->nSamplesPerSec = in.Le32();
  f->nAvgBytesPerSec = in.Le32();
  f->nBlockAlign = in.Le16();
  f->wBitsPerSample = in.Le16();
  f->cbSize = in.Left() >= 2 ? in.Le16() : 0;  // a 16-byte format has no extra bytes
  wave->FmtSize = static_cast<int>(fmtSize);
  // The extra bytes the format announces, as far as the chunk holds them.
  size_t extra = in.Left() < f->cbSize ? in.Left() : f->cbSize;
  memcpy(wave->Extra, in.Take(extra), extra);
  wave->ExtraSize = static_cast<int>(extra);
  if (f->wFormatTag == WaveTagExtensible && UnwrapExtensible(c, wave) != 0) return -1;
  position += fmtSize + (fmtSize & 1u);
  for (;;) {
    if (position > c->SourceSize || SeekSource(c, position) != 0 || ReadSourceExact(c, chunk, 8) != 0)
      return Refuse(c, "no data chunk");
    position += 8;
    uint32_t size = Le32(chunk + 4);
    if (memcmp(chunk, "data", 4) == 0) {
      uint64_t present = static_cast<uint64_t>(c->SourceSize - position);
      wave->StatedDataSize = size;
      if (size > present) {
        // Nothing at all of the data: nothing to play.
        if (present == 0) return Refuse(c, "empty data chunk");
        wave->Short = 1;
        size = static_cast<uint32_t>(present);
      }
      if (size > SoundConvertMaxBytes || position > SoundConvertMaxBytes) return Refuse(c, "data chunk too large");
      wave->DataOffset = static_cast<int>(position);
      wave->DataSize = static_cast<int>(size);
      // Every WAVE row looks at the format tag: one that none of them knows is the reason.
      SuggestRefusal(c, "unsupported format tag");
      return 0;
    }
    uint64_t skip = static_cast<uint64_t>(size) + (size & 1u);
    if (skip > static_cast<uint64_t>(c->SourceSize - position)) return Refuse(c, "chunk past the end");
    position += static_cast<int64_t>(skip);
  }
}

// Only rates a voice can play: a file that no sound could play is refused here, for sounds
// and software sounds alike.
int PlausibleRate(uint32_t rate) { return rate >= AudioVoiceMinFrequency && rate <= AudioVoiceMaxFrequency; }

// ---------------------------------------------------------------- Speakers

enum Speaker : uint32_t {
  SpeakerFrontLeft = 0x1, SpeakerFrontRight = 0x2, SpeakerFrontCentre = 0x4, SpeakerLowFrequency = 0x8,
  SpeakerBackLeft = 0x10, SpeakerBackRight = 0x20, SpeakerFrontLeftOfCentre = 0x40,
  SpeakerFrontRightOfCentre = 0x80, SpeakerBackCentre = 0x100, SpeakerSideLeft = 0x200, SpeakerSideRight = 0x400,
  SpeakerTopCentre = 0x800, SpeakerTopFrontLeft = 0x1000, SpeakerTopFrontCentre = 0x2000,
  SpeakerTopFrontRight = 0x4000, SpeakerTopBackLeft = 0x8000, SpeakerTopBackCentre = 0x10000,
  SpeakerTopBackRight = 0x20000,
};

// The channels of a WAVE file: those of the mask in the order of its bits, else the usual
// layout for the channel count; channels the mask does not name are unknown.
void SetWaveSpeakers(SoundConverter* c, int channels, uint32_t mask) {
  static const uint32_t Usual[MaxChannels + 1] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};
  if (mask == 0 && channels <= MaxChannels) mask = Usual[channels];
  int channel = 0;
  for (uint32_t bit = 1; bit != 0 && channel < channels && channel < MaxChannels; bit <<= 1)
    if (mask & bit) c->Speakers[channel++] = bit;
  for (; channel < MaxChannels; ++channel) c->Speakers[channel] = 0;
}

// The channels of an Ogg Vorbis stream, in the order the format lays them out for each count.
void SetVorbisSpeakers(SoundConverter* c, int channels) {
  const uint32_t L = SpeakerFrontLeft, R = SpeakerFrontRight, C = SpeakerFrontCentre, LFE = SpeakerLowFrequency,
                 BL = SpeakerBackLeft, BR = SpeakerBackRight, BC = SpeakerBackCentre, SL = SpeakerSideLeft,
                 SR = SpeakerSideRight;
  static const uint32_t Orders[MaxChannels + 1][MaxChannels] = {
      {}, {C}, {L, R}, {L, C, R}, {L, R, BL, BR}, {L, C, R, BL, BR}, {L, C, R, BL, BR, LFE},
      {L, C, R, SL, SR, BC, LFE}, {L, C, R, SL, SR, BL, BR, LFE}};
  for (int i = 0; i < MaxChannels; ++i) c->Speakers[i] = channels <= MaxChannels ? Orders[channels][i] : 0;
}

// ---------------------------------------------------------------- WAVE with PCM or float samples

// The state of both sample rows: the file's own format and how far its data has been read.
struct WaveSamplesState {
  WAVEFORMATEX SourceFormat;
  int DataOffset;          // the data chunk in the source
  int DataSize;            // its whole frames, in bytes
  int DataRead;            // bytes of the data chunk consumed
  uint8_t* FloatBuffer;    // float samples waiting for conversion (float only)
  int FloatBufferSize;
};

WaveSamplesState* WaveSamples(SoundConverter* c) { return static_cast<WaveSamplesState*>(c->State); }

// A new zeroed state for the decoder that is opening (freed by its release).
void* NewState(SoundConverter* c, size_t size) {
  c->State = UM_CALLOC(size);
  return c->State;
}

// Forgets the block in hand: the next read decodes afresh.
void DropBlock(SoundConverter* c) {
  c->BlockValid = 0;
  c->BlockOffset = 0;
}

// The checks every WAVE passes, whatever its data: 0, or -1 with the reason.
int CheckChannelsAndRate(SoundConverter* c, const WAVEFORMATEX& f) {
  if (f.nChannels < 1 || f.nChannels > MaxChannels) return Refuse(c, "bad channel count");
  if (!PlausibleRate(f.nSamplesPerSec)) return Refuse(c, "bad sample rate");
  return 0;
}

// Samples of `bits` bits, a block of one sample per channel: 0, or -1 with the reason.
int CheckSampleLayout(SoundConverter* c, const WAVEFORMATEX& f, int bits) {
  if (f.nBlockAlign != f.nChannels * bits / 8) return Refuse(c, "block align does not fit the samples");
  return 0;
}

// Moves to the start of the data chunk once the file has been accepted.
int StartWaveSamples(SoundConverter* c, const RiffWave* wave, const WAVEFORMATEX& source) {
  SetWaveSpeakers(c, source.nChannels, wave->ChannelMask);
  WaveSamplesState* s = WaveSamples(c);
  s->SourceFormat = source;
  s->DataRead = 0;
  s->DataOffset = wave->DataOffset;
  if (SeekSource(c, s->DataOffset) != 0) return -1;
  NoteShortWave(wave);
  return 0;
}

int OpenWavePcm(SoundConverter* c) {
  RiffWave wave;
  if (ParseRiffWave(c, &wave) != 0) return -1;
  WAVEFORMATEX f = wave.Format;
  if (f.wFormatTag != WaveTagPcm) return -1;
  if (CheckChannelsAndRate(c, f) != 0) return -1;
  if (f.nBlockAlign == 0) return Refuse(c, "zero block align");
  // A bare 16-byte format gives its sample size only through the block alignment.
  if (wave.FmtSize == 16) {
    if (f.nBlockAlign % f.nChannels != 0) return Refuse(c, "block align not whole frames");
    f.wBitsPerSample = static_cast<uint16_t>(f.nBlockAlign / f.nChannels * 8);
  }
  int bits = f.wBitsPerSample;
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return Refuse(c, "bad PCM sample bits");
  if (CheckSampleLayout(c, f, bits) != 0) return -1;
  WaveSamplesState* s = static_cast<WaveSamplesState*>(NewState(c, sizeof(WaveSamplesState)));
  if (s == nullptr) return Refuse(c, "out of memory");
  MakePcmFormat(&c->Format, f.nChannels, static_cast<int>(f.nSamplesPerSec), bits);
  s->DataSize = wave.DataSize - wave.DataSize % f.nBlockAlign;
  c->TotalBytes = s->DataSize;
  c->BlockSize = ChooseBlockSize(static_cast<int>(c->Format.nAvgBytesPerSec), s->DataSize, c->Format.nBlockAlign);
  return StartWaveSamples(c, &wave, f);
}

int OpenWaveFloat(SoundConverter* c) {
  RiffWave wave;
  if (ParseRiffWave(c, &wave) != 0) return -1;
  const WAVEFORMATEX& f = wave.Format;
  if (f.wFormatTag != WaveTagFloat) return -1;
  if (CheckChannelsAndRate(c, f) != 0) return -1;
  if (f.nBlockAlign == 0) return Refuse(c, "zero block align");
  int bits = f.wBitsPerSample;
  if (bits != 32 && bits != 64) return Refuse(c, "bad float sample bits");
  if (CheckSampleLayout(c, f, bits) != 0) return -1;
  WaveSamplesState* s = static_cast<WaveSamplesState*>(NewState(c, sizeof(WaveSamplesState)));
  if (s == nullptr) return Refuse(c, "out of memory");
  MakePcmFormat(&c->Format, f.nChannels, static_cast<int>(f.nSamplesPerSec), 16);
  s->DataSize = wave.DataSize - wave.DataSize % f.nBlockAlign;
  c->TotalBytes = s->DataSize / (bits / 16);
  c->BlockSize = ChooseBlockSize(static_cast<int>(c->Format.nAvgBytesPerSec), c->TotalBytes, c->Format.nBlockAlign);
  s->FloatBufferSize = c->BlockSize / c->Format.nBlockAlign * f.nBlockAlign;
  s->FloatBuffer = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(s->FloatBufferSize)));
  if (s->FloatBuffer == nullptr) return Refuse(c, "out of memory");
  return StartWaveSamples(c, &wave, f);
}

int16_t FloatToSample(double f) {
  double scaled = f * 32768.0;
  if (!(scaled > -32768.0)) return scaled != scaled ? 0 : -32768;  // NaN gives silence
  if (scaled >= 32767.0) return 32767;
  return static_cast<int16_t>(scaled);  // truncates toward zero
}

// The next whole sample frames of the data chunk, `most` bytes at the most: bytes read.
int ReadWaveData(SoundConverter* c, uint8_t* into, int most) {
  WaveSamplesState* s = WaveSamples(c);
  int left = s->DataSize - s->DataRead;
  if (left <= 0) return 0;
  int got = ReadSource(c, into, left < most ? left : most);
  got -= got % s->SourceFormat.nBlockAlign;
  s->DataRead += got;
  return got;
}

int DecodeWavePcmBlock(SoundConverter* c) { return ReadWaveData(c, c->Block, c->BlockSize); }

int DecodeWaveFloatBlock(SoundConverter* c) {
  WaveSamplesState* s = WaveSamples(c);
  int got = ReadWaveData(c, s->FloatBuffer, s->FloatBufferSize);
  int16_t* out = reinterpret_cast<int16_t*>(c->Block);
  if (s->SourceFormat.wBitsPerSample == 32) {
    int count = got / 4;
    for (int i = 0; i < count; ++i) {
      float f;
      memcpy(&f, s->FloatBuffer + i * 4, 4);
      out[i] = FloatToSample(f);
    }
    return count * 2;
  }
  int count = got / 8;
  for (int i = 0; i < count; ++i) {
    double f;
    memcpy(&f, s->FloatBuffer + i * 8, 8);
    out[i] = FloatToSample(f);
  }
  return count * 2;
}

// Moves the source to the sample's place in the data chunk (the block in hand stays).
int SeekWaveData(SoundConverter* c, int sample) {
  WaveSamplesState* s = WaveSamples(c);
  int64_t source = static_cast<int64_t>(sample) * s->SourceFormat.nBlockAlign;
  if (source > s->DataSize) source = s->DataSize;
  if (SeekSource(c, s->DataOffset + source) != 0) return -1;
  s->DataRead = static_cast<int>(source);
  c->Position = static_cast<int>(source / s->SourceFormat.nBlockAlign * c->Format.nBlockAlign);
  return 0;
}

int SeekWaveSamples(SoundConverter* c, int sample) {
  DropBlock(c);
  return SeekWaveData(c, sample);
}

// Stored PCM is its own output: the whole data chunk in one read.
int ReadWholeWavePcm(SoundConverter* c, uint8_t* out, int bytes) {
  if (SeekWaveData(c, 0) != 0) return -1;
  int got = ReadSource(c, out, bytes);
  WaveSamples(c)->DataRead = got;
  return got;
}

void ReleaseWaveSamples(SoundConverter* c) {
  WaveSamplesState* s = WaveSamples(c);
  if (s->FloatBuffer != nullptr) UM_FREE(s->FloatBuffer);
  UM_FREE(s);
  c->State = nullptr;
}

// ---------------------------------------------------------------- Compressed formats

enum SoundCodecType { SoundCodec_ImaAdpcm, SoundCodec_MsAdpcm, SoundCodec_ALaw, SoundCodec_MuLaw, SoundCodec_Mp3 };

// The compressed rows' state: the whole encoded data and what its decoder needs.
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
  int Mp3Skip;      // MP3: bytes of decoded sound before the source's first sample
  int Mp3SkipLeft;  // of those, not yet dropped since the decoder started
  int Mp3Given;     // bytes handed out since the decoder started
};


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
  int End;            // end of the kept frames once they are packed together from the start
  int64_t Samples;    // PCM frames of all counted frames
  MpegFrame First;
  int SkippedRuns;    // damaged stretches left out between frames
  int SkippedBytes;
  int Gapless;        // the summary frame says how much of the decoded sound is not the source's
  int EncoderDelay;   // frames the encoder put before the source
  int Padding;        // frames it added after the source
};

// What every MPEG audio decoder puts before the first sound (its filter bank's delay), which
// encoders count in with their own delay.
constexpr int Mp3DecoderDelay = 529;

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The encoder's delay and padding from the LAME tag that follows the summary's fields (LAME
// and the encoders that copy its tag write it). 0 when the frame holds one.
int ReadLameTag(const uint8_t* frame, const MpegFrame* f, int* delay, int* padding) {
  int at = 4 + f->SideInfo + 4;  // past "Xing" or "Info"
  if (f->Length - at < 4) return -1;
  uint32_t flags = Be32(frame + at);
  at += 4;
  if (flags & 1) at += 4;    // frame count
  if (flags & 2) at += 4;    // byte count
  if (flags & 4) at += 100;  // seek table
  if (flags & 8) at += 4;    // quality
  if (at > f->Length || f->Length - at < 24) return -1;
  const uint8_t* lame = frame + at;
  if (memcmp(lame, "LAME", 4) != 0 && memcmp(lame, "Lavc", 4) != 0 && memcmp(lame, "Lavf", 4) != 0) return -1;
  *delay = (lame[21] << 4) | (lame[22] >> 4);
  *padding = ((lame[22] & 0x0F) << 8) | lame[23];
  return 0;
}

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
// that are kept are moved together to the start of the buffer, so that the decoder sees an
// unbroken stream.
int ScanMpegFrames(uint8_t* data, int size, MpegScan* scan) {
  int limit = size < Mp3SyncWindow ? size : Mp3SyncWindow;
  int start = -1;
  MpegFrame first;
  for (int at = 0; at + 4 <= limit && start < 0; ++at)
    if (IsConfirmedFrame(data, size, at, nullptr, &first)) start = at;
  if (start < 0) return -1;
  scan->First = first;
  scan->Samples = 0;
  scan->SkippedRuns = 0;
  scan->SkippedBytes = 0;
  scan->Gapless = 0;
  if (IsSummaryFrame(data + start, &first) &&
      ReadLameTag(data + start, &first, &scan->EncoderDelay, &scan->Padding) == 0)
    scan->Gapless = 1;
  int at = start;
  int kept = 0;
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


// ---------------------------------------------------------------- Compressed data held whole

SoundCodecState* Codec(SoundConverter* c) { return static_cast<SoundCodecState*>(c->State); }

void ReleaseCodec(SoundConverter* c) {
  SoundCodecState* s = Codec(c);
  if (s->Mp3 != nullptr) CloseMp3Decoder(s->Mp3);
  if (s->Data != nullptr) UM_FREE(s->Data);
  UM_FREE(s);
  c->State = nullptr;
}

// A new codec state holding the `size` bytes at `offset` of the source.
int LoadCodecData(SoundConverter* c, int offset, int size) {
  SoundCodecState* s = static_cast<SoundCodecState*>(NewState(c, sizeof(SoundCodecState)));
  if (s == nullptr) return Refuse(c, "out of memory");
  s->Data = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(size > 0 ? size : 1)));
  if (s->Data == nullptr) return Refuse(c, "out of memory");
  s->Size = size;
  if (SeekSource(c, offset) != 0 || ReadSourceExact(c, s->Data, size) != 0) return Refuse(c, "data unreadable");
  return 0;
}

int RestartMp3(SoundConverter* c) {
  SoundCodecState* s = Codec(c);
  if (s->Mp3 != nullptr) CloseMp3Decoder(s->Mp3);
  s->Mp3 = OpenMp3Decoder(s->Data, static_cast<size_t>(s->Size), static_cast<int>(c->Format.nSamplesPerSec),
                          c->Format.nChannels);
  s->Mp3SkipLeft = s->Mp3Skip;
  s->Mp3Given = 0;
  return s->Mp3 != nullptr ? 0 : -1;
}

// The frames in the codec's data become its data; sets the output format.
int AdoptMpegData(SoundConverter* c) {
  SoundCodecState* s = Codec(c);
  MpegScan scan;
  if (!SoundConvert.Mp3Available) return Refuse(c, "no MP3 decoder");
  if (ScanMpegFrames(s->Data, s->Size, &scan) != 0) return Refuse(c, "no MPEG frame");
  int64_t frames = scan.Samples;
  int frameBytes = scan.First.Channels * 2;
  s->Mp3Skip = 0;
  if (scan.Gapless) {
    // Gapless: the encoder's delay and the decoder's are dropped at the start, the padding at
    // the end, so that the source comes out as it went in and loops without a gap. A tag
    // that claims more than there is counts for nothing.
    int64_t skip = static_cast<int64_t>(scan.EncoderDelay) + Mp3DecoderDelay;
    int64_t end = scan.Samples - scan.Padding + Mp3DecoderDelay;
    if (end > scan.Samples) end = scan.Samples;
    if (end > skip) {
      frames = end - skip;
      s->Mp3Skip = static_cast<int>(skip * frameBytes);
    }
  }
  int64_t total = frames * frameBytes;
  if (total > SoundConvertMaxBytes) return Refuse(c, "decoded size too large");
  s->Type = SoundCodec_Mp3;
  s->Channels = scan.First.Channels;
  s->TotalBytes = total;
  s->Size = scan.End;
  MakePcmFormat(&c->Format, scan.First.Channels, scan.First.Rate, 16);
  c->BlockSize = ChooseBlockSize(static_cast<int>(c->Format.nAvgBytesPerSec) * 2 / 3, total, c->Format.nBlockAlign);
  if (RestartMp3(c) != 0) return Refuse(c, "MP3 decoder failed to open");
  if (scan.SkippedRuns > 0)
    WriteLogFormat("MP3 データの壊れた部分を読み飛ばしました ( %d 箇所 %d バイト )", scan.SkippedRuns, scan.SkippedBytes);
  return 0;
}

// The start of every compressed WAVE's set-up: a WAVE whose format tag is one of the two,
// its data read whole, a sane channel count and rate.
int LoadWaveCodec(SoundConverter* c, RiffWave* wave, uint16_t tag, uint16_t otherTag) {
  if (ParseRiffWave(c, wave) != 0) return -1;
  const WAVEFORMATEX& f = wave->Format;
  if (f.wFormatTag != tag && f.wFormatTag != otherTag) return -1;
  if (LoadCodecData(c, wave->DataOffset, wave->DataSize) != 0 || CheckChannelsAndRate(c, f) != 0) return -1;
  Codec(c)->Channels = f.nChannels;
  SetWaveSpeakers(c, f.nChannels, wave->ChannelMask);
  return 0;
}

// 16-bit output at the file's rate, once the codec knows how much it gives.
int SetCodecOutput(SoundConverter* c, const RiffWave* wave) {
  SoundCodecState* s = Codec(c);
  if (s->TotalBytes > SoundConvertMaxBytes) return Refuse(c, "decoded size too large");
  MakePcmFormat(&c->Format, s->Channels, static_cast<int>(wave->Format.nSamplesPerSec), 16);
  return 0;
}

// The end of every compressed WAVE's set-up, once nothing can refuse it any more.
int AcceptWaveCodec(SoundConverter* c, const RiffWave* wave) {
  c->TotalBytes = static_cast<int>(Codec(c)->TotalBytes);
  NoteShortWave(wave);
  return 0;
}

int OpenWaveG711(SoundConverter* c) {
  RiffWave wave;
  if (LoadWaveCodec(c, &wave, WaveTagALaw, WaveTagMuLaw) != 0) return -1;
  SoundCodecState* s = Codec(c);
  if (wave.Format.wBitsPerSample != 8) return Refuse(c, "G.711 samples not 8 bits");
  if (CheckSampleLayout(c, wave.Format, 8) != 0) return -1;
  s->Type = wave.Format.wFormatTag == WaveTagALaw ? SoundCodec_ALaw : SoundCodec_MuLaw;
  s->Size -= s->Size % s->Channels;
  s->TotalBytes = static_cast<int64_t>(s->Size) * 2;
  if (SetCodecOutput(c, &wave) != 0) return -1;
  c->BlockSize = ChooseBlockSize(static_cast<int>(c->Format.nAvgBytesPerSec), s->TotalBytes, c->Format.nBlockAlign);
  return AcceptWaveCodec(c, &wave);
}

int OpenWaveAdpcm(SoundConverter* c) {
  RiffWave wave;
  if (LoadWaveCodec(c, &wave, WaveTagImaAdpcm, WaveTagMsAdpcm) != 0) return -1;
  const WAVEFORMATEX& f = wave.Format;
  SoundCodecState* s = Codec(c);
  int ch = s->Channels;
  if (ch > 2) return Refuse(c, "too many ADPCM channels");
  if (f.wBitsPerSample != 4) return Refuse(c, "ADPCM samples not 4 bits");
  s->InBlock = f.nBlockAlign;
  int maxFrames;
  if (f.wFormatTag == WaveTagImaAdpcm) {
    if (s->InBlock <= 4 * ch || s->InBlock % (4 * ch) != 0) return Refuse(c, "bad IMA ADPCM block align");
    s->Type = SoundCodec_ImaAdpcm;
    maxFrames = (s->InBlock - 4 * ch) / (4 * ch) * 8 + 1;
  } else {
    if (s->InBlock < 7 * ch) return Refuse(c, "MS ADPCM block too small");
    s->Type = SoundCodec_MsAdpcm;
    maxFrames = (s->InBlock - 7 * ch) * 2 / ch + 2;
    // Coefficient pairs follow the frame count in the format's extra bytes.
    if (wave.ExtraSize >= 4) {
      ByteCursor in = MakeByteCursor(wave.Extra, static_cast<size_t>(wave.ExtraSize));
      in.Le16();  // the frames per block, taken below
      int count = in.Le16();
      if (count < 1 || count > 32) return Refuse(c, "bad MS ADPCM coefficient count");
      for (int i = 0; i < count; ++i) {
        s->Coefs[i][0] = static_cast<int16_t>(in.Le16());
        s->Coefs[i][1] = static_cast<int16_t>(in.Le16());
      }
      if (in.Failed) return Refuse(c, "bad MS ADPCM coefficient count");
      s->CoefCount = count;
    } else {
      memcpy(s->Coefs, MsStandardCoefs, sizeof(MsStandardCoefs));
      s->CoefCount = 7;
    }
  }
  s->SamplesPerBlock = maxFrames;
  if (wave.ExtraSize >= 2) {
    int stated = Le16(wave.Extra);
    if (stated >= 1 && stated < maxFrames) s->SamplesPerBlock = stated;
  }
  int64_t frames = static_cast<int64_t>(s->Size / s->InBlock) * s->SamplesPerBlock +
                   AdpcmBlockFrames(s, s->Size % s->InBlock);
  s->TotalBytes = frames * ch * 2;
  if (SetCodecOutput(c, &wave) != 0) return -1;
  // Whole decoded blocks: a second's worth, at least one.
  int outBlock = s->SamplesPerBlock * ch * 2;
  int64_t blocks = static_cast<int>(c->Format.nAvgBytesPerSec) / outBlock;
  if (blocks < 1) blocks = 1;
  int64_t needed = (s->TotalBytes + outBlock - 1) / outBlock;
  if (needed < 1) needed = 1;
  if (blocks > needed) blocks = needed;
  c->BlockSize = static_cast<int>(blocks * outBlock);
  return AcceptWaveCodec(c, &wave);
}

int OpenWaveMp3(SoundConverter* c) {
  RiffWave wave;
  if (LoadWaveCodec(c, &wave, WaveTagMpegLayer3, WaveTagMpegLayer3) != 0 || AdoptMpegData(c) != 0) return -1;
  return AcceptWaveCodec(c, &wave);
}

int OpenMp3(SoundConverter* c) {
  if (!SoundConvert.Mp3Available || c->SourceSize < 4 || c->SourceSize > SoundConvertMaxBytes) return -1;
  int64_t start = 0, end = c->SourceSize;
  uint8_t head[10];
  if (c->SourceSize >= 10) {
    if (ReadSourceExact(c, head, 10) != 0) return -1;
    // An ID3v2 tag: its size is four 7-bit bytes, plus the header and a version 4 footer.
    if (memcmp(head, "ID3", 3) == 0) {
      if ((head[6] | head[7] | head[8] | head[9]) & 0x80) return Refuse(c, "bad ID3 tag size");
      start = 10 + ((head[6] << 21) | (head[7] << 14) | (head[8] << 7) | head[9]);
      if (head[3] == 4 && (head[5] & 0x10)) start += 10;
    }
  }
  if (end - start >= 128) {
    uint8_t tag[3];
    if (SeekSource(c, end - 128) != 0 || ReadSourceExact(c, tag, 3) != 0) return -1;
    if (memcmp(tag, "TAG", 3) == 0) end -= 128;
  }
  if (start >= end) return start > 0 ? Refuse(c, "nothing after the ID3 tag") : -1;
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
  // Without a tag, bytes with no frame header are not MPEG audio at all.
  if (!found) return start > 0 ? Refuse(c, "no MPEG frame") : -1;
  if (LoadCodecData(c, static_cast<int>(start), size) != 0 || AdoptMpegData(c) != 0) return -1;
  c->TotalBytes = static_cast<int>(Codec(c)->TotalBytes);
  return 0;
}

int DecodeG711Block(SoundConverter* c) {
  SoundCodecState* s = Codec(c);
  int16_t* out = reinterpret_cast<int16_t*>(c->Block);
  int count = c->BlockSize / 2;
  if (count > s->Size - s->ReadPos) count = s->Size - s->ReadPos;
  const uint8_t* in = s->Data + s->ReadPos;
  for (int i = 0; i < count; ++i) out[i] = s->Type == SoundCodec_ALaw ? DecodeALaw(in[i]) : DecodeMuLaw(in[i]);
  s->ReadPos += count;
  return count * 2;
}

int DecodeAdpcmBlock(SoundConverter* c) {
  SoundCodecState* s = Codec(c);
  int16_t* out = reinterpret_cast<int16_t*>(c->Block);
  int left = s->Size - s->ReadPos;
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

int DecodeMp3Block(SoundConverter* c) {
  SoundCodecState* s = Codec(c);
  for (;;) {
    int got = Mp3DecodePcm(s->Mp3, c->Block, c->BlockSize);
    if (got < 0) return WriteLogLine("MP3 のデコード中にエラーが発生しました\n");
    if (got == 0) return 0;
    int from = 0;
    if (s->Mp3SkipLeft > 0) {
      from = got < s->Mp3SkipLeft ? got : s->Mp3SkipLeft;
      s->Mp3SkipLeft -= from;
    }
    int64_t left = s->TotalBytes - s->Mp3Given;
    int keep = got - from;
    if (keep > left) keep = static_cast<int>(left);
    if (keep <= 0) {
      if (left <= 0) return 0;  // the padding: the source has ended
      continue;                 // all of it was the delay
    }
    if (from > 0) memmove(c->Block, c->Block + from, static_cast<size_t>(keep));
    s->Mp3Given += keep;
    return keep;
  }
}

int RestartCodec(SoundConverter* c) {
  Codec(c)->ReadPos = 0;
  c->Position = 0;
  return Codec(c)->Type == SoundCodec_Mp3 ? RestartMp3(c) : 0;
}

int DecodeNextBlock(SoundConverter* c);

// Compressed data has no index of samples: the block in hand counts first, backwards means
// from the beginning, and forwards decodes and drops.
int SeekCodec(SoundConverter* c, int sample) {
  int64_t target = static_cast<int64_t>(sample) * c->Format.nBlockAlign;
  if (target >= c->Position) {
    // The block in hand is the PCM right after Position.
    int64_t needed = target - c->Position;
    if (needed < c->BlockValid) {
      c->BlockOffset += static_cast<int>(needed);
      c->BlockValid -= static_cast<int>(needed);
      c->Position = static_cast<int>(target);
      return 0;
    }
    c->Position += c->BlockValid;
  }
  DropBlock(c);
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

// ---------------------------------------------------------------- Ogg Vorbis

struct VorbisState {
  VorbisDecoder* Decoder;
  const VorbisFileFunctions* Reader;
};

VorbisState* Vorbis(SoundConverter* c) { return static_cast<VorbisState*>(c->State); }

int OpenOggVorbis(SoundConverter* c) {
  uint8_t magic[4];
  if (ReadSourceExact(c, magic, 4) != 0 || memcmp(magic, "OggS", 4) != 0 || SeekSource(c, 0) != 0) return -1;
  VorbisState* s = static_cast<VorbisState*>(NewState(c, sizeof(VorbisState)));
  if (s == nullptr) return Refuse(c, "out of memory");
  s->Reader = c->AlternateVorbis ? &AlternateVorbisFile : &DefaultVorbisFile;
  s->Decoder = s->Reader->Open(&c->Source);
  if (s->Decoder == nullptr) return Refuse(c, "bad Vorbis headers");
  int channels = 0, rate = 0;
  int64_t frames = s->Reader->PcmTotal(s->Decoder);
  if (s->Reader->Info(s->Decoder, &channels, &rate) != 0) return Refuse(c, "bad Vorbis headers");
  if (channels < 1 || channels > MaxChannels) return Refuse(c, "bad channel count");
  if (!PlausibleRate(static_cast<uint32_t>(rate))) return Refuse(c, "bad sample rate");
  if (frames < 0) return Refuse(c, "unknown Vorbis length");
  if (frames > SoundConvertMaxBytes / (channels * c->VorbisBytes)) return Refuse(c, "decoded size too large");
  MakePcmFormat(&c->Format, channels, rate, 8 * c->VorbisBytes);
  SetVorbisSpeakers(c, channels);
  c->TotalBytes = static_cast<int>(frames * c->Format.nBlockAlign);
  c->BlockSize = ChooseBlockSize(VorbisBlockBytes, VorbisBlockBytes, c->Format.nBlockAlign);
  return 0;
}

int DecodeVorbisBlock(SoundConverter* c) {
  VorbisState* s = Vorbis(c);
  int got = s->Reader->Read(s->Decoder, c->Block, c->BlockSize, c->VorbisBytes);
  return got < 0 ? WriteLogLine("Ogg Vorbis のデコード中にエラーが発生しました\n") : got;
}

int SeekVorbis(SoundConverter* c, int sample) {
  DropBlock(c);
  VorbisState* s = Vorbis(c);
  if (s->Reader->PcmSeek(s->Decoder, sample) != 0) return -1;
  int64_t target = static_cast<int64_t>(sample) * c->Format.nBlockAlign;
  c->Position = static_cast<int>(target > SoundConvertMaxBytes ? SoundConvertMaxBytes : target);
  return 0;
}

void ReleaseVorbis(SoundConverter* c) {
  VorbisState* s = Vorbis(c);
  if (s->Decoder != nullptr) s->Reader->Clear(s->Decoder);
  UM_FREE(s);
  c->State = nullptr;
}

// ---------------------------------------------------------------- Shaping: to what a voice plays

}  // namespace

// A decoder's blocks of more than two channels or more than 16 bits, turned into 16-bit (or
// 8-bit) PCM of two channels at most: the channels are mixed down by where their speakers
// stand, and scaled so that no sum can clip.
struct SoundShaping {
  WAVEFORMATEX Decoded;  // what the decoder gives
  uint8_t* Raw;          // one decoded block
  int RawSize;
  double Left[SoundConvertMaxChannels];  // each decoded channel's share of the output's
  double Right[SoundConvertMaxChannels];
};

namespace {

// The share of the left and right output of a channel from its speaker.
void SpeakerShares(uint32_t speaker, double* left, double* right) {
  const double half = 0.70710678;
  const uint32_t fullLeft = SpeakerFrontLeft | SpeakerFrontLeftOfCentre;
  const uint32_t fullRight = SpeakerFrontRight | SpeakerFrontRightOfCentre;
  const uint32_t halfLeft = SpeakerBackLeft | SpeakerSideLeft | SpeakerTopFrontLeft | SpeakerTopBackLeft;
  const uint32_t halfRight = SpeakerBackRight | SpeakerSideRight | SpeakerTopFrontRight | SpeakerTopBackRight;
  *left = *right = 0;
  if (speaker & fullLeft) *left = 1;
  else if (speaker & fullRight) *right = 1;
  else if (speaker & halfLeft) *left = half;
  else if (speaker & halfRight) *right = half;
  else if (speaker != SpeakerLowFrequency) *left = *right = half;  // the centres and unknown ones
}

// Prepares the shaping when the decoder's layout is not one a voice plays. 0 or -1.
int PrepareShaping(SoundConverter* c) {
  const WAVEFORMATEX decoded = c->Format;
  int bits = decoded.wBitsPerSample;
  if (decoded.nChannels <= 2 && (bits == 8 || bits == 16)) return 0;
  SoundShaping* shape = static_cast<SoundShaping*>(UM_CALLOC(sizeof(SoundShaping)));
  if (shape == nullptr) return -1;
  c->Shaping = shape;
  shape->Decoded = decoded;
  shape->RawSize = c->BlockSize;
  shape->Raw = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(shape->RawSize)));
  if (shape->Raw == nullptr) return -1;
  int channels = decoded.nChannels;
  if (channels <= 2) {
    for (int i = 0; i < channels; ++i) (i == 0 ? shape->Left : shape->Right)[i] = 1;
  } else {
    double left = 0, right = 0;
    for (int i = 0; i < channels; ++i) {
      SpeakerShares(c->Speakers[i], &shape->Left[i], &shape->Right[i]);
      left += shape->Left[i];
      right += shape->Right[i];
    }
    double most = left > right ? left : right;
    for (int i = 0; i < channels && most > 1; ++i) {
      shape->Left[i] /= most;
      shape->Right[i] /= most;
    }
  }
  MakePcmFormat(&c->Format, channels > 2 ? 2 : channels, static_cast<int>(decoded.nSamplesPerSec),
                bits == 8 ? 8 : 16);
  c->TotalBytes = static_cast<int>(static_cast<int64_t>(c->TotalBytes) / decoded.nBlockAlign * c->Format.nBlockAlign);
  c->BlockSize = (shape->RawSize / decoded.nBlockAlign) * c->Format.nBlockAlign;
  if (c->BlockSize < c->Format.nBlockAlign) c->BlockSize = c->Format.nBlockAlign;
  return 0;
}

void ReleaseShaping(SoundConverter* c) {
  if (c->Shaping == nullptr) return;
  if (c->Shaping->Raw != nullptr) UM_FREE(c->Shaping->Raw);
  UM_FREE(c->Shaping);
  c->Shaping = nullptr;
}

// One decoded sample as a fraction of full scale.
double SampleValue(const uint8_t* p, int bits) {
  switch (bits) {
    case 8: return (p[0] - 128) / 128.0;
    case 16: return static_cast<int16_t>(Le16(p)) / 32768.0;
    case 24: {
      int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
      return ((v ^ 0x800000) - 0x800000) / 8388608.0;
    }
    default: return static_cast<int32_t>(Le32(p)) / 2147483648.0;
  }
}

// Decoded frames into the output; the output's bytes.
int ShapeFrames(const SoundShaping* shape, const uint8_t* raw, int bytes, const WAVEFORMATEX& out, uint8_t* into) {
  const WAVEFORMATEX& in = shape->Decoded;
  int frames = bytes / in.nBlockAlign;
  int sampleBytes = in.wBitsPerSample / 8;
  for (int f = 0; f < frames; ++f) {
    const uint8_t* frame = raw + static_cast<size_t>(f) * in.nBlockAlign;
    double left = 0, right = 0;
    for (int ch = 0; ch < in.nChannels; ++ch) {
      double v = SampleValue(frame + ch * sampleBytes, in.wBitsPerSample);
      left += v * shape->Left[ch];
      right += v * shape->Right[ch];
    }
    for (int ch = 0; ch < out.nChannels; ++ch) {
      double v = ch == 0 ? left : right;
      if (out.wBitsPerSample == 8) {
        long q = std::lround(v * 128) + 128;
        into[f * out.nBlockAlign + ch] = static_cast<uint8_t>(q < 0 ? 0 : q > 255 ? 255 : q);
      } else {
        long q = std::lround(v * 32768);
        long clamped = q < -32768 ? -32768 : q > 32767 ? 32767 : q;
        PutLe16(into + f * out.nBlockAlign + ch * 2, static_cast<uint16_t>(clamped));
      }
    }
  }
  return frames * out.nBlockAlign;
}

// ---------------------------------------------------------------- The decoder table

// Decoding through a system media framework has no counterpart on this platform.
int OpenMediaFramework(SoundConverter*) { return -1; }

// The decoders in the order they are tried.
const SoundDecoder SoundDecoders[] = {
    {"WAVE PCM", SoundConvertDisable_RiffPcm, OpenWavePcm, DecodeWavePcmBlock, SeekWaveSamples, ReleaseWaveSamples,
     ReadWholeWavePcm},
    {"WAVE float", SoundConvertDisable_RiffPcm, OpenWaveFloat, DecodeWaveFloatBlock, SeekWaveSamples,
     ReleaseWaveSamples, nullptr},
    {"WAVE ADPCM", SoundConvertDisable_WaveCodec, OpenWaveAdpcm, DecodeAdpcmBlock, SeekCodec, ReleaseCodec, nullptr},
    {"WAVE G.711", SoundConvertDisable_WaveCodec, OpenWaveG711, DecodeG711Block, SeekCodec, ReleaseCodec, nullptr},
    {"WAVE MP3", SoundConvertDisable_WaveCodec, OpenWaveMp3, DecodeMp3Block, SeekCodec, ReleaseCodec, nullptr},
    {"Ogg Vorbis", SoundConvertDisable_OggVorbis, OpenOggVorbis, DecodeVorbisBlock, SeekVorbis, ReleaseVorbis, nullptr},
    {"MP3", SoundConvertDisable_Mp3, OpenMp3, DecodeMp3Block, SeekCodec, ReleaseCodec, nullptr},
    {"media framework", SoundConvertDisable_MediaFramework, OpenMediaFramework, nullptr, nullptr, nullptr, nullptr},
};

// The next block into Block: bytes, 0 at the end (errors end the data too). A decoder that
// is shaped decodes into the shaping's block, and what it gave is turned into Block.
int DecodeNextBlock(SoundConverter* c) {
  SoundShaping* shape = c->Shaping;
  if (shape == nullptr) {
    int got = c->Decoder->DecodeBlock(c);
    return got > 0 ? got : 0;
  }
  uint8_t* block = c->Block;
  int blockSize = c->BlockSize;
  c->Block = shape->Raw;
  c->BlockSize = shape->RawSize;
  int got = c->Decoder->DecodeBlock(c);
  c->Block = block;
  c->BlockSize = blockSize;
  return got > 0 ? ShapeFrames(shape, shape->Raw, got, c->Format, block) : 0;
}

}  // namespace

// ---------------------------------------------------------------- Public operations

namespace {

// The one log line of a refused set-up: the reason a decoder gave, or else `otherwise`.
int RefuseSetup(SoundConverter* c, const char* otherwise) {
  WriteLogFormat("音声データを読み込めませんでした（%s）", c->Refusal != nullptr ? c->Refusal : otherwise);
  return -1;
}

}  // namespace

int SetupConverter(SoundConverter* converter, const StreamData* source, int disableMask, int vorbisBytes,
                   int alternateVorbis) {
  SoundConverter* c = converter;
  memset(c, 0, sizeof(*c));
  c->Source = *source;
  c->VorbisBytes = vorbisBytes == 1 ? 1 : 2;
  c->AlternateVorbis = alternateVorbis ? 1 : 0;
  c->SourceSize = StreamLength(&c->Source);
  if (c->SourceSize < 0) return RefuseSetup(c, "unknown stream length");
  for (const SoundDecoder& decoder : SoundDecoders) {
    if (disableMask & decoder.DisableBit) continue;
    if (SeekSource(c, 0) != 0) return RefuseSetup(c, "stream cannot seek");
    if (decoder.Open(c) == 0) {
      c->Decoder = &decoder;
      break;
    }
    if (c->State != nullptr) decoder.Release(c);
  }
  if (c->Decoder == nullptr) return RefuseSetup(c, "unknown format");
  const char* refused = nullptr;
  if (PrepareShaping(c) != 0) refused = "out of memory";
  // A file whose data holds no whole sample frame has nothing to play.
  else if (c->TotalBytes < c->Format.nBlockAlign) refused = "no samples";
  if (refused == nullptr) {
    c->Block = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(c->BlockSize)));
    if (c->Block == nullptr) refused = "out of memory";
  }
  if (refused != nullptr) {
    ReleaseShaping(c);
    c->Decoder->Release(c);
    c->Decoder = nullptr;
    c->Refusal = refused;
    return RefuseSetup(c, refused);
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
  c->AtEnd = 0;
  return c->Decoder->Seek(c, sample);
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
  return c->TotalBytes;
}

int ConvertAllFast(SoundConverter* c, WAVEFORMATEX* format, void** data, int* bytes) {
  if (c == nullptr || !c->Ready) return -1;
  int total = ConvertTotalBytes(c);
  // From the very start: a few bytes already read must not be left out.
  if (total < 0 || (c->Position != 0 && SeekConverter(c, 0) != 0)) return -1;
  if (c->Decoder->ReadWhole != nullptr && c->Shaping == nullptr) {
    uint8_t* pcm = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(total > 0 ? total : 1)));
    if (pcm == nullptr) return -1;
    int got = c->Decoder->ReadWhole(c, pcm, total);
    if (got < 0) {
      UM_FREE(pcm);
      return -1;
    }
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
  c->Decoder->Release(c);
  ReleaseShaping(c);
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

