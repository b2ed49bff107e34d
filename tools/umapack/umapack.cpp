// umapack - packs a folder into a UMA archive, and lists, tests and extracts archives.
//
// Names inside archives are in the engine's character set (Shift-JIS); names on disk are
// UTF-8. Extraction works through directory descriptors opened without following links, so
// nothing is ever written outside the output folder whatever the archive or the folder holds.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PlatformCharset.h"
#include "UmArchiveWriter.h"
#include "UmArchive_.h"

namespace {

// Packs a folder tree into one archive, and reads archives back to list, test or extract them.
// main parses the options and hands over to one function per command. Pack collects a sorted list
// of items, feeds them to the archive writer and renames a temporary file onto the target at the
// end. The reading commands share one path: OpenArchiveOrFail opens the archive, AllEntries
// flattens its folders into a list with parents before children, and ReadWhole streams an entry's
// data into a sink. Fatal errors leave through Fail, which ends the process with exit code 1.
constexpr int NameCodePage = 932;
constexpr uint64_t FileTimeEpoch = 116444736000000000ull;  // 1970-01-01 in FILETIME units

void Report(const char* format, va_list args) {
  fputs("umapack: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
}

// noreturn lets callers go on after a check without an else branch, and the format attribute has
// the compiler check the arguments. exit() does not run the destructors of local objects, so files
// that must not stay behind have to be removed before the call.
void Fail(const char* format, ...) __attribute__((format(printf, 1, 2), noreturn));
void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Report(format, args);
  va_end(args);
  exit(1);
}

void Warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Report(format, args);
  va_end(args);
}

void Usage(FILE* out) {
  fputs(
      "usage: umapack pack [-k KEY] [-V 5|6] [-0] FOLDER ARCHIVE\n"
      "       umapack list [-k KEY] ARCHIVE\n"
      "       umapack test [-k KEY] ARCHIVE\n"
      "       umapack extract [-k KEY] ARCHIVE FOLDER\n"
      "       umapack --help\n"
      "\n"
      "pack      packs FOLDER into ARCHIVE (version 6 unless -V 5); each file is compressed\n"
      "          unless that does not make it smaller; -0 stores every file as it is\n"
      "list      lists the entries with their sizes and dates\n"
      "test      reads and checks every entry\n"
      "extract   extracts every entry below FOLDER (created if missing)\n"
      "-k KEY    the archive key string (at most 12 characters are used)\n",
      out);
}

// ---------------------------------------------------------------- Progress
struct Progress {
  const char* Verb;
  // Total and Done count bytes and give the percentage; Files and TotalFiles are shown beside it.
  uint64_t Total;
  uint64_t Done;
  uint64_t Files;
  uint64_t TotalFiles;
  // Callers start this at Now(), not 0, so the first line appears after half a second at the
  // earliest.
  double LastShown;
  bool Shown;
};

