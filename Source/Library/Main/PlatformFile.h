// ----------------------------------------------------------------------------
// Platform interface: plain disk files. Paths are in the engine's character set and are
// converted for the OS here.
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>

enum PlatformFileMode {
  PlatformFileMode_Read = 0,      // existing file, read only
  PlatformFileMode_Write = 1,     // created or emptied, write only
  PlatformFileMode_Append = 2,    // created if absent, writes go to the end
};

struct PlatformFile;
PlatformFile* PlatformFileOpen(const char* path, int mode);
int64_t PlatformFileRead(PlatformFile* file, void* buffer, size_t size);
int64_t PlatformFileWrite(PlatformFile* file, const void* buffer, size_t size);
int64_t PlatformFileSeek(PlatformFile* file, int64_t offset, int whence);  // 0 set, 1 current, 2 end
int64_t PlatformFileSize(PlatformFile* file);
int PlatformFileClose(PlatformFile* file);
int PlatformFileDelete(const char* path);
// The current directory in the engine's character set; -1 if it does not fit.
int PlatformGetCurrentDirectory(char* out, size_t outSize);
// Debugger output: the text, converted to UTF-8, on stderr.
void PlatformDebugOutput(const char* text);
