// ----------------------------------------------------------------------------
// UmArchive_ - the UMA archive reader and the archive table.
// Depends on: UmMemory, UmBaseFunc, UmSystem (dates), PlatformFile, UmStream (StreamData, fields),
// UmArchiveBlock (compressed entries), UmLog (why a file was refused).
//
// Every value read from an archive is untrusted. The header fixes four regions of the table
// area, [0, file table) names, [file table, directory table) file entries and
// [directory table, table size) directory entries; every record is read only after checking
// that it lies wholly inside its region, and every data range is checked against the size of
// the archive before a byte of it is touched.
// ----------------------------------------------------------------------------
#include "UmArchive_.h"
#include "UmSystem.h"

#include <algorithm>
#include <cstring>

#include "PlatformCharset.h"
#include "PlatformFile.h"
#include "UmBaseFunc.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmStream.h"

namespace {

// ---------------------------------------------------------------- Key derivation
//
// Without a key string the 12 bytes start as the fill value 0x4B. A key string is repeated
// to fill 12 bytes. Each byte is then transformed by the operation of its position:
//    0: complement                      6: bit order reversed
//    1: rotate left 3                   7: rotate right 2, XOR 0x3E
//    2: XOR 0x5C                        8: XOR 0x19, complement
//    3: nibbles swapped                 9: nibbles swapped, XOR 0x81
//    4: rotate left 1, complement      10: rotate left 5
//    5: XOR 0xA7                       11: bit order reversed, XOR 0xD2
// The second fixed key, tried when the derived key does not give the magic, is 12 bytes 0xC3.
constexpr unsigned char UmaKeyFill = 0x4B;
constexpr unsigned char UmaFallbackKeyByte = 0xC3;

// b is widened to int before the shifts, so the cast drops whatever moved above bit 7 after the
// wrapped bits are merged in. n must stay within 1 to 7. For 0x4B and n = 3: 0x4B << 3 is 0x258,
// 0x4B >> 5 is 0x02, together 0x25A, cut to 0x5A.
unsigned char RotateLeft(unsigned char b, int n) { return static_cast<unsigned char>((b << n) | (b >> (8 - n))); }
unsigned char SwapNibbles(unsigned char b) { return static_cast<unsigned char>((b << 4) | (b >> 4)); }
// Bit i of the input lands at bit 7 - i of the result, so 0x4B (01001011) becomes 0xD2 (11010010).
unsigned char ReverseBits(unsigned char b) {
  unsigned char r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<unsigned char>(r | (((b >> i) & 1) << (7 - i)));
  return r;
}

unsigned char TransformKeyByte(unsigned char b, int position) {
  switch (position) {
    case 0: return static_cast<unsigned char>(~b);
    case 1: return RotateLeft(b, 3);
    case 2: return static_cast<unsigned char>(b ^ 0x5C);
    case 3: return SwapNibbles(b);
    case 4: return static_cast<unsigned char>(~RotateLeft(b, 1));
    case 5: return static_cast<unsigned char>(b ^ 0xA7);
    case 6: return ReverseBits(b);
    // Rotating a byte right by 2 equals rotating it left by 6, so one rotate helper covers both
    // directions.
    case 7: return static_cast<unsigned char>(RotateLeft(b, 6) ^ 0x3E);
    case 8: return static_cast<unsigned char>(~(b ^ 0x19));
    case 9: return static_cast<unsigned char>(SwapNibbles(b) ^ 0x81);
    case 10: return RotateLeft(b, 5);
    default: return static_cast<unsigned char>(ReverseBits(b) ^ 0xD2);
  }
}

// All ones mark "no value" in a record field: no parent directory, or no packed size. Fields
// narrower than 64 bits are widened with zeros when read, so before version 6 the mark arrives as
// None32 and does not equal None64; code that tests for it has to use the form of the version.
constexpr uint32_t None32 = 0xFFFFFFFFu;
constexpr uint64_t None64 = ~0ull;

// ---------------------------------------------------------------- Records
// A byte range of an in-place unscrambled image, replayed on close to restore the image.
struct UmaRange {
  // Counted from the start of the image, whereas Position is the key position of the first byte.
  // From version 5 the two differ, because the key then starts from the entry's size instead of
  // its place.
  uint64_t Offset;
  uint64_t Length;
  uint64_t Position;
};

// A name turned into the form stored in the name table: upper case, zero-padded words.
constexpr int UmaMaxComponent = 1024;
// Comparable with a name record word for word. The count and the sum are cheap tests that reject
// most other names before the bytes are compared.
struct UmaSearchName {
  uint32_t Words;
  // Sum of the upper-cased name bytes, cut to 16 bits.
  uint16_t Parity;
  // The longest accepted component is 1023 bytes, which pads to 256 words or 1024 bytes, so the
  // padding written by MakeSearchName stays inside the array.
  unsigned char Upper[UmaMaxComponent + 4];
};

}  // namespace

enum UmaMode { UmaMode_Disk = 0, UmaMode_Memory = 1 };

struct UmaArchive {
  int Mode;
  int Version;
  int Charset;
  unsigned char Key[UmaKeySize];
  uint32_t TableSize;
  uint64_t DataOffset;
  uint64_t TableOffset;
  uint64_t FileTableOffset;  // relative to the table area
  uint64_t DirTableOffset;   // relative to the table area
  uint64_t ArchiveSize;      // size of the file or image
  size_t FileEntrySize;
  size_t DirEntrySize;
  unsigned char* Table;      // own unscrambled copy of the table area
  char* DiskPath;            // disk mode: the file to open for each stream
  unsigned char* Image;      // memory mode
  int OwnsImage;             // the image is freed on close (a copy, or a preloaded file)
  int KeepScrambled;         // data unscrambled at each read
  int InPlace;               // image unscrambled in place: scramble back on close
  UmaRange* Ranges;          // versions 5 and 6 in place: what was unscrambled
  size_t RangeCount;
  unsigned char* DirDamage;  // per directory record: the damage found in it (UmaDamage)
  uint64_t DirCount;         // records DirDamage covers
  int DamageEverywhere;      // damage that belongs to no one directory
};

// A stream reads from one of three sources: Decoded when the entry was compressed, File in disk
// mode, or the archive's Image. Once Decoded is filled, File is closed and null.
struct UmaArchiveStream {
  UmaArchive* Archive;
  UmaFileEntry Entry;
  uint64_t DataStart;        // absolute offset of the stored bytes
  unsigned char* Decoded;    // compressed entry: the whole decoded entry
  PlatformFile* File;        // disk mode: the stream's own file
  // Lets sequential reads skip the seek. It must be reset to None64 after a failed seek or read,
  // since the real pointer is then uncertain.
  uint64_t FilePosition;     // where the file's pointer is, None64 when unknown
  uint64_t Position;
  // Set by a read that starts at the end of the entry, not by the read that delivers the last
  // byte. A seek clears it.
  int End;
  int TableIndex;            // StreamData form: the reference it holds, else -1
};

// Holds the position of a listing between calls. It takes no table reference, so the caller must
// keep the archive open until the search is closed.
struct UmaArchiveSearch {
  UmaArchive* Archive;
  uint64_t Dir;              // directory-table offset
  UmaDirEntry DirInfo;
  int64_t Next;              // -2 ".", -1 "..", then entry indices
  char Pattern[UmaMaxComponent + 1];
};

