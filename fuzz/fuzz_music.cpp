// Fuzz target: MIDI music from loading to rendering. The first byte picks the way: mostly
// the file check and the synthesizer on their own (a quick render of the checked copy from
// its start and again as a loop does); one input in four goes through the whole engine,
// which runs once with the silent output on a clock moved here and no sound worker thread:
// loaded as a music, started (plain or looped), played for a fifth of a second through the
// worker's passes and the pump's music step, and released.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "PlatformMidi.h"
#include "UmMemory.h"
#include "UmMidiFile.h"
#include "UmMusic.h"
#include "UmSound.h"
#include "Ulmox.h"

namespace {

int64_t Now = 1000000;
int64_t Clock() { return Now; }

int StartEngine() {
  // A class name of its own: the name is also the double-launch marker, and another engine
  // program holding the default one would keep this one from starting.
  std::string className = "UlmoxFuzz-" + std::to_string(getpid());
  SetMainWindowClassName(className.c_str());
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  SetLogOutput(0);
  ChangeWindowMode(1);
  SetRunWithoutGraphics(1);
  SetUseSilentSoundOutput(1);
  SetSoundWorkerThread(0);
  SetSilentOutputClock(Clock);
  return InitializeEngine();
}

// The check, then a tenth of a second from the start, and a little more after a restart.
void CheckAndRender(const uint8_t* data, size_t size) {
  uint8_t* clean = nullptr;
  int cleanSize = 0;
  MidiFileFacts facts;
  if (CleanMidiFile(data, static_cast<int64_t>(size), &clean, &cleanSize, &facts) == MidiFile_Refused) return;
  const MidiSynthFunctions* synth = PlatformMidiSynth();
  static int16_t out[4410 * 2];
  if (synth->Start(clean, cleanSize, 0) == 0) {
    synth->Render(out, 4410);
    if (synth->Start(clean, cleanSize, 1) == 0) synth->Render(out, 1000);
    synth->Sounding();
  }
  synth->Stop();
  UM_FREE(clean);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int started = StartEngine();
  static int synth = PlatformMidiSynth()->Open(44100, PlatformDefaultSoundFont(), nullptr, 0);
  // Without the engine or the synthesizer nothing would be fuzzed: say so instead.
  if (started != 0 || synth != 0) {
    fprintf(stderr, "fuzz_music: the engine (%d) or the synthesizer (%d) did not start\n", started, synth);
    abort();
  }
  if (size < 1) return 0;
  if ((data[0] & 6) != 0) {
    CheckAndRender(data + 1, size - 1);
    return 0;
  }
  int playType = (data[0] & 1) ? PlayType_Loop : PlayType_Back;
  int music = LoadMusicFromImage(data + 1, static_cast<int>(size - 1));
  if (music < 0) return 0;
  StartMusic(music, playType);
  for (int i = 0; i < 20; ++i) {
    Now += 10000;
    RunSoundWorkerPass();
    ProcessMusicHandles();
    GetMusicPlayTime(music);
  }
  IsMusicPlaying(music);
  HaltMusic(music);
  DeleteMusic(music);
  DeleteAllSounds();
  return 0;
}
