// Fuzz target: text read from a file handle, as a game reads its settings. The first byte
// picks the reader and a line buffer of 1 to 64 bytes; the rest is the file. Lines into the
// small buffer must come back terminated and no longer than it; lines into a buffer that
// holds the whole file must give the file back without its line ends; bytes one by one must
// be the file's; the scanner must convert no more fields than it was given.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ScratchFile.h"
#include "Ulmox.h"

namespace {

int StartEngine() {
  std::string className = "UlmoxFuzz-" + std::to_string(getpid());  // the double-launch marker
  SetMainWindowClassName(className.c_str());
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  SetLogOutput(0);
  SetRunWithoutWindow(1);
  return InitializeEngine();
}

// The lines ReadFileHandleLine gives for a file: split at "\n", "\r" dropped, no empty line
// after a last "\n".
std::vector<std::string> LinesOf(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (data[i] != '\r') {
      line.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0 && data[size - 1] != '\n') lines.push_back(line);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int started = StartEngine();
  if (started != 0) {
    fprintf(stderr, "fuzz_file_text: the engine did not start\n");
    abort();
  }
  if (size < 1) return 0;
  const int mode = data[0] & 3, bufferSize = 1 + (data[0] >> 2);
  ++data;
  --size;
  std::string path = WriteScratchFile("text.txt", data, size);
  int handle = OpenFileHandle(path.c_str(), 0);
  if (handle == -1) abort();
  switch (mode) {
    case 0: {
      char buffer[64];
      for (int n; (n = ReadFileHandleLine(buffer, bufferSize, handle)) != -1;)
        if (n < 0 || n >= bufferSize || buffer[n] != '\0') abort();
      break;
    }
    case 1: {
      std::vector<char> buffer(size + 1);
      std::vector<std::string> expected = LinesOf(data, size);
      size_t line = 0;
      for (int n; (n = ReadFileHandleLine(buffer.data(), static_cast<int>(buffer.size()), handle)) != -1; ++line)
        if (line >= expected.size() || std::string(buffer.data(), static_cast<size_t>(n)) != expected[line]) abort();
      if (line != expected.size()) abort();
      break;
    }
    case 2: {
      int number = 0;
      unsigned hex = 0;
      char word[16], single;
      for (int fields; (fields = ScanFileHandle(handle, "%d %x %15s %c", &number, &hex, word, &single)) != -1;)
        if (fields < 0 || fields > 4) abort();
      break;
    }
    default: {
      size_t at = 0;
      for (int c; (c = ReadFileHandleChar(handle)) != -1; ++at)
        if (at >= size || c != data[at]) abort();
      if (at != size || IsFileHandleEnd(handle) != 1) abort();
      break;
    }
  }
  if (CloseFileHandle(handle) != 0) abort();
  return 0;
}