double Now() {
  timespec t;
  // A monotonic clock keeps the half-second spacing right when the system time is changed.
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// One line at most every half second, so short runs print nothing but the summary.
void ShowProgress(Progress* p, bool last) {
  double now = Now();
  if (!last && now - p->LastShown < 0.5) return;
  // The closing line is printed only if an earlier one was, so a quick run stays silent.
  if (last && !p->Shown) return;
  p->LastShown = now;
  p->Shown = true;
  // With nothing but empty files Total is 0; reporting 100 avoids a division by zero.
  int percent = p->Total > 0 ? static_cast<int>(p->Done * 100 / p->Total) : 100;
  fprintf(stderr, "%s: %llu/%llu files, %d%%\n", p->Verb, static_cast<unsigned long long>(p->Files),
          static_cast<unsigned long long>(p->TotalFiles), percent);
}

// ---------------------------------------------------------------- Names
std::string ToArchiveName(const std::string& utf8) {
  // A Shift-JIS character takes at most two bytes, so twice the UTF-8 length is ample, and the
  // extra 16 leave room for the terminator. An empty result signals failure to the caller.
  std::vector<char> out(utf8.size() * 2 + 16);
  if (PlatformUtf8ToCodePage(NameCodePage, utf8.c_str(), out.data(), out.size()) < 0) return std::string();
  std::string name(out.data());
  // Refuse names that do not survive the way back (characters without a Shift-JIS form).
  std::vector<char> back(name.size() * 3 + 16);
  if (PlatformCodePageToUtf8(NameCodePage, name.c_str(), back.data(), back.size()) < 0) return std::string();
  return std::string(back.data()) == utf8 ? name : std::string();
}

std::string ToDiskName(const std::string& archiveName) {
  // One byte of Shift-JIS can grow to three in UTF-8, as half-width katakana do, hence the factor
  // 3. An empty result means the conversion failed.
  std::vector<char> out(archiveName.size() * 3 + 16);
  if (PlatformCodePageToUtf8(NameCodePage, archiveName.c_str(), out.data(), out.size()) < 0) return std::string();
  return std::string(out.data());
}

uint64_t ToFileTime(const timespec& t) {
  // Dates before 1970 become 0, which FromFileTime turns into a zero time.
  if (t.tv_sec < 0) return 0;
  // FILETIME counts in steps of 100 ns: 1 s and 500 ns after 1970 is the epoch plus 10000005.
  return FileTimeEpoch + static_cast<uint64_t>(t.tv_sec) * 10000000ull + static_cast<uint64_t>(t.tv_nsec) / 100;
}

timespec FromFileTime(uint64_t fileTime) {
  timespec t = {0, 0};
  // Dates up to and including the epoch come back as zero; Extract reads zero seconds as no date
  // to set.
  if (fileTime <= FileTimeEpoch) return t;
  uint64_t units = fileTime - FileTimeEpoch;
  t.tv_sec = static_cast<time_t>(units / 10000000ull);
  t.tv_nsec = static_cast<long>((units % 10000000ull) * 100);
  return t;
}

// ---------------------------------------------------------------- pack
struct PackItem {
  std::string DiskPath;
  std::string ArchivePath;  // Shift-JIS, "/" separated
  bool Directory;
  // The size seen while collecting. Pack checks it again when it opens the file, because the
  // totals and the mapping length depend on it.
  uint64_t Size;
  UmaWriterTimes Times;
};

struct OutputFile {
  int Descriptor;
};

// Writes all of data at the given offset, or returns -1. pwrite may take just part of it, so the
// loop moves pointer, size and offset on together; it does not use the descriptor's own position.
int WriteAtSink(void* context, uint64_t offset, const void* data, size_t size) {
  int fd = static_cast<OutputFile*>(context)->Descriptor;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 is an error too; retrying it could loop forever.
    if (n <= 0) return -1;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

// Files never packed: the archive being written, and an older archive it replaces.
struct SkipFiles {
  struct stat Temporary;
  struct stat Previous;
  bool HasPrevious;
};

// Device and inode identify a file whatever path leads to it, so the archive is recognised inside
// FOLDER however its path was spelled.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void Collect(const std::string& diskDir, const std::string& archiveDir, const SkipFiles& skip,
             std::vector<PackItem>* items) {
  DIR* dir = opendir(diskDir.c_str());
  if (dir == nullptr) Fail("cannot read folder %s: %s", diskDir.c_str(), strerror(errno));
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.push_back(e->d_name);
  }
  // The names are read in full and the folder is closed before descending, so deep trees do not
  // pile up open descriptors.
  closedir(dir);
  // readdir gives no particular order; sorting by bytes makes the order of entries repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string diskPath = diskDir + "/" + name;
    struct stat st;
    // lstat looks at the link itself, so the check below can skip it instead of following it out
    // of the folder or into a cycle.
    if (lstat(diskPath.c_str(), &st) != 0) Fail("cannot read %s: %s", diskPath.c_str(), strerror(errno));
    if (SameFile(st, skip.Temporary) || (skip.HasPrevious && SameFile(st, skip.Previous))) continue;
    if (S_ISLNK(st.st_mode)) {
      Warn("skipping link %s", diskPath.c_str());
      continue;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      Warn("skipping %s: not a file or folder", diskPath.c_str());
      continue;
    }
    std::string archiveName = ToArchiveName(name);
    // A backslash is refused here because ListDirectory rejects names that contain one.
    if (archiveName.empty() || archiveName.find('\\') != std::string::npos) {
      Fail("%s: the name has no form in the archive's character set", diskPath.c_str());
    }
    PackItem item;
    item.DiskPath = diskPath;
    item.ArchivePath = archiveDir.empty() ? archiveName : archiveDir + "/" + archiveName;
    item.Directory = S_ISDIR(st.st_mode);
    item.Size = item.Directory ? 0 : static_cast<uint64_t>(st.st_size);
    item.Times = {ToFileTime(st.st_mtim), ToFileTime(st.st_atim), ToFileTime(st.st_mtim)};
    items->push_back(item);
    // The folder itself is already in the list, so it precedes its contents. item is a local copy,
    // so its path stays valid while the recursion grows the vector.
    if (item.Directory) Collect(diskPath, item.ArchivePath, skip, items);
  }
}

