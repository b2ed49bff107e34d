// ----------------------------------------------------------------------------
// UmMusic - MIDI music: Music handles holding Standard MIDI Files, the one music that plays
// at a time, and the direct-play slot.
//
// A started music plays through a stream voice of the engine's own mixer whose data come
// from the synthesizer (PlatformMidi.h) as the voice needs them, so the music's volume, the
// pause with the window, the silent output and recording behave as for sounds. The voice is
// a Sound record that belongs to the music: DeleteAllSounds keeps it.
// Depends on: UmSound, UmMidiFile, UmHandle, UmFile, UmASyncLoad, UmWindow, UmLog,
// UmMemory, PlatformMidi.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "UmHandle.h"

struct MidiSynthFunctions;

struct MusicHandleData {
  HandleHeader Header;
  int Playing;  // 1 from StartMusic until the music is halted or found finished
  int Started;  // 1 once its voice has been seen playing
  int Volume;   // 0..255, 255 after creation
  uint8_t* MidiData;  // the engine's copy of the file image, owned
  int MidiSize;
};

struct SoundCompanionType;

// What the engine hands the sound system so that music plays through it: the Music handle
// type registered with the sound types and everything music holds (the synthesizer
// included) released before them; DeleteAllSounds keeps the music's voice and forgets a
// sound in the direct-play slot.
const SoundCompanionType* MusicSoundCompanion();
// Fills a handle with a copy of the image. 0 or -1 (logged).
int SetMusicData(int handle, const void* image, int size);
// The pump's step: notices the end of the music that plays.
int ProcessMusicHandles();
// The synthesizer back end (null: the platform's); only while no music plays.
void SetMusicSynthBackEnd(const MidiSynthFunctions* functions);
// The sound font the synthesizer is (or would be) made with.
const char* CurrentMusicSoundFont();
// Whether the synthesizer has been made.
int IsMusicSynthOpen();
