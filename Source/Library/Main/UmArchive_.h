// ----------------------------------------------------------------------------
// UmArchive_ - the UMA archive reader and the archive table.
//
// An archive packs a folder tree into one file: a header, a table area (names, file entries,
// directory entries) and a data area, each file optionally block-compressed, the whole file
// XOR-scrambled with a 12-byte key. Everything read from an archive is untrusted: every
// offset, count and size is checked against what is really there before it is used.
//
// The archive table has its own lock, taken by every table operation here; a caller holding
// its own lock around these calls (the file layer) must always take that one first.
// A missing archive file or entry is an ordinary -1 / null without a word: lookups meet it all
// the time. A file or entry that is there but refused (a wrong key, a newer version, a damaged
// table or block) writes one line saying why.
//
// Depends on: UmMemory, UmBaseFunc, PlatformFile (disk archives), PlatformClock (dates),
// UmStream (StreamData), UmArchiveBlock (compressed entries), UmLog.
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>

#include "../Ulmox.h"

#include "UmArchiveBlock.h"
#include "UmStream.h"

constexpr int UmaKeySize = 12;
constexpr int UmaMaxArchives = 4096;          // archive table slots
constexpr int UmaMaxVersion = 6;              // newer versions are refused
constexpr uint32_t UmaDirectoryAttribute = 0x10;
constexpr int UmaMaxNameLength = 259;         // longest name reported by a search

struct UmaArchive;        // an open archive (disk or memory); opaque
struct UmaArchiveStream;  // an open entry; opaque
struct UmaArchiveSearch;  // a running wildcard search; opaque

// ---------------------------------------------------------------- Records
// The archive's fixed records, written by UmArchiveWriter and read here with one layout.
// Versions 6 and later store offsets and sizes in 64 bits, older ones in 32 bits.
struct UmaHeaderFields {
  int Version;
  uint32_t TableSize;
  uint64_t DataOffset;
  uint64_t TableOffset;
  uint64_t FileTableOffset;  // relative to the table area
  uint64_t DirTableOffset;   // relative to the table area
  uint32_t CodePage;         // names' code page (versions 4 and later)
  uint32_t Flags;            // version 6 and later
  size_t HeaderSize;
};
// A file-table entry.
struct UmaFileEntry {
  uint64_t NameOffset;
  uint64_t Attributes;
  uint64_t Creation;    // Windows FILETIME values
  uint64_t LastAccess;
  uint64_t LastWrite;
  uint64_t DataOffset;  // data-area offset of a file, directory-table offset of a directory
  uint64_t Size;
  uint64_t StoredSize;  // bytes in the data area
  int Compressed;
};
// A directory-table entry.
struct UmaDirEntry {
  uint64_t Self;    // file-table offset of its own entry (all ones for the root)
  uint64_t Parent;  // directory-table offset of the parent (all ones for the root)
  uint64_t Count;
  uint64_t First;   // file-table offset of its first entry
};
size_t UmaHeaderSize(int version);     // 48, 28 or 24 bytes
size_t UmaFileEntrySize(int version);  // 64, 44 or 40 bytes
size_t UmaDirEntrySize(int version);   // 32 or 16 bytes
// The magic is not checked; the header's own version chooses the layout (the missing fields
// of a short header read as 0). p holds UmaHeaderSize of that version, up to 48 bytes.
void DecodeUmaHeader(const unsigned char* p, size_t size, UmaHeaderFields* out);
// Writes the magic and the fields of out->Version; UmaHeaderSize(version) bytes.
void EncodeUmaHeader(const UmaHeaderFields* fields, unsigned char* p);
// The entry at p, UmaFileEntrySize(version) bytes. An entry without a stored size (version
// below 2, or all ones) is stored as it is.
void DecodeUmaFileEntry(const unsigned char* p, int version, UmaFileEntry* out);
void EncodeUmaFileEntry(const UmaFileEntry* entry, int version, unsigned char* p);
void DecodeUmaDirEntry(const unsigned char* p, int version, UmaDirEntry* out);
void EncodeUmaDirEntry(const UmaDirEntry* entry, int version, unsigned char* p);

