// ----------------------------------------------------------------------------
// Example: the window and the frame loop.
//
// Initialise: a 640 x 480 window, drawing to the back buffer. Each frame: show what the last
// frame drew, handle the window's messages, clear the back buffer (in a slowly changing
// colour), read the keys. Shut down when the window is closed, Escape is pressed or the given
// number of frames has passed. Log.txt in the current directory ends with the list of memory
// blocks still allocated, which should be empty.
// Usage: example_window [frames]
// ----------------------------------------------------------------------------
#include <cstdlib>

#include "Ulmox.h"

int main(int argc, char** argv) {
  int frames = argc > 1 ? atoi(argv[1]) : -1;  // -1: until closed

  // Initialise
  ChangeWindowMode(1);
  if (InitializeEngine() != 0) return 1;
  SelectDrawTarget(DrawTarget_Back);

  // The frame loop: any non-zero result ends it (the window was closed).
  for (int frame = 0; frames < 0 || frame < frames; ++frame) {
    if (PresentScreen() != 0 || PumpWindowMessages() != 0 || ClearDrawTarget(nullptr) != 0) break;

    // Update
    if (IsKeyDown(KeyEscape)) break;

    // Draw: the clear colour takes effect in the next frame's clear.
    int phase = frame % 512;
    int level = phase < 256 ? phase : 511 - phase;
    SetClearColor(level / 4, level / 3, 64 + level / 2);
  }

  // Shut down
  TerminateEngine();
  return 0;
}