int Pack(const char* key, int version, bool store, const char* folder, const char* archive) {
  struct stat st;
  if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) Fail("%s is not a folder", folder);
  // The temporary lies next to the target, so the final rename stays within one file system. An
  // existing archive is left untouched until that rename.
  std::string temporary = std::string(archive) + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot create %s: %s", temporary.c_str(), strerror(errno));
  SkipFiles skip = {};
  // Both identities must be known before Collect runs, since either file may lie inside the folder
  // being packed.
  fstat(fd, &skip.Temporary);
  skip.HasPrevious = stat(archive, &skip.Previous) == 0;
  std::vector<PackItem> items;
  Collect(folder, "", skip, &items);
  Progress progress = {"packing", 0, 0, 0, 0, Now(), false};
  for (const PackItem& item : items) {
    progress.Total += item.Size;
    if (!item.Directory) progress.TotalFiles += 1;
  }
  OutputFile output = {fd};
  UmaWriterSink sink = {&output, WriteAtSink};
  UmaWriter* writer = UmaWriterCreate(version, key, &sink);
  if (writer == nullptr) Fail("cannot start the archive");
  uint64_t stored = 0;
  // Gives up once the output exists: the temporary is removed first, because Fail does not return.
  // format must hold exactly one %s, filled by what.
  auto abandon = [&](const char* format, const char* what) {
    close(fd);
    unlink(temporary.c_str());
    Fail(format, what);
  };
  for (const PackItem& item : items) {
    if (item.Directory) {
      if (UmaWriterAddDirectory(writer, item.ArchivePath.c_str(), &item.Times) != 0) {
        abandon("cannot add folder %s", item.DiskPath.c_str());
      }
      continue;
    }
    // O_NOFOLLOW makes the open fail if the file has been replaced by a link since Collect looked
    // at it.
    int in = open(item.DiskPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) abandon("cannot open %s", item.DiskPath.c_str());
    struct stat now;
    // Touching a mapping beyond the end of a shortened file raises SIGBUS, so a size that no
    // longer matches ends the run before anything is mapped.
    if (fstat(in, &now) != 0 || static_cast<uint64_t>(now.st_size) != item.Size) {
      close(in);
      abandon("%s changed while packing", item.DiskPath.c_str());
    }
    const void* data = "";
    void* mapped = MAP_FAILED;
    // mmap rejects a length of zero, so an empty file skips the mapping and goes to the writer
    // with size 0 and a non-null pointer.
    if (item.Size > 0) {
      mapped = mmap(nullptr, item.Size, PROT_READ, MAP_PRIVATE, in, 0);
      if (mapped == MAP_FAILED) {
        close(in);
        abandon("cannot read %s", item.DiskPath.c_str());
      }
      data = mapped;
    }
    int added = UmaWriterAddFile(writer, item.ArchivePath.c_str(), data, item.Size,
                                 store ? UmaWriterCompression_Store : UmaWriterCompression_Auto, &item.Times);
    // For an empty file mapped is still MAP_FAILED, and there is nothing to unmap.
    if (mapped != MAP_FAILED) munmap(mapped, item.Size);
    close(in);
    if (added != 0) {
      abandon(version < 6 ? "cannot add %s (a version 5 archive holds at most 4 GB)" : "cannot add %s",
              item.DiskPath.c_str());
    }
    stored += static_cast<uint64_t>(UmaWriterLastStoredSize(writer));
    progress.Done += item.Size;
    progress.Files += 1;
    ShowProgress(&progress, false);
  }
  int64_t total = UmaWriterFinish(writer);
  UmaWriterDestroy(writer);
  if (total < 0) abandon("cannot write the tables of %s", archive);
  // close can report a write error that was held back until now, so it is checked before the
  // rename puts the new file in place.
  if (close(fd) != 0) {
    unlink(temporary.c_str());
    Fail("cannot write %s: %s", archive, strerror(errno));
  }
  // rename replaces an older archive in one step; other programs see either the old file or the
  // complete new one.
  if (rename(temporary.c_str(), archive) != 0) {
    unlink(temporary.c_str());
    Fail("cannot create %s: %s", archive, strerror(errno));
  }
  ShowProgress(&progress, true);
  printf("packed %llu files (%llu bytes) into %s: %lld bytes, version %d\n",
         static_cast<unsigned long long>(progress.TotalFiles), static_cast<unsigned long long>(progress.Total), archive,
         static_cast<long long>(total), version);
  return 0;
}

