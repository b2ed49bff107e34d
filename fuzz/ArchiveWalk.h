// What the archive fuzz targets do with an archive that opened: list every directory (a
// folder met twice is a loop and is not entered again), read every entry whole after a
// seek to its middle, and look up a path that climbs around. Aborts when an entry that opens
// does not read to its size.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "UmArchive_.h"

inline void WalkArchiveFolder(UmaArchive* archive, const std::string& dir, std::vector<uint64_t>* seen, int* budget) {
  std::string pattern = dir.empty() ? "*" : dir + "/*";
  UmaFindInfo info;
  UmaArchiveSearch* search = FindFirstArchiveEntryIn(archive, pattern.c_str(), &info);
  if (search == nullptr) return;
  std::vector<std::string> subdirs;
  do {
    if (--*budget < 0) break;
    if (info.IsDotEntry) continue;
    std::string path = dir.empty() ? info.Name : dir + "/" + info.Name;
    if (info.IsDirectory) {
      bool loop = false;
      for (uint64_t p : *seen) loop = loop || p == info.Place;
      if (!loop && seen->size() < 64) {
        seen->push_back(info.Place);
        subdirs.push_back(path);
      }
      continue;
    }
    UmaArchiveStream* s = OpenArchiveEntryIn(archive, path.c_str(), 0);
    if (s == nullptr) continue;
    char buffer[512];
    int64_t size = GetArchiveEntryStreamSize(s);
    SeekArchiveEntry(s, size / 2, 0);
    ReadArchiveEntry(s, buffer, sizeof(buffer));
    SeekArchiveEntry(s, 0, 0);
    int64_t total = 0;
    for (size_t n; (n = ReadArchiveEntry(s, buffer, sizeof(buffer))) > 0;) total += static_cast<int64_t>(n);
    if (total != size) abort();  // an entry that opens reads whole
    CloseArchiveEntry(s);
  } while (FindNextArchiveEntry(search, &info) == 0);
  FindCloseArchiveEntry(search);
  for (const std::string& sub : subdirs) WalkArchiveFolder(archive, sub, seen, budget);
}

inline void WalkArchive(UmaArchive* archive) {
  std::vector<uint64_t> seen = {0};
  int budget = 4096;
  WalkArchiveFolder(archive, "", &seen, &budget);
  UmaArchiveStream* s = OpenArchiveEntryIn(archive, "A/../B/./C", 0);
  if (s != nullptr) CloseArchiveEntry(s);
}
