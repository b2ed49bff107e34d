// ----------------------------------------------------------------------------
// UmUseCLibOgg - Ogg Vorbis decoding through the Vorbis file library, in the engine's terms.
//
// Two readers with one interface: the default one reads integer PCM from the library, the
// alternate one reads float PCM and scales, rounds and clamps it itself. Both give the same
// bytes; the converter picks one with its AlternateVorbis setting.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "UmFile.h"

struct VorbisDecoder;

struct VorbisFileFunctions {
  // Opens over the stream, which the caller keeps open; null when the data is not Vorbis.
  VorbisDecoder* (*Open)(const StreamData* source);
  int (*Info)(VorbisDecoder* decoder, int* channels, int* rate);
  // Frames of all logical streams, or -1.
  int64_t (*PcmTotal)(VorbisDecoder* decoder);
  // Little-endian interleaved samples of bytesPerSample bytes (1: unsigned, 2: signed), whole
  // frames only. Bytes written, 0 at the end, -1 on a decoding error.
  int (*Read)(VorbisDecoder* decoder, void* out, int bytes, int bytesPerSample);
  int (*PcmSeek)(VorbisDecoder* decoder, int64_t frame);
  int (*Clear)(VorbisDecoder* decoder);
};

extern const VorbisFileFunctions DefaultVorbisFile;
extern const VorbisFileFunctions AlternateVorbisFile;