// ---------------------------------------------------------------- Module life
// Creates the archive table and its lock (closing any unreferenced archives). The module also
// works without it; engine start-up calls it with the file layer's set-up.
int InitializeArchives();
// Closes every archive without references (engine end).
int TerminateArchives();

// ---------------------------------------------------------------- Key
// SetArchiveKeyString, the process-wide key string, is declared in Ulmox.h.
// The current key string ("" when none); the copy is written to out (13 bytes at least).
int GetArchiveKeyString(char* out, size_t outSize);
// The 12-byte scrambling key for a key string (null or "" for the default).
int DeriveUmaKey(const char* keyString, unsigned char key[UmaKeySize]);
// The second fixed key tried when the derived key does not give the magic.
int GetUmaFallbackKey(unsigned char key[UmaKeySize]);
// XORs length bytes with the key, the first byte at key position (position mod 12).
void ScrambleUmaBytes(void* buffer, size_t length, uint64_t position, const unsigned char key[UmaKeySize]);

// ---------------------------------------------------------------- Archive table
// The table is keyed by the path given (the file layer's normalised, upper-cased path).
// diskPath, when not null, is the name the archive file is really opened under (the file
// layer's case-resolved name for the upper-cased candidate); null opens `path` itself.
// Returns the index of an already open archive with the same path (one more reference), or
// opens the file and stores it with one reference; -1 if there is no such readable archive.
// Does not log: a missing candidate is the normal case.
int OpenArchiveByPath(const char* path, const char* diskPath = nullptr);
// Index of an open archive with this path, without adding a reference; -1 if none.
int FindOpenArchive(const char* path);
// One more reference to an open archive (the remembered archive is reused this way).
int AddArchiveReference(int index);
// Drops one reference; the archive stays cached until a purge.
int ReleaseArchive(int index);
// Closes every archive without references.
int PurgeArchives();
// Closes the archive with this path now if it has no references (then purges); -1 otherwise.
int CloseArchiveByPath(const char* path);
// Reference count, or -1 for an empty slot.
int GetArchiveReferenceCount(int index);
// Number of archives in the table.
int GetOpenArchiveCount();
// The archive of a table slot, or null.
UmaArchive* GetArchiveOfIndex(int index);
// Reads a whole archive file into memory and keeps it in the table under path without a
// reference (cached like any archive until a purge); OpenArchiveByPath then finds it. 0 or -1.
// If the path is already open in the disk mode it is replaced when it has no references, and
// left as it is otherwise. diskPath as for OpenArchiveByPath. PreloadArchive (Ulmox.h) is the
// program's form, which keys the archive as the file layer's lookups do.
int PreloadArchiveInTable(const char* path, const char* diskPath = nullptr);
// Puts an archive held in memory into the table under path (one reference); index or -1.
// Same flags as OpenArchiveImage.
int AddArchiveImage(const char* path, void* image, size_t size, int copyFlag, int keepScrambledFlag,
                    const char* keyString);

// ---------------------------------------------------------------- Archives outside the table
// Opens an archive file in the disk mode (tables in memory, data read from the file).
UmaArchive* OpenArchiveFile(const char* diskPath, const char* keyString);
// An archive held in memory. copyFlag: work on an own copy. keepScrambledFlag: the image stays
// scrambled and data are unscrambled as they are read; otherwise the image (or the copy) is
// unscrambled in place and scrambled back by CloseArchive, so the caller gets its bytes back.
// keyString null: the process-wide key setting. Null on failure.
UmaArchive* OpenArchiveImage(void* image, size_t size, int copyFlag, int keepScrambledFlag, const char* keyString);
int CloseArchive(UmaArchive* archive);
int GetArchiveVersion(const UmaArchive* archive);

