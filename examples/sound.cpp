// ----------------------------------------------------------------------------
// Example: a sound made in memory, looped, moved from left to right and stopped.
//
// Initialise: the engine without a window (sound runs silent when there is no device), and a
// one-second WAVE file image of a 440 Hz tone built in memory. Update: load it as a sound,
// loop it in the background while its pan moves from left to right and its pitch rises,
// then halt it. Shut down: release the sound, end the engine.
// ----------------------------------------------------------------------------
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Ulmox.h"

// A mono 16-bit WAVE file image of a tone.
static std::vector<uint8_t> MakeTone(int rate, int frames, double hertz) {
  std::vector<uint8_t> file(44 + static_cast<size_t>(frames) * 2);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto put16 = [&](size_t at, int v) {
    file[at] = static_cast<uint8_t>(v);
    file[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  memcpy(file.data(), "RIFF", 4);
  put32(4, static_cast<uint32_t>(file.size() - 8));
  memcpy(file.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);  // PCM
  put16(22, 1);  // mono
  put32(24, static_cast<uint32_t>(rate));
  put32(28, static_cast<uint32_t>(rate * 2));
  put16(32, 2);
  put16(34, 16);
  memcpy(file.data() + 36, "data", 4);
  put32(40, static_cast<uint32_t>(frames * 2));
  for (int i = 0; i < frames; ++i)
    put16(44 + static_cast<size_t>(i) * 2, static_cast<int>(8000 * std::sin(2 * M_PI * hertz * i / rate)));
  return file;
}

int main() {
  // Initialise
  SetRunWithoutWindow(1);
  if (InitializeEngine() != 0) return 1;
  std::vector<uint8_t> tone = MakeTone(22050, 22050, 440);

  // Update: the block may go once the sound is loaded.
  int sound = LoadSoundFromMemory(tone.data(), tone.size(), 1, -1);
  if (sound == -1) {
    printf("the tone could not be loaded\n");
    TerminateEngine();
    return 1;
  }
  StartSound(sound, PlayType_Loop, 1);
  for (int step = 0; step <= 20; ++step) {
    SetSoundPan(-255 + step * 255 / 10, sound);           // left to right
    SetSoundFrequency(22050 + step * 22050 / 20, sound);  // up an octave
    WaitMilliseconds(25);
  }
  printf("looping: %s\n", IsSoundPlaying(sound) == 1 ? "yes" : "no");
  HaltSound(sound);
  printf("after the halt: %s\n", IsSoundPlaying(sound) == 1 ? "still playing" : "stopped");

  // Shut down
  DeleteSound(sound);
  TerminateEngine();
  return 0;
}
