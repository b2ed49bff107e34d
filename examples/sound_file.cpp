// ----------------------------------------------------------------------------
// Example: a sound file played to its end.
//
// Initialise: the engine without a window (sound runs silent when there is no device).
// Update: load the sound file named on the command line (WAVE, Ogg Vorbis or MP3) and play it
// once with PlayType_Normal, which returns when the sound has ended. Without a name the
// example plays beep.wav, a quarter-second tone that it writes first. Shut down: release
// every sound, end the engine.
// Usage: example_sound_file [file]
// ----------------------------------------------------------------------------
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "Ulmox.h"

// beep.wav: 8-bit mono, 11025 Hz, a quarter of a second at 880 Hz.
static bool WriteBeep(const char* path) {
  const int rate = 11025, frames = rate / 4;
  unsigned char header[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                              1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 8, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  auto put32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(4, 36 + frames);
  put32(24, rate);
  put32(28, rate);
  put32(40, frames);
  FILE* file = fopen(path, "wb");
  if (file == nullptr) return false;
  fwrite(header, 1, sizeof(header), file);
  for (int i = 0; i < frames; ++i) fputc(128 + static_cast<int>(60 * std::sin(2 * M_PI * 880 * i / rate)), file);
  return fclose(file) == 0;
}

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "beep.wav";
  if (argc < 2 && !WriteBeep(name)) return 1;

  // Initialise
  SetRunWithoutWindow(1);
  if (InitializeEngine() != 0) return 1;

  // Update
  int sound = LoadSoundFromFile(name, 1, -1);
  if (sound == -1) {
    printf("%s is not a sound file this engine reads (see Log.txt)\n", name);
    TerminateEngine();
    return 1;
  }
  int64_t start = GetMicrosecondCount();
  StartSound(sound, PlayType_Normal, 1);
  printf("played %s in %.2f s\n", name, (GetMicrosecondCount() - start) / 1e6);

  // Shut down
  DeleteAllSounds();
  TerminateEngine();
  if (argc < 2) remove(name);
  return 0;
}