// ---------------------------------------------------------------- Entries
// innerPath: "\\" or "/" separate directories, a leading one starts at the root, letter case
// does not matter. The raw entry functions do not touch the archive's reference count.
// asyncFlag is accepted for the callers that pass it; the work is done at once (a compressed
// entry is decoded whole at open), so IsArchiveEntryIdle always answers 1.
UmaArchiveStream* OpenArchiveEntry(int archiveIndex, const char* innerPath, int asyncFlag);
UmaArchiveStream* OpenArchiveEntryIn(UmaArchive* archive, const char* innerPath, int asyncFlag);
// Bytes delivered (0 at the end; the end flag is then set).
size_t ReadArchiveEntry(UmaArchiveStream* stream, void* buffer, size_t length);
// origin 0 start, 1 current, 2 end; the position is clamped to 0 .. size; clears the end flag.
int SeekArchiveEntry(UmaArchiveStream* stream, int64_t offset, int origin);
int64_t TellArchiveEntry(UmaArchiveStream* stream);
int IsArchiveEntryEnd(UmaArchiveStream* stream);   // -1 after a read met the end, else 0
int IsArchiveEntryIdle(UmaArchiveStream* stream);  // 1 ready, 0 pending
int64_t GetArchiveEntryStreamSize(UmaArchiveStream* stream);
int CloseArchiveEntry(UmaArchiveStream* stream);   // frees the stream

// An entry as a StreamData (ArchiveEntryStreamFunctions over a UmaArchiveStream). This form
// holds its own reference to the table archive, dropped by the stream's Close. Read returns
// the bytes delivered divided by the item size. 0 or -1.
extern const StreamFunctions ArchiveEntryStreamFunctions;
int OpenArchiveEntryStream(StreamData* out, int archiveIndex, const char* innerPath);

// Uncompressed size of an entry, or -1 when missing.
int64_t GetArchiveEntrySize(int archiveIndex, const char* innerPath);
// 0 when copied; the entry's size when buffer is null or too small; -1 when missing.
int64_t LoadArchiveEntry(int archiveIndex, const char* innerPath, void* buffer, size_t bufferSize);
// Absolute file offset of the stored bytes and their stored size; 0 or -1.
int GetArchiveEntryPlace(int archiveIndex, const char* innerPath, uint64_t* offset, uint64_t* storedSize);

// ---------------------------------------------------------------- Searches
// Local time; all 0 for "." and "..".
using UmaFindDate = LocalDateTime;
struct UmaFindInfo {
  char Name[UmaMaxNameLength + 1];  // the name as written in the archive
  int IsDirectory;
  uint64_t Size;                    // uncompressed size, 0 for directories
  uint64_t CreationTime;            // Windows FILETIME, 0 for "." and ".."
  uint64_t LastWriteTime;
  UmaFindDate CreationDate;
  UmaFindDate LastWriteDate;
  uint64_t Attributes;              // as stored (0x10 directory)
  int IsDotEntry;                   // 1 for the "." and ".." that open a listing
  uint64_t Place;                   // directory: its directory-table offset (tells a loop);
                                    // file: data-area offset; ~0 for "." and ".."
};
// pattern: optional directory part, then a last component with "*" and "?" matched against
// the upper-case names. A directory's listing starts with "." (and ".." below the root).
// Null when nothing matches; the search does not touch the archive's reference count.
UmaArchiveSearch* FindFirstArchiveEntry(int archiveIndex, const char* pattern, UmaFindInfo* info);
UmaArchiveSearch* FindFirstArchiveEntryIn(UmaArchive* archive, const char* pattern, UmaFindInfo* info);
int FindNextArchiveEntry(UmaArchiveSearch* search, UmaFindInfo* info);  // 0, or -1 when no more
int FindCloseArchiveEntry(UmaArchiveSearch* search);

// Windows FILETIME (100 ns since 1601, UTC) to local date fields.
int FileTimeToLocalDate(uint64_t fileTime, UmaFindDate* date);
