// ----------------------------------------------------------------------------
// Example: reading data files, plain and packed, and reading one in the background.
//
// Initialise: the file layer, the File handle type and the background loader. Update: write
// a folder Data with two files, pack the same files into Data.uma beside it, and read
// Data/hello.txt (the archive wins over the plain file), then read it with background
// loading on. Shut down: stop the loader, remove what was written.
// ----------------------------------------------------------------------------
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "PlatformFile.h"
#include "UmASyncLoad.h"
#include "UmArchiveWriter.h"
#include "UmBaseFunc.h"
#include "UmFile.h"
#include "UmHandle.h"
#include "UmMemory.h"
#include "UmSystem.h"

static void WriteFile(const char* path, const void* data, size_t size) {
  PlatformFile* file = PlatformFileOpen(path, PlatformFileMode_Write);
  if (file == nullptr) return;
  PlatformFileWrite(file, data, size);
  PlatformFileClose(file);
}

int main() {
  // Initialise
  SetEngineCharset(EngineCharset_ShiftJis);
  LoadSystemLibraries();
  InitializeFileAccess();
  StartFileHandles();
  if (StartAsyncLoad() != 0) {
    printf("the background loader did not start\n");
    return 1;
  }

  // Update: a plain folder and an archive of the same name beside it.
  const char plain[] = "plain hello\n";
  const char packed[] = "packed hello\n";
  mkdir("Data", 0755);
  WriteFile("Data/hello.txt", plain, sizeof(plain) - 1);
  UmaWriter* writer = UmaWriterCreate(6, nullptr, nullptr);
  UmaWriterAddFile(writer, "hello.txt", packed, sizeof(packed) - 1, UmaWriterCompression_Auto, nullptr);
  UmaWriterFinish(writer);
  size_t size = 0;
  void* image = UmaWriterTakeImage(writer, &size);
  UmaWriterDestroy(writer);
  WriteFile("Data.uma", image, size);
  UM_FREE(image);

  char text[64] = {};
  DataFileId id = OpenDataFile("data/HELLO.TXT");  // letter case does not matter inside archives
  size_t got = ReadDataFile(text, 1, sizeof(text) - 1, id);
  CloseDataFile(id);
  printf("read %zu bytes from the archive: %s", got, text);

  SetUseAsyncLoad(1);
  int handle = OpenFileHandle("Data/hello.txt");
  while (IsFileHandleIdle(handle) == 0) ProcessAsyncMainThreadRequests();
  memset(text, 0, sizeof(text));
  ReadFileHandle(text, sizeof(text) - 1, handle);
  while (IsFileHandleIdle(handle) == 0) ProcessAsyncMainThreadRequests();
  printf("read %d bytes in the background: %s", GetHandleLoadResult(handle), text);
  CloseFileHandle(handle);

  // Shut down
  StopAsyncLoad();
  EndFileHandles();
  TerminateFileAccess();
  PlatformFileDelete("Data.uma");
  PlatformFileDelete("Data/hello.txt");
  rmdir("Data");
  printf("live blocks at the end: %d\n", GetTrackedAllocCount());
  ReleaseSystemLibraries();
  return 0;
}
