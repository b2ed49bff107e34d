// ----------------------------------------------------------------------------
// Plain disk files over POSIX descriptors. Engine paths are multi-byte text in the engine's
// code page; they are converted to UTF-8 here, the OS's own encoding (a UTF-8 engine's are
// not converted at all).
// ----------------------------------------------------------------------------
#include "../PlatformFile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "../PlatformCharset.h"
#include "../UmBaseFunc.h"

// Gives the engine file, folder and search calls that take paths in its own code page and run on
// UTF-8 names. A path goes through ToOsPath before it reaches the OS, and names coming back go
// through PlatformUtf8ToCodePage. Open files and searches are heap handles the caller must close.
// Case-blind lookup walks a path one component at a time through cached folder listings, which
// share one lock and are checked against the folder on disk at each use.
struct PlatformFile {
  int Descriptor;
};

// 932 stands in while the engine reports code page 0.
static int PathCodePage() {
  int codePage = GetEngineCodePage();
  return codePage != 0 ? codePage : 932;
}

// Engine path to an OS path; ASCII paths, and every path of a UTF-8 engine, are used as
// they are.
static const char* ToOsPath(const char* path, char* buffer, size_t size) {
  if (PathCodePage() == 65001) return path;
  bool ascii = true;
  // In the double-byte code pages a second byte can fall below 0x80 but a lead byte cannot, so
  // this scan finds each path that needs converting.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p != 0; ++p) {
    if (*p >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return path;
  // The result is either path or buffer, so both must stay alive while it is used. A path that
  // does not convert is tried unchanged.
  if (PlatformCodePageToUtf8(PathCodePage(), path, buffer, size) < 0) return path;
  return buffer;
}

PlatformFile* PlatformFileOpen(const char* path, int mode) {
  if (path == nullptr) return nullptr;
  char osPath[PATH_MAX * 2];
  const char* name = ToOsPath(path, osPath, sizeof(osPath));
  int flags = O_CLOEXEC;
  switch (mode) {
    case PlatformFileMode_Read: flags |= O_RDONLY; break;
    case PlatformFileMode_Write: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case PlatformFileMode_Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    default: return nullptr;
  }
  int fd = open(name, flags, 0644);
  if (fd < 0) return nullptr;
  // Opening a folder read-only succeeds on Linux, so it has to be refused here; the write modes
  // already fail on one in open.
  if (mode == PlatformFileMode_Read) {
    struct stat info;
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
      close(fd);
      return nullptr;
    }
  }
  // The non-throwing new lets a failed allocation reach the next line, which gives the descriptor
  // back.
  PlatformFile* file = new (std::nothrow) PlatformFile{fd};
  if (file == nullptr) close(fd);
  return file;
}

