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

// ---------------------------------------------------------------- Reads at a position
// Reads up to size bytes at offset without moving a shared position; bytes read or -1.
int64_t PlatformFileReadAt(PlatformFile* file, void* buffer, size_t size, int64_t offset);
int PlatformSetCurrentDirectory(const char* path);

// ---------------------------------------------------------------- Letter case
// Finds an existing file or folder whose components match the path's regardless of the
// letter case of single-byte letters (the path must be absolute, "/" separated). 0 with the
// name as it is on disk in out, -1 if there is none. Directory listings are cached and
// checked against the folder's change time, so repeated lookups do not rescan.
int PlatformResolvePathNoCase(const char* path, char* out, size_t outSize);
void PlatformForgetPathCache();

// ---------------------------------------------------------------- Directory searches
// The pattern's last component may hold "*" and "?"; matching ignores letter case.
struct PlatformFindInfo {
  char Name[260];
  int IsDirectory;
  int64_t Size;
  int64_t CreatedUnixSeconds;  // birth time where the file system keeps it, else change time
  int64_t WrittenUnixSeconds;
};
struct PlatformFind;
PlatformFind* PlatformFindFirst(const char* pattern, PlatformFindInfo* info);  // null: no match
int PlatformFindNext(PlatformFind* find, PlatformFindInfo* info);               // 0, or -1 at the end
void PlatformFindClose(PlatformFind* find);
