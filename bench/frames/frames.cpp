// ----------------------------------------------------------------------------
// Frames per second of the drawing benchmarks' scenes, as a game would draw them: the same
// program on the desktop and in a browser, so that the two can be compared. Each scene is
// drawn for a number of frames; what is timed is the frame's drawing (clear, draw calls, the
// batch flushed to the device and drawn into the pixels, by however many threads draw), not
// the present, which waits for the display in a browser.
//
// Scenes: 1000 and 10000 32 x 32 anti-aliased balls (the sprite benchmark), 200 strings of
// mixed Japanese and Latin text, plain and edged (the text benchmark).
// Output: one line per scene, "frames: SCENE FPS fps", then "frames: done".
// Usage: frames [draw-threads]   (the count for SetDrawThreadCount; default the engine's)
// ----------------------------------------------------------------------------
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "UmGraphics.h"  // WaitForDrawing: the frame's pixels, whichever threads draw them
#include "Ulmox.h"

namespace {

constexpr int SpriteSize = 32;
constexpr int ScreenWidth = 640, ScreenHeight = 480;
constexpr int WarmUpFrames = 20;
constexpr int TimedFrames = 120;

// A ball: transparent corners, an opaque core and an anti-aliased rim; the colour varies.
uint32_t SpritePixel(int x, int y) {
  double dx = x + 0.5 - SpriteSize / 2.0, dy = y + 0.5 - SpriteSize / 2.0;
  double coverage = (15.5 - sqrt(dx * dx + dy * dy)) * 96.0;
  uint32_t alpha = coverage <= 0 ? 0u : coverage >= 255 ? 255u : static_cast<uint32_t>(coverage);
  return alpha << 24 | static_cast<uint32_t>(x * 8) << 16 | static_cast<uint32_t>(y * 8) << 8 | 0x60u;
}

struct Scene {
  const char* Name;
  int Sprites;   // balls drawn, or 0 for text
  int Strings;   // strings drawn, or 0 for sprites
  int Edged;
};

const Scene Scenes[] = {
    {"sprites-1000", 1000, 0, 0},
    {"sprites-10000", 10000, 0, 0},
    {"text-200", 0, 200, 0},
    {"text-200-edge", 0, 200, 1},
};

const char Text[] = "・・・ケルバスのルールと遊び方・・・ EAT & BITE 0123456789";

int SpriteGraph = -1;
int Fonts[2] = {-1, -1};
int White, Black;

void DrawScene(const Scene& scene) {
  if (scene.Sprites > 0) {
    uint32_t seed = 12345;
    for (int i = 0; i < scene.Sprites; ++i) {
      seed = seed * 1103515245u + 12345u;
      int x = static_cast<int>((seed >> 8) % (ScreenWidth + SpriteSize)) - SpriteSize / 2;
      seed = seed * 1103515245u + 12345u;
      int y = static_cast<int>((seed >> 8) % (ScreenHeight + SpriteSize)) - SpriteSize / 2;
      DrawGraphPlain(x, y, SpriteGraph, 1);
    }
  }
  for (int i = 0; i < scene.Strings; ++i)
    DrawTextWithFont((i * 53) % 120 - 20, (i * 29) % (ScreenHeight - 10) - 5, Text, White, Fonts[scene.Edged], Black,
                     0);
}

// Frames per second of the scene's drawing, or -1 when the engine ends first.
double MeasureScene(const Scene& scene) {
  int64_t drawing = 0;
  for (int frame = 0; frame < WarmUpFrames + TimedFrames; ++frame) {
    if (PumpWindowMessages() != 0) return -1;
    int64_t start = GetMicrosecondCount();
    ClearDrawTarget(nullptr);
    DrawScene(scene);
    WaitForDrawing();
    if (frame >= WarmUpFrames) drawing += GetMicrosecondCount() - start;
    if (PresentScreen() != 0) return -1;
  }
  return drawing > 0 ? TimedFrames * 1e6 / static_cast<double>(drawing) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  ChangeWindowMode(1);
  SetWaitVSync(0);
  SetAlwaysRunFlag(1);
  SetDoubleLaunchAllowed(1);
  if (InitializeEngine() != 0) return 1;
  SelectDrawTarget(-2);
  if (argc > 1) SetDrawThreadCount(atoi(argv[1]));
  printf("frames: %d draw threads\n", GetDrawThreadCount());

  RawImage image = {};
  CreateArgb8Image(SpriteSize, SpriteSize, &image);
  for (int y = 0; y < SpriteSize; ++y)
    for (int x = 0; x < SpriteSize; ++x) {
      uint32_t p = SpritePixel(x, y);
      SetRawImagePixel(&image, x, y, p >> 16 & 255, p >> 8 & 255, p & 255, p >> 24);
    }
  SpriteGraph = CreateGraphFromImages(&image, nullptr);
  ReleaseRawImage(&image);
  Fonts[0] = CreateFontToHandle("IPAexGothic", 20, -1, FontTypeAntialiased, -1, -1, 0, -1);
  Fonts[1] = CreateFontToHandle("IPAexGothic", 20, -1, FontTypeAntialiasedEdge, -1, 2, 0, -1);
  White = MakeColorCode(255, 255, 255);
  Black = MakeColorCode(0, 0, 0);
  if (SpriteGraph < 0 || Fonts[0] < 0 || Fonts[1] < 0) {
    printf("frames: the scenes could not be made\n");
    TerminateEngine();
    return 1;
  }

  for (const Scene& scene : Scenes) {
    double fps = MeasureScene(scene);
    if (fps < 0) break;
    printf("frames: %s %.1f fps\n", scene.Name, fps);
    fflush(stdout);
  }
  printf("frames: done\n");
  fflush(stdout);
  TerminateEngine();
  return 0;
}
