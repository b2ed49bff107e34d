// ----------------------------------------------------------------------------
// UmArchiveWriter - builds UMA archives (any version 0-6) for the archive tool and tests.
//
// File data are compressed (when that helps) and scrambled as they are added and go straight
// to the sink; the tables are kept until UmaWriterFinish, which writes them after the data
// and then the header at offset 0.
// Depends on: UmArchive_ (codec, key), UmMemory.
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>

// Where the archive bytes go. Null sink: an in-memory image, taken with UmaWriterTakeImage.
struct UmaWriterSink {
  void* Context;
  int (*WriteAt)(void* context, uint64_t offset, const void* data, size_t size);  // 0 or -1
};

struct UmaWriterTimes {
  uint64_t Creation;  // Windows FILETIME values; 0 when unknown
  uint64_t LastAccess;
  uint64_t LastWrite;
};

enum UmaWriterCompression {
  UmaWriterCompression_Store = 0,  // always stored
  UmaWriterCompression_Auto = 1,   // compressed when the block is smaller than the data
  UmaWriterCompression_Force = 2,  // always compressed (versions 2 and later)
};

struct UmaWriter;

// keyString: null or "" for the default key. Null on a bad version or no memory.
UmaWriter* UmaWriterCreate(int version, const char* keyString, const UmaWriterSink* sink);
// Scrambles with these 12 key bytes instead of a derived key (before any file is added).
int UmaWriterUseKey(UmaWriter* writer, const unsigned char key[12]);
// path: "/" or "\\" separated, relative to the archive's root. Missing parent directories
// are created. Names are kept as written; two files (or two directories) of one directory
// whose names differ only in letter case clash; a file and a directory may share a name.
int UmaWriterAddDirectory(UmaWriter* writer, const char* path, const UmaWriterTimes* times);
int UmaWriterAddFile(UmaWriter* writer, const char* path, const void* data, size_t size, int compression,
                     const UmaWriterTimes* times);
// Stored size of the last file added (to report the ratio), or -1.
int64_t UmaWriterLastStoredSize(const UmaWriter* writer);
// Writes the tables and the header. Total archive size, or -1.
int64_t UmaWriterFinish(UmaWriter* writer);
// In-memory writer after Finish: the image (tracked allocation, the caller frees it with
// UM_FREE) and its size; null otherwise.
void* UmaWriterTakeImage(UmaWriter* writer, size_t* size);
int UmaWriterDestroy(UmaWriter* writer);
