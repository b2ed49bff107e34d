// Fuzz target: the archive reader on disk (tables in memory, entries read from the file):
// any bytes written as an archive file, opened, every directory listed, every entry read.
#include <cstddef>
#include <cstdint>

#include "ArchiveWalk.h"
#include "ScratchFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = WriteScratchFile("FUZZ.UMA", data, size);
  UmaArchive* archive = OpenArchiveFile(path.c_str(), nullptr);
  if (archive == nullptr) return 0;
  WalkArchive(archive);
  CloseArchive(archive);
  return 0;
}
