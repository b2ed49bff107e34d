// ----------------------------------------------------------------------------
// Example: image processing with the public header alone, as a game would do it.
//
// Initialise: create a sprite sheet in 24-bit colour with a magenta background. Update:
// draw into it, convert it to 32-bit with magenta made see-through, scale it up, and
// premultiply the result. Shut down: release the images. Prints what it found; exits 1 if
// a step failed.
// ----------------------------------------------------------------------------
#include <cstdio>

#include "Ulmox.h"

int main() {
  // Initialise
  RawImage sheet, sprite, big;
  if (CreateRgb24Image(16, 16, &sheet) != 0) return 1;
  FillRawImage(&sheet, 255, 0, 255, 255);

  // Update
  FillRawImageRect(&sheet, 4, 4, 8, 8, 40, 160, 220, 255);
  DrawRawImageLine(&sheet, 0, 15, 16, 15, 255, 255, 255, 255);
  if (CreateArgb8Image(16, 16, &sprite) != 0) return 1;
  ConvertPixelsParams params = {};
  params.DestPixels = sprite.Pixels;
  params.DestPitch = sprite.Pitch;
  params.DestFormat = &sprite.Format;
  params.SourcePixels = sheet.Pixels;
  params.SourcePitch = sheet.Pitch;
  params.SourceFormat = &sheet.Format;
  params.SourceRight = sheet.Width;
  params.SourceBottom = sheet.Height;
  params.AlphaTest = 1;
  params.TransparentColor = 0xFF00FF;
  if (ConvertPixels(&params) != 0) return 1;
  printf("sprite alpha: %d (2 = only see-through and opaque pixels)\n", ClassifyAlpha(&sprite));

  if (CreateArgb8Image(64, 64, &big) != 0) return 1;
  if (ScaleBlitRawImage(0, 0, 16, 16, &sprite, 0, 0, 64, 64, &big, 1) != 0) return 1;
  PremultiplyAlpha(&big);
  int r, g, b, a;
  GetRawImagePixel(&big, 32, 32, &r, &g, &b, &a);
  printf("centre of the scaled sprite: %d %d %d alpha %d\n", r, g, b, a);

  // Shut down
  ReleaseRawImage(&big);
  ReleaseRawImage(&sprite);
  ReleaseRawImage(&sheet);
  return 0;
}
