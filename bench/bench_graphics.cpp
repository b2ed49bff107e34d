// ----------------------------------------------------------------------------
// Sprite drawing against the peers, in one run.
//
//   SpritesVsSdl/N       a frame of N alpha-blended 32 x 32 ARGB sprites at fixed random
//                        positions (some crossing the screen's edges), clear + draw +
//                        present, in the engine's window and, alternating frame by frame,
//                        through SDL2's software renderer (SDL_RenderClear, SDL_RenderCopy
//                        with SDL_BLENDMODE_BLEND, SDL_RenderPresent) in a second window of
//                        the same size. Counters: sprites per second on each side and
//                        speedup = SDL's time / the engine's time (above 1: the engine is
//                        faster).
//   SpritesVsPlainLoop/N the machine's reference: clear + the same sprites blended by a
//                        plain SSE2 loop (exact rounding, no renderer) into memory, against
//                        the engine's clear + draw + flush into its back buffer.
//                        of_plain_loop = the loop's time / the engine's time.
//   EngineStretched      the menu background's path: one 640 x 480 picture stretched to
//                        850 x 500 (a scaled rectangle, fetched along texture rows)
//
// Every comparison repeats and reports medians. Under a display (Xvfb is started by
// bench.sh when none is set) present shows the frames; with SDL's dummy driver both sides
// present into memory.
// ----------------------------------------------------------------------------
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchEngine.h"
#include "Ulmox.h"
#include "UmGraphics.h"

