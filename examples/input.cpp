// ----------------------------------------------------------------------------
// Example: joypads and the mouse.
//
// Initialise: start the engine in a window. Update: each frame read pad 1 (with the
// keyboard mapped onto it), its left stick, the mouse position, buttons, wheel and clicks,
// and show them in the window title. Shut down: Escape, closing the window, or after the
// given number of frames.
// Usage: example_input [frames]
// ----------------------------------------------------------------------------
#include <cstdio>
#include <cstdlib>

#include "Ulmox.h"

int main(int argc, char** argv) {
  int frames = argc > 1 ? atoi(argv[1]) : -1;  // -1: until closed
  // Initialise
  ChangeWindowMode(1);
  if (InitializeEngine() != 0) return 1;
  printf("%d pad(s) found\n", GetPadCount());
  int wheel = 0;

  // Update
  for (int frame = 0; (frames < 0 || frame < frames) && PumpWindowMessages() == 0 && !IsKeyDown(KeyEscape); ++frame) {
    int pad = GetPadInput(PadInput_WithKeys | 1);
    int stickX = 0, stickY = 0, mouseX = 0, mouseY = 0;
    GetPadAnalog(&stickX, &stickY, 1);
    GetMousePosition(&mouseX, &mouseY);
    wheel += GetMouseWheelRotation(1);
    int button = 0, clickX = 0, clickY = 0;
    while (GetMouseClickLog(&button, &clickX, &clickY, 1) == 0) printf("click %d at %d, %d\n", button, clickX, clickY);
    char title[160];
    snprintf(title, sizeof(title), "pad %07x stick %d,%d mouse %d,%d buttons %d wheel %d", pad, stickX, stickY, mouseX,
             mouseY, GetMouseButtons(), wheel);
    SetMainWindowText(title);
    ClearDrawTarget(nullptr);
    if (PresentScreen() != 0) break;
  }

  // Shut down
  TerminateEngine();
  return 0;
}