// ---------------------------------------------------------------- Reading archives
struct Entry {
  // The path stays in the archive's character set because it is used to look the entry up again;
  // ToDiskName converts it for messages and disk names.
  std::string Path;  // Shift-JIS, "/" separated
  bool Directory;
  uint64_t Size;
  uint64_t Attributes;
  uint64_t LastWrite;
};

int OpenArchiveOrFail(const char* key, const char* path) {
  struct stat st;
  // stat comes first so that a missing file is reported with the system's own reason rather than
  // as an unreadable archive.
  if (stat(path, &st) != 0) Fail("cannot open %s: %s", path, strerror(errno));
  // The key is set before the open. key is null when no -k was given. The returned index is later
  // passed to ReleaseArchive.
  SetArchiveKeyString(key);
  int index = OpenArchiveByPath(path);
  if (index < 0) Fail("%s is not a readable archive (wrong key, damaged, or a newer version)", path);
  return index;
}

// Every entry below a directory, depth first; directories seen twice (a damaged archive
// that loops) are reported and not entered again.
void ListDirectory(int archive, const std::string& dir, std::vector<uint64_t>* seen, std::vector<Entry>* out,
                   int* problems) {
  std::string pattern = dir.empty() ? "*" : dir + "/*";
  UmaFindInfo info;
  UmaArchiveSearch* search = FindFirstArchiveEntry(archive, pattern.c_str(), &info);
  if (search == nullptr) return;
  // Entries are gathered here and the search is closed before descending, so one search is open at
  // a time however deep the tree is.
  std::vector<Entry> here;
  do {
    // continue in a do-while jumps to the condition, so skipped entries still advance the search.
    if (info.IsDotEntry) continue;
    std::string name = info.Name;
    // Paths are joined with "/" and split at it again by Extract, so a name holding a separator
    // would turn into extra path components.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
      Warn("%s: unsafe entry name \"%s\"", dir.empty() ? "(root)" : ToDiskName(dir).c_str(), ToDiskName(name).c_str());
      *problems += 1;
      continue;
    }
    Entry e;
    e.Path = dir.empty() ? info.Name : dir + "/" + info.Name;
    e.Directory = info.IsDirectory != 0;
    e.Size = info.Size;
    e.Attributes = info.Attributes;
    e.LastWrite = info.LastWriteTime;
    if (e.Directory) {
      // Place tells folders apart here. A second folder with a known Place is left out of the list
      // as well, which keeps the recursion finite.
      if (std::find(seen->begin(), seen->end(), info.Place) != seen->end()) {
        Warn("%s: folder loops back into the archive", e.Path.c_str());
        *problems += 1;
        continue;
      }
      seen->push_back(info.Place);
    }
    here.push_back(e);
  } while (FindNextArchiveEntry(search, &info) == 0);
  FindCloseArchiveEntry(search);
  for (const Entry& e : here) {
    out->push_back(e);
    if (e.Directory) ListDirectory(archive, e.Path, seen, out, problems);
  }
}

