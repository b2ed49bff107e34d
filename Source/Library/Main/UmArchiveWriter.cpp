// ----------------------------------------------------------------------------
// UmArchiveWriter - builds UMA archives.
// Depends on: UmArchive_ (key, scrambling, records), UmArchiveBlock, UmBaseFunc (character set), UmMemory,
// UmStream.
//
// Layout written: header, data area (right after the header), table area (names, file
// entries, directory entries). Directories are laid out breadth first, so the entries of one
// directory are consecutive and the root is the first directory entry.
// ----------------------------------------------------------------------------
#include "UmArchiveWriter.h"

#include <cstring>

#include "UmArchive_.h"
#include "UmBaseFunc.h"
#include "UmMemory.h"
#include "UmStream.h"

namespace {

// Nodes refer to each other by index into the node array, not by pointer, because growing the
// array can move it. This value marks both the end of a sibling list and a failed lookup or add.
constexpr int NoNode = -1;
constexpr uint32_t NameCodePage = 932;      // names are written in the engine's Shift-JIS
constexpr uint32_t FileAttribute = 0x20;    // "archive", as a packed file normally has
constexpr int NameCharset = 1;
constexpr size_t MaxNameLength = 1023;     // the longest name component the reader looks up

// One file or directory of the tree. The children of a directory form a list in the order they
// were added, and LastChild lets a new one be appended without walking it. Name and Upper have the
// same byte length, which UmaWriterFinish relies on when it copies both with one length.
struct WriterNode {
  char* Name;     // as written
  char* Upper;    // upper case, for clashes
  int IsDirectory;
  int Parent;
  int FirstChild;
  int LastChild;
  int NextSibling;
  UmaWriterTimes Times;
  uint64_t DataOffset;  // in the data area
  uint64_t Size;
  uint64_t StoredSize;
  int Compressed;
  // Set only in UmaWriterFinish, like SelfOffset; a file leaves both at 0.
  uint64_t DirIndex;    // breadth-first index of a directory
  uint64_t SelfOffset;  // file-table offset of a directory's own entry
};

}  // namespace

// The state of one archive being built. Node 0 is the root directory. Failed and Finished are
// never cleared, and either one stops further adds and a second finish. The writer owns Image
// until UmaWriterTakeImage hands it over.
struct UmaWriter {
  int Version;
  unsigned char Key[UmaKeySize];
  UmaWriterSink Sink;
  int InMemory;
  unsigned char* Image;
  size_t ImageSize;
  size_t ImageCapacity;
  uint64_t HeaderSize;
  // Counted from the end of the header, so the next free archive offset is HeaderSize + DataEnd.
  uint64_t DataEnd;  // bytes written to the data area
  WriterNode* Nodes;
  int NodeCount;
  int NodeCapacity;
  int64_t LastStored;
  int Finished;
  int Failed;
};