namespace {

constexpr int SpriteSize = 32;
constexpr int ScreenWidth = 640, ScreenHeight = 480;

struct Position {
  int X, Y;
};

std::vector<Position> Positions(int count) {
  std::vector<Position> out;
  uint32_t seed = 12345;
  for (int i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    int x = static_cast<int>((seed >> 8) % (ScreenWidth + SpriteSize)) - SpriteSize / 2;
    seed = seed * 1103515245u + 12345u;
    int y = static_cast<int>((seed >> 8) % (ScreenHeight + SpriteSize)) - SpriteSize / 2;
    out.push_back({x, y});
  }
  return out;
}

// A ball: transparent corners, an opaque core and an anti-aliased rim; the colour varies.
uint32_t SpritePixel(int x, int y) {
  double dx = x + 0.5 - SpriteSize / 2.0, dy = y + 0.5 - SpriteSize / 2.0;
  double coverage = (15.5 - std::sqrt(dx * dx + dy * dy)) * 96.0;
  uint32_t alpha = coverage <= 0 ? 0u : coverage >= 255 ? 255u : static_cast<uint32_t>(coverage);
  return alpha << 24 | static_cast<uint32_t>(x * 8) << 16 | static_cast<uint32_t>(y * 8) << 8 | 0x60u;
}

struct Engine {
  std::string Folder;
  int Sprite = -1;
  int Background = -1;
  bool Start() {
    if (!StartBenchEngine("UlmoxBenchGraphics", &Folder)) return false;
    RawImage image = {};
    CreateArgb8Image(SpriteSize, SpriteSize, &image);
    for (int y = 0; y < SpriteSize; ++y)
      for (int x = 0; x < SpriteSize; ++x) {
        uint32_t p = SpritePixel(x, y);
        SetRawImagePixel(&image, x, y, (p >> 16) & 255, (p >> 8) & 255, p & 255, p >> 24);
      }
    Sprite = CreateGraphFromImages(&image, nullptr);
    ReleaseRawImage(&image);
    CreateXrgb8Image(ScreenWidth, ScreenHeight, &image);
    for (int y = 0; y < ScreenHeight; ++y)
      for (int x = 0; x < ScreenWidth; ++x) SetRawImagePixel(&image, x, y, x & 255, y & 255, (x + y) & 255, 255);
    Background = CreateGraphFromImages(&image, nullptr);
    ReleaseRawImage(&image);
    SelectBlendMode(BlendAlpha, 255);
    return Sprite >= 0 && Background >= 0;
  }
  void Stop() {
    StopBenchEngine(Folder);
  }
  void Draw(const std::vector<Position>& positions) {
    for (const Position& p : positions) DrawGraphPlain(p.X, p.Y, Sprite, 1);
    FlushVertexBatch();
  }
  __attribute__((noinline)) void Frame(const std::vector<Position>& positions) {
    ClearDrawTarget(nullptr);
    Draw(positions);
    PresentScreen();
  }
};

// SDL2's software renderer in a window of its own.
struct SdlPeer {
  SDL_Window* Window = nullptr;
  SDL_Renderer* Renderer = nullptr;
  SDL_Texture* Sprite = nullptr;
  bool Start() {
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    Window = SDL_CreateWindow("peer", 0, 0, ScreenWidth, ScreenHeight, 0);
    if (Window == nullptr) return false;
    Renderer = SDL_CreateRenderer(Window, -1, SDL_RENDERER_SOFTWARE);
    if (Renderer == nullptr) return false;
    SDL_Surface* sprite = SDL_CreateRGBSurfaceWithFormat(0, SpriteSize, SpriteSize, 32, SDL_PIXELFORMAT_ARGB8888);
    if (sprite == nullptr) return false;
    for (int y = 0; y < SpriteSize; ++y)
      for (int x = 0; x < SpriteSize; ++x)
        reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(sprite->pixels) + y * sprite->pitch)[x] = SpritePixel(x, y);
    Sprite = SDL_CreateTextureFromSurface(Renderer, sprite);
    SDL_FreeSurface(sprite);
    if (Sprite == nullptr) return false;
    SDL_SetTextureBlendMode(Sprite, SDL_BLENDMODE_BLEND);
    return true;
  }
  void Stop() {
    if (Sprite != nullptr) SDL_DestroyTexture(Sprite);
    if (Renderer != nullptr) SDL_DestroyRenderer(Renderer);
    if (Window != nullptr) SDL_DestroyWindow(Window);
  }
  __attribute__((noinline)) void Frame(const std::vector<Position>& positions) {
    SDL_SetRenderDrawColor(Renderer, 0, 0, 0, 255);
    SDL_RenderClear(Renderer);
    for (const Position& p : positions) {
      SDL_Rect dest = {p.X, p.Y, SpriteSize, SpriteSize};
      SDL_RenderCopy(Renderer, Sprite, nullptr, &dest);
    }
    SDL_RenderPresent(Renderer);
  }
};

