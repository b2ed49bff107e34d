// ----------------------------------------------------------------------------
// UmSoundMixer - the software mixer behind the audio device.
//
// Voices of 8-bit unsigned or 16-bit signed PCM, mono or stereo, at any rate, are added into
// 16-bit stereo output at the output rate, with per-side gains made from volume and pan in
// hundredths of a decibel. The mixer only reads the samples; the device layer owns them.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

// One unit of gain: gains are fixed point with 14 fraction bits, so that every gain (0 up
// to unity) fits a 16-bit lane and unity passes samples through unchanged.
constexpr int MixGainBits = 14;
constexpr int MixUnityGain = 1 << MixGainBits;
// The output is processed in runs of this many frames.
constexpr int MixChunkFrames = 1024;

struct MixVoice {
  const uint8_t* Samples;
  int Frames;          // whole sample frames in Samples
  int Channels;        // 1 or 2
  int Bits;            // 8 or 16
  int SourceRate;      // the data's own rate
  int Frequency;       // playback rate in Hz; 0 = SourceRate
  int Playing;
  int Looping;
  uint64_t Position;   // frames, 32 fraction bits
  int GainLeft;        // output left: from channel 0
  int GainRight;       // output right: from channel 1 (channel 0 for mono)
};

// Gain for a volume in hundredths of a decibel (-10000 and below are silence, 0 is unity).
int MixGainFromVolume(int hundredths);
// Left and right factors (unity gains) for a pan in hundredths of a decibel: the side away
// from the pan is attenuated, +-10000 silences it.
void MixPanGains(int pan, int* left, int* right);
// Gains of a voice from its channel volumes (left, right; mono uses left) and pan.
void MixComputeGains(MixVoice* voice, int volumeLeft, int volumeRight, int pan);

// Adds the playing voices into `frames` stereo frames of out (overwritten, not added to)
// and advances them; a voice that ends stops and goes back to the start, a looping one wraps.
void MixVoices(MixVoice* const* voices, int count, int16_t* out, int frames, int outputRate);
// Lets stereo runs use AVX2 where the processor has it (1, the default) or keeps them on the
// baseline vectors (0); the output is the same either way. Returns the previous choice.
int SetMixerWideVectors(int on);
// Moves a voice on by `frames` output frames without producing sound (the null output).
void AdvanceMixVoice(MixVoice* voice, int64_t frames, int outputRate);
