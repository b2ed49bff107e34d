// ----------------------------------------------------------------------------
// Platform interface: the MIDI synthesizer.
//
// One synthesizer for the process, playing one Standard MIDI File at a time into 16-bit
// stereo frames that the engine asks for; it has no audio output of its own (the engine
// plays what it renders through a stream voice of its own mixer). The file it is given has
// been checked and cleaned on our side (UmMidiFile). A back end fills this table; a test
// may hand the music module a table of its own.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

// The synthesizer's block: it renders whole blocks, and events take effect at their starts.
constexpr int MidiSynthBlockFrames = 64;

struct MidiSynthFunctions {
  const char* Name;
  // Makes the synthesizer at the rate with the sound font file; 0, or -1 with the reason
  // written into error (plain ASCII).
  int (*Open)(int rate, const char* soundFontPath, char* error, int errorSize);
  // Releases the synthesizer (a file playing is stopped first).
  void (*Close)();
  // Plays the file from its start; the bytes are copied. A first play starts from silence
  // and the synthesizer's initial state; `again` (a loop) lets what sounds ring on, only
  // releasing held notes and resetting the controllers. 0 or -1.
  int (*Start)(const uint8_t* midiFile, int size, int again);
  // Stops the file and silences the synthesizer.
  void (*Stop)();
  // Renders `frames` interleaved stereo frames (whole blocks inside; what the caller did not
  // take is kept for the next call). The file's end is the caller's to find: after it the
  // synthesizer goes on sounding what rings. The frames made, 0 without a synthesizer.
  int (*Render)(int16_t* out, int frames);
  // The voices still sounding.
  int (*Sounding)();
};

// The platform's synthesizer (FluidSynth on Linux).
const MidiSynthFunctions* PlatformMidiSynth();
// The sound font used when neither the program nor the environment names one.
const char* PlatformDefaultSoundFont();
