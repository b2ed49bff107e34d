// ----------------------------------------------------------------------------
// Example: data read from an archive packed with a key.
//
// A game ships its folder Data as Data.uma, packed with the archive tool and a key:
//   umapack pack -k KEY Data Data.uma
// The engine then reads Data/... from the archive wherever the game names a file in Data,
// and the folder itself need not exist. Initialise: the key (before anything is read), then
// the engine without a window. Update: read the named file from the archive, then keep the
// whole archive in memory and read the file again from there. Shut down: end the engine.
// Usage: example_archive KEY [file]   (run beside Data.uma; file defaults to Data/hello.txt)
// ----------------------------------------------------------------------------
#include <cstdio>

#include "Ulmox.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    printf("usage: example_archive KEY [file]\n");
    return 2;
  }
  const char* name = argc > 2 ? argv[2] : "Data/hello.txt";

  // Initialise
  SetArchiveKeyString(argv[1]);
  SetRunWithoutWindow(1);
  if (InitializeEngine() != 0) return 1;

  // Update: the letter case of the name does not matter inside an archive.
  char text[1024] = {};
  int64_t size = LoadWholeDataFile(name, text, sizeof(text) - 1);
  if (size <= 0 || size >= static_cast<int64_t>(sizeof(text))) {
    printf("%s is not in Data.uma, or the key is wrong\n", name);
    TerminateEngine();
    return 1;
  }
  printf("%s, %lld bytes from the archive: %s\n", name, static_cast<long long>(size), text);

  // Kept in memory, the archive serves reads without touching the disk again.
  if (PreloadArchive("Data.uma", 0) != 0) {
    printf("Data.uma could not be kept in memory\n");
    TerminateEngine();
    return 1;
  }
  void* data = LoadFileToMemory(name, &size);
  printf("again from memory: %lld bytes\n", static_cast<long long>(size));
  ReleaseFileMemory(data);

  // Shut down
  TerminateEngine();
  return data != nullptr ? 0 : 1;
}
