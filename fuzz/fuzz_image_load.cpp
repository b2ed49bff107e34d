// Fuzz target: every image decoder through the one loading entry, over a memory block.
#include <cstddef>
#include <cstdint>

#include "UmBaseImage.h"
#include "UmImageLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RawImage image = {};
  if (LoadRawImage(nullptr, nullptr, data, size, ImageSourceKind_Memory, 0, 0, &image, nullptr) == 0) {
    // Block-compressed results go through the block decoder with the sizes the file gave.
    ExpandToPlainForm(&image);
    ReleaseRawImage(&image);
  }
  return 0;
}