namespace {

// A slot is free when Archive is null. Path is the name used for lookups and may differ from the
// file on disk. With References at 0 the archive stays open as a cache entry until a purge closes
// it.
struct ArchiveSlot {
  UmaArchive* Archive;
  char* Path;
  int References;
};

// Lock guards the slots, the count and the key string. Functions holding it call others that take
// it again, for example OpenArchiveByPath calls PurgeArchives, so the lock has to be re-entrant
// for the same thread.
struct ArchiveState {
  TracedLock Lock;
  ArchiveSlot Slots[UmaMaxArchives];
  // Number of occupied slots. StoreInTable raises it and ClearSlot lowers it; filling or emptying
  // a slot elsewhere would break the full-table checks.
  int Count;
  char KeyString[UmaKeySize + 1];
  int HasKeyString;
};

ArchiveState State;

// ---------------------------------------------------------------- Layout helpers
int CharsetOfCodePage(uint32_t codePage) {
  // Maps the Windows code pages for Japanese, Simplified Chinese, Korean and Traditional Chinese
  // to the charset numbers passed to IsDoubleByteLead and WildcardMatch. Other code pages give 0,
  // the value also used for versions that store no code page.
  switch (codePage) {
    case 932: return 1;
    case 936: return 4;
    case 949: return 2;
    case 950: return 3;
    default: return 0;
  }
}

// These two subtractions cannot wrap once SetLayout has accepted the region order, so they must
// not be used on an archive before that check.
uint64_t FileTableSize(const UmaArchive* a) { return a->DirTableOffset - a->FileTableOffset; }
uint64_t DirTableSize(const UmaArchive* a) { return a->TableSize - a->DirTableOffset; }

// Reads the file entry at a file-table offset; 0 when it does not lie inside the file table.
int GetFileEntry(const UmaArchive* a, uint64_t offset, UmaFileEntry* out) {
  // The limit is compared by subtraction, because offset plus entry size could wrap for a huge
  // offset. The first test keeps that subtraction from wrapping in turn. With a 128-byte table of
  // 64-byte entries, offset 64 is accepted and 65 is refused. Offsets need not be multiples of the
  // entry size.
  uint64_t size = FileTableSize(a);
  if (size < a->FileEntrySize || offset > size - a->FileEntrySize) return 0;
  DecodeUmaFileEntry(a->Table + a->FileTableOffset + offset, a->Version, out);
  return 1;
}

int IsDirectory(const UmaFileEntry* info) { return (info->Attributes & UmaDirectoryAttribute) != 0; }

// Reads a directory entry; 0 unless it lies inside the directory table and its entries lie
// inside the file table.
int GetDirEntry(const UmaArchive* a, uint64_t offset, UmaDirEntry* out) {
  uint64_t size = DirTableSize(a);
  if (size < a->DirEntrySize || offset > size - a->DirEntrySize) return 0;
  DecodeUmaDirEntry(a->Table + a->DirTableOffset + offset, a->Version, out);
  // An empty directory is accepted whatever its First holds, since no entry will be read through
  // it.
  if (out->Count == 0) return 1;
  uint64_t files = FileTableSize(a);
  if (out->First > files) return 0;
  // Dividing avoids the overflow that Count times the entry size could produce. With a 440-byte
  // file table, First 88 and 44-byte entries, (440 - 88) / 44 gives 8, so a Count of 9 is refused.
  // Callers rely on this when they compute First + i * FileEntrySize.
  if (out->Count > (files - out->First) / a->FileEntrySize) return 0;
  return 1;
}

// The name record at a name-table offset: word count, parity, upper-case and written words.
int GetName(const UmaArchive* a, uint64_t offset, uint32_t* words, uint16_t* parity, const unsigned char** upper,
            const unsigned char** written) {
  // A record is a 4-byte head followed by two copies of the name, n words of 4 bytes each, hence n
  // * 8 bytes. With a 100-byte region and offset 80, 16 bytes remain after the head, so n may be
  // at most 2.
  uint64_t region = a->FileTableOffset;
  if (region < 4 || offset > region - 4) return 0;
  const unsigned char* p = a->Table + offset;
  uint32_t n = Le16(p);
  if (static_cast<uint64_t>(n) * 8 > region - 4 - offset) return 0;
  *words = n;
  *parity = Le16(p + 2);
  *upper = p + 4;
  *written = p + 4 + static_cast<size_t>(n) * 4;
  return 1;
}

// Turns one path component into its stored form; 0 when it is empty or too long.
int MakeSearchName(const char* text, size_t length, int charset, UmaSearchName* out) {
  // The limit leaves room for at least one terminating zero after the name. Since n is at least 1
  // here, an empty component never reaches the table scan.
  if (length == 0 || length > UmaMaxComponent - 1) return 0;
  uint32_t sum = 0;
  size_t i = 0;
  while (i < length) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The second byte of a double-byte character is copied unchanged. In Shift_JIS it can have the
    // value of a lower-case ASCII letter, and raising it would turn the character into another
    // one. A lead byte with nothing after it is handled as a single byte.
    if (IsDoubleByteLead(c, charset) && i + 1 < length) {
      out->Upper[i] = c;
      out->Upper[i + 1] = static_cast<unsigned char>(text[i + 1]);
      sum += c + static_cast<unsigned char>(text[i + 1]);
      i += 2;
      continue;
    }
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    out->Upper[i] = c;
    sum += c;
    i += 1;
  }
  // Rounds up so that at least one zero byte follows the name: 3 characters take 1 word, 4 take 2
  // and 5 take 2. The zeroed padding matters because FindInDirectory compares whole words.
  out->Words = static_cast<uint32_t>((length + 4) / 4);
  memset(out->Upper + length, 0, out->Words * 4 - length);
  out->Parity = static_cast<uint16_t>(sum & 0xFFFF);
  return 1;
}

