// ----------------------------------------------------------------------------
// UmMidiFile - the check of a Standard MIDI File before it goes to the synthesizer.
//
// MIDI data come from outside. The synthesizer's player is never given them as they are: the
// file is read here through a bounded reader and written out again in a plain form that any
// player reads safely (every event with its status byte, only channel messages, system
// exclusive messages, tempo changes and track ends, tempo values made sane, lengths
// consistent). A damaged header refuses the file; a track damaged part way is cut there, so
// what is valid still plays.
// Depends on: UmMemory, the C++ library (sorting).
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

// The largest file checked: MIDI files are small, and the copy is at most four times this.
constexpr int64_t MidiFileMaxBytes = 16 * 1024 * 1024;
// The most tracks handed on (the player takes no more); later tracks are dropped.
constexpr int MidiFileMaxTracks = 128;
// The most events kept from one file, so that the player's copy stays bounded.
constexpr int MidiFileMaxEvents = 1000000;
// The last tick an event may stand at: beyond it a track is cut.
constexpr int64_t MidiFileMaxTicks = 0x0FFFFFFF;
// A system exclusive message longer than this is dropped (the synthesizer knows none).
constexpr int MidiFileMaxSysEx = 4096;

enum MidiFileResult {
  MidiFile_Clean = 0,   // read whole as it was
  MidiFile_Cut = 1,     // plays, but parts were damaged and left out (see the facts)
  MidiFile_Refused = -1,
};

struct MidiFileFacts {
  int Format;          // 0 or 1
  int Tracks;          // tracks handed on
  int Division;        // ticks per quarter note of the clean copy
  int Events;          // events handed on, track ends included
  int64_t LastTick;    // tick of the latest track end
  int64_t Microseconds;  // time from the start to LastTick, by the tempo changes of all tracks
  int CutTracks;       // tracks cut where they were damaged
  int DroppedTracks;   // tracks left out beyond the limit
  int ClampedTempos;   // tempo values brought into range
  const char* Problem; // what was wrong (a short English phrase), or null
};

// Whether the bytes start like a Standard MIDI File (the header chunk's name).
int LooksLikeMidiFile(const void* data, int64_t size);

// Checks the file and writes its clean copy (tracked memory, the caller frees it) to *out.
// MidiFile_Refused leaves *out null and says why in facts->Problem.
int CleanMidiFile(const void* data, int64_t size, uint8_t** out, int* outSize, MidiFileFacts* facts);