// Loops because read may deliver less than asked. With 60 bytes left and 100 asked for, one pass
// gets 60, the next gets 0, and the result is 60. An error gives -1 only when nothing was read
// before it; otherwise the shorter count is returned.
int64_t PlatformFileRead(PlatformFile* file, void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = read(file->Descriptor, static_cast<char*>(buffer) + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

int64_t PlatformFileWrite(PlatformFile* file, const void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t put = write(file->Descriptor, static_cast<const char*>(buffer) + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    // Zero also ends the loop, which would otherwise spin without progress.
    if (put <= 0) return done > 0 ? static_cast<int64_t>(done) : -1;
    done += static_cast<size_t>(put);
  }
  return static_cast<int64_t>(done);
}

int64_t PlatformFileSeek(PlatformFile* file, int64_t offset, int whence) {
  // 1 is from the current position, 2 from the end, and other values count from the start.
  int how = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
  off_t result = lseek(file->Descriptor, static_cast<off_t>(offset), how);
  return result < 0 ? -1 : static_cast<int64_t>(result);
}

int64_t PlatformFileSize(PlatformFile* file) {
  struct stat info;
  if (fstat(file->Descriptor, &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

int PlatformFileClose(PlatformFile* file) {
  if (file == nullptr) return -1;
  close(file->Descriptor);
  delete file;
  return 0;
}

// unlink does not remove folders, so a folder's path gives -1.
int PlatformFileDelete(const char* path) {
  char osPath[PATH_MAX * 2];
  return unlink(ToOsPath(path, osPath, sizeof(osPath))) == 0 ? 0 : -1;
}

int PlatformGetCurrentDirectory(char* out, size_t outSize) {
  char osPath[PATH_MAX];
  if (getcwd(osPath, sizeof(osPath)) == nullptr) return -1;
  if (PlatformUtf8ToCodePage(PathCodePage(), osPath, out, outSize) < 0) return -1;
  return 0;
}

void PlatformDebugOutput(const char* text) {
  // Converted text beyond 4095 bytes is cut at a character boundary.
  char utf8[4096];
  if (PlatformCodePageToUtf8(PathCodePage(), text, utf8, sizeof(utf8)) < 0) {
    fputs(text, stderr);
    return;
  }
  fputs(utf8, stderr);
}

// pread leaves the descriptor's position alone, so this does not disturb PlatformFileRead or
// PlatformFileSeek on the same handle.
int64_t PlatformFileReadAt(PlatformFile* file, void* buffer, size_t size, int64_t offset) {
  if (file == nullptr || offset < 0) return -1;
  size_t done = 0;
  while (done < size) {
    ssize_t got = pread(file->Descriptor, static_cast<char*>(buffer) + done, size - done,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

// The current folder belongs to the whole process: relative paths given to the other functions, on
// any thread, start from it afterwards.
int PlatformSetCurrentDirectory(const char* path) {
  if (path == nullptr) return -1;
  char osPath[PATH_MAX * 2];
  return chdir(ToOsPath(path, osPath, sizeof(osPath))) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- Letter case

namespace {

// A listing holds good while device, inode and change time all match the folder. Adding, removing
// or renaming an entry moves the time; another folder put at the same path changes the inode.
struct FolderListing {
  dev_t Device;
  ino_t Inode;
  struct timespec Changed;
  std::vector<std::string> Names;
};

// Listings of the folders looked through, keyed by their path on disk.
struct PathCacheState {
  TracedLock Lock;
  std::unordered_map<std::string, FolderListing> Folders;
};
PathCacheState PathCache;
constexpr size_t PathCacheMaxFolders = 512;

// b points into the middle of a path and is not terminated at bLength, hence the explicit length.
// MemEqualNoCase returns 0 for equal.
bool EqualNoCase(const std::string& a, const char* b, size_t bLength) {
  return a.size() == bLength && MemEqualNoCase(a.data(), b, bLength) == 0;
}

// The folder's names, read again only when the folder changed. Caller holds the lock.
const FolderListing* ListFolder(const std::string& folder) {
  struct stat info;
  // The empty key stands for the root, since resolved paths are built as "/name" pieces.
  if (stat(folder.empty() ? "/" : folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return nullptr;
  auto found = PathCache.Folders.find(folder);
  if (found != PathCache.Folders.end()) {
    const FolderListing& listing = found->second;
    if (listing.Device == info.st_dev && listing.Inode == info.st_ino &&
        listing.Changed.tv_sec == info.st_mtim.tv_sec && listing.Changed.tv_nsec == info.st_mtim.tv_nsec)
      return &listing;
  }
  DIR* dir = opendir(folder.empty() ? "/" : folder.c_str());
  if (dir == nullptr) return nullptr;
  // At the limit the whole cache goes, which invalidates listings returned earlier. The resolver
  // copies its match into its own string before it asks for another folder.
  if (PathCache.Folders.size() >= PathCacheMaxFolders) PathCache.Folders.clear();
  FolderListing& listing = PathCache.Folders[folder];
  listing.Device = info.st_dev;
  listing.Inode = info.st_ino;
  // This time was taken before the names are read, so a change during the reading shows up as a
  // different time at the next lookup.
  listing.Changed = info.st_mtim;
  listing.Names.clear();
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    listing.Names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return &listing;
}

}  // namespace

// Rebuilds an absolute path in its spelling on disk: "/Data/A.OGG" becomes "/data/a.ogg" if those
// are the names there. Each component must exist, the last one included.
int PlatformResolvePathNoCase(const char* path, char* out, size_t outSize) {
  if (path == nullptr || out == nullptr || outSize == 0) return -1;
  char osPath[PATH_MAX * 2];
  const char* name = ToOsPath(path, osPath, sizeof(osPath));
  if (name[0] != '/') return -1;

  // Held for the whole walk, because listing and match point into the cache.
  UM_LOCK(&PathCache.Lock);
  std::string resolved;
  const char* p = name;
  bool ok = true;
  while (ok && *p != 0) {
    while (*p == '/') ++p;
    if (*p == 0) break;
    const char* end = strchr(p, '/');
    size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if ((length == 1 && p[0] == '.') || (length == 2 && p[0] == '.' && p[1] == '.')) {
      // Listings leave these two out, so they are copied as they are and the OS follows them.
      resolved.append("/").append(p, length);
    } else {
      const FolderListing* listing = ListFolder(resolved);
      const std::string* match = nullptr;
      if (listing != nullptr) {
        // The exact name wins over other spellings; otherwise the first in listing order.
        for (const std::string& candidate : listing->Names) {
          if (candidate.size() == length && memcmp(candidate.data(), p, length) == 0) {
            match = &candidate;
            break;
          }
          // The search goes on after this match, as an exact one may still follow.
          if (match == nullptr && EqualNoCase(candidate, p, length)) match = &candidate;
        }
      }
      if (match == nullptr) {
        ok = false;
      } else {
        resolved.append("/").append(*match);
      }
    }
    p += length;
  }
  UM_UNLOCK(&PathCache.Lock);
  if (!ok) return -1;
  if (resolved.empty()) resolved = "/";
  struct stat info;
  // A listed name can be a link whose target is gone; stat follows it and fails.
  if (stat(resolved.c_str(), &info) != 0) return -1;
  if (PlatformUtf8ToCodePage(PathCodePage(), resolved.c_str(), out, outSize) < 0) return -1;
  return 0;
}

void PlatformForgetPathCache() {
  UM_LOCK(&PathCache.Lock);
  PathCache.Folders.clear();
  UM_UNLOCK(&PathCache.Lock);
}

// ---------------------------------------------------------------- Directory searches

struct PlatformFind {
  DIR* Dir;
  std::string Folder;   // on disk, with a trailing "/" unless empty
  std::string Pattern;  // the last component
};

namespace {

bool FillFindInfo(PlatformFind* find, const char* entryName, PlatformFindInfo* info) {
  std::string full = find->Folder + entryName;
  struct statx extended;
  memset(info, 0, sizeof(*info));
  // Links are followed, so size and type are the target's. A dangling link fails here and
  // NextMatch passes over it.
  if (statx(AT_FDCWD, full.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &extended) != 0) return false;
  info->IsDirectory = S_ISDIR(extended.stx_mode) ? 1 : 0;
  info->Size = info->IsDirectory ? 0 : static_cast<int64_t>(extended.stx_size);
  info->WrittenUnixSeconds = extended.stx_mtime.tv_sec;
  // Not every file system records a creation time; the status change time takes its place.
  info->CreatedUnixSeconds = (extended.stx_mask & STATX_BTIME) != 0 ? extended.stx_btime.tv_sec : extended.stx_ctime.tv_sec;
  if (PlatformUtf8ToCodePage(PathCodePage(), entryName, info->Name, sizeof(info->Name)) < 0) {
    // The zeroed structure and the size less one keep the name terminated.
    strncpy(info->Name, entryName, sizeof(info->Name) - 1);
  }
  return true;
}

bool NextMatch(PlatformFind* find, PlatformFindInfo* info) {
  // "*.*" means every name, with or without a dot.
  const char* pattern = find->Pattern == "*.*" ? "*" : find->Pattern.c_str();
  // The open folder stream remembers the place, so each call continues after the last entry. "."
  // and ".." are not filtered out here, unlike in ListFolder.
  while (struct dirent* entry = readdir(find->Dir)) {
    // Names on disk are UTF-8 and, as the engine's file names, matched regardless of case.
    if (!WildcardMatch(pattern, entry->d_name, WildcardCharsetUtf8, 1)) continue;
    if (FillFindInfo(find, entry->d_name, info)) return true;
  }
  return false;
}

}  // namespace

PlatformFind* PlatformFindFirst(const char* pattern, PlatformFindInfo* info) {
  if (pattern == nullptr || info == nullptr) return nullptr;
  char osPath[PATH_MAX * 2];
  std::string text = ToOsPath(pattern, osPath, sizeof(osPath));
  size_t slash = text.find_last_of('/');
  PlatformFind* find = new (std::nothrow) PlatformFind();
  if (find == nullptr) return nullptr;
  if (slash == std::string::npos) {
    find->Pattern = text;
  } else {
    find->Folder = text.substr(0, slash + 1);
    find->Pattern = text.substr(slash + 1);
  }
  if (find->Pattern.empty()) find->Pattern = "*";
  find->Dir = opendir(find->Folder.empty() ? "." : find->Folder.c_str());
  if (find->Dir == nullptr || !NextMatch(find, info)) {
    PlatformFindClose(find);
    return nullptr;
  }
  return find;
}

// -1 at the end does not free the search; PlatformFindClose still has to be called.
int PlatformFindNext(PlatformFind* find, PlatformFindInfo* info) {
  if (find == nullptr || info == nullptr) return -1;
  return NextMatch(find, info) ? 0 : -1;
}

void PlatformFindClose(PlatformFind* find) {
  if (find == nullptr) return;
  // Dir is null when PlatformFindFirst could not open the folder and cleans up through here.
  if (find->Dir != nullptr) closedir(find->Dir);
  delete find;
}
