// A scratch file for the targets that read their input from disk: one folder per process
// under the temporary directory, removed when the process ends; each input overwrites the
// file of its name.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string& ScratchFolder() {
  static std::string folder;
  if (folder.empty()) {
    char name[] = "/tmp/ulmox-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) abort();
    folder = name;
    atexit([] {
      std::string command = "rm -rf '" + ScratchFolder() + "'";
      if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", ScratchFolder().c_str());
    });
  }
  return folder;
}

inline std::string WriteScratchFile(const char* name, const uint8_t* data, size_t size) {
  std::string path = ScratchFolder() + "/" + name;
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr || (size > 0 && fwrite(data, 1, size, file) != size) || fclose(file) != 0) abort();
  return path;
}
