// ----------------------------------------------------------------------------
// UmFile - the file access layer.
//
// Every data file the engine reads is opened here: plain files, or entries of an archive
// (F.uma standing beside the folder F) found transparently. The layer is reached through a
// replaceable table of twelve operations; StreamData gives decoders one read interface over
// files of this layer and over memory blocks alike.
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>

#include "../Ulmox.h"

// ---------------------------------------------------------------- Streams
// Six operations over an opaque data handle, in this slot order. A decoder keeps a copy of
// the operations and the handle and calls nothing else.
struct StreamFunctions {
  int64_t (*Tell)(void* handle);
  int (*Seek)(void* handle, int64_t offset, int origin);  // origin 0 start, 1 current, 2 end
  size_t (*Read)(void* buffer, size_t itemSize, size_t itemCount, void* handle);
  int (*Eof)(void* handle);
  int (*IdleCheck)(void* handle);
  int (*Close)(void* handle);
};

struct StreamData {
  StreamFunctions Functions;
  void* Handle;
};

// Over memory blocks: the handle comes from OpenMemoryStream.
extern const StreamFunctions MemoryStreamFunctions;
// Over files of this layer: the handle is a file id from OpenDataFile, cast with
// FileIdToStreamHandle. Each operation forwards to the current FileAccessFunctions.
extern const StreamFunctions FileStreamFunctions;

// A read-only stream over a memory block that the caller keeps alive; null on failure.
void* OpenMemoryStream(const void* data, size_t size);
int CloseMemoryStream(void* stream);

// ---------------------------------------------------------------- File ids
// An open file's id: its slot in the open-file table OR 0xF0000000, so never 0 (0 is the
// failure value of OpenDataFile). Ids from callers are untrusted and validated.
typedef uint32_t DataFileId;
constexpr DataFileId DataFileIdBits = 0xF0000000u;
constexpr DataFileId DataFileIdIndexMask = 0x0FFFFFFFu;
constexpr int MaxOpenDataFiles = 0x8000;

