// ----------------------------------------------------------------------------
// The MIDI synthesizer in a browser: there is none. The synthesizer that can run in a page
// (FluidSynth compiled to wasm, as a package of its own) is a second wasm module with its own
// memory, driven from the page's JavaScript with promises; the engine renders music
// synchronously on its sound thread, a worker that can neither call into that module nor
// wait for a promise. Opening therefore fails with the reason, which the music module logs,
// and music handles are refused; sounds play as everywhere.
// ----------------------------------------------------------------------------
#include "../PlatformMidi.h"

#include <cstdio>

namespace {

int Open(int, const char*, char* error, int errorSize) {
  if (error != nullptr && errorSize > 0)
    snprintf(error, static_cast<size_t>(errorSize), "no MIDI synthesizer in the browser build");
  return -1;
}

void Close() {}

int Start(const uint8_t*, int, int) { return -1; }

void Stop() {}

int Render(int16_t*, int) { return 0; }

int Sounding() { return 0; }

const MidiSynthFunctions NoSynth = {"none", Open, Close, Start, Stop, Render, Sounding};

}  // namespace

const MidiSynthFunctions* PlatformMidiSynth() { return &NoSynth; }

const char* PlatformDefaultSoundFont() { return ""; }
