// ----------------------------------------------------------------------------
// Platform interface: showing finished frames in the main window.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

enum ScreenPixelLayout {
  ScreenPixelLayout_X8R8G8B8 = 0,
  ScreenPixelLayout_R5G6B5 = 1,
  ScreenPixelLayout_X1R5G5B5 = 2,
};

// Shows the sourceWidth x sourceHeight top-left part of the pixels, scaled to the whole
// client area. -1 when the frame could not be shown.
int PlatformScreenPresent(const void* pixels, int pitch, int layout, int sourceWidth, int sourceHeight);
// The window's own pixels when a frame of this size and layout can be drawn straight into
// them (no scaling, no conversion, no locking), with their pitch; null otherwise.
void* PlatformScreenDirectPixels(int width, int height, int layout, int* pitch);
// 1 while pixels returned above are still the window's at that size. Checked before the
// window's pixels are asked for again, so a frame can still be copied out of them.
int PlatformScreenDirectStillValid(const void* pixels, int width, int height);
// Frees what the presenter keeps between frames.
void PlatformScreenRelease();
