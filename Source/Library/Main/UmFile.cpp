// ----------------------------------------------------------------------------
// UmFile - the file access layer.
// Depends on: UmMemory, UmLog, UmBaseFunc (lock, character set), UmHandle (File handles),
// UmDiskFile, UmArchive_ (archives), UmASyncLoad (file-access threads, background reads),
// PlatformFile.
//
// Ids that callers hand back are untrusted: every operation validates the id against the
// open-file table before touching a record.
// ----------------------------------------------------------------------------
#include "UmFile.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "PlatformFile.h"
#include "UmASyncLoad.h"
#include "UmArchive_.h"
#include "UmBaseFunc.h"
#include "UmHandle.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmSystem.h"

// ---------------------------------------------------------------- Archive link
// The few calls this layer makes into the archive reader.

namespace {

typedef UmaArchiveStream ArchiveEntryStream;
typedef UmaArchiveSearch ArchiveFind;

// Takes two names for one archive: tablePath is the normalised key the archive table knows it by,
// diskPath the spelling that exists on disk. A result of 0 or more is a hold on the archive that
// the taker gives back with ArchiveLinkRelease.
int ArchiveLinkOpen(const char* tablePath, const char* diskPath) { return OpenArchiveByPath(tablePath, diskPath); }
void ArchiveLinkRelease(int archive) { ReleaseArchive(archive); }
void ArchiveLinkStart() { InitializeArchives(); }
void ArchiveLinkEnd() { TerminateArchives(); }
ArchiveEntryStream* ArchiveLinkOpenEntry(int archive, const char* inner, int async) {
  return OpenArchiveEntry(archive, inner, async);
}
void ArchiveLinkCloseEntry(ArchiveEntryStream* entry) { CloseArchiveEntry(entry); }
// Counts in bytes, unlike the item counts of the file operations; DefaultRead does the conversion.
size_t ArchiveLinkRead(ArchiveEntryStream* entry, void* buffer, size_t bytes) { return ReadArchiveEntry(entry, buffer, bytes); }
int ArchiveLinkSeek(ArchiveEntryStream* entry, int64_t offset, int origin) { return SeekArchiveEntry(entry, offset, origin); }
int64_t ArchiveLinkTell(ArchiveEntryStream* entry) { return TellArchiveEntry(entry); }
int ArchiveLinkIsEnd(ArchiveEntryStream* entry) { return IsArchiveEntryEnd(entry); }
int ArchiveLinkIsIdle(ArchiveEntryStream* entry) { return IsArchiveEntryIdle(entry); }

// The memset comes first because the copy of Name stops one byte short: the byte left at zero is
// the terminator, so a name that fills the field is cut instead of running on.
void CopyArchiveFindInfo(const UmaFindInfo& from, DataFileFindInfo* to) {
  memset(to, 0, sizeof(*to));
  memcpy(to->Name, from.Name, sizeof(to->Name) - 1);
  to->IsDirectory = from.IsDirectory;
  to->Size = static_cast<int64_t>(from.Size);
  to->Created = from.CreationDate;
  to->Written = from.LastWriteDate;
}

// info is written only when something was found; on null it keeps what the caller had in it.
ArchiveFind* ArchiveLinkFindFirst(int archive, const char* pattern, DataFileFindInfo* info) {
  UmaFindInfo found;
  ArchiveFind* find = FindFirstArchiveEntry(archive, pattern, &found);
  if (find != nullptr) CopyArchiveFindInfo(found, info);
  return find;
}
int ArchiveLinkFindNext(ArchiveFind* find, DataFileFindInfo* info) {
  UmaFindInfo found;
  if (FindNextArchiveEntry(find, &found) != 0) return -1;
  CopyArchiveFindInfo(found, info);
  return 0;
}
void ArchiveLinkFindClose(ArchiveFind* find) { FindCloseArchiveEntry(find); }

}  // namespace

// ---------------------------------------------------------------- State

