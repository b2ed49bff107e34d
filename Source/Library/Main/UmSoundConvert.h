// ----------------------------------------------------------------------------
// UmSoundConvert - sound files to PCM.
//
// A converter reads a sound file through a StreamData and hands out PCM, either all at once
// or block by block with seeking by sample. The decoder is chosen from the data itself,
// trying the rows of a decoder table in a fixed order: RIFF WAVE with PCM or float samples,
// RIFF WAVE in a compressed format (our own ADPCM and G.711 decoders, MP3), Ogg Vorbis, MP3.
// The last row, decoding through a system media framework, does not exist on this platform
// and always refuses. Each row brings its open, block decoder, seek and release, and keeps
// its own state behind the converter's State pointer: a new format is one more row.
// Depends on: UmMemory, UmLog, UmStream (StreamData), UmUseCLibOgg, PlatformMp3.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "UmStream.h"

// The PCM layout (18 bytes in files, the order of the Win32 structure).
struct WAVEFORMATEX {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};

// Bits of the disable mask given to SetupConverter.
enum SoundConvertDisable {
  SoundConvertDisable_RiffPcm = 1,
  SoundConvertDisable_WaveCodec = 2,
  SoundConvertDisable_OggVorbis = 4,
  SoundConvertDisable_Mp3 = 8,
  SoundConvertDisable_MediaFramework = 16,
};

// Biggest PCM a converter hands out, and biggest encoded data it takes: sizes are ints.
constexpr int64_t SoundConvertMaxBytes = 0x7FFF0000;

struct SoundDecoder;  // a row of the decoder table (UmSoundConvert.cpp)
struct SoundShaping;  // the decoded layout turned into the output's (UmSoundConvert.cpp)

// Most channels a decoder may give; beyond two they are mixed down to stereo.
constexpr int SoundConvertMaxChannels = 8;

struct SoundConverter {
  int Ready;
  int AtEnd;
  StreamData Source;
  int64_t SourceSize;            // bytes in the source
  const SoundDecoder* Decoder;   // the row that took the data
  void* State;                   // that decoder's own state
  WAVEFORMATEX Format;           // the PCM handed out
  int TotalBytes;                // PCM bytes the file gives
  // The block being handed out.
  uint8_t* Block;
  int BlockSize;
  int BlockValid;
  int BlockOffset;
  int Position;
  int VorbisBytes;
  int AlternateVorbis;
  // Why the set-up refuses the data (for its log line).
  const char* Refusal;
  int RefusalFirm;               // a decoder that knew the data gave it
  // The speaker of each channel the decoder gives (WAVE channel-mask bits, 0 unknown).
  uint32_t Speakers[SoundConvertMaxChannels];
  // Set when the decoder gives more than two channels or more than 16 bits: its blocks are
  // turned into Format (16-bit, or 8-bit, stereo at most) as they come. Every converter
  // therefore hands out what a sound's voice can play.
  SoundShaping* Shaping;
};

// Recognises the data and prepares decoding. What it hands out is always PCM of one or two
// channels, 8 or 16 bits, at a rate a voice can play. 0, or -1 when no decoder accepts it,
// with one log line saying why (the callers' own line names the file). vorbisBytes is 1 or
// 2 (anything else means 2).
int SetupConverter(SoundConverter* converter, const StreamData* source, int disableMask, int vorbisBytes,
                   int alternateVorbis);
// Bytes delivered: fewer than asked only at the end of the data, 0 at the end or for 0 bytes,
// -1 when the converter is not ready.
int ConvertRead(SoundConverter* converter, void* destination, int bytes);
// Moves the output to a sample (frame) index. 0 or -1.
int ConvertSeek(SoundConverter* converter, int sample);
// Total PCM bytes the file gives (-1 when not ready).
int ConvertTotalBytes(SoundConverter* converter);
// The whole PCM in one new allocation (UM_FREE it). 0 or -1.
int ConvertAllFast(SoundConverter* converter, WAVEFORMATEX* format, void** data, int* bytes);
int CloseConverter(SoundConverter* converter);

int StartSoundConversion();
int StopSoundConversion();