inline void* FileIdToStreamHandle(DataFileId id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
inline DataFileId StreamHandleToFileId(void* handle) {
  return static_cast<DataFileId>(reinterpret_cast<uintptr_t>(handle));
}

// ---------------------------------------------------------------- Searches
struct DataFileFindInfo {
  char Name[260];
  int IsDirectory;
  int64_t Size;
  LocalDateTime Created;
  LocalDateTime Written;
};

// ---------------------------------------------------------------- The replaceable table
// Twelve operations in this slot order. ReadDataFile takes the id last, like fread.
struct FileAccessFunctions {
  DataFileId (*OpenDataFile)(const char* path, int readCache, int reserved, int async);  // 0 on failure
  int (*CloseDataFile)(DataFileId id);
  int64_t (*TellDataFile)(DataFileId id);
  int (*SeekDataFile)(DataFileId id, int64_t offset, int origin);
  size_t (*ReadDataFile)(void* buffer, size_t itemSize, size_t itemCount, DataFileId id);
  int (*IsDataFileEnd)(DataFileId id);   // -1 once a read met the end, else 0
  int (*IsDataFileIdle)(DataFileId id);  // 1 idle, 0 transfer pending, -1 bad id
  int (*SetDataCurrentDir)(const char* path);
  int (*GetDataCurrentDir)(char* buffer);  // buffer of DataPathBufferSize bytes
  int (*FindFirstDataFile)(const char* pattern, DataFileFindInfo* info);  // find handle or -1
  int (*FindNextDataFile)(int find, DataFileFindInfo* info);             // 0, or -1 at the end
  int (*FindCloseDataFile)(int find);
};

constexpr int DataPathBufferSize = 256;

// The layer's two defaults.
extern const FileAccessFunctions DefaultFileAccessFunctions;  // archive-aware
extern const FileAccessFunctions PlainFileAccessFunctions;    // plain files only

// The current table's operations.
DataFileId OpenDataFile(const char* path, int readCache = 0, int reserved = 1, int async = 0);
int CloseDataFile(DataFileId id);
int64_t TellDataFile(DataFileId id);
int SeekDataFile(DataFileId id, int64_t offset, int origin);
size_t ReadDataFile(void* buffer, size_t itemSize, size_t itemCount, DataFileId id);
int IsDataFileEnd(DataFileId id);
int IsDataFileIdle(DataFileId id);
int SetDataCurrentDir(const char* path);
int GetDataCurrentDir(char* buffer);
int FindFirstDataFile(const char* pattern, DataFileFindInfo* info);
int FindNextDataFile(int find, DataFileFindInfo* info);
int FindCloseDataFile(int find);

// Copies the application's table over the current one; null installs the default
// (archive-aware, or plain when archives are switched off).
int ReplaceFileAccessFunctions(const FileAccessFunctions* functions);

// ---------------------------------------------------------------- Settings
int SetUseArchive(int flag);
int GetUseArchive();
int SetPreferPlainFiles(int flag);
// Empty, null or 64 characters and more restore the default "UMA".
int SetArchiveExtension(const char* extension);
const char* GetArchiveExtension();

// ---------------------------------------------------------------- Helpers over the table
// Size of the file, or -1.
int64_t GetDataFileSize(const char* path);
// The file's size (0 if it cannot be opened); the bytes are read only if they fit.
int64_t LoadWholeDataFile(const char* path, void* buffer, int64_t bufferSize);
// The path made absolute against base (null: the layer's current directory), letter case
// kept, "." and ".." resolved (".." never above "/"), separators written as "/".
// 0, or -1 when it does not fit in outSize bytes.
int MakeFullPath(const char* path, char* out, size_t outSize, const char* base = nullptr);

// ---------------------------------------------------------------- Archive lookup
// The path made absolute against the process's current directory, upper-cased (single-byte
// letters only), components joined with "/". 0, or -1 when it does not fit.
int NormalizeArchivePath(const char* path, char* out, size_t outSize);
// The archive that covers the path (the outermost folder with an archive beside it), with
// the inner path that follows the folder; -1 when there is none. The caller releases the
// archive's reference.
int FindArchiveForPath(const char* path, char* innerPath, size_t innerSize);

// ---------------------------------------------------------------- Disk file objects
// A plain file on disk, read at its own position. With the read-cache or asynchronous flag a
// file-access thread serves it (UmASyncLoad).
struct FileAccessThread;
struct DiskFile {
  struct PlatformFile* File;
  int Threaded;
  int ReadCache;
  int Async;
  int AtEnd;
  int64_t Position;
  int64_t Size;  // read once at open
  FileAccessThread* Thread;
};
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

// ---------------------------------------------------------------- File-read handles
// Handle-based reading for applications (HandleType::File). Open, seek and read have an
// asynchronous form: with asynchronous loading on, the work is queued and its result lands
// in the handle's AsyncResult (GetHandleLoadResult).
int OpenFileHandle(const char* path, int async = -1);  // async -1: follow the setting
int64_t GetFileSizeOfPath(const char* path);
int64_t TellFileHandle(int handle);
int SeekFileHandle(int handle, int64_t offset, int origin);
int ReadFileHandle(void* buffer, int size, int handle);  // bytes read, or -1
int IsFileHandleEnd(int handle);                         // 1 at the end, 0 before it, -1 bad
int IsFileHandleIdle(int handle);                        // 1 idle, 0 loading, -1 bad
int ReadFileHandleChar(int handle);                      // the byte, or -1 at the end
// Reads one line without its line end into buffer (at most bufferSize - 1 bytes, always
// terminated); the number of bytes stored, or -1 at the end.
int ReadFileHandleLine(char* buffer, int bufferSize, int handle);
// sscanf over the text from the position on; the position moves past what was consumed.
int ScanFileHandle(int handle, const char* format, ...);
int CloseFileHandle(int handle);
// Reads the whole file into a tracked block; *sizeOut gets its size. Free with UM_FREE.
void* LoadFileToMemory(const char* path, int64_t* sizeOut);
