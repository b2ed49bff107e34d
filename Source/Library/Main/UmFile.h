// ----------------------------------------------------------------------------
// UmFile - the file access layer.
//
// Every data file the engine reads is opened here: plain files, or entries of an archive
// (F.uma standing beside the folder F) found transparently. The layer is reached through a
// replaceable table of twelve operations. FileStreamFunctions make its files StreamData
// (UmStream) for the decoders.
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>

#include "../Ulmox.h"
#include "UmDiskFile.h"

// FileStreamFunctions, the data-file operations and the file-read handles are declared in
// Ulmox.h: programs call them. StreamData and memory streams belong to UmStream.

// ---------------------------------------------------------------- File ids
// An open file's id: its slot in the open-file table OR 0xF0000000, so never 0 (0 is the
// failure value of OpenDataFile). Ids from callers are untrusted and validated.
constexpr DataFileId DataFileIdBits = 0xF0000000u;
constexpr DataFileId DataFileIdIndexMask = 0x0FFFFFFFu;
constexpr int MaxOpenDataFiles = 0x8000;

// The layer's two defaults.
extern const FileAccessFunctions DefaultFileAccessFunctions;  // archive-aware
extern const FileAccessFunctions PlainFileAccessFunctions;    // plain files only

// ---------------------------------------------------------------- Archive lookup
// The path made absolute against the process's current directory, upper-cased (single-byte
// letters only), components joined with "/". 0, or -1 when it does not fit.
int NormalizeArchivePath(const char* path, char* out, size_t outSize);
// The archive that covers the path (the outermost folder with an archive beside it), with
// the inner path that follows the folder; -1 when there is none. The caller releases the
// archive's reference.
int FindArchiveForPath(const char* path, char* innerPath, size_t innerSize);

// ---------------------------------------------------------------- Disk file objects
// DiskFile itself is in UmDiskFile.h, which the file-access threads share.
DiskFile* OpenDiskFile(const char* path, int readCache, int async);
int CloseDiskFile(DiskFile* file);
// Items read, clipped to the whole items left; sets the end flag at the end.
size_t ReadDiskFile(DiskFile* file, void* buffer, size_t itemSize, size_t itemCount);
int SeekDiskFile(DiskFile* file, int64_t offset, int origin);
int64_t TellDiskFile(DiskFile* file);
int IsDiskFileEnd(DiskFile* file);
int IsDiskFileIdle(DiskFile* file);

// ---------------------------------------------------------------- Start and end
// The layer's lock and the archive table, and the default table (engine start-up).
int InitializeFileAccess();
// Closes the unreferenced archives and deletes the lock (engine shutdown).
int TerminateFileAccess();
// Registers the File handle type (window-system start) / unregisters it (its end).
int StartFileHandles();
int EndFileHandles();
int GetOpenDataFileCount();

