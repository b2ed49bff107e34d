// ----------------------------------------------------------------------------
// PlatformMidi (Linux) - the MIDI synthesizer over FluidSynth.
//
// One synth with one SoundFont; its player reads the checked file from memory and is driven
// by the samples rendered (not by a clock), so rendering ahead or behind real time plays the
// same music. No FluidSynth audio driver is ever made: the engine's mixer plays what
// Render returns. The player's own idea of the end (it waits for every voice to fall
// silent, and more) is not used: the engine times the file itself.
// FluidSynth's messages are kept from stderr; the last error while opening is handed to
// Open's caller.
// Calls come under the engine's synthesizer lock (one thread at a time).
// Depends on: FluidSynth.
// ----------------------------------------------------------------------------
#include "../PlatformMidi.h"

#include <fluidsynth.h>

#include <cstdio>
#include <cstring>

namespace {

struct FluidState {
  fluid_settings_t* Settings;
  fluid_synth_t* Synth;
  fluid_player_t* Player;
  int16_t Carry[MidiSynthBlockFrames * 2];  // one block rendered but not yet taken
  int CarryAt;
  int CarryFrames;
  char LastError[256];
  int Opening;  // messages are kept only while Open runs (renders run on another thread)
  int Rate;
  int Sounded;  // something was rendered since the synthesizer was made or last silenced
};
FluidState Fluid;

// Output within the synthesizer's dither counts as silence.
constexpr int DitherLevel = 2;

// A first play starts from silence. A reset of the synthesizer releases its voices (they ring
// on through their release) and leaves its reverb and chorus holding what they were given:
// the voices are cut at once, and what the effects still hold is rendered away until a
// quarter of a second in a row is silent (late reflections come back after a short quiet),
// three seconds at the most. A synthesizer that has not sounded is left as it was made, so
// that it plays a file as a new one would.
void SilenceSynth() {
  fluid_synth_system_reset(Fluid.Synth);
  fluid_synth_all_sounds_off(Fluid.Synth, -1);
  if (!Fluid.Sounded) return;
  Fluid.Sounded = 0;
  int16_t block[MidiSynthBlockFrames * 2];
  int quiet = 0;
  for (int made = 0; made < 3 * Fluid.Rate && quiet < Fluid.Rate / 4; made += MidiSynthBlockFrames) {
    if (fluid_synth_write_s16(Fluid.Synth, MidiSynthBlockFrames, block, 0, 2, block, 1, 2) != FLUID_OK) break;
    int loud = 0;
    for (int16_t v : block) loud |= v > DitherLevel || v < -DitherLevel;
    quiet = loud ? 0 : quiet + MidiSynthBlockFrames;
  }
}

void KeepMessage(int level, const char* message, void*) {
  if (Fluid.Opening && (level == FLUID_PANIC || level == FLUID_ERR) && message != nullptr)
    snprintf(Fluid.LastError, sizeof(Fluid.LastError), "%s", message);
}

void QuietLogs() {
  static const int levels[] = {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG};
  for (int level : levels) fluid_set_log_function(level, KeepMessage, nullptr);
}

void DropPlayer() {
  if (Fluid.Player != nullptr) {
    fluid_player_stop(Fluid.Player);
    delete_fluid_player(Fluid.Player);
    Fluid.Player = nullptr;
  }
  Fluid.CarryAt = 0;
  Fluid.CarryFrames = 0;
}

void Close() {
  DropPlayer();
  if (Fluid.Synth != nullptr) delete_fluid_synth(Fluid.Synth);
  if (Fluid.Settings != nullptr) delete_fluid_settings(Fluid.Settings);
  Fluid.Synth = nullptr;
  Fluid.Settings = nullptr;
  Fluid.Sounded = 0;
}

int Open(int rate, const char* soundFontPath, char* error, int errorSize) {
  auto fail = [&](const char* what) {
    if (error != nullptr && errorSize > 0)
      snprintf(error, static_cast<size_t>(errorSize), "%s%s%s", what, Fluid.LastError[0] ? ": " : "", Fluid.LastError);
    Fluid.Opening = 0;
    Close();
    return -1;
  };
  if (Fluid.Synth != nullptr) return 0;
  QuietLogs();
  Fluid.LastError[0] = '\0';
  Fluid.Opening = 1;
  Fluid.Settings = new_fluid_settings();
  if (Fluid.Settings == nullptr) return fail("no synthesizer settings");
  fluid_settings_setnum(Fluid.Settings, "synth.sample-rate", rate);
  Fluid.Rate = rate;
  fluid_settings_setnum(Fluid.Settings, "synth.gain", 0.2);
  fluid_settings_setint(Fluid.Settings, "synth.reverb.active", 1);
  fluid_settings_setint(Fluid.Settings, "synth.chorus.active", 1);
  fluid_settings_setint(Fluid.Settings, "synth.lock-memory", 0);
  // The player advances with the frames rendered, not with the wall clock.
  fluid_settings_setstr(Fluid.Settings, "player.timing-source", "sample");
  // Start resets the synth itself, and not when a loop starts the file again.
  fluid_settings_setint(Fluid.Settings, "player.reset-synth", 0);
  Fluid.Synth = new_fluid_synth(Fluid.Settings);
  if (Fluid.Synth == nullptr) return fail("the synthesizer could not be made");
  if (soundFontPath == nullptr || soundFontPath[0] == '\0') return fail("no SoundFont named");
  FILE* probe = fopen(soundFontPath, "rb");
  if (probe == nullptr) return fail("the SoundFont file cannot be opened");
  fclose(probe);
  if (fluid_synth_sfload(Fluid.Synth, soundFontPath, 1) == FLUID_FAILED) return fail("the SoundFont cannot be read");
  Fluid.Opening = 0;
  return 0;
}

int Start(const uint8_t* midiFile, int size, int again) {
  if (Fluid.Synth == nullptr || midiFile == nullptr || size <= 0) return -1;
  // The carry is kept: it is sound already made, and the frames must go on evenly.
  if (Fluid.Player != nullptr) {
    fluid_player_stop(Fluid.Player);
    delete_fluid_player(Fluid.Player);
    Fluid.Player = nullptr;
  }
  if (again) {
    // Notes still held at the end would otherwise sound for ever: released, they ring out.
    for (int channel = 0; channel < fluid_synth_count_midi_channels(Fluid.Synth); ++channel)
      fluid_synth_cc(Fluid.Synth, channel, 121, 0);
    fluid_synth_all_notes_off(Fluid.Synth, -1);
  } else {
    SilenceSynth();
    Fluid.CarryAt = 0;
    Fluid.CarryFrames = 0;
  }
  Fluid.Player = new_fluid_player(Fluid.Synth);
  if (Fluid.Player == nullptr) return -1;
  // The player copies the bytes and reads them at its first block.
  if (fluid_player_add_mem(Fluid.Player, midiFile, static_cast<size_t>(size)) != FLUID_OK ||
      fluid_player_play(Fluid.Player) != FLUID_OK) {
    DropPlayer();
    return -1;
  }
  return 0;
}

void Stop() {
  DropPlayer();
  if (Fluid.Synth != nullptr) {
    // Silent from here on; the effects are cleared by the next first play.
    fluid_synth_system_reset(Fluid.Synth);
    fluid_synth_all_sounds_off(Fluid.Synth, -1);
  }
}

int Render(int16_t* out, int frames) {
  int made = 0;
  while (made < frames) {
    if (Fluid.CarryAt < Fluid.CarryFrames) {
      int take = Fluid.CarryFrames - Fluid.CarryAt;
      if (take > frames - made) take = frames - made;
      memcpy(out + 2 * made, Fluid.Carry + 2 * Fluid.CarryAt, sizeof(int16_t) * 2 * static_cast<size_t>(take));
      Fluid.CarryAt += take;
      made += take;
      continue;
    }
    if (Fluid.Synth == nullptr) break;
    // Whole blocks go straight to the caller; a last part block goes through the carry.
    int16_t* block = frames - made >= MidiSynthBlockFrames ? out + 2 * made : Fluid.Carry;
    if (fluid_synth_write_s16(Fluid.Synth, MidiSynthBlockFrames, block, 0, 2, block, 1, 2) != FLUID_OK) break;
    Fluid.Sounded = 1;
    if (block == Fluid.Carry) {
      Fluid.CarryAt = 0;
      Fluid.CarryFrames = MidiSynthBlockFrames;
    } else {
      made += MidiSynthBlockFrames;
    }
  }
  return made;
}

int Sounding() { return Fluid.Synth != nullptr ? fluid_synth_get_active_voice_count(Fluid.Synth) : 0; }

const MidiSynthFunctions FluidSynthFunctions = {"FluidSynth", Open, Close, Start, Stop, Render, Sounding};

}  // namespace

const MidiSynthFunctions* PlatformMidiSynth() { return &FluidSynthFunctions; }

const char* PlatformDefaultSoundFont() { return "/usr/share/sounds/sf2/TimGM6mb.sf2"; }