std::vector<Entry> AllEntries(int archive, int* problems) {
  // Starting with 0 means that a folder entry leading back to the root is caught as a loop.
  std::vector<uint64_t> seen = {0};  // the root
  std::vector<Entry> entries;
  ListDirectory(archive, "", &seen, &entries, problems);
  return entries;
}

int List(const char* key, const char* path) {
  int archive = OpenArchiveOrFail(key, path);
  int problems = 0;
  std::vector<Entry> entries = AllEntries(archive, &problems);
  uint64_t files = 0, bytes = 0, storedBytes = 0;
  printf("%12s %12s  %-19s  %s\n", "size", "stored", "modified", "name");
  for (const Entry& e : entries) {
    UmaFindDate d;
    FileTimeToLocalDate(e.LastWrite, &d);
    char date[32];
    snprintf(date, sizeof(date), "%04d-%02d-%02d %02d:%02d:%02d", d.Year, d.Month, d.Day, d.Hour, d.Minute, d.Second);
    std::string name = ToDiskName(e.Path);
    if (e.Directory) {
      printf("%12s %12s  %-19s  %s/\n", "", "", date, name.c_str());
      continue;
    }
    uint64_t offset = 0, stored = 0;
    // An entry whose place cannot be found is still printed, with a question mark, but does not
    // count in the totals; the listing goes on.
    if (GetArchiveEntryPlace(archive, e.Path.c_str(), &offset, &stored) != 0) {
      printf("%12llu %12s  %-19s  %s  (damaged)\n", static_cast<unsigned long long>(e.Size), "?", date, name.c_str());
      problems += 1;
      continue;
    }
    printf("%12llu %12llu  %-19s  %s\n", static_cast<unsigned long long>(e.Size),
           static_cast<unsigned long long>(stored), date, name.c_str());
    files += 1;
    bytes += e.Size;
    storedBytes += stored;
  }
  printf("%llu files, %llu bytes, %llu stored\n", static_cast<unsigned long long>(files),
         static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(storedBytes));
  ReleaseArchive(archive);
  // Problems turn into exit code 1 only here, after the whole table and its totals have been
  // printed.
  if (problems > 0) Fail("%s is damaged: %d problems", path, problems);
  return 0;
}

// Reads one entry whole through the engine's stream, handing each piece to sink; 0 or -1.
template <typename Sink>
int ReadWhole(int archive, const Entry& e, Sink sink) {
  UmaArchiveStream* s = OpenArchiveEntry(archive, e.Path.c_str(), 0);
  if (s == nullptr) return -1;
  std::vector<char> buffer(1 << 16);
  uint64_t got = 0;
  int result = 0;
  for (;;) {
    size_t n = ReadArchiveEntry(s, buffer.data(), buffer.size());
    // A read of 0 ends the loop, whether at the end or early; comparing got with the recorded size
    // below tells the two apart.
    if (n == 0) break;
    // A non-zero result from the sink stops the reading and makes the whole call fail, but the
    // stream is still closed.
    if (sink(buffer.data(), n) != 0) {
      result = -1;
      break;
    }
    got += n;
  }
  CloseArchiveEntry(s);
  return result == 0 && got == e.Size ? 0 : -1;
}

