// ----------------------------------------------------------------------------
// UmSound - the sound system: the audio output that sound buffers play through.
// ----------------------------------------------------------------------------
#pragma once

struct SoundSystemState {
  int Running;
  int OutputRate;  // 0 until started
  int NullOutput;  // 1 when no device could be opened
};
extern SoundSystemState SoundSystem;

// Opens the audio output (a silent one when there is no device). -1 when already running.
int StartSoundSystem();
int StopSoundSystem();
