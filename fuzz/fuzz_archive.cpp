// Opens any bytes as an archive held in memory (kept scrambled, and unscrambled in place),
// lists every directory, reads every entry, and checks that closing restores the image.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "UmArchive_.h"

namespace {

// Walks depth first. seen and budget are shared by the whole recursion, so they bound the total
// work on one archive, not the work per directory.
void Walk(UmaArchive* archive, const std::string& dir, std::vector<uint64_t>* seen, int* budget) {
  std::string pattern = dir.empty() ? "*" : dir + "/*";
  UmaFindInfo info;
  UmaArchiveSearch* search = FindFirstArchiveEntryIn(archive, pattern.c_str(), &info);
  if (search == nullptr) return;
  std::vector<std::string> subdirs;
  do {
    // Once spent, the budget stays negative, so every later search stops at its first entry.
    if (--*budget < 0) break;
    if (info.IsDotEntry) continue;
    std::string path = dir.empty() ? info.Name : dir + "/" + info.Name;
    if (info.IsDirectory) {
      bool loop = false;
      // A damaged archive can make a directory lead back to itself; comparing places, not names,
      // ends such a cycle.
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
    // Back to the start, so that total counts the whole entry and not just the half after the
    // first seek.
    SeekArchiveEntry(s, 0, 0);
    int64_t total = 0;
    for (size_t n; (n = ReadArchiveEntry(s, buffer, sizeof(buffer))) > 0;) total += static_cast<int64_t>(n);
    if (total != size) abort();  // an entry that opens reads whole
    CloseArchiveEntry(s);
  } while (FindNextArchiveEntry(search, &info) == 0);
  FindCloseArchiveEntry(search);
  // Recursing only after the search is closed keeps one search open at a time, however deep the
  // tree.
  for (const std::string& sub : subdirs) Walk(archive, sub, seen, budget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int mode = 0; mode < 2; ++mode) {
    // A fresh copy for each mode, since opening may change it in place; data stays untouched for
    // the comparison after closing.
    std::vector<uint8_t> image(data, data + size);
    UmaArchive* archive = OpenArchiveImage(image.data(), image.size(), 0, mode == 0, nullptr);
    if (archive == nullptr) continue;
    // Place 0 is entered beforehand, so a subdirectory claiming it is not walked.
    std::vector<uint64_t> seen = {0};
    int budget = 4096;
    Walk(archive, "", &seen, &budget);
    UmaArchiveStream* s = OpenArchiveEntryIn(archive, "A/../B/./C", 0);
    if (s != nullptr) CloseArchiveEntry(s);
    CloseArchive(archive);
    if (size > 0 && memcmp(image.data(), data, size) != 0) abort();  // the image is given back
  }
  return 0;
}
