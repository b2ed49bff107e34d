// Reading a 100 MB file, and a 100 MB stored entry of an archive, through the file layer in
// 64 KB reads, against read(2) of the same plain file straight from the page cache. The file is made once in a temporary folder; a first pass
// puts it in the cache before anything is timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "UmArchiveWriter.h"
#include "UmBaseFunc.h"
#include "UmFile.h"
#include "UmSystem.h"

namespace {

constexpr size_t FileBytes = 100u << 20;
constexpr size_t ReadBytes = 64u << 10;

struct BenchFiles {
  std::string Folder;
  std::string Plain;
  std::string Entry;  // the same bytes as a stored archive entry
  std::vector<char> Buffer = std::vector<char>(ReadBytes);

  BenchFiles() {
    SetEngineCharset(EngineCharset_ShiftJis);
    LoadSystemLibraries();
    InitializeFileAccess();
    char pattern[] = "/tmp/ulmox_bench_file_XXXXXX";
    Folder = mkdtemp(pattern);
    Plain = Folder + "/plain.bin";
    int fd = open(Plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    uint32_t state = 12345;
    for (size_t done = 0; done < FileBytes; done += ReadBytes) {
      for (size_t i = 0; i < ReadBytes; i += 4) {
        state = state * 1664525u + 1013904223u;
        memcpy(&Buffer[i], &state, 4);
      }
      if (write(fd, Buffer.data(), ReadBytes) != static_cast<ssize_t>(ReadBytes)) abort();
    }
    DropFromCache(fd);
    close(fd);
    WriteArchive();
  }
  // Both files are dropped from the page cache once written, so that the first (warm-up)
  // read caches them the same way: as written, the archive's unaligned 64 KB writes leave it
  // cached in small pieces that cost the kernel more per read than the plain file's.
  static void DropFromCache(int fd) {
    fsync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  static int WriteAt(void* context, uint64_t offset, const void* data, size_t size) {
    return pwrite(*static_cast<int*>(context), data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size) ? 0 : -1;
  }
  void WriteArchive() {
    std::vector<char> bytes(FileBytes);
    int fd = open(Plain.c_str(), O_RDONLY);
    if (read(fd, bytes.data(), FileBytes) != static_cast<ssize_t>(FileBytes)) abort();
    close(fd);
    int out = open((Folder + "/Pack.uma").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    UmaWriterSink sink = {&out, WriteAt};
    UmaWriter* writer = UmaWriterCreate(6, nullptr, &sink);
    if (writer == nullptr || UmaWriterAddFile(writer, "big.bin", bytes.data(), FileBytes, UmaWriterCompression_Store, nullptr) != 0 ||
        UmaWriterFinish(writer) < 0)
      abort();
    UmaWriterDestroy(writer);
    DropFromCache(out);
    close(out);
    Entry = Folder + "/Pack/big.bin";
  }
  ~BenchFiles() {
    unlink((Folder + "/Pack.uma").c_str());
    unlink(Plain.c_str());
    rmdir(Folder.c_str());
    TerminateFileAccess();
  }
};

BenchFiles& Files() {
  static BenchFiles files;
  return files;
}

void BM_ReadSyscall(benchmark::State& state) {
  BenchFiles& files = Files();
  for (auto _ : state) {
    int fd = open(files.Plain.c_str(), O_RDONLY);
    size_t total = 0;
    ssize_t got;
    while ((got = read(fd, files.Buffer.data(), ReadBytes)) > 0) total += static_cast<size_t>(got);
    close(fd);
    if (total != FileBytes) state.SkipWithError("short read");
    benchmark::DoNotOptimize(files.Buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes));
}

void ReadThroughLayer(benchmark::State& state, int readCache, int async, bool entry) {
  BenchFiles& files = Files();
  for (auto _ : state) {
    DataFileId id = OpenDataFile((entry ? files.Entry : files.Plain).c_str(), readCache, 1, async);
    size_t total = 0;
    size_t got;
    while ((got = ReadDataFile(files.Buffer.data(), 1, ReadBytes, id)) > 0) {
      while (IsDataFileIdle(id) == 0) {
      }
      total += got;
    }
    CloseDataFile(id);
    if (total != FileBytes) state.SkipWithError("short read");
    benchmark::DoNotOptimize(files.Buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes));
}

void BM_ReadDataFilePlain(benchmark::State& state) { ReadThroughLayer(state, 0, 0, false); }
void BM_ReadDataFileThreaded(benchmark::State& state) { ReadThroughLayer(state, 1, 0, false); }
void BM_ReadDataFileArchiveEntry(benchmark::State& state) { ReadThroughLayer(state, 0, 0, true); }

}  // namespace

BENCHMARK(BM_ReadSyscall)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadDataFilePlain)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadDataFileArchiveEntry)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadDataFileThreaded)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
