// Foundations: handle lookup, tracked allocation against malloc, random draws against the
// standard library's Mersenne Twister.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "UmBaseFunc.h"
#include "UmHandle.h"
#include "UmMemory.h"
#include "UmSystem.h"

namespace {

// Times handle lookup, a 64-byte allocate and free pair, and a bounded random draw, the last two
// beside a standard library baseline. Registration, seeding and the trace setting are done before
// the timed loops, and results pass through DoNotOptimize so that the work is not removed.
struct BenchRecord {
  HandleHeader Header;
  int Value;
};

void BM_LookupHandle(benchmark::State& state) {
  RegisterHandleType(HandleType::Graph, sizeof(BenchRecord), 32768, nullptr, nullptr, "graph");
  int handles[64];
  for (int& h : handles) h = CreateHandle(HandleType::Graph, -1);
  int i = 0;
  for (auto _ : state) {
    // The mask cycles through the 64 handles, so i = 64 returns to the first; it needs a
    // power-of-two count.
    benchmark::DoNotOptimize(LookupHandle(handles[i & 63]));
    ++i;
  }
  // The library may call this function several times, and each call registers the type anew.
  UnregisterHandleType(HandleType::Graph);
}
BENCHMARK(BM_LookupHandle);

void BM_MallocFree64(benchmark::State& state) {
  for (auto _ : state) {
    void* p = malloc(64);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}
BENCHMARK(BM_MallocFree64);

void BM_TrackedAllocFree64(benchmark::State& state) {
  SetAllocTraceSize(0x7FFFFFF0);  // no tracing: the default traces only zero-byte blocks
  for (auto _ : state) {
    void* p = UM_ALLOC(64);
    benchmark::DoNotOptimize(p);
    UM_FREE(p);
  }
}
BENCHMARK(BM_TrackedAllocFree64);

void BM_StdMt19937UniformInt(benchmark::State& state) {
  std::mt19937 generator(4357);
  // Both bounds are inclusive, giving 1000 possible values.
  std::uniform_int_distribution<int> distribution(0, 999);
  for (auto _ : state) benchmark::DoNotOptimize(distribution(generator));
}
BENCHMARK(BM_StdMt19937UniformInt);

void BM_RandomUpTo(benchmark::State& state) {
  SeedRandom(4357);
  for (auto _ : state) benchmark::DoNotOptimize(RandomUpTo(999));
}
BENCHMARK(BM_RandomUpTo);

}  // namespace

BENCHMARK_MAIN();
