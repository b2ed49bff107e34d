// ----------------------------------------------------------------------------
// Example: graphs and 2D drawing with the public header alone.
//
// Initialise: a window, a background picture and a round sprite made in memory. Update:
// move the sprites. Draw: the background stretched over the screen, the sprites alpha
// blended, a frame of rectangles, the whole scene brighter and darker in turn. Shut down
// after the given number of frames (default 300) or when the window is closed, keeping the
// last frame as a picture when a file is named.
// Usage: example_sprites [frames [picture.png]]
// ----------------------------------------------------------------------------
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Ulmox.h"

int main(int argc, char** argv) {
  int frames = argc > 1 ? atoi(argv[1]) : 300;

  // Initialise
  ChangeWindowMode(1);
  SetMainWindowText("Ulmox sprites");
  if (InitializeEngine() != 0) return 1;
  SelectDrawTarget(DrawTarget_Back);
  RawImage picture;
  CreateXrgb8Image(160, 120, &picture);
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x) SetRawImagePixel(&picture, x, y, 40 + x / 2, 60 + y, 120, 255);
  int background = CreateGraphFromImages(&picture, nullptr);
  ReleaseRawImage(&picture);
  CreateArgb8Image(48, 48, &picture);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x) {
      double d = std::hypot(x - 23.5, y - 23.5);
      int alpha = d >= 24 ? 0 : d <= 16 ? 255 : static_cast<int>((24 - d) * 255 / 8);
      SetRawImagePixel(&picture, x, y, 255, 200 - x * 3, 40 + y * 4, alpha);
    }
  int sprite = CreateGraphFromImages(&picture, nullptr);
  ReleaseRawImage(&picture);
  if (background < 0 || sprite < 0) return 1;
  uint32_t white = static_cast<uint32_t>(MakeColorCode(255, 255, 255));

  for (int frame = 0; frame < frames; ++frame) {
    if (PumpWindowMessages() != 0) break;
    ClearDrawTarget(nullptr);

    // Update
    double t = frame / 60.0;
    int bright = 160 + static_cast<int>(95 * std::sin(t));

    // Draw
    SelectDrawBrightness(bright, bright, bright);
    SelectBlendMode(BlendNone, 0);
    DrawGraphStretched(0, 0, 640, 480, background, 0);
    SelectDrawBrightness(255, 255, 255);
    SelectBlendMode(BlendAlpha, 255);
    for (int i = 0; i < 40; ++i) {
      double a = t + i * 0.157;
      DrawGraphPlain(296 + static_cast<int>(220 * std::cos(a)), 216 + static_cast<int>(160 * std::sin(a * 1.3)),
                     sprite, 1);
    }
    SelectBlendMode(BlendNone, 0);
    DrawRectangle(8, 8, 632, 472, white, 0);
    if (PresentScreen() != 0) break;
  }

  // The frame just shown, as a picture file.
  if (argc > 2 && SaveScreenshot(argv[2]) != 0) return 1;

  // Shut down
  DeleteAllGraphs();
  TerminateEngine();
  return 0;
}
