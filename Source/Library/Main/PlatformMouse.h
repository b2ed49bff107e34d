// ----------------------------------------------------------------------------
// Platform interface: the mouse.
//
// The back end follows mouse events as the windowing system receives them. Positions are in
// client-area pixels of the main window.
// ----------------------------------------------------------------------------
#pragma once

enum PlatformMouseButtonBits {
  MouseButton_Left = 1,
  MouseButton_Right = 2,
  MouseButton_Middle = 4,
  MouseButton_Extra1 = 8,
  MouseButton_Extra2 = 16,
};

// The last known cursor position; -1 without a window.
int PlatformMouseGetPosition(int* x, int* y);
// Moves the cursor inside the client area; -1 without a window.
int PlatformMouseSetPosition(int x, int y);
// MouseButton_* bits of the buttons that are down.
int PlatformMouseGetButtons();
// Forgets buttons and position (window made or destroyed).
void PlatformMouseReset();
