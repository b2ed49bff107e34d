// ----------------------------------------------------------------------------
// Platform interface: joypads.
//
// The back end finds the attached pads once when input starts and reads them on demand.
// A pad that the back end knows as a standard controller (two sticks, two triggers, a
// direction pad and the usual face and shoulder buttons) is reported in that layout;
// any other pad is reported as raw axes, hats and buttons.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

constexpr int PlatformPadMaxAxes = 8;
constexpr int PlatformPadMaxHats = 4;
constexpr int PlatformPadMaxButtons = 32;

// Standard-controller button bits (the D-pad is part of the button word).
enum PlatformPadButton : uint32_t {
  PadButton_DpadUp = 0x0001,
  PadButton_DpadDown = 0x0002,
  PadButton_DpadLeft = 0x0004,
  PadButton_DpadRight = 0x0008,
  PadButton_Start = 0x0010,
  PadButton_Back = 0x0020,
  PadButton_LeftThumb = 0x0040,
  PadButton_RightThumb = 0x0080,
  PadButton_LeftShoulder = 0x0100,
  PadButton_RightShoulder = 0x0200,
  PadButton_A = 0x1000,
  PadButton_B = 0x2000,
  PadButton_X = 0x4000,
  PadButton_Y = 0x8000,
};

// Hat directions, or'ed; 0 centred.
enum PlatformPadHat {
  PadHat_Up = 1,
  PadHat_Right = 2,
  PadHat_Down = 4,
  PadHat_Left = 8,
};

struct PlatformPadReading {
  // Standard controller: LeftX, LeftY, RightX, RightY in -32768..32767 (down and right
  // positive), LeftTrigger, RightTrigger in 0..255. Raw pad: axes in -32768..32767.
  int Axes[PlatformPadMaxAxes];
  int AxisCount;
  int Hats[PlatformPadMaxHats];  // PadHat_* bits
  int HatCount;
  uint32_t Buttons;  // standard controller: PadButton_* bits; raw pad: bit n = button n
};

enum PlatformPadAxis {
  PadAxis_LeftX = 0,
  PadAxis_LeftY = 1,
  PadAxis_RightX = 2,
  PadAxis_RightY = 3,
  PadAxis_LeftTrigger = 4,
  PadAxis_RightTrigger = 5,
};

// Finds the attached pads (at most maxPads); returns their number. After
// PlatformJoypadStartLooking it takes what that look found.
int PlatformJoypadStart(int maxPads);
void PlatformJoypadEnd();
// Begins finding the pads on a thread of its own and returns at once; until
// PlatformJoypadFinishLooking (or PlatformJoypadStart, or End) returns, the caller must not
// use the window, event or pad library. 0, or -1 when no look was begun.
int PlatformJoypadStartLooking(int maxPads);
// Waits until a look begun by PlatformJoypadStartLooking is over (nothing when none runs).
void PlatformJoypadFinishLooking();
// 1 for a standard controller, 0 for a raw pad, -1 for no such pad. Names are in UTF-8
// as the device gives them; they are cut to fit.
int PlatformJoypadDescribe(int index, char* name, int nameSize, char* product, int productSize);
// Reads the current state; -1 for no such pad.
int PlatformJoypadRead(int index, PlatformPadReading* out);
// Rumble at the two motor strengths (0..65535) for a time; 0 strengths stop it.
int PlatformJoypadRumble(int index, int low, int high, int milliseconds);