int Test(const char* key, const char* path) {
  int archive = OpenArchiveOrFail(key, path);
  int problems = 0;
  std::vector<Entry> entries = AllEntries(archive, &problems);
  Progress progress = {"testing", 0, 0, 0, 0, Now(), false};
  for (const Entry& e : entries) {
    if (!e.Directory) {
      progress.Total += e.Size;
      progress.TotalFiles += 1;
    }
  }
  for (const Entry& e : entries) {
    if (e.Directory) continue;
    // The sink throws the data away; reading the entry through and matching its size is the test.
    if (ReadWhole(archive, e, [](const char*, size_t) { return 0; }) != 0) {
      Warn("%s: damaged entry", ToDiskName(e.Path).c_str());
      problems += 1;
    }
    // A damaged entry counts with its full size too, so the percentage still reaches 100.
    progress.Done += e.Size;
    progress.Files += 1;
    ShowProgress(&progress, false);
  }
  ShowProgress(&progress, true);
  ReleaseArchive(archive);
  if (problems > 0) Fail("%s: %d of %llu entries damaged", path, problems, static_cast<unsigned long long>(progress.TotalFiles));
  printf("%s: %llu files OK\n", path, static_cast<unsigned long long>(progress.TotalFiles));
  return 0;
}

// A name component that is safe to create inside a folder.
bool SafeComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

// Opens (creating when missing) the folder of an entry below root, one component at a time,
// never following a link. -1 with errno on failure.
int OpenParent(int root, const std::vector<std::string>& parts) {
  // Working on a duplicate lets the loop close each folder it leaves without closing the caller's
  // root. The caller owns the returned descriptor.
  int dir = dup(root);
  // Stops before the last part, which is the entry itself: for a/b/c.txt it creates and opens a,
  // then b, and returns b.
  for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    if (mkdirat(dir, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      close(dir);
      return -1;
    }
    // Opening relative to a held descriptor pins the folders already passed, and O_NOFOLLOW
    // refuses a link in this step. A failure leaves dir at -1, which ends the loop.
    int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    dir = next;
  }
  return dir;
}

