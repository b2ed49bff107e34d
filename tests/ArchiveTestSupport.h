// Helpers of the archive suites: building archives in memory and reaching their plain tables.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "UmArchiveWriter.h"
#include "UmArchive_.h"
#include "UmMemory.h"

struct TestEntry {
  std::string Path;
  std::string Data;
  int Compression = UmaWriterCompression_Auto;
  bool Directory = false;
};

// An archive image built by the engine's writer; empty on failure.
inline std::string BuildArchive(int version, const std::vector<TestEntry>& entries, const char* key = nullptr,
                                const unsigned char* rawKey = nullptr) {
  UmaWriter* w = UmaWriterCreate(version, key, nullptr);
  if (w == nullptr) return std::string();
  if (rawKey != nullptr) UmaWriterUseKey(w, rawKey);
  bool ok = true;
  for (const TestEntry& e : entries) {
    UmaWriterTimes times = {0x01D0000000000000ull, 0x01D0000000000001ull, 0x01D9A00000000000ull};
    int r = e.Directory ? UmaWriterAddDirectory(w, e.Path.c_str(), &times)
                        : UmaWriterAddFile(w, e.Path.c_str(), e.Data.data(), e.Data.size(), e.Compression, &times);
    if (r != 0) ok = false;
  }
  std::string image;
  if (ok && UmaWriterFinish(w) > 0) {
    size_t size = 0;
    void* bytes = UmaWriterTakeImage(w, &size);
    if (bytes != nullptr) {
      image.assign(static_cast<const char*>(bytes), size);
      UM_FREE(bytes);
    }
  }
  UmaWriterDestroy(w);
  return image;
}

// The layout of an archive image, read from its header with the default key.
struct PlainLayout {
  int Version = 0;
  size_t HeaderSize = 0;
  uint64_t TableOffset = 0;
  uint64_t TableSize = 0;
  uint64_t FileTable = 0;
  uint64_t DirTable = 0;
  uint64_t DataOffset = 0;
};

inline uint64_t GetLe(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
inline void SetLe(std::string& s, size_t at, int bytes, uint64_t v) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// XORs the header and the table area of an image with the key (plain <-> scrambled) at the
// positions the reader uses. Call once to get plain tables, change them, call again with the
// same layout to scramble them back. Data stay scrambled throughout.
inline PlainLayout ToggleTables(std::string& image, const PlainLayout* known = nullptr, const char* keyString = nullptr) {
  unsigned char key[UmaKeySize];
  DeriveUmaKey(keyString, key);
  PlainLayout layout;
  if (known != nullptr) {
    layout = *known;
  } else {
    std::string header = image.substr(0, 48);
    ScrambleUmaBytes(header.data(), header.size(), 0, key);
    layout.Version = static_cast<int>(GetLe(header, 2, 2));
    bool wide = layout.Version >= 6;
    layout.HeaderSize = wide ? 48 : layout.Version >= 4 ? 28 : 24;
    layout.TableSize = GetLe(header, 4, 4);
    layout.DataOffset = GetLe(header, 8, wide ? 8 : 4);
    layout.TableOffset = GetLe(header, wide ? 16 : 12, wide ? 8 : 4);
    layout.FileTable = GetLe(header, wide ? 24 : 16, wide ? 8 : 4);
    layout.DirTable = GetLe(header, wide ? 32 : 20, wide ? 8 : 4);
  }
  ScrambleUmaBytes(image.data() + layout.TableOffset, layout.TableSize, layout.Version >= 5 ? 0 : layout.TableOffset,
                   key);
  ScrambleUmaBytes(image.data(), layout.HeaderSize, 0, key);
  return layout;
}

// Every byte of an entry read through the engine's stream, or "<missing>".
inline std::string ReadEntry(UmaArchive* archive, const char* path, size_t chunk = 4096) {
  UmaArchiveStream* s = OpenArchiveEntryIn(archive, path, 0);
  if (s == nullptr) return "<missing>";
  std::string out;
  std::vector<char> buffer(chunk);
  for (;;) {
    size_t n = ReadArchiveEntry(s, buffer.data(), buffer.size());
    if (n == 0) break;
    out.append(buffer.data(), n);
  }
  CloseArchiveEntry(s);
  return out;
}
