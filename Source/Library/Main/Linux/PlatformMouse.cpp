// ----------------------------------------------------------------------------
// The mouse over SDL2: motion and button events, as SDL receives them, keep
// the position and the buttons that are down.
// ----------------------------------------------------------------------------
#include "../PlatformMouse.h"

#include <string.h>

#include "SdlShared.h"

namespace {

struct MouseState {
  int X, Y;
  int Buttons;
};

MouseState Mouse;

}  // namespace

int SdlMouseButtonBit(Uint8 button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return MouseButton_Left;
    case SDL_BUTTON_RIGHT: return MouseButton_Right;
    case SDL_BUTTON_MIDDLE: return MouseButton_Middle;
    case SDL_BUTTON_X1: return MouseButton_Extra1;
    case SDL_BUTTON_X2: return MouseButton_Extra2;
    default: return 0;
  }
}

void SdlMouseNoteMotion(int x, int y) {
  Mouse.X = x;
  Mouse.Y = y;
}

void SdlMouseNoteButton(Uint8 button, int down, int x, int y) {
  int bit = SdlMouseButtonBit(button);
  if (down) Mouse.Buttons |= bit;
  else Mouse.Buttons &= ~bit;
  Mouse.X = x;
  Mouse.Y = y;
}

int PlatformMouseGetPosition(int* x, int* y) {
  if (SdlMainWindow() == nullptr) return -1;
  *x = Mouse.X;
  *y = Mouse.Y;
  return 0;
}

int PlatformMouseSetPosition(int x, int y) {
  SDL_Window* window = SdlMainWindow();
  if (window == nullptr) return -1;
  SDL_WarpMouseInWindow(window, x, y);
  // The motion event of the warp comes with the next pump; the position holds from now.
  Mouse.X = x;
  Mouse.Y = y;
  return 0;
}

int PlatformMouseGetButtons() { return Mouse.Buttons; }

void PlatformMouseReset() { memset(&Mouse, 0, sizeof(Mouse)); }