namespace {

// Writes into the growing image at any offset, since the header comes last but belongs at offset
// 0. Overwriting earlier bytes leaves ImageSize as it is.
int MemoryWriteAt(UmaWriter* w, uint64_t offset, const void* data, size_t size) {
  // The offset is tested first so that the subtraction cannot wrap.
  if (offset > TrackedMaxSize || size > TrackedMaxSize - offset) return -1;
  size_t end = static_cast<size_t>(offset) + size;
  if (end > w->ImageCapacity) {
    // Capacity doubles until the write fits and is clamped at TrackedMaxSize: from 4096, a write
    // ending at 10000 gives 8192, then 16384.
    size_t capacity = w->ImageCapacity > 0 ? w->ImageCapacity : 4096;
    while (capacity < end) capacity = capacity > TrackedMaxSize / 2 ? TrackedMaxSize : capacity * 2;
    unsigned char* grown = static_cast<unsigned char*>(UM_REALLOC(w->Image, capacity));
    if (grown == nullptr) return -1;
    w->Image = grown;
    w->ImageCapacity = capacity;
  }
  // The first write lands just after the header, and reallocated memory is not cleared, so the
  // skipped bytes are zeroed here.
  if (offset > w->ImageSize) memset(w->Image + w->ImageSize, 0, static_cast<size_t>(offset) - w->ImageSize);
  memcpy(w->Image + offset, data, size);
  if (end > w->ImageSize) w->ImageSize = end;
  return 0;
}

int WriteAt(UmaWriter* w, uint64_t offset, const void* data, size_t size) {
  if (w->InMemory) return MemoryWriteAt(w, offset, data, size);
  return w->Sink.WriteAt(w->Sink.Context, offset, data, size);
}

char* CopyText(const char* text, size_t length) {
  char* copy = static_cast<char*>(UM_ALLOC(length + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

char* UpperCopy(const char* text, size_t length) {
  char* copy = CopyText(text, length);
  if (copy == nullptr) return nullptr;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(copy[i]);
    // The second byte of a Shift-JIS character can have the value of a lower-case letter, such as
    // 0x61. Both bytes are skipped, or the character would turn into another one.
    if (IsDoubleByteLead(c, NameCharset) && i + 1 < length) {
      ++i;
      continue;
    }
    if (c >= 'a' && c <= 'z') copy[i] = static_cast<char>(c - 'a' + 'A');
  }
  return copy;
}

// Appends a node and links it as the last child of parent; returns its index. The array may move
// here, so a WriterNode pointer taken before the call must not be used after it.
int AddNode(UmaWriter* w, int parent, const char* name, size_t length, int isDirectory, const UmaWriterTimes* times) {
  if (length > MaxNameLength) return NoNode;
  if (w->NodeCount == w->NodeCapacity) {
    int capacity = w->NodeCapacity > 0 ? w->NodeCapacity * 2 : 64;
    WriterNode* grown = static_cast<WriterNode*>(UM_REALLOC(w->Nodes, sizeof(WriterNode) * static_cast<size_t>(capacity)));
    if (grown == nullptr) return NoNode;
    w->Nodes = grown;
    w->NodeCapacity = capacity;
  }
  WriterNode* n = &w->Nodes[w->NodeCount];
  memset(n, 0, sizeof(*n));
  n->Name = CopyText(name, length);
  n->Upper = UpperCopy(name, length);
  // NodeCount has not been raised yet, so a half-built node is never seen by FreeNodes.
  if (n->Name == nullptr || n->Upper == nullptr) {
    if (n->Name != nullptr) UM_FREE(n->Name);
    if (n->Upper != nullptr) UM_FREE(n->Upper);
    return NoNode;
  }
  n->IsDirectory = isDirectory;
  n->Parent = parent;
  n->FirstChild = n->LastChild = n->NextSibling = NoNode;
  if (times != nullptr) n->Times = *times;
  int index = w->NodeCount++;
  if (parent != NoNode) {
    WriterNode* p = &w->Nodes[parent];
    if (p->LastChild == NoNode) {
      p->FirstChild = index;
    } else {
      w->Nodes[p->LastChild].NextSibling = index;
    }
    p->LastChild = index;
  }
  return index;
}

// A child of the given kind (the reader looks up directories and files apart, so a file and
// a directory may share a name).
int FindChild(UmaWriter* w, int parent, const char* name, size_t length, int isDirectory) {
  char* upper = UpperCopy(name, length);
  if (upper == nullptr) return NoNode;
  int found = NoNode;
  for (int c = w->Nodes[parent].FirstChild; c != NoNode; c = w->Nodes[c].NextSibling) {
    // Both sides are upper case, so "Readme" finds "README".
    if (w->Nodes[c].IsDirectory == isDirectory && strcmp(w->Nodes[c].Upper, upper) == 0) {
      found = c;
      break;
    }
  }
  UM_FREE(upper);
  return found;
}

// Byte length of the path component at p, 0 at the end or at a separator.
size_t ComponentLength(const char* p) {
  size_t i = 0;
  while (p[i] != 0 && p[i] != '/' && p[i] != '\\') {
    // A Shift-JIS trail byte can be 0x5C, the backslash, so a double-byte character is stepped
    // over whole. The test of the next byte keeps the step from passing the terminator.
    i += (IsDoubleByteLead(static_cast<unsigned char>(p[i]), NameCharset) && p[i + 1] != 0) ? 2 : 1;
  }
  return i;
}

// Walks (creating directories) to the parent of the last component; returns the last
// component in *last. NoNode on a clash with a file or an empty path.
int WalkPath(UmaWriter* w, const char* path, const char** last, size_t* lastLength) {
  // For "a/b.txt" the first round finds or creates "a" under the root, and the second sees nothing
  // after "b.txt" and returns the index of "a".
  int dir = 0;
  const char* p = path;
  for (;;) {
    while (*p == '/' || *p == '\\') ++p;
    size_t length = ComponentLength(p);
    // Leading separators were skipped, so "/a" means "a", while "" and "/" end here.
    if (length == 0) return NoNode;
    if ((length == 1 && p[0] == '.') || (length == 2 && p[0] == '.' && p[1] == '.')) return NoNode;
    const char* after = p + length;
    while (*after == '/' || *after == '\\') ++after;
    if (*after == 0) {
      *last = p;
      *lastLength = length;
      // The component points into the caller's path and is not terminated at its end, hence the
      // separate length.
      return dir;
    }
    int child = FindChild(w, dir, p, length, 1);
    if (child == NoNode) {
      child = AddNode(w, dir, p, length, 1, nullptr);
      if (child == NoNode) return NoNode;
    }
    dir = child;
    p = after;
  }
}

// Where the key sequence starts for a file's data. From version 5 it is the uncompressed size,
// before that the archive offset: a 100-byte file at offset 5000 starts at 100 in version 5 and at
// 5000 in version 4.
uint64_t DataKeyPosition(const UmaWriter* w, uint64_t absoluteOffset, uint64_t size) {
  return w->Version >= 5 ? size : absoluteOffset;
}

// Scrambles and writes stored bytes at the end of the data area, in pieces.
int WriteData(UmaWriter* w, const unsigned char* bytes, size_t length, uint64_t keyStart) {
  unsigned char piece[65536];
  uint64_t at = w->HeaderSize + w->DataEnd;
  size_t done = 0;
  while (done < length) {
    size_t n = length - done < sizeof(piece) ? length - done : sizeof(piece);
    // Scrambling works in place, so it is done on a copy to leave the caller's data unchanged.
    memcpy(piece, bytes + done, n);
    // Adding done carries the key position on from the previous piece; 150000 bytes go out as
    // 65536, 65536 and 18928.
    ScrambleUmaBytes(piece, n, keyStart + done, w->Key);
    if (WriteAt(w, at + done, piece, n) != 0) return -1;
    done += n;
  }
  // Advanced only once each piece is written; a failed write leaves it where it was.
  w->DataEnd += length;
  return 0;
}

void FreeNodes(UmaWriter* w) {
  for (int i = 0; i < w->NodeCount; ++i) {
    UM_FREE(w->Nodes[i].Name);
    UM_FREE(w->Nodes[i].Upper);
  }
  if (w->Nodes != nullptr) UM_FREE(w->Nodes);
  w->Nodes = nullptr;
  w->NodeCount = w->NodeCapacity = 0;
}

}  // namespace

UmaWriter* UmaWriterCreate(int version, const char* keyString, const UmaWriterSink* sink) {
  if (version < 0 || version > UmaMaxVersion) return nullptr;
  if (sink != nullptr && sink->WriteAt == nullptr) return nullptr;
  UmaWriter* w = static_cast<UmaWriter*>(UM_CALLOC(sizeof(UmaWriter)));
  if (w == nullptr) return nullptr;
  w->Version = version;
  // An empty key string is treated like null.
  DeriveUmaKey(keyString != nullptr && keyString[0] != 0 ? keyString : nullptr, w->Key);
  if (sink != nullptr) {
    // The sink is copied, but its Context must stay usable until the last write.
    w->Sink = *sink;
  } else {
    w->InMemory = 1;
  }
  w->HeaderSize = UmaHeaderSize(version);
  w->LastStored = -1;
  // The root must get index 0, which WalkPath and UmaWriterFinish take for granted.
  if (AddNode(w, NoNode, "", 0, 1, nullptr) != 0) {  // the root
    UmaWriterDestroy(w);
    return nullptr;
  }
  return w;
}

int UmaWriterUseKey(UmaWriter* w, const unsigned char key[UmaKeySize]) {
  // Refused once data bytes are written, because they are already scrambled with the current key.
  if (w == nullptr || key == nullptr || w->DataEnd > 0 || w->Finished) return -1;
  memcpy(w->Key, key, UmaKeySize);
  return 0;
}

int UmaWriterAddDirectory(UmaWriter* w, const char* path, const UmaWriterTimes* times) {
  if (w == nullptr || path == nullptr || w->Finished || w->Failed) return -1;
  const char* last;
  size_t length;
  int parent = WalkPath(w, path, &last, &length);
  if (parent == NoNode) return -1;
  int existing = FindChild(w, parent, last, length, 1);
  // Adding an existing directory succeeds and can replace its times, which is how a directory
  // created on the way to a deeper path gets them.
  if (existing != NoNode) {
    if (times != nullptr) w->Nodes[existing].Times = *times;
    return 0;
  }
  return AddNode(w, parent, last, length, 1, times) == NoNode ? -1 : 0;
}

int UmaWriterAddFile(UmaWriter* w, const char* path, const void* data, size_t size, int compression,
                     const UmaWriterTimes* times) {
  if (w == nullptr || path == nullptr || (data == nullptr && size > 0) || w->Finished || w->Failed) return -1;
  size_t pathLength = strlen(path);
  if (pathLength == 0 || path[pathLength - 1] == '/' || path[pathLength - 1] == '\\') return -1;
  uint64_t sizeLimit = w->Version >= 6 ? ~0ull : 0xFFFFFFFFull;
  if (size > sizeLimit) return -1;
  const char* last;
  size_t length;
  int parent = WalkPath(w, path, &last, &length);
  // The length is checked before any data are written, because a name refused later by AddNode
  // would fail the whole writer.
  if (parent == NoNode || length > MaxNameLength || FindChild(w, parent, last, length, 0) != NoNode) return -1;
  // The block format carries 32-bit sizes, so bigger files are stored.
  int compress = w->Version >= 2 && compression != UmaWriterCompression_Store && size <= 0xF0000000u;
  unsigned char* block = nullptr;
  int64_t blockSize = -1;
  if (compress) {
    size_t bound = UmaBlockBound(size);
    // A bound that is too large leaves block null and blockSize at -1, the same path as a failed
    // encoding.
    block = bound <= TrackedMaxSize ? static_cast<unsigned char*>(UM_ALLOC(bound)) : nullptr;
    if (block != nullptr) blockSize = EncodeUmaBlock(data, size, block, bound);
    // Under Auto a block must be strictly smaller: for 100 bytes, a 99-byte block is kept and a
    // 100-byte one is dropped for plain storage. Auto also falls back to storing when encoding
    // fails, while Force gives up.
    if (blockSize < 0 || (compression == UmaWriterCompression_Auto && static_cast<uint64_t>(blockSize) >= size)) {
      if (compression == UmaWriterCompression_Force) {
        if (block != nullptr) UM_FREE(block);
        return -1;
      }
      compress = 0;
    }
  }
  uint64_t offset = w->DataEnd;
  uint64_t stored = compress ? static_cast<uint64_t>(blockSize) : size;
  // Before version 6 the end of the data must fit in 32 bits. Nothing has been written yet, so the
  // writer stays usable after this refusal.
  if (w->Version < 6 && (offset > 0xFFFFFFFFull || w->HeaderSize + offset + stored > 0xFFFFFFFFull)) {
    if (block != nullptr) UM_FREE(block);
    return -1;
  }
  uint64_t keyStart = DataKeyPosition(w, w->HeaderSize + offset, size);
  int result = compress ? WriteData(w, block, static_cast<size_t>(blockSize), keyStart)
                        : WriteData(w, static_cast<const unsigned char*>(data), size, keyStart);
  if (block != nullptr) UM_FREE(block);
  if (result != 0) {
    // From here on the data area may hold bytes that no entry describes, so the writer accepts
    // nothing more.
    w->Failed = 1;
    return -1;
  }
  int node = AddNode(w, parent, last, length, 0, times);
  if (node == NoNode) {
    w->Failed = 1;
    return -1;
  }
  // Taken after AddNode, which may have moved the array.
  WriterNode* n = &w->Nodes[node];
  n->DataOffset = offset;
  n->Size = size;
  n->StoredSize = stored;
  n->Compressed = compress;
  w->LastStored = static_cast<int64_t>(stored);
  return 0;
}

int64_t UmaWriterLastStoredSize(const UmaWriter* w) { return w != nullptr ? w->LastStored : -1; }

// Numbers the directories, sizes the three table parts, fills them in one buffer, then writes the
// tables and the header. Failing to get the two work arrays leaves the writer unchanged; a later
// failure is final.
int64_t UmaWriterFinish(UmaWriter* w) {
  if (w == nullptr || w->Finished || w->Failed) return -1;
  const int wide = w->Version >= 6;
  const size_t fileEntrySize = UmaFileEntrySize(w->Version);
  const size_t dirEntrySize = UmaDirEntrySize(w->Version);
  // Breadth-first order of directories; file entries follow the same order.
  int* order = static_cast<int*>(UM_ALLOC(sizeof(int) * static_cast<size_t>(w->NodeCount)));
  uint64_t* nameOffsets = static_cast<uint64_t*>(UM_ALLOC(sizeof(uint64_t) * static_cast<size_t>(w->NodeCount)));
  if (order == nullptr || nameOffsets == nullptr) {
    if (order != nullptr) UM_FREE(order);
    if (nameOffsets != nullptr) UM_FREE(nameOffsets);
    return -1;
  }
  int dirCount = 0;
  // The array is also the queue of the walk: directories are appended while earlier ones are read.
  // A root holding A and B, with C inside A, gives root, A, B, C with indexes 0 to 3.
  order[dirCount++] = 0;
  w->Nodes[0].DirIndex = 0;
  for (int i = 0; i < dirCount; ++i) {
    for (int c = w->Nodes[order[i]].FirstChild; c != NoNode; c = w->Nodes[c].NextSibling) {
      if (w->Nodes[c].IsDirectory) {
        w->Nodes[c].DirIndex = static_cast<uint64_t>(dirCount);
        order[dirCount++] = c;
      }
    }
  }
  uint64_t namesSize = 0;
  for (int i = 1; i < w->NodeCount; ++i) {
    nameOffsets[i] = namesSize;
    // A name record is 4 bytes and two copies of the name, each padded to whole 4-byte words with
    // at least one zero byte. "readme" takes 2 words per copy, so 4 + 8 * 2 = 20 bytes.
    namesSize += 4 + 8 * ((strlen(w->Nodes[i].Name) + 4) / 4);
  }
  // The root has no file entry and no name record, hence the count less one.
  uint64_t filesSize = static_cast<uint64_t>(w->NodeCount - 1) * fileEntrySize;
  uint64_t dirsSize = static_cast<uint64_t>(dirCount) * dirEntrySize;
  uint64_t tableSize = namesSize + filesSize + dirsSize;
  uint64_t tableOffset = w->HeaderSize + w->DataEnd;
  int64_t result = -1;
  unsigned char* table = nullptr;
  if (tableSize <= 0xFFFFFFFFull && tableSize <= TrackedMaxSize && (wide || tableOffset + tableSize <= 0xFFFFFFFFull)) {
    // Zeroed memory supplies the terminators and padding of the names.
    table = static_cast<unsigned char*>(UM_CALLOC(static_cast<size_t>(tableSize)));
  }
  if (table != nullptr) {
    // Names.
    for (int i = 1; i < w->NodeCount; ++i) {
      const WriterNode* n = &w->Nodes[i];
      size_t length = strlen(n->Name);
      size_t words = (length + 4) / 4;
      unsigned char* p = table + nameOffsets[i];
      uint32_t parity = 0;
      // The sum is taken over the upper-case bytes, so it does not depend on letter case: "ab"
      // gives 65 + 66 = 131.
      for (size_t k = 0; k < length; ++k) parity += static_cast<unsigned char>(n->Upper[k]);
      PutLe16(p, words);
      PutLe16(p + 2, parity & 0xFFFF);
      memcpy(p + 4, n->Upper, length);
      memcpy(p + 4 + words * 4, n->Name, length);
    }
    // File entries, directory by directory, and the directory entries.
    uint64_t fileOffset = 0;
    for (int d = 0; d < dirCount; ++d) {
      const WriterNode* dir = &w->Nodes[order[d]];
      uint64_t first = fileOffset;
      uint64_t count = 0;
      for (int c = dir->FirstChild; c != NoNode; c = w->Nodes[c].NextSibling) {
        const WriterNode* n = &w->Nodes[c];
        UmaFileEntry entry = {};
        entry.NameOffset = nameOffsets[c];
        entry.Attributes = n->IsDirectory ? UmaDirectoryAttribute : FileAttribute;
        entry.Creation = n->Times.Creation;
        entry.LastAccess = n->Times.LastAccess;
        entry.LastWrite = n->Times.LastWrite;
        // For a directory this is the byte offset of its own record within the directory entries.
        entry.DataOffset = n->IsDirectory ? n->DirIndex * dirEntrySize : n->DataOffset;
        entry.Size = n->IsDirectory ? 0 : n->Size;
        entry.StoredSize = n->StoredSize;
        entry.Compressed = n->Compressed;
        EncodeUmaFileEntry(&entry, w->Version, table + namesSize + fileOffset);
        // A directory's own entry lies here, among its parent's entries.
        if (n->IsDirectory) w->Nodes[c].SelfOffset = fileOffset;
        fileOffset += fileEntrySize;
        count += 1;
      }
      // All ones, in the width of the version, stand for the root's missing own entry and parent.
      uint64_t none = wide ? ~0ull : 0xFFFFFFFFull;
      UmaDirEntry entry = {none, none, count, count > 0 ? first : 0};
      if (d > 0) {
        // Already set, because breadth-first order handles a parent before its subdirectories.
        entry.Self = dir->SelfOffset;
        entry.Parent = w->Nodes[dir->Parent].DirIndex * dirEntrySize;
      }
      EncodeUmaDirEntry(&entry, w->Version, table + namesSize + filesSize + static_cast<uint64_t>(d) * dirEntrySize);
    }
    // The tables follow the same version split as file data: key position 0 from version 5, the
    // archive offset before it.
    ScrambleUmaBytes(table, static_cast<size_t>(tableSize), w->Version >= 5 ? 0 : tableOffset, w->Key);
    unsigned char header[48] = {};
    UmaHeaderFields fields = {w->Version, static_cast<uint32_t>(tableSize), w->HeaderSize, tableOffset, namesSize,
                              namesSize + filesSize, NameCodePage, 0, static_cast<size_t>(w->HeaderSize)};
    EncodeUmaHeader(&fields, header);
    ScrambleUmaBytes(header, static_cast<size_t>(w->HeaderSize), 0, w->Key);
    // The header goes last and only if the tables were written.
    if (WriteAt(w, tableOffset, table, static_cast<size_t>(tableSize)) == 0 &&
        WriteAt(w, 0, header, static_cast<size_t>(w->HeaderSize)) == 0) {
      result = static_cast<int64_t>(tableOffset + tableSize);
    }
    UM_FREE(table);
  }
  UM_FREE(order);
  UM_FREE(nameOffsets);
  if (result < 0) {
    w->Failed = 1;
  } else {
    w->Finished = 1;
  }
  return result;
}

void* UmaWriterTakeImage(UmaWriter* w, size_t* size) {
  if (w == nullptr || !w->InMemory || !w->Finished || w->Image == nullptr) return nullptr;
  void* image = w->Image;
  if (size != nullptr) *size = w->ImageSize;
  // Cleared so that UmaWriterDestroy does not free what the caller now owns; a second call returns
  // null.
  w->Image = nullptr;
  w->ImageSize = w->ImageCapacity = 0;
  return image;
}

// Frees the writer without finishing the archive; tables and header are written only by
// UmaWriterFinish.
int UmaWriterDestroy(UmaWriter* w) {
  if (w == nullptr) return -1;
  FreeNodes(w);
  if (w->Image != nullptr) UM_FREE(w->Image);
  UM_FREE(w);
  return 0;
}
