// ----------------------------------------------------------------------------
// Platform interface: MPEG audio frames to PCM.
//
// The caller has found and checked the frames (UmSoundConvert); the decoder only turns
// them into 16-bit little-endian PCM of the channel count and rate of the first frame.
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>

struct Mp3Decoder;

int StartMp3Library();
int StopMp3Library();
// Over frames held in memory that the caller keeps alive; null when the library refuses.
Mp3Decoder* OpenMp3Decoder(const uint8_t* frames, size_t size, int rate, int channels);
// Bytes of PCM written (whole frames), 0 at the end, -1 on a decoding error.
int Mp3DecodePcm(Mp3Decoder* decoder, void* out, int bytes);
int CloseMp3Decoder(Mp3Decoder* decoder);