// Finds a name among the entries of a directory; wantDirectory selects directories or files.
int FindInDirectory(const UmaArchive* a, const UmaDirEntry* dir, const UmaSearchName* name, int wantDirectory,
                    UmaFileEntry* found) {
  // Scans the entries in table order and returns the first match; found is written only then. An
  // entry whose name record does not fit the name table is skipped, so it does not hide the
  // entries after it.
  for (uint64_t i = 0; i < dir->Count; ++i) {
    UmaFileEntry info;
    if (!GetFileEntry(a, dir->First + i * a->FileEntrySize, &info)) return 0;
    // A file and a directory may share a name, so the kind is tested before the name.
    if ((IsDirectory(&info) ? 1 : 0) != wantDirectory) continue;
    uint32_t words;
    uint16_t parity;
    const unsigned char* upper;
    const unsigned char* written;
    if (!GetName(a, info.NameOffset, &words, &parity, &upper, &written)) continue;
    // The word count must match before the memcmp. A record can claim up to 65535 words, far more
    // than name->Upper holds, and equality limits the comparison to what MakeSearchName filled.
    if (words != name->Words || parity != name->Parity) continue;
    if (memcmp(upper, name->Upper, static_cast<size_t>(words) * 4) != 0) continue;
    *found = info;
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- Damage
// A lookup that misses says nothing: that is the normal answer for a name that is not there.
// But a directory whose records do not agree with each other may hide a name that is there,
// so the tables are checked once when the archive opens, and a miss in a damaged directory
// is reported with the damage found there.

enum UmaDamage : unsigned char { UmaDamage_None = 0, UmaDamage_Name = 1, UmaDamage_Directory = 2 };

const char* DamageText(int damage) {
  return damage == UmaDamage_Name ? "damaged name record" : "damaged directory record";
}

int IsNoneOffset(const UmaArchive* a, uint64_t value) { return value == None64 || (a->Version < 6 && value == None32); }

// A name record agrees with itself: a terminated written name whose upper-case form, word
// count and parity are the ones stored beside it.
int NameRecordIsSound(const UmaArchive* a, uint64_t offset) {
  uint32_t words;
  uint16_t parity;
  const unsigned char* upper;
  const unsigned char* written;
  if (!GetName(a, offset, &words, &parity, &upper, &written) || words == 0) return 0;
  size_t limit = static_cast<size_t>(words) * 4;
  size_t length = strnlen(reinterpret_cast<const char*>(written), limit);
  if (length == 0 || length == limit) return 0;
  UmaSearchName name;
  if (!MakeSearchName(reinterpret_cast<const char*>(written), length, a->Charset, &name)) return 0;
  return name.Words == words && name.Parity == parity && memcmp(name.Upper, upper, limit) == 0;
}

void MarkDamage(UmaArchive* a, uint64_t dirIndex, int damage) {
  if (dirIndex < a->DirCount && a->DirDamage[dirIndex] == UmaDamage_None) a->DirDamage[dirIndex] = static_cast<unsigned char>(damage);
}
void MarkDamageEverywhere(UmaArchive* a, int damage) {
  if (a->DamageEverywhere == UmaDamage_None) a->DamageEverywhere = damage;
}

struct NameUse {
  uint64_t NameOffset;
  uint64_t Dir;  // index of the directory that lists the entry
};

// Checks the tables as the writer lays them out: every directory reached from the root once,
// through an entry that its record points back at; every file entry listed by exactly one
// directory; every entry with a sound name record of its own. Damage is noted per directory
// (or for the whole archive when it belongs to none); the work is one pass over the tables.
// Without memory for the check nothing is noted.
void CheckTables(UmaArchive* a) {
  const uint64_t dirSize = a->DirEntrySize, fileSize = a->FileEntrySize;
  const uint64_t dirCount = DirTableSize(a) / dirSize, fileCount = FileTableSize(a) / fileSize;
  a->DirDamage = static_cast<unsigned char*>(UM_CALLOC(static_cast<size_t>(dirCount)));
  unsigned char* visited = static_cast<unsigned char*>(UM_CALLOC(static_cast<size_t>(dirCount)));
  unsigned char* listed = static_cast<unsigned char*>(UM_CALLOC(static_cast<size_t>(fileCount) + 1));
  uint64_t* stack = static_cast<uint64_t*>(UM_ALLOC(static_cast<size_t>(dirCount) * sizeof(uint64_t)));
  NameUse* names = static_cast<NameUse*>(UM_ALLOC((static_cast<size_t>(fileCount) + 1) * sizeof(NameUse)));
  if (a->DirDamage != nullptr && visited != nullptr && listed != nullptr && stack != nullptr && names != nullptr) {
    a->DirCount = dirCount;
    size_t depth = 0, nameCount = 0;
    stack[depth++] = 0;
    visited[0] = 1;
    while (depth > 0) {
      uint64_t x = stack[--depth];
      UmaDirEntry dir;
      if (!GetDirEntry(a, x * dirSize, &dir) || (dir.Count > 0 && dir.First % fileSize != 0)) {
        MarkDamage(a, x, UmaDamage_Directory);
        continue;
      }
      for (uint64_t i = 0; i < dir.Count; ++i) {
        uint64_t at = dir.First + i * fileSize;
        if (listed[at / fileSize]) {  // listed by another directory too: each entry is read once
          MarkDamage(a, x, UmaDamage_Directory);
          break;
        }
        listed[at / fileSize] = 1;
        UmaFileEntry info;
        GetFileEntry(a, at, &info);
        if (!NameRecordIsSound(a, info.NameOffset)) MarkDamage(a, x, UmaDamage_Name);
        names[nameCount++] = {info.NameOffset, x};
        if (!IsDirectory(&info)) continue;
        uint64_t child = info.DataOffset;
        UmaDirEntry sub;
        if (child == 0 || child % dirSize != 0 || !GetDirEntry(a, child, &sub) || sub.Self != at || sub.Parent != x * dirSize) {
          MarkDamage(a, x, UmaDamage_Directory);
        } else if (!visited[child / dirSize]) {
          visited[child / dirSize] = 1;
          stack[depth++] = child / dirSize;
        }
      }
    }
    // A directory that no entry reaches was lost by its parent; an entry no directory lists
    // belongs to no directory at all.
    for (uint64_t y = 1; y < dirCount; ++y) {
      UmaDirEntry dir;
      if (visited[y]) continue;
      DecodeUmaDirEntry(a->Table + a->DirTableOffset + y * dirSize, a->Version, &dir);
      if (dir.Parent % dirSize == 0 && dir.Parent / dirSize < dirCount) MarkDamage(a, dir.Parent / dirSize, UmaDamage_Directory);
      else MarkDamageEverywhere(a, UmaDamage_Directory);
    }
    for (uint64_t i = 0; i < fileCount; ++i) {
      if (!listed[i]) MarkDamageEverywhere(a, UmaDamage_Directory);
    }
    // Each entry has a name record of its own.
    std::sort(names, names + nameCount, [](const NameUse& l, const NameUse& r) { return l.NameOffset < r.NameOffset; });
    for (size_t i = 1; i < nameCount; ++i) {
      if (names[i].NameOffset != names[i - 1].NameOffset) continue;
      MarkDamage(a, names[i].Dir, UmaDamage_Name);
      MarkDamage(a, names[i - 1].Dir, UmaDamage_Name);
    }
  } else if (a->DirDamage != nullptr) {
    UM_FREE(a->DirDamage);
    a->DirDamage = nullptr;
  }
  if (visited != nullptr) UM_FREE(visited);
  if (listed != nullptr) UM_FREE(listed);
  if (stack != nullptr) UM_FREE(stack);
  if (names != nullptr) UM_FREE(names);
}

// The damage noted for a directory, or null.
const char* DamageOf(const UmaArchive* a, uint64_t dirOffset) {
  if (a->DamageEverywhere != UmaDamage_None) return DamageText(a->DamageEverywhere);
  uint64_t index = dirOffset / a->DirEntrySize;
  if (index < a->DirCount && a->DirDamage[index] != UmaDamage_None) return DamageText(a->DirDamage[index]);
  return nullptr;
}

int IsSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the next component from text (stepping over double-byte characters).
size_t ComponentLength(const char* text, int charset) {
  size_t i = 0;
  while (text[i] != 0 && !IsSeparator(text[i])) {
    // In Shift_JIS the second byte of a character can equal the backslash, so both bytes are
    // stepped over together; testing them singly would split a name in the middle. The zero test
    // keeps a stray lead byte at the end from carrying the index past the terminator.
    if (IsDoubleByteLead(static_cast<unsigned char>(text[i]), charset) && text[i + 1] != 0) {
      i += 2;
    } else {
      i += 1;
    }
  }
  return i;
}

// Walks the directory part of a path from the root. On success dirOffset is the directory of
// the last component, whose text and length are returned (length 0 when the path ends in a
// separator). On failure why is the damage met on the way, or null when a directory is
// simply not there.
int WalkDirectories(const UmaArchive* a, const char* path, uint64_t* dirOffset, const char** last,
                    size_t* lastLength, const char** why) {
  *why = nullptr;
  uint64_t dir = 0;
  UmaDirEntry info;
  if (!GetDirEntry(a, dir, &info)) {
    *why = DamageText(UmaDamage_Directory);
    return 0;
  }
  const char* p = path;
  while (IsSeparator(*p)) ++p;
  for (;;) {
    size_t length = ComponentLength(p, a->Charset);
    if (p[length] == 0) {
      *dirOffset = dir;
      *last = p;
      *lastLength = length;
      return 1;
    }
    if (length == 1 && p[0] == '.') {
      // stays in this directory
    } else if (length == 2 && p[0] == '.' && p[1] == '.') {
      if (!IsNoneOffset(a, info.Parent)) {
        UmaDirEntry parent;
        if (!GetDirEntry(a, info.Parent, &parent)) {
          *why = DamageText(UmaDamage_Directory);
          return 0;
        }
        dir = info.Parent;
        info = parent;
      }
    } else if (length > 0) {
      UmaSearchName name;
      UmaFileEntry found;
      if (!MakeSearchName(p, length, a->Charset, &name)) return 0;
      if (!FindInDirectory(a, &info, &name, 1, &found)) {
        *why = DamageOf(a, dir);
        return 0;
      }
      UmaDirEntry next;
      if (!GetDirEntry(a, found.DataOffset, &next)) {
        *why = DamageText(UmaDamage_Directory);
        return 0;
      }
      dir = found.DataOffset;
      info = next;
    }
    p += length;
    while (IsSeparator(*p)) ++p;
  }
}

// The code page of the archive's names (archives before code pages were recorded: Shift-JIS).
int NameCodePage(const UmaArchive* a) {
  static const int CodePages[5] = {932, 932, 949, 950, 936};
  return a->Charset >= 0 && a->Charset <= 4 ? CodePages[a->Charset] : 932;
}

bool IsAscii(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
    if (*p >= 0x80) return false;
  return true;
}

// A path of the engine's charset in the archive's: a UTF-8 engine's paths are converted to
// the code page the names are stored in (into buffer), others are used as they are. Null
// when it does not convert.
const char* PathForArchive(const UmaArchive* a, const char* path, char* buffer, size_t size) {
  if (GetEngineCharset() != EngineCharset_Utf8 || IsAscii(path)) return path;
  return PlatformUtf8ToCodePage(NameCodePage(a), path, buffer, size) >= 0 ? buffer : nullptr;
}

// A name found in the archive, in the engine's charset, in place (out holds UmaMaxNameLength + 1).
void NameForEngine(const UmaArchive* a, char* name) {
  if (GetEngineCharset() != EngineCharset_Utf8 || IsAscii(name)) return;
  char utf8[UmaMaxNameLength * 3 + 1];
  if (PlatformCodePageToUtf8(NameCodePage(a), name, utf8, sizeof(utf8)) < 0) return;
  StrCopyN(name, utf8, UmaMaxNameLength);
  name[CharBoundaryBefore(utf8, strlen(name), EngineCharset_Utf8)] = '\0';
}

// Finds the file entry for an inner path. A miss sets why to the damage that may have hidden
// the entry, or to null when it is simply not there.
int FindArchiveEntry(const UmaArchive* a, const char* path, UmaFileEntry* out, const char** why) {
  *why = nullptr;
  if (a == nullptr || path == nullptr) return 0;
  char converted[1024];
  path = PathForArchive(a, path, converted, sizeof(converted));
  if (path == nullptr) return 0;
  uint64_t dir;
  const char* last;
  size_t lastLength;
  if (!WalkDirectories(a, path, &dir, &last, &lastLength, why)) return 0;
  if (lastLength == 0) return 0;
  UmaDirEntry info;
  if (!GetDirEntry(a, dir, &info)) return 0;
  UmaSearchName name;
  if (!MakeSearchName(last, lastLength, a->Charset, &name)) return 0;
  if (FindInDirectory(a, &info, &name, 0, out)) return 1;
  *why = DamageOf(a, dir);
  return 0;
}

// Absolute offset of an entry's stored bytes, checked against the archive's size.
int GetDataRange(const UmaArchive* a, const UmaFileEntry* info, uint64_t* start) {
  // Offsets in entries are relative to DataOffset. Subtracting step by step keeps sums of 64-bit
  // values from wrapping: with an area of 1000 bytes and an entry at 900, a StoredSize of 101 is
  // refused.
  if (a->DataOffset > a->ArchiveSize) return 0;
  uint64_t area = a->ArchiveSize - a->DataOffset;
  if (info->DataOffset > area) return 0;
  if (info->StoredSize > area - info->DataOffset) return 0;
  // ReadArchiveEntry limits plain entries by Size while the range check uses StoredSize, so for
  // these entries the two must be equal for reads to stay inside the checked range.
  if (!info->Compressed && info->StoredSize != info->Size) return 0;
  *start = a->DataOffset + info->DataOffset;
  return 1;
}

// Key position of the first stored byte of an entry.
uint64_t DataKeyPosition(const UmaArchive* a, const UmaFileEntry* info, uint64_t start) {
  // From version 5 the key starts at the decoded size of the entry, so its bytes do not depend on
  // where it is stored; before that it follows the absolute offset. With a 12-byte key, an entry
  // of Size 100 starts at key byte 4 in version 5, and one stored at offset 30 starts at key byte
  // 6 in version 4.
  return a->Version >= 5 ? info->Size : start;
}

// ---------------------------------------------------------------- Opening
// Chooses the key that gives the magic from the first four scrambled bytes; 0 if none does.
int ChooseKey(const unsigned char* first4, const char* keyString, unsigned char key[UmaKeySize]) {
  // The derived key goes first and the fixed key second. On success key holds the one that worked,
  // because it is replaced only after a failed attempt.
  DeriveUmaKey(keyString, key);
  for (int attempt = 0; attempt < 2; ++attempt) {
    unsigned char probe[4];
    // Each attempt works on a fresh copy, since the XOR of the first key would otherwise remain in
    // the bytes tested with the second.
    memcpy(probe, first4, 4);
    ScrambleUmaBytes(probe, 4, 0, key);
    if (probe[0] == 'U' && probe[1] == 'M') return 1;
    GetUmaFallbackKey(key);
  }
  return 0;
}

// A refused archive file (or entry): one line with the reason. A missing file or entry is
// the normal case of a lookup and says nothing.
void LogRefusal(const char* what, const char* name, const char* reason) {
  WriteLogFormat("%sを読み込めませんでした：%s（%s）", what, name != nullptr ? name : "", reason);
}
void RefuseArchive(const char* name, const char* reason) { LogRefusal("アーカイブファイル", name, reason); }

// Fills the archive's layout from the header and checks that the table area and its regions
// lie inside the archive. Null, or why it does not.
const char* SetLayout(UmaArchive* a, const UmaHeaderFields* h, uint64_t archiveSize) {
  // The fields are stored before they are checked, so after a refusal the archive must be freed
  // and not used.
  if (h->Version > UmaMaxVersion) return "archive version newer than 6";
  a->Version = h->Version;
  a->TableSize = h->TableSize;
  a->DataOffset = h->DataOffset;
  a->TableOffset = h->TableOffset;
  a->FileTableOffset = h->FileTableOffset;
  a->DirTableOffset = h->DirTableOffset;
  a->ArchiveSize = archiveSize;
  a->FileEntrySize = UmaFileEntrySize(h->Version);
  a->DirEntrySize = UmaDirEntrySize(h->Version);
  // Versions before 4 have no code page field, and a version 6 header with nonzero Flags gets
  // charset 0 whatever its code page says.
  a->Charset = (h->Version < 4 || (h->Version >= 6 && h->Flags != 0)) ? 0 : CharsetOfCodePage(h->CodePage);
  // TableSize is compared first so that the subtraction after it cannot wrap. For an archive of
  // 1000 bytes and a table of 200, offset 800 passes and 801 does not.
  if (h->TableSize > archiveSize || h->TableOffset > archiveSize - h->TableSize) return "table outside the archive";
  if (h->TableSize > TrackedMaxSize) return "table too large";
  // Fixes the order names, files, directories, table end. The region size helpers and the record
  // readers depend on it.
  if (h->FileTableOffset > h->DirTableOffset || h->DirTableOffset > h->TableSize) return "bad table regions";
  if (DirTableSize(a) < a->DirEntrySize) return "no root directory";
  return nullptr;
}

// Unscrambles the table copy (position by version).
void UnscrambleTable(UmaArchive* a, unsigned char* table) {
  // Needs Key, Version and TableOffset to be set already. From version 5 the table has its own key
  // start at 0; earlier it continues the key by absolute offset.
  ScrambleUmaBytes(table, a->TableSize, a->Version >= 5 ? 0 : a->TableOffset, a->Key);
}

// A table area that is really where the header says holds the root's record first: inside
// the tables, with no own entry and no parent. Null, or why not.
const char* CheckRoot(const UmaArchive* a) {
  UmaDirEntry root;
  if (!GetDirEntry(a, 0, &root) || !IsNoneOffset(a, root.Self) || !IsNoneOffset(a, root.Parent))
    return "no root directory in the tables";
  return nullptr;
}

void FreeArchive(UmaArchive* a) {
  if (a == nullptr) return;
  if (a->Table != nullptr) UM_FREE(a->Table);
  if (a->DiskPath != nullptr) UM_FREE(a->DiskPath);
  if (a->Ranges != nullptr) UM_FREE(a->Ranges);
  if (a->DirDamage != nullptr) UM_FREE(a->DirDamage);
  UM_FREE(a);
}

char* CopyText(const char* text) {
  size_t length = strlen(text);
  char* copy = static_cast<char*>(UM_ALLOC(length + 1));
  if (copy != nullptr) memcpy(copy, text, length + 1);
  return copy;
}

// Collects the stored ranges of every file reachable from the root (versions 5 and 6), each
// directory visited once however the table links them.
int CollectRanges(UmaArchive* a) {
  uint64_t dirSize = DirTableSize(a);
  size_t maxDirs = static_cast<size_t>(dirSize / a->DirEntrySize) + 1;
  size_t maxFiles = static_cast<size_t>(FileTableSize(a) / a->FileEntrySize) + 1;
  // One bit per byte offset of the directory table, because entry offsets are not required to be
  // aligned. Offset 50 is bit 2 of byte 6.
  unsigned char* visited = static_cast<unsigned char*>(UM_CALLOC(static_cast<size_t>(dirSize / 8 + 1)));
  uint64_t* stack = static_cast<uint64_t*>(UM_ALLOC(maxDirs * sizeof(uint64_t)));
  // A file can be listed by several directories, so the ranges are bounded by entries read.
  size_t capacity = 64;
  a->Ranges = static_cast<UmaRange*>(UM_ALLOC(capacity * sizeof(UmaRange)));
  a->RangeCount = 0;
  if (visited == nullptr || stack == nullptr || a->Ranges == nullptr) {
    // a->Ranges is left in the archive here, and FreeArchive releases it when OpenImage gives up.
    if (visited != nullptr) UM_FREE(visited);
    if (stack != nullptr) UM_FREE(stack);
    return 0;
  }
  size_t depth = 0;
  // Directories may point at the same file entries, so the number of entries alone does not bound
  // the work. A table of 10 entries gives maxFiles 11 and a budget of 60.
  uint64_t budget = static_cast<uint64_t>(maxFiles) * 4 + 16;  // entries read, across all directories
  stack[depth++] = 0;
  // The root is marked before the walk starts, so an entry that links back to it is not queued
  // again.
  visited[0] |= 1;
  int ok = 1;
  while (depth > 0 && ok) {
    uint64_t dirOffset = stack[--depth];
    UmaDirEntry dir;
    if (!GetDirEntry(a, dirOffset, &dir)) continue;
    for (uint64_t i = 0; i < dir.Count && ok; ++i) {
      if (budget == 0) break;
      --budget;
      UmaFileEntry info;
      if (!GetFileEntry(a, dir.First + i * a->FileEntrySize, &info)) break;
      if (IsDirectory(&info)) {
        uint64_t child = info.DataOffset;
        // Must come before the bitmap access, as a larger offset would index outside visited.
        if (child >= dirSize) continue;
        if (visited[child / 8] & (1u << (child % 8))) continue;
        visited[child / 8] = static_cast<unsigned char>(visited[child / 8] | (1u << (child % 8)));
        // The bitmap distinguishes byte offsets, while the stack has room for as many directories
        // as fit side by side. The test keeps overlapping entries from pushing past its end.
        if (depth < maxDirs) stack[depth++] = child;
        continue;
      }
      uint64_t start;
      // An entry outside the archive gives no range, so the in-place pass cannot write beyond the
      // image. OpenEntry refuses such an entry by the same check.
      if (!GetDataRange(a, &info, &start) || info.StoredSize == 0) continue;
      if (a->RangeCount == capacity) {
        // The result goes to a temporary first: storing a null in a->Ranges would lose the old
        // block, which FreeArchive still has to release.
        UmaRange* grown = static_cast<UmaRange*>(UM_REALLOC(a->Ranges, capacity * 2 * sizeof(UmaRange)));
        if (grown == nullptr) {
          ok = 0;
          break;
        }
        a->Ranges = grown;
        capacity *= 2;
      }
      a->Ranges[a->RangeCount++] = {start, info.StoredSize, DataKeyPosition(a, &info, start)};
    }
  }
  UM_FREE(visited);
  UM_FREE(stack);
  return ok;
}

// Applies the in-place unscrambling of an image (and, applied again, undoes it: XOR masks
// commute, so overlapping ranges restore too).
void ApplyInPlace(UmaArchive* a) {
  // Before version 5 table and data both take their key position from the absolute offset, so one
  // pass from 0 covers the whole image, header included.
  if (a->Version < 5) {
    ScrambleUmaBytes(a->Image, static_cast<size_t>(a->ArchiveSize), 0, a->Key);
    return;
  }
  // From version 5 the table and the entries each have their own key start, so they are treated
  // one by one. Bytes outside the table and the collected ranges, such as the header, stay as they
  // were. The layout and the ranges must not change between opening and closing, or the second
  // pass would not undo the first.
  ScrambleUmaBytes(a->Image + a->TableOffset, a->TableSize, 0, a->Key);
  for (size_t i = 0; i < a->RangeCount; ++i) {
    ScrambleUmaBytes(a->Image + a->Ranges[i].Offset, static_cast<size_t>(a->Ranges[i].Length), a->Ranges[i].Position,
                     a->Key);
  }
}

// name: what the log calls the image.
UmaArchive* OpenImage(unsigned char* image, size_t size, int ownsImage, int keepScrambled, const char* keyString,
                      const char* name) {
  if (image == nullptr) return nullptr;
  if (size < 4) {
    RefuseArchive(name, "truncated archive header");
    return nullptr;
  }
  unsigned char key[UmaKeySize];
  if (!ChooseKey(image, keyString, key)) {
    RefuseArchive(name, "no archive magic with either key");
    return nullptr;
  }
  unsigned char header[48];
  memset(header, 0, sizeof(header));
  size_t headerBytes = size < sizeof(header) ? size : sizeof(header);
  memcpy(header, image, headerBytes);
  ScrambleUmaBytes(header, headerBytes, 0, key);
  UmaHeaderFields fields;
  DecodeUmaHeader(header, sizeof(header), &fields);
  if (fields.Version > UmaMaxVersion || size < fields.HeaderSize) {
    RefuseArchive(name, fields.Version > UmaMaxVersion ? "archive version newer than 6" : "truncated archive header");
    return nullptr;
  }
  UmaArchive* a = static_cast<UmaArchive*>(UM_CALLOC(sizeof(UmaArchive)));
  if (a == nullptr) return nullptr;
  a->Mode = UmaMode_Memory;
  memcpy(a->Key, key, UmaKeySize);
  if (const char* why = SetLayout(a, &fields, size)) {
    RefuseArchive(name, why);
    FreeArchive(a);
    return nullptr;
  }
  a->Table = static_cast<unsigned char*>(UM_ALLOC(a->TableSize > 0 ? a->TableSize : 1));
  if (a->Table == nullptr) {
    FreeArchive(a);
    return nullptr;
  }
  memcpy(a->Table, image + a->TableOffset, a->TableSize);
  UnscrambleTable(a, a->Table);
  if (const char* why = CheckRoot(a)) {
    RefuseArchive(name, why);
    FreeArchive(a);
    return nullptr;
  }
  CheckTables(a);
  a->Image = image;
  a->OwnsImage = ownsImage;
  a->KeepScrambled = keepScrambled;
  if (!keepScrambled) {
    if (a->Version >= 5 && !CollectRanges(a)) {
      FreeArchive(a);
      return nullptr;
    }
    ApplyInPlace(a);
    a->InPlace = 1;
  }
  return a;
}

// All or nothing: a short read counts as failure. It moves the file pointer without telling a
// stream's FilePosition; EnsureDecoded can use it because it closes the file once the entry is
// decoded.
int ReadAt(PlatformFile* file, uint64_t offset, void* buffer, size_t length) {
  if (PlatformFileSeek(file, static_cast<int64_t>(offset), 0) < 0) return 0;
  return PlatformFileRead(file, buffer, length) == static_cast<int64_t>(length) ? 1 : 0;
}

UmaArchive* OpenDisk(const char* diskPath, const char* keyString) {
  PlatformFile* file = PlatformFileOpen(diskPath, PlatformFileMode_Read);
  if (file == nullptr) return nullptr;
  UmaArchive* a = nullptr;
  unsigned char header[48];
  unsigned char key[UmaKeySize];
  UmaHeaderFields fields;
  const char* why = "truncated archive header";
  int64_t fileSize = PlatformFileSize(file);
  if (fileSize < 4 || !ReadAt(file, 0, header, 4)) goto fail;
  why = "no archive magic with either key";
  if (!ChooseKey(header, keyString, key)) goto fail;
  {
    ScrambleUmaBytes(header, 4, 0, key);
    int version = Le16(header + 2);
    why = "archive version newer than 6";
    if (version > UmaMaxVersion) goto fail;
    size_t headerSize = UmaHeaderSize(version);
    why = "truncated archive header";
    if (static_cast<uint64_t>(fileSize) < headerSize || !ReadAt(file, 4, header + 4, headerSize - 4)) goto fail;
    ScrambleUmaBytes(header + 4, headerSize - 4, 4, key);
    memset(header + headerSize, 0, sizeof(header) - headerSize);
    DecodeUmaHeader(header, sizeof(header), &fields);
  }
  why = "out of memory";
  a = static_cast<UmaArchive*>(UM_CALLOC(sizeof(UmaArchive)));
  if (a == nullptr) goto fail;
  a->Mode = UmaMode_Disk;
  memcpy(a->Key, key, UmaKeySize);
  why = SetLayout(a, &fields, static_cast<uint64_t>(fileSize));
  if (why != nullptr) goto fail;
  why = "out of memory";
  a->Table = static_cast<unsigned char*>(UM_ALLOC(a->TableSize > 0 ? a->TableSize : 1));
  a->DiskPath = CopyText(diskPath);
  if (a->Table == nullptr || a->DiskPath == nullptr) goto fail;
  why = "cannot read the archive table";
  if (a->TableSize > 0 && !ReadAt(file, a->TableOffset, a->Table, a->TableSize)) goto fail;
  UnscrambleTable(a, a->Table);
  why = CheckRoot(a);
  if (why != nullptr) goto fail;
  CheckTables(a);
  PlatformFileClose(file);
  return a;
fail:
  RefuseArchive(diskPath, why);
  FreeArchive(a);
  PlatformFileClose(file);
  return nullptr;
}

// Points into State, so the caller must hold the lock for as long as it uses the result. Null
// makes DeriveUmaKey use the fill byte.
const char* CurrentKeyString() { return State.HasKeyString ? State.KeyString : nullptr; }

// ---------------------------------------------------------------- Table
int FindSlot(const char* path) {
  for (int i = 0; i < UmaMaxArchives; ++i) {
    // Paths are compared byte for byte, with no folding of case or separators, so two spellings of
    // one file take two slots. The caller holds the lock.
    if (State.Slots[i].Archive != nullptr && strcmp(State.Slots[i].Path, path) == 0) return i;
  }
  return -1;
}

// Closes the archive without looking at References; callers test for a count of 0 first.
void ClearSlot(int i) {
  CloseArchive(State.Slots[i].Archive);
  UM_FREE(State.Slots[i].Path);
  State.Slots[i] = {nullptr, nullptr, 0};
  State.Count -= 1;
}

// Stores an archive in a free slot with one reference; -1 (the archive closed) when full.
int StoreInTable(UmaArchive* archive, const char* path) {
  // Takes over the archive in either case: it ends up in a slot or is closed here, so a caller
  // must not close or free it after -1.
  if (State.Count >= UmaMaxArchives) PurgeArchives();
  char* copy = CopyText(path);
  // A failed copy of the path skips the loop and goes straight to closing the archive.
  for (int i = 0; copy != nullptr && i < UmaMaxArchives; ++i) {
    if (State.Slots[i].Archive != nullptr) continue;
    State.Slots[i] = {archive, copy, 1};
    State.Count += 1;
    return i;
  }
  if (copy != nullptr) UM_FREE(copy);
  CloseArchive(archive);
  return -1;
}

UmaArchive* ArchiveOfIndex(int index) {
  if (index < 0 || index >= UmaMaxArchives) return nullptr;
  return State.Slots[index].Archive;
}

void FillDotInfo(UmaFindInfo* info, const char* name) {
  memset(info, 0, sizeof(*info));
  strcpy(info->Name, name);
  info->IsDirectory = 1;
  info->Attributes = UmaDirectoryAttribute;
  info->IsDotEntry = 1;
  // The dot entries have no record of their own, so their Place holds the "no value" mark and
  // sizes and times stay zero.
  info->Place = None64;
}

// Copies a name of at most words*4 bytes, stopping at its terminator.
void CopyName(char* out, const unsigned char* name, uint32_t words) {
  // out must have room for UmaMaxNameLength + 1 bytes. A 6-letter name in 2 words has a limit of 8
  // bytes, but the copy stops at the zero at index 6.
  size_t limit = static_cast<size_t>(words) * 4;
  if (limit > UmaMaxNameLength) limit = UmaMaxNameLength;
  size_t i = 0;
  while (i < limit && name[i] != 0) {
    out[i] = static_cast<char>(name[i]);
    ++i;
  }
  out[i] = 0;
}

// Advances a search to its next match; 0 when it has none.
int SearchStep(UmaArchiveSearch* s, UmaFindInfo* info) {
  const UmaArchive* a = s->Archive;
  const char* pattern = s->Pattern;
  while (s->Next < 0) {
    int64_t which = s->Next++;
    if (which == -1 && s->Dir == 0) continue;  // the root has no ".."
    const char* dots = which == -2 ? "." : "..";
    if (WildcardMatch(pattern, dots, a->Charset, 0)) {
      FillDotInfo(info, dots);
      return 1;
    }
  }
  while (static_cast<uint64_t>(s->Next) < s->DirInfo.Count) {
    UmaFileEntry entry;
    if (!GetFileEntry(a, s->DirInfo.First + static_cast<uint64_t>(s->Next) * a->FileEntrySize, &entry)) return 0;
    s->Next += 1;
    uint32_t words;
    uint16_t parity;
    const unsigned char* upper;
    const unsigned char* written;
    // A record without a written name has nothing a caller could open it by.
    if (!GetName(a, entry.NameOffset, &words, &parity, &upper, &written) || written[0] == 0) continue;
    char upperName[UmaMaxNameLength + 1];
    CopyName(upperName, upper, words);
    if (!WildcardMatch(pattern, upperName, a->Charset, 0)) continue;
    memset(info, 0, sizeof(*info));
    CopyName(info->Name, written, words);
    NameForEngine(a, info->Name);
    info->IsDirectory = IsDirectory(&entry);
    info->Size = info->IsDirectory ? 0 : entry.Size;
    info->CreationTime = entry.Creation;
    info->LastWriteTime = entry.LastWrite;
    info->Attributes = entry.Attributes;
    info->Place = entry.DataOffset;
    FileTimeToLocalDate(entry.Creation, &info->CreationDate);
    FileTimeToLocalDate(entry.LastWrite, &info->LastWriteDate);
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- Entry streams
const char* EnsureDecoded(UmaArchiveStream* s);

void RefuseEntry(const char* innerPath, const char* reason) { LogRefusal("アーカイブ内のファイル", innerPath, reason); }

// FindArchiveEntry that reports a miss caused by damage.
int LookUpEntry(const UmaArchive* a, const char* innerPath, UmaFileEntry* out) {
  const char* why = nullptr;
  if (FindArchiveEntry(a, innerPath, out, &why)) return 1;
  if (why != nullptr) RefuseEntry(innerPath, why);
  return 0;
}

UmaArchiveStream* OpenEntry(UmaArchive* a, const char* innerPath) {
  if (a == nullptr || innerPath == nullptr) return nullptr;
  UmaFileEntry info;
  if (!LookUpEntry(a, innerPath, &info)) return nullptr;
  uint64_t start;
  if (!GetDataRange(a, &info, &start)) {
    RefuseEntry(innerPath, "entry data outside the archive");
    return nullptr;
  }
  if (info.Compressed && (info.Size > TrackedMaxSize || info.StoredSize < UmaBlockHeaderSize)) {
    RefuseEntry(innerPath, "bad compressed entry size");
    return nullptr;
  }
  UmaArchiveStream* s = static_cast<UmaArchiveStream*>(UM_CALLOC(sizeof(UmaArchiveStream)));
  if (s == nullptr) return nullptr;
  s->Archive = a;
  s->Entry = info;
  s->DataStart = start;
  s->FilePosition = None64;
  s->TableIndex = -1;
  if (a->Mode == UmaMode_Disk) {
    s->File = PlatformFileOpen(a->DiskPath, PlatformFileMode_Read);
    if (s->File == nullptr) {
      UM_FREE(s);
      return nullptr;
    }
  }
  if (info.Compressed) {
    if (const char* why = EnsureDecoded(s)) {
      RefuseEntry(innerPath, why);
      CloseArchiveEntry(s);
      return nullptr;
    }
  }
  return s;
}

// Decodes a compressed entry whole. Null, or why it cannot.
const char* EnsureDecoded(UmaArchiveStream* s) {
  UmaArchive* a = s->Archive;
  const UmaFileEntry& e = s->Entry;
  if (e.StoredSize > TrackedMaxSize) return "bad compressed entry size";
  size_t stored = static_cast<size_t>(e.StoredSize);
  // The block header must agree with the entry before anything is allocated for it.
  unsigned char head[UmaBlockHeaderSize];
  const unsigned char* block = nullptr;
  unsigned char* copy = nullptr;
  // The image was already unscrambled in place, so the block can be decoded straight from it
  // without a copy.
  if (a->Mode == UmaMode_Memory && !a->KeepScrambled) {
    block = a->Image + s->DataStart;
    memcpy(head, block, UmaBlockHeaderSize);
  } else {
    if (a->Mode == UmaMode_Memory) {
      memcpy(head, a->Image + s->DataStart, UmaBlockHeaderSize);
    } else if (!ReadAt(s->File, s->DataStart, head, UmaBlockHeaderSize)) {
      return "cannot read the entry";
    }
    // The head is unscrambled on its own, from the key position of the entry's first byte. The
    // full copy below is fetched again from the source, so the same position applies to it.
    ScrambleUmaBytes(head, UmaBlockHeaderSize, DataKeyPosition(a, &e, s->DataStart), a->Key);
  }
  // The block repeats both sizes as 32-bit values, decoded size first. Both must agree with the
  // entry, since the buffers below are sized from the entry.
  if (Le32(head) != e.Size || Le32(head + 4) != e.StoredSize) return "block header does not match the entry";
  // A code byte yields at most 8195 / 4 bytes: a decoded size beyond that bound is a lie.
  if (e.Size > (static_cast<uint64_t>(stored - UmaBlockHeaderSize) + 1) * 2049) return "decoded size beyond the block";
  if (block == nullptr) {
    copy = static_cast<unsigned char*>(UM_ALLOC(stored));
    if (copy == nullptr) return "out of memory";
    if (a->Mode == UmaMode_Memory) {
      memcpy(copy, a->Image + s->DataStart, stored);
    } else if (!ReadAt(s->File, s->DataStart, copy, stored)) {
      UM_FREE(copy);
      return "cannot read the entry";
    }
    ScrambleUmaBytes(copy, stored, DataKeyPosition(a, &e, s->DataStart), a->Key);
    block = copy;
  }
  size_t size = static_cast<size_t>(e.Size);
  // An entry of size 0 still gets one byte, so that null means failure and a non-null Decoded
  // marks the stream as decoded.
  s->Decoded = static_cast<unsigned char*>(UM_ALLOC(size > 0 ? size : 1));
  const char* why = s->Decoded == nullptr ? "out of memory"
                    : DecodeUmaBlock(block, stored, s->Decoded, size) != static_cast<int64_t>(size) ? "bad compressed block"
                                                                                                    : nullptr;
  if (copy != nullptr) UM_FREE(copy);
  // The whole entry is in memory now, so the file is closed early. On the earlier returns it stays
  // open, and CloseArchiveEntry closes it.
  if (s->File != nullptr) {
    PlatformFileClose(s->File);
    s->File = nullptr;
  }
  return why;
}

// ---------------------------------------------------------------- StreamData form
int64_t EntryTell(void* handle) { return TellArchiveEntry(static_cast<UmaArchiveStream*>(handle)); }
int EntrySeek(void* handle, int64_t offset, int origin) {
  return SeekArchiveEntry(static_cast<UmaArchiveStream*>(handle), offset, origin);
}
size_t EntryRead(void* buffer, size_t itemSize, size_t itemCount, void* handle) {
  if (itemSize == 0 || itemCount == 0) return 0;
  // Limits the count so that the product fits in size_t.
  if (itemCount > SIZE_MAX / itemSize) itemCount = SIZE_MAX / itemSize;
  // Works in whole items like fread: with 10 bytes left and items of 4, the result is 2, although
  // the position moves by all 10 bytes.
  return ReadArchiveEntry(static_cast<UmaArchiveStream*>(handle), buffer, itemSize * itemCount) / itemSize;
}
int EntryEof(void* handle) { return IsArchiveEntryEnd(static_cast<UmaArchiveStream*>(handle)) != 0 ? 1 : 0; }
int EntryIdle(void* handle) { return IsArchiveEntryIdle(static_cast<UmaArchiveStream*>(handle)); }
int EntryClose(void* handle) {
  UmaArchiveStream* s = static_cast<UmaArchiveStream*>(handle);
  if (s == nullptr) return -1;
  // The index is saved because closing frees the stream. The reference is dropped last, so the
  // archive cannot be purged while the stream still points to it.
  int index = s->TableIndex;
  CloseArchiveEntry(s);
  if (index >= 0) ReleaseArchive(index);
  return 0;
}

}  // namespace

const StreamFunctions ArchiveEntryStreamFunctions = {EntryTell, EntrySeek, EntryRead, EntryEof, EntryIdle, EntryClose};

// ---------------------------------------------------------------- Records

namespace {

// One offset or size field: 64 bits wide from version 6, else 32.
uint64_t TakeField(ByteCursor* c, int wide) { return wide ? c->Le64() : c->Le32(); }
// Returns the place after the field, which lets the encoders chain calls without knowing the
// width.
unsigned char* PutField(unsigned char* p, uint64_t value, int wide) {
  if (wide) {
    PutLe64(p, value);
    return p + 8;
  }
  PutLe32(p, value);
  return p + 4;
}

}  // namespace

// The sizes follow from the field order in the decoders. A header is 8 bytes plus four offsets,
// 24; the code page makes it 28; with 8-byte offsets and Flags it is 8 + 32 + 4 + 4 = 48. A file
// entry is four 4-byte fields and three 8-byte times, 40; the packed size makes it 44, and 8-byte
// fields make it 64.
size_t UmaHeaderSize(int version) { return version >= 6 ? 48 : version >= 4 ? 28 : 24; }
size_t UmaFileEntrySize(int version) { return version >= 6 ? 64 : version >= 2 ? 44 : 40; }
size_t UmaDirEntrySize(int version) { return version >= 6 ? 32 : 16; }

void DecodeUmaHeader(const unsigned char* p, size_t size, UmaHeaderFields* out) {
  ByteCursor c = MakeByteCursor(p, size);
  c.Take(2);  // magic
  // The version decides the width of the fields after it, so it has to be read first. Neither the
  // magic nor the version limit is tested here; the opening functions do that.
  out->Version = c.Le16();
  out->HeaderSize = UmaHeaderSize(out->Version);
  out->TableSize = c.Le32();
  int wide = out->Version >= 6;
  out->DataOffset = TakeField(&c, wide);
  out->TableOffset = TakeField(&c, wide);
  out->FileTableOffset = TakeField(&c, wide);
  out->DirTableOffset = TakeField(&c, wide);
  out->CodePage = out->Version >= 4 ? c.Le32() : 0;
  out->Flags = wide ? c.Le32() : 0;
}

void EncodeUmaHeader(const UmaHeaderFields* h, unsigned char* p) {
  int wide = h->Version >= 6;
  p[0] = 'U';
  p[1] = 'M';
  PutLe16(p + 2, static_cast<uint64_t>(h->Version));
  PutLe32(p + 4, h->TableSize);
  unsigned char* q = PutField(p + 8, h->DataOffset, wide);
  q = PutField(q, h->TableOffset, wide);
  q = PutField(q, h->FileTableOffset, wide);
  q = PutField(q, h->DirTableOffset, wide);
  // q is not advanced after the code page, which is why Flags goes to q + 4. Version 6 also passes
  // the first test, so those four bytes are filled in that case too.
  if (h->Version >= 4) PutLe32(q, h->CodePage);
  if (wide) PutLe32(q + 4, h->Flags);
}

void DecodeUmaFileEntry(const unsigned char* p, int version, UmaFileEntry* out) {
  ByteCursor c = MakeByteCursor(p, UmaFileEntrySize(version));
  int wide = version >= 6;
  out->NameOffset = TakeField(&c, wide);
  out->Attributes = TakeField(&c, wide);
  out->Creation = c.Le64();
  out->LastAccess = c.Le64();
  out->LastWrite = c.Le64();
  out->DataOffset = TakeField(&c, wide);
  out->Size = TakeField(&c, wide);
  uint64_t none = wide ? None64 : None32;
  // Version 1 has no packed size field; using the mark instead makes the entry plain. In version 4
  // a stored 0xFFFFFFFF has the same effect, and StoredSize is then taken from Size.
  uint64_t packed = version >= 2 ? TakeField(&c, wide) : none;
  out->Compressed = packed != none;
  out->StoredSize = out->Compressed ? packed : out->Size;
}

void EncodeUmaFileEntry(const UmaFileEntry* e, int version, unsigned char* p) {
  int wide = version >= 6;
  p = PutField(p, e->NameOffset, wide);
  p = PutField(p, e->Attributes, wide);
  PutLe64(p, e->Creation);
  PutLe64(p + 8, e->LastAccess);
  PutLe64(p + 16, e->LastWrite);
  // The three times take 24 bytes in each version; only the offset, size and attribute fields
  // change width.
  p = PutField(p + 24, e->DataOffset, wide);
  p = PutField(p, e->Size, wide);
  if (version >= 2) PutField(p, e->Compressed ? e->StoredSize : wide ? None64 : None32, wide);
}

void DecodeUmaDirEntry(const unsigned char* p, int version, UmaDirEntry* out) {
  ByteCursor c = MakeByteCursor(p, UmaDirEntrySize(version));
  int wide = version >= 6;
  out->Self = TakeField(&c, wide);
  out->Parent = TakeField(&c, wide);
  out->Count = TakeField(&c, wide);
  out->First = TakeField(&c, wide);
}

void EncodeUmaDirEntry(const UmaDirEntry* e, int version, unsigned char* p) {
  int wide = version >= 6;
  p = PutField(p, e->Self, wide);
  p = PutField(p, e->Parent, wide);
  p = PutField(p, e->Count, wide);
  PutField(p, e->First, wide);
}

// ---------------------------------------------------------------- Module life
int InitializeArchives() {
  // The lock must be set up first, since PurgeArchives takes it.
  TracedLockInit(&State.Lock);
  PurgeArchives();
  return 0;
}

// Closes the unreferenced archives; those with references left stay open.
int TerminateArchives() { return PurgeArchives(); }

// ---------------------------------------------------------------- Key
int SetArchiveKeyString(const char* key) {
  // Affects archives opened from now on. Those already open keep the key copied into them when
  // they were opened.
  UM_LOCK_SCOPE(&State.Lock);
  if (key == nullptr || key[0] == 0) {
    State.HasKeyString = 0;
    State.KeyString[0] = 0;
    return 0;
  }
  size_t length = strlen(key);
  // Cutting the string to the key length changes nothing in the derived key, because DeriveUmaKey
  // reads no further than its first UmaKeySize characters.
  if (length > UmaKeySize) length = UmaKeySize;
  memcpy(State.KeyString, key, length);
  State.KeyString[length] = 0;
  State.HasKeyString = 1;
  return 0;
}

int GetArchiveKeyString(char* out, size_t outSize) {
  UM_LOCK_SCOPE(&State.Lock);
  if (out == nullptr || outSize == 0) return -1;
  size_t length = strlen(State.KeyString);
  // The terminator needs room as well, so a 12-character string needs an out of at least 13 bytes.
  if (length >= outSize) return -1;
  memcpy(out, State.KeyString, length + 1);
  return 0;
}

int DeriveUmaKey(const char* keyString, unsigned char key[UmaKeySize]) {
  size_t length = keyString != nullptr ? strlen(keyString) : 0;
  for (int i = 0; i < UmaKeySize; ++i) {
    // The length test also guards the modulo against division by zero. The key string "ab" is
    // spread as a, b, a, b and so on; the first three key bytes become ~0x61 = 0x9E, 0x62 rotated
    // left by 3 = 0x13, and 0x61 ^ 0x5C = 0x3D.
    unsigned char b = length > 0 ? static_cast<unsigned char>(keyString[i % length]) : UmaKeyFill;
    key[i] = TransformKeyByte(b, i);
  }
  return 0;
}

int GetUmaFallbackKey(unsigned char key[UmaKeySize]) {
  memset(key, UmaFallbackKeyByte, UmaKeySize);
  return 0;
}

// XOR with the repeating key, so the same call scrambles and unscrambles. Byte i takes key byte
// (position + i) modulo the key length, which lets any part of a range be handled alone if its
// position is given correctly.
void ScrambleUmaBytes(void* buffer, size_t length, uint64_t position, const unsigned char key[UmaKeySize]) {
  unsigned char* p = static_cast<unsigned char*>(buffer);
  size_t k = static_cast<size_t>(position % UmaKeySize);
  // 48 bytes (four keys) starting at the key position, as three 16-byte vectors: stored
  // entries are unscrambled on every read, so this keeps them close to memory speed.
  constexpr size_t Span = 4 * UmaKeySize;
  if (length >= Span) {
    typedef uint8_t Vector16 __attribute__((vector_size(16)));
    unsigned char pattern[Span];
    // 48 is a multiple of both the 12-byte key and the 16-byte vector, so the pattern lines up
    // again after three vectors and k stays valid for every following block.
    for (size_t i = 0; i < Span; ++i) pattern[i] = key[(k + i) % UmaKeySize];
    Vector16 keys[3];
    memcpy(keys, pattern, Span);
    while (length >= 2 * Span) {
      Vector16 v[6];
      // Copying through memcpy allows p to have any alignment.
      memcpy(v, p, 2 * Span);
      v[0] ^= keys[0];
      v[1] ^= keys[1];
      v[2] ^= keys[2];
      v[3] ^= keys[0];
      v[4] ^= keys[1];
      v[5] ^= keys[2];
      memcpy(p, v, 2 * Span);
      p += 2 * Span;
      length -= 2 * Span;
    }
    if (length >= Span) {
      Vector16 v[3];
      memcpy(v, p, Span);
      v[0] ^= keys[0];
      v[1] ^= keys[1];
      v[2] ^= keys[2];
      memcpy(p, v, Span);
      p += Span;
      length -= Span;
    }
  }
  // The blocks consumed a multiple of the key length, so the tail can start again from k. A buffer
  // of 150 bytes is handled as 96 + 48 + 6.
  for (size_t i = 0; i < length; ++i) p[i] ^= key[(k + i) % UmaKeySize];
}

// ---------------------------------------------------------------- Archive table
int OpenArchiveByPath(const char* path, const char* diskPath) {
  if (path == nullptr || path[0] == 0) return -1;
  UM_LOCK_SCOPE(&State.Lock);
  int found = FindSlot(path);
  if (found >= 0) {
    // An open archive is shared by its callers; each successful call adds a reference that has to
    // be given back with ReleaseArchive.
    State.Slots[found].References += 1;
    return found;
  }
  // Makes room before the file is opened, so that no table is read from disk for an archive that
  // would find no slot.
  if (State.Count >= UmaMaxArchives) {
    PurgeArchives();
    if (State.Count >= UmaMaxArchives) return -1;
  }
  UmaArchive* archive = OpenDisk(diskPath != nullptr ? diskPath : path, CurrentKeyString());
  if (archive == nullptr) return -1;
  return StoreInTable(archive, path);
}

int FindOpenArchive(const char* path) {
  if (path == nullptr) return -1;
  UM_LOCK_SCOPE(&State.Lock);
  // Adds no reference, so an index whose count is 0 can be emptied by a later purge.
  return FindSlot(path);
}

int AddArchiveReference(int index) {
  UM_LOCK_SCOPE(&State.Lock);
  if (ArchiveOfIndex(index) == nullptr) return -1;
  State.Slots[index].References += 1;
  return 0;
}

int ReleaseArchive(int index) {
  UM_LOCK_SCOPE(&State.Lock);
  // Refuses a release without a matching reference, which keeps the count from going negative. At
  // 0 the archive stays open, and opening the path again costs no disk access.
  if (ArchiveOfIndex(index) == nullptr || State.Slots[index].References <= 0) return -1;
  State.Slots[index].References -= 1;
  return 0;
}

int PurgeArchives() {
  UM_LOCK_SCOPE(&State.Lock);
  for (int i = 0; i < UmaMaxArchives; ++i) {
    if (State.Slots[i].Archive != nullptr && State.Slots[i].References <= 0) ClearSlot(i);
  }
  return 0;
}

int CloseArchiveByPath(const char* path) {
  if (path == nullptr) return -1;
  UM_LOCK_SCOPE(&State.Lock);
  int index = FindSlot(path);
  // An archive still in use is not closed. When one is closed, the call below also drops the other
  // unreferenced archives.
  if (index < 0 || State.Slots[index].References > 0) return -1;
  ClearSlot(index);
  PurgeArchives();
  return 0;
}

int GetArchiveReferenceCount(int index) {
  UM_LOCK_SCOPE(&State.Lock);
  if (ArchiveOfIndex(index) == nullptr) return -1;
  return State.Slots[index].References;
}

int GetOpenArchiveCount() {
  UM_LOCK_SCOPE(&State.Lock);
  return State.Count;
}

UmaArchive* GetArchiveOfIndex(int index) {
  UM_LOCK_SCOPE(&State.Lock);
  // The lock is released on return, so the pointer stays valid only while the caller holds a
  // reference or otherwise prevents a purge.
  return ArchiveOfIndex(index);
}

int PreloadArchiveInTable(const char* path, const char* diskPath) {
  if (path == nullptr || path[0] == 0) return -1;
  UM_LOCK_SCOPE(&State.Lock);
  int found = FindSlot(path);
  if (found >= 0) {
    if (State.Slots[found].Archive->Mode == UmaMode_Memory) return 0;
    if (State.Slots[found].References > 0) return 0;  // in use: stays on disk
    // The unreferenced disk form is dropped so that the memory form can take over the path.
    ClearSlot(found);
  }
  PlatformFile* file = PlatformFileOpen(diskPath != nullptr ? diskPath : path, PlatformFileMode_Read);
  if (file == nullptr) return -1;
  int64_t size = PlatformFileSize(file);
  unsigned char* image = nullptr;
  if (size >= 4 && static_cast<uint64_t>(size) <= TrackedMaxSize) {
    image = static_cast<unsigned char*>(UM_ALLOC(static_cast<size_t>(size)));
    // A short read discards the image, as a partly filled buffer must not be opened as an archive.
    if (image != nullptr && PlatformFileRead(file, image, static_cast<size_t>(size)) != size) {
      UM_FREE(image);
      image = nullptr;
    }
  }
  PlatformFileClose(file);
  if (image == nullptr) return -1;
  UmaArchive* archive = OpenImage(image, static_cast<size_t>(size), 1, 0, CurrentKeyString(), diskPath != nullptr ? diskPath : path);
  if (archive == nullptr) {
    // OpenImage leaves the buffer with its caller when it fails. After a failed StoreInTable the
    // opposite holds: the archive was closed there together with the image it owns, so nothing is
    // freed below.
    UM_FREE(image);
    return -1;
  }
  int index = StoreInTable(archive, path);
  if (index < 0) return -1;
  State.Slots[index].References = 0;  // cached like any archive until a purge
  return 0;
}

int AddArchiveImage(const char* path, void* image, size_t size, int copyFlag, int keepScrambledFlag,
                    const char* keyString) {
  if (path == nullptr || path[0] == 0) return -1;
  UM_LOCK_SCOPE(&State.Lock);
  // An image cannot replace an archive already in the table under the same path. On success the
  // new slot starts with one reference, which the caller has to release.
  if (FindSlot(path) >= 0) return -1;
  UmaArchive* archive = OpenArchiveImage(image, size, copyFlag, keepScrambledFlag, keyString);
  if (archive == nullptr) return -1;
  return StoreInTable(archive, path);
}

// ---------------------------------------------------------------- Archives outside the table
UmaArchive* OpenArchiveFile(const char* diskPath, const char* keyString) {
  if (diskPath == nullptr) return nullptr;
  // A null keyString is passed on as it is and gives the fill-byte key, unlike OpenArchiveImage,
  // which falls back to the string set by SetArchiveKeyString.
  return OpenDisk(diskPath, keyString);
}

UmaArchive* OpenArchiveImage(void* image, size_t size, int copyFlag, int keepScrambledFlag, const char* keyString) {
  if (image == nullptr || size < 4) return nullptr;
  char key[UmaKeySize + 1];
  if (keyString == nullptr) {
    UM_LOCK_SCOPE(&State.Lock);
    // The string is copied while the lock is held, since another thread may change it once the
    // scope ends. The local buffer lives outside the block because OpenImage reads it later.
    memcpy(key, State.KeyString, sizeof(key));
    keyString = State.HasKeyString ? key : nullptr;
  }
  unsigned char* bytes = static_cast<unsigned char*>(image);
  // Without the copy the archive works on the caller's own memory, which must stay valid until
  // CloseArchive and is rewritten in place unless keepScrambledFlag is set.
  if (copyFlag) {
    if (size > TrackedMaxSize) return nullptr;
    bytes = static_cast<unsigned char*>(UM_ALLOC(size));
    if (bytes == nullptr) return nullptr;
    memcpy(bytes, image, size);
  }
  UmaArchive* archive = OpenImage(bytes, size, copyFlag, keepScrambledFlag, keyString, "(memory)");
  if (archive == nullptr && copyFlag) UM_FREE(bytes);
  return archive;
}

int CloseArchive(UmaArchive* archive) {
  if (archive == nullptr) return -1;
  if (archive->Mode == UmaMode_Memory) {
    // An owned image is simply freed; scrambling it back would be wasted work. The restoring pass
    // below has to run before FreeArchive, because it needs Ranges and Key.
    if (archive->OwnsImage) {
      UM_FREE(archive->Image);
    } else if (archive->InPlace) {
      ApplyInPlace(archive);  // the caller gets its scrambled bytes back
    }
  }
  FreeArchive(archive);
  return 0;
}

int GetArchiveVersion(const UmaArchive* archive) { return archive != nullptr ? archive->Version : -1; }

// ---------------------------------------------------------------- Entries
UmaArchiveStream* OpenArchiveEntry(int archiveIndex, const char* innerPath, int asyncFlag) {
  return OpenEntry(GetArchiveOfIndex(archiveIndex), innerPath);
}

UmaArchiveStream* OpenArchiveEntryIn(UmaArchive* archive, const char* innerPath, int asyncFlag) {
  return OpenEntry(archive, innerPath);
}

size_t ReadArchiveEntry(UmaArchiveStream* s, void* buffer, size_t length) {
  if (s == nullptr || buffer == nullptr) return 0;
  if (s->End) return 0;
  // For an entry of 10 bytes, a read of 10 returns 10 and leaves End at 0; the next read returns 0
  // and sets it. After that, reads return 0 until a seek.
  if (s->Position >= s->Entry.Size) {
    s->End = 1;
    return 0;
  }
  uint64_t left = s->Entry.Size - s->Position;
  if (length > left) length = static_cast<size_t>(left);
  UmaArchive* a = s->Archive;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  if (s->Decoded != nullptr) {
    memcpy(out, s->Decoded + s->Position, length);
  } else {
    uint64_t where = s->DataStart + s->Position;
    if (a->Mode == UmaMode_Memory) {
      memcpy(out, a->Image + where, length);
    } else {
      if (s->FilePosition != where) {
        if (PlatformFileSeek(s->File, static_cast<int64_t>(where), 0) < 0) {
          s->FilePosition = None64;
          return 0;
        }
      }
      int64_t got = PlatformFileRead(s->File, out, length);
      // A failed read returns 0 without setting End, so a caller can tell it from the end of the
      // entry by IsArchiveEntryEnd.
      if (got <= 0) {
        s->FilePosition = None64;
        return 0;
      }
      length = static_cast<size_t>(got);  // the file shrank under us: deliver what is there
      s->FilePosition = where + length;
    }
    // Decoded entries and images unscrambled in place are plain already; another XOR would
    // scramble them.
    if (a->Mode == UmaMode_Disk || a->KeepScrambled) {
      // The same rule as DataKeyPosition, moved on by the read position, so a read can start
      // anywhere. In version 6, Size 100 and Position 50 give 150, which is key byte 6.
      uint64_t key = a->Version >= 5 ? s->Entry.Size + s->Position : where;
      ScrambleUmaBytes(out, length, key, a->Key);
    }
  }
  s->Position += length;
  s->End = 0;
  return length;
}

int SeekArchiveEntry(UmaArchiveStream* s, int64_t offset, int origin) {
  if (s == nullptr) return -1;
  int64_t size = static_cast<int64_t>(s->Entry.Size);
  // Origin 1 counts from the current position, 2 from the end, and other values from the start.
  // The result is held within 0 and the size: from position 90 of 100, moving 50 forward stops at
  // 100. If the sum overflows, the sign of offset chooses the end.
  int64_t base = origin == 1 ? static_cast<int64_t>(s->Position) : origin == 2 ? size : 0;
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target)) target = offset < 0 ? 0 : size;
  if (target < 0) target = 0;
  if (target > size) target = size;
  s->Position = static_cast<uint64_t>(target);
  s->End = 0;
  return 0;
}

int64_t TellArchiveEntry(UmaArchiveStream* s) { return s != nullptr ? static_cast<int64_t>(s->Position) : -1; }

int IsArchiveEntryEnd(UmaArchiveStream* s) { return s != nullptr && s->End ? -1 : 0; }

// Reads finish before they return, so a valid stream has nothing pending.
int IsArchiveEntryIdle(UmaArchiveStream* s) { return s != nullptr ? 1 : -1; }

int64_t GetArchiveEntryStreamSize(UmaArchiveStream* s) { return s != nullptr ? static_cast<int64_t>(s->Entry.Size) : -1; }

// Does not give back a table reference; for streams opened through OpenArchiveEntryStream,
// EntryClose does that after this call.
int CloseArchiveEntry(UmaArchiveStream* s) {
  if (s == nullptr) return -1;
  if (s->Decoded != nullptr) UM_FREE(s->Decoded);
  if (s->File != nullptr) PlatformFileClose(s->File);
  UM_FREE(s);
  return 0;
}

int OpenArchiveEntryStream(StreamData* out, int archiveIndex, const char* innerPath) {
  if (out == nullptr) return -1;
  // The reference is taken before the entry is opened, so a purge in another thread cannot close
  // the archive in between. A failed open gives it back.
  if (AddArchiveReference(archiveIndex) != 0) return -1;
  UmaArchiveStream* s = OpenArchiveEntry(archiveIndex, innerPath, 0);
  if (s == nullptr) {
    ReleaseArchive(archiveIndex);
    return -1;
  }
  // From here on EntryClose owns the reference and releases it through this index.
  s->TableIndex = archiveIndex;
  out->Functions = ArchiveEntryStreamFunctions;
  out->Handle = s;
  return 0;
}

int64_t GetArchiveEntrySize(int archiveIndex, const char* innerPath) {
  UmaFileEntry info;
  if (!LookUpEntry(GetArchiveOfIndex(archiveIndex), innerPath, &info)) return -1;
  return static_cast<int64_t>(info.Size);
}

int64_t LoadArchiveEntry(int archiveIndex, const char* innerPath, void* buffer, size_t bufferSize) {
  UmaArchive* a = GetArchiveOfIndex(archiveIndex);
  UmaFileEntry info;
  if (!LookUpEntry(a, innerPath, &info)) return -1;
  if (buffer == nullptr || bufferSize < info.Size) return static_cast<int64_t>(info.Size);
  UmaArchiveStream* s = OpenEntry(a, innerPath);
  if (s == nullptr) return -1;
  size_t want = static_cast<size_t>(info.Size);
  size_t got = 0;
  while (got < want) {
    size_t n = ReadArchiveEntry(s, static_cast<unsigned char*>(buffer) + got, want - got);
    if (n == 0) break;
    got += n;
  }
  CloseArchiveEntry(s);
  return got == want ? 0 : -1;
}

int GetArchiveEntryPlace(int archiveIndex, const char* innerPath, uint64_t* offset, uint64_t* storedSize) {
  UmaArchive* a = GetArchiveOfIndex(archiveIndex);
  UmaFileEntry info;
  uint64_t start;
  if (!LookUpEntry(a, innerPath, &info) || !GetDataRange(a, &info, &start)) return -1;
  if (offset != nullptr) *offset = start;
  if (storedSize != nullptr) *storedSize = info.StoredSize;
  return 0;
}

// ---------------------------------------------------------------- Searches
UmaArchiveSearch* FindFirstArchiveEntryIn(UmaArchive* a, const char* pattern, UmaFindInfo* info) {
  if (a == nullptr || pattern == nullptr || info == nullptr) return nullptr;
  char converted[1024];
  pattern = PathForArchive(a, pattern, converted, sizeof(converted));
  if (pattern == nullptr) return nullptr;
  uint64_t dir;
  const char* last;
  size_t lastLength;
  const char* why = nullptr;
  if (!WalkDirectories(a, pattern, &dir, &last, &lastLength, &why)) {
    if (why != nullptr) RefuseEntry(pattern, why);
    return nullptr;
  }
  if (lastLength == 0) return nullptr;
  if (lastLength > UmaMaxComponent) return nullptr;
  UmaArchiveSearch* s = static_cast<UmaArchiveSearch*>(UM_CALLOC(sizeof(UmaArchiveSearch)));
  if (s == nullptr) return nullptr;
  s->Archive = a;
  s->Dir = dir;
  s->Next = -2;
  if (!GetDirEntry(a, dir, &s->DirInfo)) {
    UM_FREE(s);
    return nullptr;
  }
  // The pattern in upper case, as the stored names are compared.
  size_t i = 0;
  while (i < lastLength) {
    unsigned char c = static_cast<unsigned char>(last[i]);
    if (IsDoubleByteLead(c, a->Charset) && i + 1 < lastLength) {
      s->Pattern[i] = last[i];
      s->Pattern[i + 1] = last[i + 1];
      i += 2;
      continue;
    }
    s->Pattern[i++] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  s->Pattern[lastLength] = 0;
  if (!SearchStep(s, info)) {
    UM_FREE(s);
    return nullptr;
  }
  return s;
}

UmaArchiveSearch* FindFirstArchiveEntry(int archiveIndex, const char* pattern, UmaFindInfo* info) {
  return FindFirstArchiveEntryIn(GetArchiveOfIndex(archiveIndex), pattern, info);
}

int FindNextArchiveEntry(UmaArchiveSearch* search, UmaFindInfo* info) {
  if (search == nullptr || info == nullptr) return -1;
  // After -1 the search still exists and has to be closed with FindCloseArchiveEntry.
  return SearchStep(search, info) ? 0 : -1;
}

int FindCloseArchiveEntry(UmaArchiveSearch* search) {
  if (search == nullptr) return -1;
  UM_FREE(search);
  return 0;
}

int FileTimeToLocalDate(uint64_t fileTime, UmaFindDate* date) {
  if (date == nullptr) return -1;
  memset(date, 0, sizeof(*date));
  // A time of 0 means none was recorded and leaves the date zeroed, instead of turning into a day
  // in 1601.
  if (fileTime == 0) return 0;
  constexpr int64_t EpochDifference = 11644473600LL;  // seconds from 1601 to 1970
  // File times count steps of 100 nanoseconds, so dividing by 10000000 gives seconds.
  // 116444736000000000 becomes 11644473600, and after the subtraction 0, the start of 1970.
  return FileTimeToLocalDateTime(static_cast<int64_t>(fileTime / 10000000ull) - EpochDifference, date);
}
