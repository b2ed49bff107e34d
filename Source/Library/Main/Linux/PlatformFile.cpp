// ----------------------------------------------------------------------------
// Plain disk files over POSIX descriptors. Engine paths are multi-byte text in the engine's
// code page; they are converted to UTF-8 here, the OS's own encoding.
// ----------------------------------------------------------------------------
#include "../PlatformFile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "../PlatformCharset.h"
#include "../UmBaseFunc.h"

struct PlatformFile {
  int Descriptor;
};

static int PathCodePage() {
  int codePage = GetEngineCodePage();
  return codePage != 0 ? codePage : 932;
}

// Engine path to an OS path; ASCII paths are used as they are.
static const char* ToOsPath(const char* path, char* buffer, size_t size) {
  bool ascii = true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p != 0; ++p) {
    if (*p >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return path;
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
  if (mode == PlatformFileMode_Read) {
    struct stat info;
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
      close(fd);
      return nullptr;
    }
  }
  PlatformFile* file = new (std::nothrow) PlatformFile{fd};
  if (file == nullptr) close(fd);
  return file;
}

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
    if (put <= 0) return done > 0 ? static_cast<int64_t>(done) : -1;
    done += static_cast<size_t>(put);
  }
  return static_cast<int64_t>(done);
}

int64_t PlatformFileSeek(PlatformFile* file, int64_t offset, int whence) {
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
  char utf8[4096];
  if (PlatformCodePageToUtf8(PathCodePage(), text, utf8, sizeof(utf8)) < 0) {
    fputs(text, stderr);
    return;
  }
  fputs(utf8, stderr);
}
