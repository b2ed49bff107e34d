// ----------------------------------------------------------------------------
// UmDiskFile - a plain file on disk, read at its own position: the object that the file
// layer (UmFile) opens and reads and that a file-access thread (UmASyncLoad) serves when
// the file was opened with the read-cache or asynchronous flag. Kept apart from UmFile.h
// so that the loader, which the file layer uses, does not include the file layer.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

struct FileAccessThread;
struct PlatformFile;

struct DiskFile {
  PlatformFile* File;
  int Threaded;
  int ReadCache;
  int Async;
  int AtEnd;
  int64_t Position;
  int64_t Size;  // read once at open
  FileAccessThread* Thread;
};
