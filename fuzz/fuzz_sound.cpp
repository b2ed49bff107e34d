// Fuzz target: the sound converter over a memory block: set-up, whole conversion, and
// block reads with a seek in between.
#include <cstddef>
#include <cstdint>

#include "UmFile.h"
#include "UmMemory.h"
#include "UmSoundConvert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int started = StartSoundConversion();
  (void)started;
  void* memory = OpenMemoryStream(data, size);
  if (memory == nullptr) return 0;
  StreamData source = {MemoryStreamFunctions, memory};
  SoundConverter converter;
  // The last byte picks the Vorbis sample size and reader, so both get fuzzed.
  int flags = size > 0 ? data[size - 1] : 0;
  if (SetupConverter(&converter, &source, 0, (flags & 1) ? 1 : 2, (flags >> 1) & 1) == 0) {
    WAVEFORMATEX format;
    void* pcm = nullptr;
    int bytes = 0;
    if (ConvertAllFast(&converter, &format, &pcm, &bytes) == 0) UM_FREE(pcm);
    uint8_t block[4096];
    ConvertSeek(&converter, 0);
    ConvertRead(&converter, block, 1000);
    ConvertSeek(&converter, 300);
    ConvertRead(&converter, block, sizeof(block));
    CloseConverter(&converter);
  }
  CloseMemoryStream(memory);
  return 0;
}
