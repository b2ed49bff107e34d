// Opens any bytes as an archive held in memory (kept scrambled, and unscrambled in place),
// lists every directory, reads every entry, and checks that closing restores the image.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ArchiveWalk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int mode = 0; mode < 2; ++mode) {
    std::vector<uint8_t> image(data, data + size);
    UmaArchive* archive = OpenArchiveImage(image.data(), image.size(), 0, mode == 0, nullptr);
    if (archive == nullptr) continue;
    WalkArchive(archive);
    CloseArchive(archive);
    if (size > 0 && memcmp(image.data(), data, size) != 0) abort();  // the image is given back
  }
  return 0;
}