int Extract(const char* key, const char* path, const char* folder) {
  int archive = OpenArchiveOrFail(key, path);
  int problems = 0;
  std::vector<Entry> entries = AllEntries(archive, &problems);
  if (problems > 0) Fail("%s is damaged: %d problems; nothing extracted", path, problems);
  // Check every name before writing anything.
  std::vector<std::vector<std::string>> parts(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.Attributes & 0x400) Fail("%s: links are not extracted", ToDiskName(e.Path).c_str());
    std::string disk = ToDiskName(e.Path);
    if (disk.empty()) Fail("an entry name cannot be converted");
    // The archive's own names were joined with "/", so split the archive form first.
    size_t start = 0;
    // "a/b" gives "a" at the first slash, then "b" when no slash is left. At least one component
    // is stored or the program ends, so parts[i].back() below has something to return.
    for (;;) {
      size_t slash = e.Path.find('/', start);
      std::string component = ToDiskName(e.Path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (!SafeComponent(component)) {
        Fail("refusing entry %s: its name would leave the output folder", disk.c_str());
      }
      parts[i].push_back(component);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  if (mkdir(folder, 0755) != 0 && errno != EEXIST) Fail("cannot create %s: %s", folder, strerror(errno));
  // O_NOFOLLOW is absent here, so the output folder named by the user may itself be a link.
  int root = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) Fail("cannot open %s: %s", folder, strerror(errno));
  Progress progress = {"extracting", 0, 0, 0, 0, Now(), false};
  for (const Entry& e : entries) {
    if (!e.Directory) {
      progress.Total += e.Size;
      progress.TotalFiles += 1;
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    std::string disk = ToDiskName(e.Path);
    int dir = OpenParent(root, parts[i]);
    if (dir < 0) Fail("cannot create the folder of %s: %s", disk.c_str(), errno == ELOOP || errno == ENOTDIR ? "a link or file stands in the way" : strerror(errno));
    const char* leaf = parts[i].back().c_str();
    timespec times[2] = {FromFileTime(e.LastWrite), FromFileTime(e.LastWrite)};
    if (e.Directory) {
      if (mkdirat(dir, leaf, 0755) != 0 && errno != EEXIST) Fail("cannot create %s: %s", disk.c_str(), strerror(errno));
      // mkdirat also reports EEXIST for a file or a link of that name; this open succeeds only for
      // a real folder.
      int sub = openat(dir, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) Fail("cannot create %s: a link or file stands in the way", disk.c_str());
      close(sub);
      close(dir);
      continue;
    }
    // An existing file of the same name is emptied and overwritten.
    int out = openat(dir, leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) Fail("cannot create %s: %s", disk.c_str(), errno == ELOOP ? "a link stands in the way" : strerror(errno));
    // write may take just part of a piece, so the sink loops until all of it is out; returning -1
    // stops ReadWhole.
    int read = ReadWhole(archive, e, [out](const char* data, size_t n) {
      while (n > 0) {
        ssize_t w = write(out, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        data += w;
        n -= static_cast<size_t>(w);
      }
      return 0;
    });
    // The date is set after the last write, since writing would replace it with the current time.
    if (times[0].tv_sec != 0) futimens(out, times);
    // close stands first in the condition so that it runs even when reading has failed.
    if (close(out) != 0 || read != 0) Fail("cannot extract %s: damaged entry or disk full", disk.c_str());
    close(dir);
    progress.Done += e.Size;
    progress.Files += 1;
    ShowProgress(&progress, false);
  }
  close(root);
  ShowProgress(&progress, true);
  ReleaseArchive(archive);
  printf("extracted %llu files into %s\n", static_cast<unsigned long long>(progress.TotalFiles), folder);
  return 0;
}

}  // namespace

// Exit codes: 0 for success, 1 for failures reported through Fail, and 2 for a command line that
// fits no command.
int main(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    Usage(stdout);
    return 0;
  }
  const char* key = nullptr;
  int version = 6;
  bool store = false;
  std::vector<const char*> operands;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-k") {
      // The option takes the next argument whatever it looks like, so a key may begin with a dash.
      if (++i >= argc) Fail("-k needs a key string");
      key = argv[i];
    } else if (a == "-V") {
      if (++i >= argc) Fail("-V needs a version, 5 or 6");
      std::string v = argv[i];
      if (v != "5" && v != "6") Fail("version %s is not supported; use 5 or 6", argv[i]);
      version = v == "5" ? 5 : 6;
    } else if (a == "-0") {
      store = true;
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" does not come here; it counts as an operand.
      Fail("unknown option %s (see umapack --help)", a.c_str());
    } else {
      // Operands are gathered as they come, so options may stand before, between or after them.
      operands.push_back(argv[i]);
    }
  }
  bool packing = command == "pack";
  // Only values that differ from the defaults can be noticed, so -V 6 passes with the other
  // commands.
  if (!packing && (version != 6 || store)) Fail("-V and -0 only apply to pack");
  if (key != nullptr && strlen(key) > 12) Warn("only the first 12 characters of the key are used");
  if (packing && operands.size() == 2) return Pack(key, version, store, operands[0], operands[1]);
  if (command == "list" && operands.size() == 1) return List(key, operands[0]);
  if (command == "test" && operands.size() == 1) return Test(key, operands[0]);
  if (command == "extract" && operands.size() == 2) return Extract(key, operands[0], operands[1]);
  // Reached when no command matched with its operand count; this test picks the message that fits.
  if (command != "pack" && command != "list" && command != "test" && command != "extract") {
    Warn("unknown command %s", command.c_str());
  } else {
    Warn("wrong number of arguments for %s", command.c_str());
  }
  Usage(stderr);
  return 2;
}
