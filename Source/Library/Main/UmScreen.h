// ----------------------------------------------------------------------------
// UmScreen - the graphics as a whole: starting and stopping the device, the graph types and
// the fonts in their order, and rebuilding all of them when the screen mode changes.
// ----------------------------------------------------------------------------
#pragma once

// The device, the graph types, the draw settings, the front screen as target and the fonts.
int InitializeGraphicsDevice();
int TerminateGraphicsDevice();
// A new device under the same graphs and fonts: textures released and made again, the
// draw target and its clip kept where they still fit, the program's callbacks around it.
int RebuildGraphicsDevice();
// The rebuild a window-mode change needs, with its log lines.
int ResetGraphicsMode();
// At start-up in full screen: a colour depth the presenter cannot show falls back to a
// window.
int CheckFullScreenMode();
