// ----------------------------------------------------------------------------
// Example: image files with the public header alone, as a game would take a screenshot.
//
// Initialise: draw a small picture in memory. Update: save it as PNG, JPEG and BMP in the
// given folder (default /tmp), load each file back and report its size and the colour of
// its centre. Shut down: release the images. Exits 1 if a step failed.
// Usage: example_image_files [folder]
// ----------------------------------------------------------------------------
#include <cstdio>
#include <string>

#include "Ulmox.h"

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "/tmp";

  // Initialise
  RawImage picture;
  if (CreateArgb8Image(64, 48, &picture) != 0) return 1;
  FillRawImage(&picture, 20, 40, 90, 255);
  FillRawImageRect(&picture, 16, 12, 32, 24, 250, 200, 30, 255);

  // Update
  const std::string names[3] = {folder + "/ulmox_example.png", folder + "/ulmox_example.jpg",
                                folder + "/ulmox_example.bmp"};
  if (SaveRawImagePng(names[0].c_str(), &picture, 6) != 0) return 1;
  if (SaveRawImageJpeg(names[1].c_str(), &picture, 90) != 0) return 1;
  if (SaveRawImageBmp(names[2].c_str(), &picture) != 0) return 1;
  for (const std::string& name : names) {
    RawImage loaded;
    if (LoadRawImage(nullptr, name.c_str(), nullptr, 0, ImageSourceKind_File, 0, 0, &loaded, nullptr) != 0) return 1;
    int r, g, b, a;
    GetRawImagePixel(&loaded, 32, 24, &r, &g, &b, &a);
    printf("%s: %d x %d, %d bits, centre %d %d %d\n", name.c_str(), loaded.Width, loaded.Height,
           loaded.Format.BitsPerPixel, r, g, b);
    ReleaseRawImage(&loaded);
  }

  // Shut down
  ReleaseRawImage(&picture);
  return 0;
}