namespace {

enum DataFileKind { DataFileKind_Plain = 0, DataFileKind_Archive = 1 };

// One open file. Kind decides which of Disk and Entry is in use, so check it before touching
// either. For an archive entry the record also owns the hold on Archive, which DefaultClose gives
// back after closing the entry.
struct DataFileRecord {
  int Kind;
  DiskFile* Disk;          // plain file
  int Archive;             // archive entry: index in the archive table
  ArchiveEntryStream* Entry;
};

// A find handle is FindHandleBits with the slot index in its low 12 bits, so this may not exceed
// 0x1000 (4096). Slot 5 gives 0x46000005, and FindOf takes it apart with the same 0xFFF mask.
constexpr int MaxFinds = 4096;
constexpr int FindHandleBits = 0x46000000;

// One running search. As with open files, IsArchive tells which pointer is valid, and an archive
// search keeps its hold on Archive until the search is closed.
struct FindRecord {
  int IsArchive;
  int Archive;
  PlatformFind* Plain;
  ArchiveFind* InArchive;
};

// The archive that the last walk in FindArchiveForPath found, kept so that the next path under the
// same folder skips the walk and the search on disk. It owns no hold on the archive: Index is only
// tested for being 0 or more, and each use opens the archive again through the two stored paths.
struct RememberedArchive {
  int Index;           // -1: none
  int PrefixLength;    // of the normalised folder it covers
  char Prefix[1024];
  char TablePath[1024];  // the normalised candidate, the archive table's key
  char DiskPath[1024];   // the archive file as it is named on disk
};

// All state of the layer. Lock guards changes to the slot tables, the counters, the remembered
// archive and the extension. Current is the table that the public calls go through.
struct FileLayerState {
  TracedLock Lock;
  DataFileRecord* Files[MaxOpenDataFiles];
  int OpenCount;
  // Lets TakeFileSlot start its scan here instead of at 0. Closing a lower slot must pull it down,
  // or that slot would not be found again.
  int FirstFreeHint;  // no slot below it is free
  FindRecord* Finds[MaxFinds];
  RememberedArchive Remembered = {-1, 0, {}, {}, {}};
  // The table is defined further down, but it holds only function addresses and so is filled
  // before any start-up code runs; this copy gets real pointers.
  FileAccessFunctions Current = DefaultFileAccessFunctions;
  int UseArchive = 1;
  int PreferPlain = 0;
  char Extension[64] = "UMA";
};

FileLayerState Layer;

constexpr int PathBufferSize = 1024;

// Asked for again by each path function, so a change of character set takes effect from the next
// path on.
inline int Charset() { return GetEngineCharset(); }

// A double-byte character starts here. Trail bytes are 0x40 and up, so a lead byte before a
// "/" or "." (a broken name) is taken as a byte of its own and never swallows a separator.
inline bool DoubleByteAt(const unsigned char* p, int charset) { return IsDoubleByteLead(*p, charset) && p[1] >= 0x40; }
inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The record of a valid id, or null.
DataFileRecord* RecordOf(DataFileId id) {
  // All marker bits must be set, which turns away 0 (the failed-open result) and stray numbers
  // before any indexing. The mask may let through more than the table holds, hence the separate
  // range check. The acquire load pairs with the release store in PutFileSlot: a reader without
  // the lock that sees the pointer also sees a filled record.
  if ((id & DataFileIdBits) != DataFileIdBits) return nullptr;
  DataFileId index = id & DataFileIdIndexMask;
  if (index >= static_cast<DataFileId>(MaxOpenDataFiles)) return nullptr;
  return __atomic_load_n(&Layer.Files[index], __ATOMIC_ACQUIRE);
}

// The path with "\\" turned into "/" for the OS, stepping over double-byte characters.
int ToSlashPath(const char* path, char* out, size_t outSize) {
  size_t length = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(path);
  int charset = Charset();
  while (*p != 0) {
    // Keeps room for a double-byte character and the terminator in one test, whichever kind comes
    // next. With a 1024-byte buffer the longest path of single-byte characters that passes has
    // 1022 bytes; a longer one fails instead of being cut.
    if (length + 2 >= outSize) return -1;
    if (DoubleByteAt(p, charset)) {
      out[length++] = static_cast<char>(*p++);
      out[length++] = static_cast<char>(*p++);
    } else {
      // Only a byte that stands alone is changed. In some double-byte sets the second byte of a
      // character can equal a backslash, and turning that into "/" would break the name.
      out[length++] = *p == '\\' ? '/' : static_cast<char>(*p);
      ++p;
    }
  }
  out[length] = '\0';
  return 0;
}

// Joins the components of path onto out (already holding an absolute prefix "/..."),
// resolving "." and ".."; with upper, single-byte letters become capitals.
int AppendComponents(const char* path, char* out, size_t outSize, int upper) {
  // out must already start with "/", since the root is recognised by length 1. Example: "/A/B"
  // joined with "../c" and upper set: ".." cuts out back to "/A", then "c" needs 2 bytes and gives
  // "/A/C". Runs of separators count as one, and "." adds nothing, so the result has no empty
  // components.
  size_t length = strlen(out);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(path);
  int charset = Charset();
  while (*p != 0) {
    while (IsSeparator(static_cast<char>(*p))) ++p;
    if (*p == 0) break;
    // Measure the component.
    const unsigned char* start = p;
    while (*p != 0 && !IsSeparator(static_cast<char>(*p))) p += DoubleByteAt(p, charset) ? 2 : 1;
    size_t size = static_cast<size_t>(p - start);
    if (size == 1 && start[0] == '.') continue;
    if (size == 2 && start[0] == '.' && start[1] == '.') {
      // The folders are kept whole between "/" marks, so cutting at the last mark never
      // splits a double-byte character; the root stays.
      while (length > 1 && out[length - 1] != '/') --length;
      // Drops the separator too, unless it is the root's. From "/A" the loop above stops at length
      // 1 and the result is "/"; a further ".." changes nothing, so a path cannot climb above the
      // root.
      if (length > 1) --length;
      out[length] = '\0';
      continue;
    }
    // Everywhere but at the root a separator goes in front. Comparing with >= leaves one byte for
    // the terminator. On -1 the components joined so far stay in out, so callers must not use it
    // after a failure.
    size_t needed = (length > 1 ? 1 : 0) + size;
    if (needed >= outSize - length) return -1;
    if (length > 1) out[length++] = '/';
    for (size_t i = 0; i < size;) {
      unsigned char c = start[i];
      if (DoubleByteAt(start + i, charset) && i + 1 < size) {
        // Double-byte characters are copied whole: their second byte may look like a letter.
        out[length++] = static_cast<char>(c);
        out[length++] = static_cast<char>(start[i + 1]);
        i += 2;
        continue;
      }
      if (upper && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
      out[length++] = static_cast<char>(c);
      ++i;
    }
    out[length] = '\0';
  }
  return 0;
}

// path made absolute against base (itself made absolute against the process's directory).
int BuildFullPath(const char* path, const char* base, char* out, size_t outSize, int upper) {
  if (path == nullptr || out == nullptr || outSize < 2) return -1;
  // Starts from the root and puts up to three parts on it: the process's directory, base and path.
  // A path that begins with a separator uses neither of the other two. With the process in
  // "/game", base "data" and path "a.png", the result is "/game/data/a.png"; with base "/mnt" the
  // process's directory is not asked for.
  out[0] = '/';
  out[1] = '\0';
  if (!IsSeparator(path[0])) {
    char current[PathBufferSize];
    if (base == nullptr || !IsSeparator(base[0])) {
      if (PlatformGetCurrentDirectory(current, sizeof(current)) != 0) return -1;
      if (AppendComponents(current, out, outSize, upper) != 0) return -1;
    }
    if (base != nullptr && AppendComponents(base, out, outSize, upper) != 0) return -1;
  }
  return AppendComponents(path, out, outSize, upper);
}

// Finds the archive file for a candidate name regardless of its letter case.
int OpenCandidateArchive(const char* candidate, char* realPath, size_t realSize) {
  // The candidate is in capitals, while the file on disk may be spelled in any way, so the real
  // spelling is looked up first. The candidate still serves as the key in the archive table.
  if (PlatformResolvePathNoCase(candidate, realPath, realSize) != 0) return -1;
  return ArchiveLinkOpen(candidate, realPath);
}

}  // namespace

// ---------------------------------------------------------------- File streams

namespace {

// These functions turn a stream handle back into a file id and go through Layer.Current, so a
// stream works with whichever access table is set at the time of the call, not the one that opened
// the file.
int64_t FileStreamTell(void* handle) { return Layer.Current.TellDataFile(StreamHandleToFileId(handle)); }
int FileStreamSeek(void* handle, int64_t offset, int origin) {
  return Layer.Current.SeekDataFile(StreamHandleToFileId(handle), offset, origin);
}
size_t FileStreamRead(void* buffer, size_t itemSize, size_t itemCount, void* handle) {
  return Layer.Current.ReadDataFile(buffer, itemSize, itemCount, StreamHandleToFileId(handle));
}
int FileStreamEof(void* handle) { return Layer.Current.IsDataFileEnd(StreamHandleToFileId(handle)); }
int FileStreamIdle(void* handle) { return Layer.Current.IsDataFileIdle(StreamHandleToFileId(handle)); }
int FileStreamClose(void* handle) { return Layer.Current.CloseDataFile(StreamHandleToFileId(handle)); }

}  // namespace

const StreamFunctions FileStreamFunctions = {FileStreamTell, FileStreamSeek, FileStreamRead,
                                             FileStreamEof,  FileStreamIdle, FileStreamClose};

// ---------------------------------------------------------------- Disk files

DiskFile* OpenDiskFile(const char* path, int readCache, int async) {
  // A plain read keeps a descriptor in File. With readCache or async set, File stays null and the
  // reads go through a file-access thread. Both ways set Size here, because reads and seeks from
  // the end work from it.
  if (path == nullptr) return nullptr;
  char osPath[PathBufferSize];
  if (ToSlashPath(path, osPath, sizeof(osPath)) != 0) return nullptr;
  DiskFile* file = static_cast<DiskFile*>(UM_CALLOC(sizeof(DiskFile)));
  if (file == nullptr) return nullptr;
  file->ReadCache = readCache ? 1 : 0;
  file->Async = async ? 1 : 0;
  if (readCache || async) {
    // The size is read once here; the file-access thread opens its own descriptor.
    PlatformFile* probe = PlatformFileOpen(osPath, PlatformFileMode_Read);
    if (probe == nullptr) {
      UM_FREE(file);
      return nullptr;
    }
    file->Size = PlatformFileSize(probe);
    PlatformFileClose(probe);
    file->Threaded = 1;
    if (StartFileAccessThread(file, osPath) != 0) {
      UM_FREE(file);
      return nullptr;
    }
    return file;
  }
  file->File = PlatformFileOpen(osPath, PlatformFileMode_Read);
  if (file->File == nullptr) {
    UM_FREE(file);
    return nullptr;
  }
  file->Size = PlatformFileSize(file->File);
  // A size that could not be read counts as an empty file: the first read then reports the end.
  if (file->Size < 0) file->Size = 0;
  return file;
}

int CloseDiskFile(DiskFile* file) {
  if (file == nullptr) return -1;
  // Threaded must choose the way to close, as File was never opened for a threaded file. The
  // thread is stopped before the record it works on is freed.
  if (file->Threaded) {
    StopFileAccessThread(file);
  } else {
    PlatformFileClose(file->File);
  }
  UM_FREE(file);
  return 0;
}

// Hands out whole items only and returns their count. With 10 bytes left, items of 4 bytes and 5
// wanted, 2 items (8 bytes) are read; the next such read has 2 bytes left, gives 0 items and sets
// AtEnd. So a short read does not mark the end by itself, only a read that finds no whole item
// does.
size_t ReadDiskFile(DiskFile* file, void* buffer, size_t itemSize, size_t itemCount) {
  if (itemSize == 0 || file->AtEnd) return 0;
  if (file->Position >= file->Size) {
    file->AtEnd = 1;
    return 0;
  }
  // Position is below Size here, so the difference is positive. Dividing what is left, instead of
  // multiplying the caller's two numbers, means a huge itemCount cannot overflow; a zero itemSize
  // was turned away above.
  uint64_t items = static_cast<uint64_t>(file->Size - file->Position) / itemSize;
  if (items > itemCount) items = itemCount;
  if (items == 0) {
    file->AtEnd = 1;
    return 0;
  }
  size_t bytes = static_cast<size_t>(items) * itemSize;  // no more than the bytes left
  if (file->Threaded) {
    // The thread's read counts as all or nothing: on failure Position stays where it was and AtEnd
    // is not set.
    if (FileAccessThreadRead(file, buffer, file->Position, bytes) != 0) return 0;
    file->Position += static_cast<int64_t>(bytes);
    return static_cast<size_t>(items);
  }
  int64_t got = PlatformFileReadAt(file->File, buffer, bytes, file->Position);
  // A failed read also returns 0 but leaves AtEnd clear, which is how a caller can tell it from
  // the end of the file.
  if (got <= 0) return 0;
  // Position moves by the bytes that came, while the result counts whole items.
  file->Position += got;
  return static_cast<size_t>(got) / itemSize;
}

// Origins are 0 for the start, 1 for the current position and 2 for the end; any other value goes
// to the start. With Size 100, offset -30 from origin 2 gives 70. Sums that overflow are held at 0
// or INT64_MAX by the sign of offset. A position past the end is accepted, and the next read
// reports the end there.
int SeekDiskFile(DiskFile* file, int64_t offset, int origin) {
  int64_t target;
  switch (origin) {
    case 0: target = offset; break;
    case 1:
      if (__builtin_add_overflow(file->Position, offset, &target)) target = offset < 0 ? 0 : INT64_MAX;
      break;
    case 2:
      if (__builtin_add_overflow(file->Size, offset, &target)) target = offset < 0 ? 0 : INT64_MAX;
      break;
    default: target = 0; break;
  }
  // A position before the start would make every later read fail.
  if (target < 0) target = 0;
  file->Position = target;
  // Without this a file once read to its end would go on giving 0, as ReadDiskFile returns early
  // while AtEnd is set.
  file->AtEnd = 0;
  // Tells the thread the new position, so that it can follow before the next read asks.
  if (file->Threaded) FileAccessThreadSeek(file, target);
  return 0;
}

int64_t TellDiskFile(DiskFile* file) { return file->Position; }
// The end is -1, not 1, so test the result against 0.
int IsDiskFileEnd(DiskFile* file) { return file->AtEnd ? -1 : 0; }
// A file without a thread has nothing running in the background and so is idle at any time.
int IsDiskFileIdle(DiskFile* file) { return file->Threaded ? IsFileAccessThreadIdle(file) : 1; }

// ---------------------------------------------------------------- Paths

int NormalizeArchivePath(const char* path, char* out, size_t outSize) {
  // The capitals make the result usable as a key that ignores letter case: with the process in
  // "/game", "data\a.png" gives "/GAME/DATA/A.PNG". It is meant for comparing and for the archive
  // table; on a disk that tells case apart it may not name the file.
  return BuildFullPath(path, nullptr, out, outSize, 1);
}

int MakeFullPath(const char* path, char* out, size_t outSize, const char* base) {
  if (base == nullptr) {
    char current[DataPathBufferSize];
    // Asks the current access table, not the platform, so a replaced table that keeps its own
    // directory is respected. Letter case is kept, since the result is used to open files.
    if (Layer.Current.GetDataCurrentDir(current) != 0) return -1;
    return BuildFullPath(path, current, out, outSize, 0);
  }
  return BuildFullPath(path, base, out, outSize, 0);
}

// Returns the archive that covers path, with the rest of the path in innerPath in normalised
// capitals, or -1 when there is none. A result of 0 or more carries a hold that the caller must
// release. OpenWith calls this with the layer's lock already taken, so the lock must allow the
// same thread to enter twice.
int FindArchiveForPath(const char* path, char* innerPath, size_t innerSize) {
  char text[PathBufferSize];
  if (path == nullptr || NormalizeArchivePath(path, text, sizeof(text)) != 0) return -1;
  UM_LOCK(&Layer.Lock);
  RememberedArchive* remembered = &Layer.Remembered;
  // The "/" test after the prefix is needed because the comparison alone would let a remembered
  // "/GAME/DATA" claim "/GAME/DATABASE/X".
  if (remembered->Index >= 0 && strncmp(text, remembered->Prefix, static_cast<size_t>(remembered->PrefixLength)) == 0 &&
      text[remembered->PrefixLength] == '/') {
    int index = ArchiveLinkOpen(remembered->TablePath, remembered->DiskPath);
    if (index >= 0) {
      const char* inner = text + remembered->PrefixLength + 1;
      if (strlen(inner) >= innerSize) {
        // The archive was opened just above, so this way out must give the hold back as well.
        ArchiveLinkRelease(index);
        UM_UNLOCK(&Layer.Lock);
        return -1;
      }
      strcpy(innerPath, inner);
      UM_UNLOCK(&Layer.Lock);
      return index;
    }
    // The remembered archive no longer opens; forget it and search afresh.
    remembered->Index = -1;
  }

  // Walk from the outermost folder inwards; the first folder with an archive wins.
  int charset = Charset();
  size_t previous = 0;  // the separator before the current component
  // Starts behind the root's "/". For "/GAME/DATA/BGM/A.OGG" it stops at index 5 and tries
  // "/GAME.UMA", then at 10 and tries "/GAME/DATA.UMA"; if that one opens, innerPath becomes
  // "BGM/A.OGG". The last component has no "/" after it, so it is not tried as an archive.
  for (size_t i = 1; text[i] != '\0';) {
    if (DoubleByteAt(reinterpret_cast<const unsigned char*>(text) + i, charset)) {
      i += 2;
      continue;
    }
    if (text[i] != '/') {
      ++i;
      continue;
    }
    if (i == previous + 1) break;  // an empty component
    char candidate[PathBufferSize];
    char real[PathBufferSize];
    // The extension is added as it was set, not in capitals, and PreloadArchive has to form the
    // same key. A candidate cut by the buffer is skipped, as it would name another file.
    int written = snprintf(candidate, sizeof(candidate), "%.*s.%s", static_cast<int>(i), text, Layer.Extension);
    if (written > 0 && static_cast<size_t>(written) < sizeof(candidate)) {
      int index = OpenCandidateArchive(candidate, real, sizeof(real));
      if (index >= 0) {
        const char* inner = text + i + 1;
        // Everything is measured before anything is written, so a path that does not fit leaves
        // the remembered archive as it was. The caller then sees -1, the same as for no archive.
        if (strlen(inner) >= innerSize || i >= sizeof(remembered->Prefix) || strlen(real) >= sizeof(remembered->DiskPath) ||
            strlen(candidate) >= sizeof(remembered->TablePath)) {
          ArchiveLinkRelease(index);
          break;
        }
        strcpy(innerPath, inner);
        memcpy(remembered->Prefix, text, i);
        remembered->Prefix[i] = '\0';
        // The length leaves out the separator at i, which the quick check above tests on its own.
        remembered->PrefixLength = static_cast<int>(i);
        strcpy(remembered->TablePath, candidate);
        strcpy(remembered->DiskPath, real);
        remembered->Index = index;
        UM_UNLOCK(&Layer.Lock);
        return index;
      }
    }
    previous = i;
    ++i;
  }
  UM_UNLOCK(&Layer.Lock);
  return -1;
}

// ---------------------------------------------------------------- The default operations

namespace {

// Takes a slot and a zeroed record; 0 with the lock's bookkeeping done, -1 after the line.
int TakeFileSlot(DataFileRecord** recordOut) {
  // The caller must hold the lock until PutFileSlot: the slot is only found here, not marked, and
  // another thread could find the same one. The record stays the caller's to free if the open
  // fails.
  if (Layer.OpenCount >= MaxOpenDataFiles) return WriteLogLine("同時に開けるファイルの数が限界を超えました\n");
  int index = Layer.FirstFreeHint;
  while (index < MaxOpenDataFiles && Layer.Files[index] != nullptr) ++index;
  if (index >= MaxOpenDataFiles) return WriteLogLine("同時に開けるファイルの数が限界を超えました\n");
  DataFileRecord* record = static_cast<DataFileRecord*>(UM_CALLOC(sizeof(DataFileRecord)));
  if (record == nullptr) return WriteLogLine("ファイルの情報を格納するメモリの確保に失敗しました\n");
  // Zero is a valid archive index, so a zeroed record would seem to hold archive 0.
  record->Archive = -1;
  *recordOut = record;
  return index;
}

void PutFileSlot(int index, DataFileRecord* record) {
  // Called once the file is open, so lookups without the lock do not meet a half-filled record.
  __atomic_store_n(&Layer.Files[index], record, __ATOMIC_RELEASE);
  ++Layer.OpenCount;
  // TakeFileSlot chose the lowest free slot, so everything up to index is now taken.
  Layer.FirstFreeHint = index + 1;
}

int OpenPlainInto(DataFileRecord* record, const char* path, int readCache, int async) {
  record->Disk = OpenDiskFile(path, readCache, async);
  if (record->Disk == nullptr) return -1;
  record->Kind = DataFileKind_Plain;
  return 0;
}

// Takes over the caller's hold on archive only when it succeeds; on -1 the caller still has to
// release it.
int OpenEntryInto(DataFileRecord* record, int archive, const char* inner, int async) {
  record->Entry = ArchiveLinkOpenEntry(archive, inner, async);
  if (record->Entry == nullptr) return -1;
  record->Kind = DataFileKind_Archive;
  record->Archive = archive;
  return 0;
}

// Reserves a slot, opens the file into a private record and publishes it only on success, all
// under one lock. The id is the slot index with the marker bits, and 0 means failure. The next
// file opened in the same slot gets the same id, so an id must not be used after its close.
DataFileId OpenWith(const char* path, int readCache, int async, int archives) {
  if (path == nullptr) return 0;
  UM_LOCK(&Layer.Lock);
  DataFileRecord* record = nullptr;
  int index = TakeFileSlot(&record);
  if (index < 0) {
    UM_UNLOCK(&Layer.Lock);
    return 0;
  }
  int result = -1;
  if (!archives) {
    result = OpenPlainInto(record, path, readCache, async);
  } else {
    char inner[PathBufferSize];
    // Here the disk is asked first and the archive is only the fallback, so loose files can stand
    // in for archived ones.
    if (Layer.PreferPlain) {
      result = OpenPlainInto(record, path, readCache, async);
      if (result != 0) {
        int archive = FindArchiveForPath(path, inner, sizeof(inner));
        if (archive >= 0) {
          result = OpenEntryInto(record, archive, inner, async);
          if (result != 0) ArchiveLinkRelease(archive);
        }
      }
    } else {
      int archive = FindArchiveForPath(path, inner, sizeof(inner));
      if (archive < 0) {
        result = OpenPlainInto(record, path, readCache, async);
      } else {
        // The archive covers the path: a missing entry is not looked for on disk.
        result = OpenEntryInto(record, archive, inner, async);
        if (result != 0) ArchiveLinkRelease(archive);
      }
    }
  }
  if (result != 0) {
    // The slot still holds null and no counter has moved, so freeing the record undoes everything.
    UM_FREE(record);
    UM_UNLOCK(&Layer.Lock);
    return 0;
  }
  PutFileSlot(index, record);
  UM_UNLOCK(&Layer.Lock);
  return static_cast<DataFileId>(index) | DataFileIdBits;
}

// The unnamed third parameter is accepted to fit the access table and ignored.
DataFileId DefaultOpen(const char* path, int readCache, int, int async) { return OpenWith(path, readCache, async, 1); }
DataFileId PlainOpen(const char* path, int readCache, int, int async) { return OpenWith(path, readCache, async, 0); }

int DefaultClose(DataFileId id) {
  UM_LOCK(&Layer.Lock);
  DataFileRecord* record = RecordOf(id);
  if (record == nullptr) {
    UM_UNLOCK(&Layer.Lock);
    return -1;
  }
  int index = static_cast<int>(id & DataFileIdIndexMask);
  // The entry is closed before its archive is released, since the entry reads from that archive.
  if (record->Kind == DataFileKind_Archive) {
    ArchiveLinkCloseEntry(record->Entry);
    ArchiveLinkRelease(record->Archive);
  } else {
    CloseDiskFile(record->Disk);
  }
  // The slot is emptied before the record is freed, so a later lookup gets null instead of a
  // pointer to freed memory. A second close of the same id then returns -1 for as long as the slot
  // stays empty.
  __atomic_store_n(&Layer.Files[index], static_cast<DataFileRecord*>(nullptr), __ATOMIC_RELEASE);
  UM_FREE(record);
  --Layer.OpenCount;
  // Keeps the rule that no slot below the hint is free. With the hint at 7, closing slot 3 sets it
  // to 3; closing slot 9 leaves it alone.
  if (index < Layer.FirstFreeHint) Layer.FirstFreeHint = index;
  UM_UNLOCK(&Layer.Lock);
  return 0;
}

int64_t DefaultTell(DataFileId id) {
  DataFileRecord* record = RecordOf(id);
  if (record == nullptr) return -1;
  return record->Kind == DataFileKind_Archive ? ArchiveLinkTell(record->Entry) : TellDiskFile(record->Disk);
}

int DefaultSeek(DataFileId id, int64_t offset, int origin) {
  DataFileRecord* record = RecordOf(id);
  if (record == nullptr) return -1;
  if (record->Kind == DataFileKind_Archive) return ArchiveLinkSeek(record->Entry, offset, origin);
  return SeekDiskFile(record->Disk, offset, origin);
}

size_t DefaultRead(void* buffer, size_t itemSize, size_t itemCount, DataFileId id) {
  DataFileRecord* record = RecordOf(id);
  // A bad id reads nothing: -1 would be taken for a huge count.
  if (record == nullptr || buffer == nullptr || itemSize == 0 || itemCount == 0) return 0;
  // Goes straight to the disk reader, which limits the item count by division and so needs no
  // overflow check here.
  if (record->Kind == DataFileKind_Plain) return ReadDiskFile(record->Disk, buffer, itemSize, itemCount);
  size_t bytes;
  if (__builtin_mul_overflow(itemSize, itemCount, &bytes)) return 0;
  // The archive counts bytes, so the result is rounded down to whole items: 10 bytes read as items
  // of 4 count as 2.
  return ArchiveLinkRead(record->Entry, buffer, bytes) / itemSize;
}

int DefaultEnd(DataFileId id) {
  DataFileRecord* record = RecordOf(id);
  // The same value a disk file gives at its end, so a loop that reads until the end also stops on
  // a bad id.
  if (record == nullptr) return -1;
  return record->Kind == DataFileKind_Archive ? ArchiveLinkIsEnd(record->Entry) : IsDiskFileEnd(record->Disk);
}

int DefaultIdle(DataFileId id) {
  DataFileRecord* record = RecordOf(id);
  if (record == nullptr) return -1;
  return record->Kind == DataFileKind_Archive ? ArchiveLinkIsIdle(record->Entry) : IsDiskFileIdle(record->Disk);
}

int DefaultSetCurrentDir(const char* path) {
  if (path == nullptr) return -1;
  char osPath[PathBufferSize];
  if (ToSlashPath(path, osPath, sizeof(osPath)) != 0) return -1;
  // This moves the working directory of the whole process, which also changes how later relative
  // paths are made absolute.
  return PlatformSetCurrentDirectory(osPath);
}

int DefaultGetCurrentDir(char* buffer) {
  if (buffer == nullptr) return -1;
  // The caller's buffer must hold DataPathBufferSize bytes; its real size cannot be checked here.
  return PlatformGetCurrentDirectory(buffer, DataPathBufferSize);
}

void FillFindInfo(const PlatformFindInfo& from, DataFileFindInfo* to) {
  memset(to, 0, sizeof(*to));
  memcpy(to->Name, from.Name, sizeof(to->Name));
  // The copy fills the whole field, so the terminator is forced in case the source name was as
  // long.
  to->Name[sizeof(to->Name) - 1] = '\0';
  to->IsDirectory = from.IsDirectory;
  to->Size = from.Size;
  FileTimeToLocalDateTime(from.CreatedUnixSeconds, &to->Created);
  FileTimeToLocalDateTime(from.WrittenUnixSeconds, &to->Written);
}

// Starts the search first and looks for a slot last. The first match goes to info at once, so a
// caller uses it before asking for the next one. Failure is -1 and leaves nothing open.
int FindFirstWith(const char* pattern, DataFileFindInfo* info, int archives) {
  if (pattern == nullptr || info == nullptr) return -1;
  FindRecord* find = static_cast<FindRecord*>(UM_CALLOC(sizeof(FindRecord)));
  if (find == nullptr) return -1;
  find->Archive = -1;
  char inner[PathBufferSize];
  // The pattern is treated like a file path: its folders may be covered by an archive, and the
  // remaining wildcard part is then searched inside it, in capitals.
  int archive = archives ? FindArchiveForPath(pattern, inner, sizeof(inner)) : -1;
  if (archive >= 0) {
    find->IsArchive = 1;
    find->Archive = archive;
    find->InArchive = ArchiveLinkFindFirst(archive, inner, info);
    if (find->InArchive == nullptr) {
      ArchiveLinkRelease(archive);
      UM_FREE(find);
      return -1;
    }
  } else {
    char osPattern[PathBufferSize];
    PlatformFindInfo found;
    if (ToSlashPath(pattern, osPattern, sizeof(osPattern)) != 0 ||
        (find->Plain = PlatformFindFirst(osPattern, &found)) == nullptr) {
      UM_FREE(find);
      return -1;
    }
    FillFindInfo(found, info);
  }
  UM_LOCK(&Layer.Lock);
  for (int i = 0; i < MaxFinds; ++i) {
    if (Layer.Finds[i] == nullptr) {
      Layer.Finds[i] = find;
      UM_UNLOCK(&Layer.Lock);
      return FindHandleBits | i;
    }
  }
  UM_UNLOCK(&Layer.Lock);
  // The table is full. The search is already running, so it has to be taken down in full: the
  // search, the hold on the archive, then the record.
  if (find->IsArchive) {
    ArchiveLinkFindClose(find->InArchive);
    ArchiveLinkRelease(find->Archive);
  } else {
    PlatformFindClose(find->Plain);
  }
  UM_FREE(find);
  return -1;
}

FindRecord* FindOf(int handle) {
  // Everything above the low 12 bits must match, which also turns away -1, the result of a failed
  // search. The 12 bits cover 0 to 4095, just the size of the table, so no range check is needed.
  if ((handle & ~0xFFF) != FindHandleBits) return nullptr;
  return Layer.Finds[handle & 0xFFF];
}

int DefaultFindFirst(const char* pattern, DataFileFindInfo* info) { return FindFirstWith(pattern, info, 1); }
int PlainFindFirst(const char* pattern, DataFileFindInfo* info) { return FindFirstWith(pattern, info, 0); }

int DefaultFindNext(int handle, DataFileFindInfo* info) {
  FindRecord* find = FindOf(handle);
  if (find == nullptr || info == nullptr) return -1;
  if (find->IsArchive) return ArchiveLinkFindNext(find->InArchive, info);
  PlatformFindInfo found;
  if (PlatformFindNext(find->Plain, &found) != 0) return -1;
  FillFindInfo(found, info);
  return 0;
}

int DefaultFindClose(int handle) {
  UM_LOCK(&Layer.Lock);
  FindRecord* find = FindOf(handle);
  if (find == nullptr) {
    UM_UNLOCK(&Layer.Lock);
    return -1;
  }
  // Emptied under the lock, so two threads closing the same handle cannot both get the record; it
  // can then be freed after the lock is left.
  Layer.Finds[handle & 0xFFF] = nullptr;
  if (find->IsArchive) {
    ArchiveLinkFindClose(find->InArchive);
    ArchiveLinkRelease(find->Archive);
  } else {
    PlatformFindClose(find->Plain);
  }
  UM_UNLOCK(&Layer.Lock);
  UM_FREE(find);
  return 0;
}

// Compares contents, because Layer.Current is a copy and its address says nothing. A byte
// comparison will do for a table made only of function pointers.
bool SameTable(const FileAccessFunctions& a, const FileAccessFunctions& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

}  // namespace

const FileAccessFunctions DefaultFileAccessFunctions = {
    DefaultOpen, DefaultClose,         DefaultTell,          DefaultSeek,      DefaultRead,     DefaultEnd,
    DefaultIdle, DefaultSetCurrentDir, DefaultGetCurrentDir, DefaultFindFirst, DefaultFindNext, DefaultFindClose};

const FileAccessFunctions PlainFileAccessFunctions = {
    PlainOpen,   DefaultClose,         DefaultTell,          DefaultSeek,    DefaultRead,     DefaultEnd,
    DefaultIdle, DefaultSetCurrentDir, DefaultGetCurrentDir, PlainFindFirst, DefaultFindNext, DefaultFindClose};

// ---------------------------------------------------------------- The current table

DataFileId OpenDataFile(const char* path, int readCache, int reserved, int async) {
  // This and the calls below only pass on to the current table, so a replacement takes over all
  // file access of the callers at once.
  return Layer.Current.OpenDataFile(path, readCache, reserved, async);
}
int CloseDataFile(DataFileId id) { return Layer.Current.CloseDataFile(id); }
int64_t TellDataFile(DataFileId id) { return Layer.Current.TellDataFile(id); }
int SeekDataFile(DataFileId id, int64_t offset, int origin) { return Layer.Current.SeekDataFile(id, offset, origin); }
size_t ReadDataFile(void* buffer, size_t itemSize, size_t itemCount, DataFileId id) {
  return Layer.Current.ReadDataFile(buffer, itemSize, itemCount, id);
}
int IsDataFileEnd(DataFileId id) { return Layer.Current.IsDataFileEnd(id); }
int IsDataFileIdle(DataFileId id) { return Layer.Current.IsDataFileIdle(id); }
int SetDataCurrentDir(const char* path) { return Layer.Current.SetDataCurrentDir(path); }
int GetDataCurrentDir(char* buffer) { return Layer.Current.GetDataCurrentDir(buffer); }
int FindFirstDataFile(const char* pattern, DataFileFindInfo* info) { return Layer.Current.FindFirstDataFile(pattern, info); }
int FindNextDataFile(int find, DataFileFindInfo* info) { return Layer.Current.FindNextDataFile(find, info); }
int FindCloseDataFile(int find) { return Layer.Current.FindCloseDataFile(find); }

int ReplaceFileAccessFunctions(const FileAccessFunctions* functions) {
  if (functions == nullptr) {
    // Null restores the built-in table that fits the archive setting, not the table that was set
    // before.
    Layer.Current = Layer.UseArchive ? DefaultFileAccessFunctions : PlainFileAccessFunctions;
    return 0;
  }
  // Empty slots would be called blindly; refuse such a table.
  const void* const* slots = reinterpret_cast<const void* const*>(functions);
  for (size_t i = 0; i < sizeof(FileAccessFunctions) / sizeof(void*); ++i) {
    if (slots[i] == nullptr) return -1;
  }
  // The table is copied, so the caller's own may go away. Files still open keep the ids of the old
  // table, and those now go to the new functions; replace a table with one of another kind only
  // when no files are open. The two built-in tables share all but opening and the start of a
  // search, so changing between them leaves open ids valid.
  Layer.Current = *functions;
  return 0;
}

// ---------------------------------------------------------------- Settings

int SetUseArchive(int flag) {
  // The flag is stored even while a caller's own table is in place. That table stays, and the flag
  // counts once ReplaceFileAccessFunctions(nullptr) brings a built-in one back.
  Layer.UseArchive = flag ? 1 : 0;
  if (SameTable(Layer.Current, DefaultFileAccessFunctions) || SameTable(Layer.Current, PlainFileAccessFunctions))
    Layer.Current = Layer.UseArchive ? DefaultFileAccessFunctions : PlainFileAccessFunctions;
  return 0;
}

int GetUseArchive() { return Layer.UseArchive; }

int SetPreferPlainFiles(int flag) {
  Layer.PreferPlain = flag ? 1 : 0;
  return 0;
}

int SetArchiveExtension(const char* extension) {
  UM_LOCK(&Layer.Lock);
  // Null, empty or more than 63 characters restores the default instead of failing. The extension
  // is given without its dot, which the lookup adds.
  if (extension == nullptr || extension[0] == '\0' || strlen(extension) >= sizeof(Layer.Extension)) {
    strcpy(Layer.Extension, "UMA");
  } else {
    strcpy(Layer.Extension, extension);
  }
  // The remembered archive was found under the old extension.
  Layer.Remembered.Index = -1;
  UM_UNLOCK(&Layer.Lock);
  return 0;
}

// Points at the live setting: the text changes with the next SetArchiveExtension.
const char* GetArchiveExtension() { return Layer.Extension; }

// The archive table keys an archive by the candidate name that lookups form: the folder
// normalised, a dot and the extension setting as it stands. A file named with the archive
// extension in another letter case gets that same key, so a preloaded archive serves reads.
int PreloadArchive(const char* path, int asyncFlag) {
  char table[PathBufferSize];
  char real[PathBufferSize];
  if (path == nullptr || path[0] == '\0' || NormalizeArchivePath(path, table, sizeof(table)) != 0) return -1;
  UM_LOCK(&Layer.Lock);
  // The last dot may belong to a folder, as in "/A.B/DATA", so it counts only with no "/" behind
  // it. With the setting "Uma", "/game/data.uma" is first normalised to "/GAME/DATA.UMA" and then
  // becomes "/GAME/DATA.Uma", the key a lookup forms.
  char* dot = strrchr(table, '.');
  // Equal but for letter case means equal in length: the setting's spelling fits in place.
  if (dot != nullptr && strchr(dot, '/') == nullptr && StrEqualNoCase(dot + 1, Layer.Extension) == 0)
    memcpy(dot + 1, Layer.Extension, strlen(Layer.Extension) + 1);
  int result = PlatformResolvePathNoCase(table, real, sizeof(real)) == 0 ? PreloadArchiveInTable(table, real) : -1;
  UM_UNLOCK(&Layer.Lock);
  return result;
}

// ---------------------------------------------------------------- Helpers over the table

int64_t GetDataFileSize(const char* path) {
  // Goes through the access table, so the size of an archive entry is found as well as that of a
  // disk file. The file is opened and closed each time.
  DataFileId id = OpenDataFile(path, 0, 1, 0);
  if (id == 0) return -1;
  SeekDataFile(id, 0, 2);
  int64_t size = TellDataFile(id);
  CloseDataFile(id);
  return size;
}

int64_t LoadWholeDataFile(const char* path, void* buffer, int64_t bufferSize) {
  DataFileId id = OpenDataFile(path, 0, 1, 0);
  if (id == 0) return 0;
  SeekDataFile(id, 0, 2);
  int64_t size = TellDataFile(id);
  SeekDataFile(id, 0, 0);
  // The file is read only when it fits whole. The result is its size either way, so a call with a
  // null buffer tells how much room is needed. A result of 0 can mean an empty file or one that
  // did not open.
  if (buffer != nullptr && size > 0 && size <= bufferSize) ReadDataFile(buffer, static_cast<size_t>(size), 1, id);
  CloseDataFile(id);
  return size;
}

// ---------------------------------------------------------------- Start and end

int InitializeFileAccess() {
  UM_LOCK(&Layer.Lock);
  ArchiveLinkStart();
  Layer.Remembered.Index = -1;
  UM_UNLOCK(&Layer.Lock);
  // Also drops a table the caller set earlier, so a replacement has to be made after this call.
  return ReplaceFileAccessFunctions(nullptr);
}

int TerminateFileAccess() {
  UM_LOCK(&Layer.Lock);
  // Forgotten before the archive table ends, so that a later lookup does not start from an entry
  // of the old table.
  Layer.Remembered.Index = -1;
  ArchiveLinkEnd();
  UM_UNLOCK(&Layer.Lock);
  return 0;
}

int GetOpenDataFileCount() { return Layer.OpenCount; }

// ---------------------------------------------------------------- File-read handles

namespace {

// Header must stay the first member: the handle system passes a HandleHeader pointer that is cast
// to this record. File is 0 while no file is open.
struct FileHandleRecord {
  HandleHeader Header;
  DataFileId File;
};

// Registered with the handle type in StartFileHandles, so that releasing a handle closes its file.
// The check for 0 covers handles whose open failed.
int DeleteFileHandle(HandleHeader* header) {
  FileHandleRecord* record = reinterpret_cast<FileHandleRecord*>(header);
  if (record->File != 0) CloseDataFile(record->File);
  record->File = 0;
  return 0;
}

// Whether an operation on this handle goes to the loader.
bool UseAsyncFor(int async) {
  // -1 follows the global switch, and any other value decides for this one call. Without a started
  // loader the work is done at once, whatever was wanted.
  int wanted = async == -1 ? IsAsyncLoadOn() : async;
  return wanted != 0 && IsAsyncLoadStarted();
}

struct OpenContext {
  int Handle;
  const char* Path;
};
void PackOpen(LoadRequestWriter* writer, const void* context) {
  const OpenContext* open = static_cast<const OpenContext*>(context);
  PackInt(writer, open->Handle);
  PackText(writer, open->Path);
}
void OpenWorker(LoadRequest* request) {
  int handle = UnpackInt(request);
  const char* path = UnpackText(request);
  FileHandleRecord* record = LookupRecord<FileHandleRecord>(handle, HandleType::File);
  if (record == nullptr) return;
  record->File = path != nullptr ? OpenDataFile(path, 0, 1, 0) : 0;
  int opened = record->File != 0;
  FinishHandleLoad(handle, opened ? 0 : -1, !opened);
}

struct ReadContext {
  int Handle;
  void* Buffer;
  int Size;
};
void PackRead(LoadRequestWriter* writer, const void* context) {
  const ReadContext* read = static_cast<const ReadContext*>(context);
  PackInt(writer, read->Handle);
  PackPointer(writer, read->Buffer);
  PackInt(writer, read->Size);
}
void ReadWorker(LoadRequest* request) {
  int handle = UnpackInt(request);
  void* buffer = UnpackPointer(request);
  int size = UnpackInt(request);
  FileHandleRecord* record = LookupRecord<FileHandleRecord>(handle, HandleType::File);
  if (record == nullptr) return;
  FinishHandleLoad(handle, static_cast<int>(ReadDataFile(buffer, 1, static_cast<size_t>(size), record->File)), 0);
}

struct SeekContext {
  int Handle;
  int64_t Offset;
  int Origin;
};
void PackSeek(LoadRequestWriter* writer, const void* context) {
  const SeekContext* seek = static_cast<const SeekContext*>(context);
  PackInt(writer, seek->Handle);
  PackInt64(writer, seek->Offset);
  PackInt(writer, seek->Origin);
}
void SeekWorker(LoadRequest* request) {
  int handle = UnpackInt(request);
  int64_t offset = UnpackInt64(request);
  int origin = UnpackInt(request);
  FileHandleRecord* record = LookupRecord<FileHandleRecord>(handle, HandleType::File);
  if (record == nullptr) return;
  FinishHandleLoad(handle, SeekDataFile(record->File, offset, origin), 0);
}

// The record of a handle with no work pending on it.
FileHandleRecord* ReadyFileRecord(int handle) { return LookupReadyRecord<FileHandleRecord>(handle, HandleType::File); }

}  // namespace

int StartFileHandles() {
  // Both start and end return 0 when there is nothing to do, so repeated calls do no harm.
  if (IsHandleTypeRegistered(HandleType::File)) return 0;
  return RegisterHandleType(HandleType::File, sizeof(FileHandleRecord), MaxOpenDataFiles, nullptr, DeleteFileHandle, "ファイル");
}

int EndFileHandles() {
  if (!IsHandleTypeRegistered(HandleType::File)) return 0;
  return UnregisterHandleType(HandleType::File);
}

// Creates the handle first and opens the file into it. In the background case the handle comes
// back before the file is open, so a valid handle does not yet mean that the file exists; in the
// direct case a missing file gives -1.
int OpenFileHandle(const char* path, int async) {
  if (path == nullptr) return -1;
  int handle = CreateHandle(HandleType::File, -1);
  if (handle < 0) return -1;
  if (UseAsyncFor(async)) {
    // Made absolute now, so that a later change of directory does not affect the load.
    char full[PathBufferSize];
    // The context and the path live on this stack frame, so PackOpen must have taken them into the
    // request by the time QueueHandleLoad returns.
    OpenContext context = {handle, full};
    if (MakeFullPath(path, full, sizeof(full)) != 0 || QueueHandleLoad(handle, OpenWorker, PackOpen, &context) != 0) {
      ReleaseHandle(handle);
      return -1;
    }
    return handle;
  }
  FileHandleRecord* record = LookupRecord<FileHandleRecord>(handle, HandleType::File);
  record->File = OpenDataFile(path, 0, 1, 0);
  if (record->File == 0) {
    ReleaseHandle(handle);
    return -1;
  }
  return handle;
}

int64_t GetFileSizeOfPath(const char* path) { return GetDataFileSize(path); }

int64_t TellFileHandle(int handle) {
  FileHandleRecord* record = ReadyFileRecord(handle);
  return record != nullptr ? TellDataFile(record->File) : -1;
}

int SeekFileHandle(int handle, int64_t offset, int origin) {
  FileHandleRecord* record = ReadyFileRecord(handle);
  if (record == nullptr) return -1;
  if (UseAsyncFor(-1)) {
    SeekContext context = {handle, offset, origin};
    // This is the result of queueing, not of the seek; the latter goes into the handle's
    // AsyncResult when the worker has run.
    return QueueHandleLoad(handle, SeekWorker, PackSeek, &context);
  }
  return SeekDataFile(record->File, offset, origin);
}

int ReadFileHandle(void* buffer, int size, int handle) {
  FileHandleRecord* record = ReadyFileRecord(handle);
  if (record == nullptr || buffer == nullptr || size < 0) return -1;
  if (UseAsyncFor(-1)) {
    ReadContext context = {handle, buffer, size};
    // As with seeking, a queued read does not return the byte count here. Only the direct read
    // below does.
    return QueueHandleLoad(handle, ReadWorker, PackRead, &context);
  }
  return static_cast<int>(ReadDataFile(buffer, 1, static_cast<size_t>(size), record->File));
}

int IsFileHandleEnd(int handle) {
  FileHandleRecord* record = ReadyFileRecord(handle);
  if (record == nullptr) return -1;
  // Folds the -1 that disk files give at the end into 1, leaving -1 for a bad handle.
  return IsDataFileEnd(record->File) != 0 ? 1 : 0;
}

int IsFileHandleIdle(int handle) {
  // Uses the plain lookup, not ReadyFileRecord, because a handle that is still loading has to
  // answer 0 here. Loading is checked before File is read, as the open worker may not have set it
  // yet.
  HandleHeader* header = LookupHandleOfType(handle, HandleType::File);
  if (header == nullptr) return -1;
  if (IsHandleLoading(handle) == 1) return 0;
  return IsDataFileIdle(reinterpret_cast<FileHandleRecord*>(header)->File) == 1 ? 1 : 0;
}

int ReadFileHandleChar(int handle) {
  FileHandleRecord* record = ReadyFileRecord(handle);
  if (record == nullptr) return -1;
  unsigned char byte;
  // The byte is unsigned, so 0xFF comes back as 255 and cannot be mistaken for the -1 at the end.
  return ReadDataFile(&byte, 1, 1, record->File) == 1 ? byte : -1;
}

int ReadFileHandleLine(char* buffer, int bufferSize, int handle) {
  FileHandleRecord* record = ReadyFileRecord(handle);
  if (record == nullptr || buffer == nullptr || bufferSize <= 0) return -1;
  int stored = 0;
  int any = 0;
  unsigned char byte;
  while (ReadDataFile(&byte, 1, 1, record->File) == 1) {
    any = 1;
    if (byte == '\n') break;
    if (byte == '\r') continue;
    // Characters that do not fit are read and dropped, so the next call starts on the next line.
    // With bufferSize 4 the line "HELLO" gives "HEL" and the result 3.
    if (stored < bufferSize - 1) buffer[stored++] = static_cast<char>(byte);
  }
  buffer[stored] = '\0';
  // A blank line gives 0 and only the end of the file gives -1, so loops must test for a negative
  // result.
  return any ? stored : -1;
}

int ScanFileHandle(int handle, const char* format, ...) {
  if (format == nullptr) return -1;
  char line[LogFormatBufferSize];
  // Takes one whole line per call, even when the format uses only part of it. The result is
  // vsscanf's count of filled values.
  if (ReadFileHandleLine(line, sizeof(line), handle) < 0) return -1;
  va_list arguments;
  va_start(arguments, format);
  int result = vsscanf(line, format, arguments);
  va_end(arguments);
  return result;
}

int CloseFileHandle(int handle) {
  // Checks the type first, so that a handle of another kind passed by mistake is not released.
  if (LookupHandleOfType(handle, HandleType::File) == nullptr) return -1;
  return ReleaseHandle(handle);
}

void* LoadFileToMemory(const char* path, int64_t* sizeOut) {
  // Set first, so each failure below leaves -1 behind. On success the caller owns the memory and
  // gives it back with ReleaseFileMemory.
  if (sizeOut != nullptr) *sizeOut = -1;
  DataFileId id = OpenDataFile(path, 0, 1, 0);
  if (id == 0) return nullptr;
  SeekDataFile(id, 0, 2);
  int64_t size = TellDataFile(id);
  SeekDataFile(id, 0, 0);
  if (size < 0 || static_cast<uint64_t>(size) > TrackedMaxSize) {
    CloseDataFile(id);
    return nullptr;
  }
  // An empty file still gets one byte, so its result is a real pointer with size 0 and null keeps
  // meaning failure.
  void* data = UM_ALLOC(size > 0 ? static_cast<size_t>(size) : 1);
  if (data == nullptr) {
    CloseDataFile(id);
    return nullptr;
  }
  size_t got = size > 0 ? ReadDataFile(data, 1, static_cast<size_t>(size), id) : 0;
  CloseDataFile(id);
  // A partly read file counts as a failure; the caller gets the whole content or nothing.
  if (got != static_cast<size_t>(size)) {
    UM_FREE(data);
    return nullptr;
  }
  if (sizeOut != nullptr) *sizeOut = size;
  return data;
}

int ReleaseFileMemory(void* data) { return data != nullptr ? TrackedFree(data) : -1; }