// The plain loop: every pixel of every clipped sprite blended with exact rounding, four at
// a time, into an X8R8G8B8 buffer.
struct PlainLoop {
  std::vector<uint32_t> Screen = std::vector<uint32_t>(ScreenWidth * ScreenHeight);
  uint32_t Sprite[SpriteSize * SpriteSize];
  PlainLoop() {
    for (int y = 0; y < SpriteSize; ++y)
      for (int x = 0; x < SpriteSize; ++x) Sprite[y * SpriteSize + x] = SpritePixel(x, y);
  }
  static __m128i Mul255(__m128i x, __m128i y) {
    __m128i t = _mm_add_epi16(_mm_mullo_epi16(x, y), _mm_set1_epi16(128));
    return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
  }
  static void Span(uint32_t* dst, const uint32_t* src, int count) {
    const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi16(255);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
      __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
      __m128i slo = _mm_unpacklo_epi8(s, zero), shi = _mm_unpackhi_epi8(s, zero);
      __m128i dlo = _mm_unpacklo_epi8(d, zero), dhi = _mm_unpackhi_epi8(d, zero);
      __m128i alo = _mm_shufflehi_epi16(_mm_shufflelo_epi16(slo, 0xFF), 0xFF);
      __m128i ahi = _mm_shufflehi_epi16(_mm_shufflelo_epi16(shi, 0xFF), 0xFF);
      __m128i rlo = _mm_add_epi16(Mul255(slo, alo), Mul255(dlo, _mm_sub_epi16(full, alo)));
      __m128i rhi = _mm_add_epi16(Mul255(shi, ahi), Mul255(dhi, _mm_sub_epi16(full, ahi)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(rlo, rhi));
    }
    for (; i < count; ++i) {
      uint32_t s = src[i], d = dst[i], a = s >> 24, out = 0;
      for (int shift = 0; shift < 24; shift += 8) {
        uint32_t x = ((s >> shift) & 255) * a + 128, y = ((d >> shift) & 255) * (255 - a) + 128;
        out |= (((x + (x >> 8)) >> 8) + ((y + (y >> 8)) >> 8)) << shift;
      }
      dst[i] = out;
    }
  }
  __attribute__((noinline)) void Frame(const std::vector<Position>& positions) {
    memset(Screen.data(), 0, Screen.size() * 4);
    for (const Position& p : positions) {
      int x0 = p.X < 0 ? 0 : p.X, y0 = p.Y < 0 ? 0 : p.Y;
      int x1 = p.X + SpriteSize > ScreenWidth ? ScreenWidth : p.X + SpriteSize;
      int y1 = p.Y + SpriteSize > ScreenHeight ? ScreenHeight : p.Y + SpriteSize;
      for (int y = y0; y < y1; ++y)
        Span(&Screen[static_cast<size_t>(y) * ScreenWidth + x0], &Sprite[(y - p.Y) * SpriteSize + (x0 - p.X)], x1 - x0);
    }
    benchmark::DoNotOptimize(Screen.data());
  }
};

void SpritesVsSdl(benchmark::State& state) {
  Engine engine;
  SdlPeer peer;
  if (!engine.Start() || !peer.Start()) {
    state.SkipWithError("a renderer did not start");
    peer.Stop();
    engine.Stop();
    return;
  }
  int count = static_cast<int>(state.range(0));
  std::vector<Position> positions = Positions(count);
  double engineSeconds = 0, sdlSeconds = 0;
  TimeSideBySide(
      state, true, [&] { engine.Frame(positions); }, [&] { peer.Frame(positions); }, &engineSeconds, &sdlSeconds);
  double frames = static_cast<double>(state.iterations());
  state.counters["engine_Msprites/s"] = frames * count / engineSeconds / 1e6;
  state.counters["sdl_Msprites/s"] = frames * count / sdlSeconds / 1e6;
  state.counters["speedup"] = sdlSeconds / engineSeconds;
  peer.Stop();
  engine.Stop();
}
BENCHMARK(SpritesVsSdl)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->DisplayAggregatesOnly(true);

void SpritesVsPlainLoop(benchmark::State& state) {
  Engine engine;
  if (!engine.Start()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  PlainLoop loop;
  int count = static_cast<int>(state.range(0));
  std::vector<Position> positions = Positions(count);
  double engineSeconds = 0, loopSeconds = 0;
  TimeSideBySide(
      state, false,
      [&] {
        ClearDrawTarget(nullptr);
        engine.Draw(positions);
      },
      [&] { loop.Frame(positions); }, &engineSeconds, &loopSeconds);
  double frames = static_cast<double>(state.iterations());
  state.counters["engine_Msprites/s"] = frames * count / engineSeconds / 1e6;
  state.counters["loop_Msprites/s"] = frames * count / loopSeconds / 1e6;
  state.counters["of_plain_loop"] = loopSeconds / engineSeconds;
  engine.Stop();
}
BENCHMARK(SpritesVsPlainLoop)->Arg(1000)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->DisplayAggregatesOnly(true);

void EngineStretched(benchmark::State& state) {
  Engine engine;
  if (!engine.Start()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  SelectBlendMode(BlendNone, 0);
  for (auto _ : state) {
    DrawGraphStretched(0, 0, 850, 500, engine.Background, 1);
    FlushVertexBatch();
  }
  engine.Stop();
}
BENCHMARK(EngineStretched)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
