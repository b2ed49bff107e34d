// ----------------------------------------------------------------------------
// Example: text drawn with fonts, from a UTF-8 program.
//
// This source is UTF-8 and is built without charset flags, as Linux programs are:
//   g++ fonts.cpp $(pkg-config --cflags --libs ulmox)
// so it tells the engine that its texts are UTF-8 before starting it.
//
// Initialise: a window and two fonts: a large anti-aliased one with an outline, and a small
// plain one, of a face from a font file given on the command line (registered with
// AddFontFile) or of the default face. Update: count the frames. Draw: a centred title, a
// line of Japanese text, the frame number formatted into the text, and a line written top
// to bottom. Shut down after the given number of frames (default 300) or when the window is
// closed, keeping the last frame as a picture when a file is named after the face.
// Usage: example_fonts [frames [font-file face-name [picture.png]]]
// ----------------------------------------------------------------------------
#include <cstdio>
#include <cstdlib>

#include "Ulmox.h"

int main(int argc, char** argv) {
  int frames = argc > 1 ? atoi(argv[1]) : 300;

  // Initialise
  SetEngineCharset(EngineCharset_Utf8);
  ChangeWindowMode(1);
  SetMainWindowText("Ulmox フォント");
  if (InitializeEngine() != 0) return 1;
  SelectDrawTarget(DrawTarget_Back);
  // A font file of the game's own (it could as well lie in an archive). A null face takes
  // the default face; -1 takes the default of any other setting.
  const char* face = nullptr;
  if (argc > 3) {
    if (AddFontFile(argv[2]) < 1) {
      fprintf(stderr, "%s is no font file the engine can use (Log.txt says why)\n", argv[2]);
      TerminateEngine();
      return 1;
    }
    face = argv[3];
  }
  int title = CreateFontToHandle(face, 40, 6, FontTypeAntialiasedEdge, -1, 2, 0, -1);
  int small = CreateFontToHandle(face, 16, -1, FontTypeNormal, -1, -1, 0, -1);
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

  // The frame just shown, as a picture file.
  if (argc > 4 && SaveScreenshot(argv[4]) != 0) return 1;

  // Shut down
  DeleteAllFonts();
  TerminateEngine();
  return 0;
}
