// ----------------------------------------------------------------------------
// UmSound - the sound system and sound handles.
//
// A sound handle holds a file decoded to PCM and one to ten device voices over it (the
// first voice and its duplicates share the samples), used in turn so that a sound can
// overlap itself.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "PlatformAudio.h"
#include "UmHandle.h"
#include "UmSoundConvert.h"

struct SoundSystemState {
  int Running;
  int OutputRate;  // 0 until started
  int NullOutput;  // 1 when no device could be opened
};
extern SoundSystemState SoundSystem;

// Opens the audio output (a silent one when there is no device). -1 when already running.
int StartSoundSystem();
int StopSoundSystem();

constexpr int SoundBufferMax = 10;
constexpr int SoundChannelVolumes = 8;
constexpr int SoundStaticMaxSeconds = 180;

struct SoundBuffer {
  int Exists;
  AudioVoice* Voice;
  WAVEFORMATEX Format;
  int Size;
  int Pan;
  int ChannelVolumes[SoundChannelVolumes];
  int Frequency;  // -1: the data's own
  int Playing;    // the engine's own flag (engine mixing)
  int Loop;
};

struct SoundHandleData {
  HandleHeader Header;
  int Is3D;
  int InPlayList;
  int BufferCount;
  int BufferStateKnown[SoundBufferMax];
  int BufferPlaying[SoundBufferMax];
  SoundBuffer Buffers[SoundBufferMax];
  WAVEFORMATEX Format;
  int IsStream;
  int PcmSize;
  uint8_t* PcmData;
  int* PcmRefCount;
  int BufferShared[SoundBufferMax];
  int CurrentBuffer;
  int ChannelVolumes[SoundChannelVolumes];
  int Pan;
  int Frequency;
  // One-shot values for the next StartSound.
  int NextVolumeSet;
  int NextChannelVolumes[SoundChannelVolumes];
  int NextPanSet;
  int NextPan;
  int NextFrequencySet;
  int NextFrequency;
};

struct SoundCreateParams {
  int Create3D;
  int DataType;  // 0 PCM in memory; 2, 3 streams
  int ConvertOption;
  int VorbisBytes;
  int AlternateVorbis;
};

SoundHandleData* LookupSound(int handle);
// The curves from the 0..255 scales to hundredths of a decibel.
int SoundVolumeToHundredths(int volume);
int SoundPanToHundredths(int pan);
// Pauses (1) or resumes (0) every sound, for window deactivation.
int PauseAllSounds(int pause);
