// ----------------------------------------------------------------------------
// Example: joypads, the mouse and input events.
//
// Initialise: start the engine in a window. Update: each frame print the key and mouse
// events that came in since the last frame (none is lost, however short the tap), read pad 1
// (with the keyboard mapped onto it), its left stick, the mouse position, buttons, wheel and
// clicks, and show them in the window title. Shut down: Escape, closing the window, or after
// the given number of frames.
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
  fflush(stdout);
  int wheel = 0;

  // Update
  for (int frame = 0; (frames < 0 || frame < frames) && PumpWindowMessages() == 0 && !IsKeyDown(KeyEscape); ++frame) {
    InputEvent event;
    while (GetNextInputEvent(&event) == 1) {
      static const char* const kinds[] = {"", "key-down", "key-up", "button-down", "button-up", "wheel"};
      if (event.Dropped > 0) printf("(%d events lost)\n", event.Dropped);
      if (event.Kind == InputEvent_KeyDown || event.Kind == InputEvent_KeyUp)
        printf("%d %s %s%s\n", event.Time, kinds[event.Kind], GetKeyName(event.KeyCode), event.Repeat ? " repeat" : "");
      else if (event.Kind == InputEvent_MouseWheel)
        printf("%d %s %d,%d\n", event.Time, kinds[event.Kind], event.WheelX, event.WheelY);
      else
        printf("%d %s %d at %d,%d\n", event.Time, kinds[event.Kind], event.Button, event.X, event.Y);
    }
    fflush(stdout);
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
