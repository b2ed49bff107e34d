// Fuzz target: MIDI music from loading to rendering. The engine runs once with the silent
// output on a clock moved here and no sound worker thread; each input (after its first
// byte, which picks a plain or a looped play) is loaded as a music, started, played for a
// third of a second through the worker's passes and the pump's music step, and released.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>

#include "UmMusic.h"
#include "UmSound.h"
#include "Ulmox.h"

namespace {

int64_t Now = 1000000;
int64_t Clock() { return Now; }

int StartEngine() {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int started = StartEngine();
  if (started != 0 || size < 1) return 0;
  int playType = (data[0] & 1) ? PlayType_Loop : PlayType_Back;
  int music = LoadMusicFromImage(data + 1, static_cast<int>(size - 1));
  if (music < 0) return 0;
  StartMusic(music, playType);
  for (int i = 0; i < 33; ++i) {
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
