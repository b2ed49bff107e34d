// ----------------------------------------------------------------------------
// The double-launch marker on Linux: an advisory lock on a file named after the window class
// in $XDG_RUNTIME_DIR (else /tmp), held while the window exists. The lock goes with the
// process, so a crashed instance never blocks the next one.
// ----------------------------------------------------------------------------
#include "../PlatformWindow.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include "../PlatformCharset.h"
#include "../UmBaseFunc.h"

namespace {

int LockDescriptor = -1;

}  // namespace

int PlatformInstanceLockTake(const char* className) {
  if (LockDescriptor >= 0) return 1;
  const char* folder = getenv("XDG_RUNTIME_DIR");
  if (folder == nullptr || folder[0] == '\0') folder = "/tmp";
  char name[512];
  int codePage = GetEngineCodePage();
  if (PlatformCodePageToUtf8(codePage != 0 ? codePage : 932, className, name, sizeof(name)) < 0)
    snprintf(name, sizeof(name), "%s", className);
  // A class name is not a path: keep it inside the folder.
  for (char* p = name; *p != '\0'; ++p)
    if (*p == '/') *p = '_';
  char path[1024];
  if (snprintf(path, sizeof(path), "%s/ulmox-%s.lock", folder, name) >= static_cast<int>(sizeof(path))) return -1;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return 0;
  }
  LockDescriptor = fd;
  return 1;
}

void PlatformInstanceLockRelease() {
  if (LockDescriptor < 0) return;
  flock(LockDescriptor, LOCK_UN);
  close(LockDescriptor);
  LockDescriptor = -1;
}
