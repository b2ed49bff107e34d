// ----------------------------------------------------------------------------
// Example: text drawn with fonts.
//
// Initialise: a window and two fonts: a large anti-aliased one with an outline, and a small
// plain one. Update: count the frames. Draw: a centred title, a line of Japanese text, the
// frame number formatted into the text, and a line written top to bottom. Shut down after
// the given number of frames (default 300) or when the window is closed, keeping the last
// frame as a BMP picture when a file is named.
// Usage: example_fonts [frames [picture.bmp]]
// ----------------------------------------------------------------------------
#include <cstdlib>

#include "Ulmox.h"

int main(int argc, char** argv) {
  int frames = argc > 1 ? atoi(argv[1]) : 300;

  // Initialise
  ChangeWindowMode(1);
  SetMainWindowText("Ulmox fonts");
  if (InitializeEngine() != 0) return 1;
  SelectDrawTarget(DrawTarget_Back);
  // A null face takes the default face; -1 takes the default of any other setting.
  int title = CreateFontToHandle(nullptr, 40, 6, FontTypeAntialiasedEdge, -1, 2, 0, -1);
  int small = CreateFontToHandle(nullptr, 16, -1, FontTypeNormal, -1, -1, 0, -1);
  if (title == -1 || small == -1) return 1;
  int white = MakeColorCode(255, 255, 255);
  int blue = MakeColorCode(40, 80, 200);
  int yellow = MakeColorCode(250, 220, 60);

  for (int frame = 0; frame < frames; ++frame) {
    if (PumpWindowMessages() != 0) break;
    ClearDrawTarget(nullptr);

    // Draw
    const char* caption = "Ulmox fonts";
    int width = GetTextWidthWithFont(caption, -1, title, 0);
    DrawTextWithFont((640 - width) / 2, 40, caption, white, title, blue, 0);
    DrawTextWithFont(40, 140, "ケルバスへようこそ", yellow, small, 0, 0);
    DrawFormattedTextWithFont(40, 180, white, small, "frame %d of %d", frame + 1, frames);
    DrawTextWithFont(600, 120, "縦書き", white, small, 0, 1);
    if (PresentScreen() != 0) break;
  }

  // The screen as last drawn, read back into an image of its layout and saved.
  RawImage shot;
  if (argc > 2 && (CreateXrgb8Image(640, 480, &shot) != 0 || ReadScreenPixels(shot.Pixels, shot.Pitch) != 0 ||
                   SaveRawImageBmp(argv[2], &shot) != 0 || ReleaseRawImage(&shot) != 0))
    return 1;

  // Shut down
  DeleteAllFonts();
  TerminateEngine();
  return 0;
}
