// Reading a 100 MB file through the file layer in 64 KB reads, against read(2) of the same
// file straight from the page cache. The file is made once in a temporary folder; a first pass
// puts it in the cache before anything is timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "UmBaseFunc.h"
#include "UmFile.h"
#include "UmSystem.h"

namespace {

constexpr size_t FileBytes = 100u << 20;
constexpr size_t ReadBytes = 64u << 10;

struct BenchFiles {
  std::string Folder;
  std::string Plain;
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
    close(fd);
  }
  ~BenchFiles() {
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

void ReadThroughLayer(benchmark::State& state, int readCache, int async) {
  BenchFiles& files = Files();
  for (auto _ : state) {
    DataFileId id = OpenDataFile(files.Plain.c_str(), readCache, 1, async);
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

void BM_ReadDataFilePlain(benchmark::State& state) { ReadThroughLayer(state, 0, 0); }
void BM_ReadDataFileThreaded(benchmark::State& state) { ReadThroughLayer(state, 1, 0); }

}  // namespace

BENCHMARK(BM_ReadSyscall)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadDataFilePlain)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadDataFileThreaded)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
