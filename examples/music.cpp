// ----------------------------------------------------------------------------
// Example: MIDI music through the public header alone.
//
// Initialise: the engine (a window, the sound system). Update: load the Standard MIDI File
// named on the command line (without one, a short tune written here into memory), start it
// in the background, and each frame draw how far it has played, until it ends, the window
// is closed or Escape is pressed; with --loop it starts again at the end until then.
// Shut down: release the music and stop the engine. Without a sound device the music plays
// silently; without the SoundFont the start fails and Log.txt says why.
// ----------------------------------------------------------------------------
#include <cstdio>
#include <cstring>
#include <string>

#include "Ulmox.h"

namespace {

std::string Be(unsigned value, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((value >> (8 * i)) & 0xFF);
  return s;
}

// A short tune (format 0, 480 ticks per quarter note): a C major arpeggio on a piano.
std::string MakeTune() {
  std::string track = std::string("\x00\xC0\x00", 3);
  const int notes[] = {60, 64, 67, 72, 67, 64, 60};
  for (int note : notes) {
    track += std::string("\x00\x90", 2) + static_cast<char>(note) + '\x60';
    track += std::string("\x83\x60\x80", 3) + static_cast<char>(note) + '\x40';  // 480 ticks later
  }
  track += std::string("\x00\xFF\x2F\x00", 4);
  return "MThd" + Be(6, 4) + Be(0, 2) + Be(1, 2) + Be(480, 2) + "MTrk" + Be(static_cast<unsigned>(track.size()), 4) +
         track;
}

}  // namespace

int main(int argc, char** argv) {
  const char* file = nullptr;
  int loop = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--loop") == 0) loop = 1;
    else file = argv[i];
  }

  // Initialise
  ChangeWindowMode(1);
  SetAlwaysRunFlag(1);
  if (InitializeEngine() != 0) return 1;
  int font = CreateFontToHandle(nullptr, 20, 3, -1, -1, -1, 0, -1);
  std::string tune = MakeTune();
  int music = file != nullptr ? LoadMusicMem(file) : LoadMusicFromImage(tune.data(), static_cast<int>(tune.size()));
  if (music < 0 || StartMusic(music, loop ? PlayType_Loop : PlayType_Back) != 0) {
    printf("cannot play %s (Log.txt says why)\n", file != nullptr ? file : "the built-in tune");
    TerminateEngine();
    return 1;
  }
  printf("playing %s\n", file != nullptr ? file : "the built-in tune");

  // Update and draw
  int white = MakeColorCode(255, 255, 255);
  unsigned char keys[256];
  while (PumpWindowMessages() == 0 && IsMusicPlaying(music) == 1) {
    ReadAllKeyStates(keys);
    if (keys[KeyEscape]) break;
    ClearDrawTarget(nullptr);
    if (font >= 0) {
      int ms = GetMusicPlayTime(music);
      DrawFormattedTextWithFont(20, 20, white, font, "%d.%03d s", ms / 1000, ms % 1000);
    }
    PresentScreen();
    WaitMilliseconds(16);
  }

  // Shut down
  HaltMusic(music);
  DeleteAllMusic();
  TerminateEngine();
  return 0;
}
