// ----------------------------------------------------------------------------
// Example: a game's data files read through the engine's file layer.
//
// Initialise: write a folder Data with a settings file and two level files (as a game's
// installer would, with the C library), then start the engine without a window. Update: read
// Data/settings.txt whole, read it again line by line with a file-read handle, scan numbers
// from a level file, list Data/level*.txt, and read a level file in the background. Shut
// down: end the engine and remove what was written.
// ----------------------------------------------------------------------------
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "Ulmox.h"

static bool WriteTextFile(const char* path, const char* text) {
  FILE* file = fopen(path, "wb");
  if (file == nullptr) return false;
  bool written = fputs(text, file) >= 0;
  return fclose(file) == 0 && written;
}

int main() {
  // Initialise
  mkdir("Data", 0755);
  if (!WriteTextFile("Data/settings.txt", "volume 200\nwindowed 1\n") ||
      !WriteTextFile("Data/level1.txt", "12 34 56\n") || !WriteTextFile("Data/level2.txt", "7 8 9\n")) {
    printf("cannot write the data folder here\n");
    return 1;
  }
  SetRunWithoutWindow(1);
  if (InitializeEngine() != 0) return 1;
  int failures = 0;

  // Update: the whole file at once. A first call with no buffer tells the size.
  char text[256] = {};
  int64_t size = LoadWholeDataFile("Data/settings.txt", nullptr, 0);
  if (size <= 0 || size >= static_cast<int64_t>(sizeof(text)) || LoadWholeDataFile("Data/settings.txt", text, size) != size)
    ++failures;
  printf("settings.txt, %lld bytes:\n%s", static_cast<long long>(size), text);

  // Line by line through a file-read handle.
  int file = OpenFileHandle("Data/settings.txt");
  char line[64];
  while (file != -1 && ReadFileHandleLine(line, sizeof(line), file) >= 0) printf("  line: %s\n", line);
  CloseFileHandle(file);

  // Numbers scanned from a line.
  int a = 0, b = 0, c = 0;
  file = OpenFileHandle("Data/level1.txt");
  if (ScanFileHandle(file, "%d %d %d", &a, &b, &c) != 3) ++failures;
  CloseFileHandle(file);
  printf("level1.txt holds %d, %d and %d\n", a, b, c);

  // A search.
  DataFileFindInfo info;
  int find = FindFirstDataFile("Data/level*.txt", &info);
  if (find != -1) {
    do printf("found %s, %lld bytes\n", info.Name, static_cast<long long>(info.Size));
    while (FindNextDataFile(find, &info) == 0);
    FindCloseDataFile(find);
  }

  // In the background: the calls return at once and the handle is loading until the work is
  // done; the read's byte count is then the handle's load result.
  SetUseAsyncLoad(1);
  file = OpenFileHandle("Data/level2.txt");
  WaitForAllAsyncLoads();
  memset(text, 0, sizeof(text));
  if (ReadFileHandle(text, sizeof(text) - 1, file) != 0) ++failures;
  WaitForAllAsyncLoads();
  printf("read %d bytes in the background: %s", GetHandleLoadResult(file), text);
  CloseFileHandle(file);
  SetUseAsyncLoad(0);

  // Shut down
  TerminateEngine();
  unlink("Data/settings.txt");
  unlink("Data/level1.txt");
  unlink("Data/level2.txt");
  rmdir("Data");
  printf("%s\n", failures == 0 ? "done" : "something could not be read");
  return failures == 0 ? 0 : 1;
}
