// The conversion blit that every texture upload runs, against a plain memcpy of the same
// bytes measured in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "UmBaseImage.h"

namespace {

// Times the conversion of one 1920 x 1080 frame from XRGB to ARGB with a transparent colour, by
// the ordinary and the general routine, against a straight copy. TheFrame() builds both images on
// first use and all the benchmarks share them, so each overwrites the same destination and none
// may rely on what it held. Throughput is counted in source bytes, pitch times height, which makes
// the figures comparable.
constexpr int Width = 1920;
constexpr int Height = 1080;

struct Frame {
  RawImage Source;
  RawImage Dest;
  Frame() {
    CreateXrgb8Image(Width, Height, &Source);
    CreateArgb8Image(Width, Height, &Dest);
    uint32_t seed = 12345;
    for (int i = 0; i < Source.Pitch * Height; ++i) {
      seed = seed * 1664525u + 1013904223u;
      // The top byte is used because the low bits of such a generator repeat after very short
      // periods.
      Source.Pixels[i] = static_cast<uint8_t>(seed >> 24);
    }
    // Some pixels carry the transparent colour, as a sprite sheet would.
    for (int i = 0; i < Width * Height; i += 7) memcpy(Source.Pixels + i * 4, "\xFF\x00\xFF\x00", 4);
  }
  ~Frame() {
    ReleaseRawImage(&Source);
    ReleaseRawImage(&Dest);
  }
};

Frame& TheFrame() {
  static Frame frame;
  return frame;
}

void BM_MemcpyFrame(benchmark::State& state) {
  Frame& f = TheFrame();
  size_t bytes = static_cast<size_t>(f.Source.Pitch) * Height;
  for (auto _ : state) {
    // One block copy covers all rows, so the destination needs at least the source's pitch times
    // height.
    memcpy(f.Dest.Pixels, f.Source.Pixels, bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void Convert(benchmark::State& state, int alphaTest) {
  Frame& f = TheFrame();
  ConvertPixelsParams p;
  // Fields not assigned below stay zero.
  memset(&p, 0, sizeof(p));
  p.DestPixels = f.Dest.Pixels;
  p.DestPitch = f.Dest.Pitch;
  p.DestFormat = &f.Dest.Format;
  p.SourcePixels = f.Source.Pixels;
  p.SourcePitch = f.Source.Pitch;
  p.SourceFormat = &f.Source.Format;
  p.SourceRight = Width;
  p.SourceBottom = Height;
  p.AlphaTest = alphaTest;
  // This matches the FF 00 FF bytes that Frame plants in every seventh pixel, so the transparent
  // case really occurs.
  p.TransparentColor = 0xFF00FF;
  for (auto _ : state) {
    if (ConvertPixels(&p) != 0) state.SkipWithError("conversion failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.Source.Pitch * Height);
}

void BM_ConvertXrgb8ToArgb8AlphaTest(benchmark::State& state) { Convert(state, 1); }

// The reference rule on the same frame, to show what the fast path saves.
void BM_ConvertXrgb8ToArgb8AlphaTestGeneral(benchmark::State& state) {
  Frame& f = TheFrame();
  ConvertPixelsParams p;
  memset(&p, 0, sizeof(p));
  p.DestPixels = f.Dest.Pixels;
  p.DestPitch = f.Dest.Pitch;
  p.DestFormat = &f.Dest.Format;
  p.SourcePixels = f.Source.Pixels;
  p.SourcePitch = f.Source.Pitch;
  p.SourceFormat = &f.Source.Format;
  p.SourceRight = Width;
  p.SourceBottom = Height;
  p.AlphaTest = 1;
  p.TransparentColor = 0xFF00FF;
  for (auto _ : state) {
    // The parameters must stay the same as in Convert, or the two timings no longer describe the
    // same work.
    if (ConvertPixelsGeneral(&p) != 0) state.SkipWithError("conversion failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.Source.Pitch * Height);
}

}  // namespace

BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertXrgb8ToArgb8AlphaTest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertXrgb8ToArgb8AlphaTestGeneral)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
