// ----------------------------------------------------------------------------
// Sprite drawing: 1000 alpha-blended 64 x 64 sprites per frame into a 640 x 480 X8R8G8B8
// back buffer.
//
//   EngineSprites        DrawGraphPlain x 1000 + FlushVertexBatch on the engine's software
//                        device (headless engine, blend kind alpha)
//   SdlSprites           the peer: SDL2's software renderer on a 640 x 480 XRGB8888
//                        surface, SDL_RenderCopy x 1000 with SDL_BLENDMODE_BLEND + flush
//   SpritesRatio         both, alternating frame by frame in one run; counter
//                        engine/sdl = engine time / SDL time (below 1: the engine is faster)
//   EngineStretched      the menu background's path: one 640 x 480 picture stretched to
//                        850 x 500 (general triangle path)
//
// The sprite has every alpha level (transparent edge, opaque centre, a ramp between), and
// both sides draw the same positions, some crossing the screen's edges.
// ----------------------------------------------------------------------------
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <time.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "Ulmox.h"
#include "UmGraphics.h"

namespace {

constexpr int SpriteCount = 1000;
constexpr int SpriteSize = 64;

struct Position {
  int X, Y;
};

std::vector<Position> Positions() {
  std::vector<Position> out;
  uint32_t seed = 12345;
  for (int i = 0; i < SpriteCount; ++i) {
    seed = seed * 1103515245u + 12345u;
    int x = static_cast<int>((seed >> 8) % (640 + 32)) - 32;
    seed = seed * 1103515245u + 12345u;
    int y = static_cast<int>((seed >> 8) % (480 + 32)) - 32;
    out.push_back({x, y});
  }
  return out;
}

// Alpha grows from 0 at the edge to 255 in the middle; the colour varies.
uint32_t SpritePixel(int x, int y) {
  int dx = x < SpriteSize / 2 ? x : SpriteSize - 1 - x;
  int dy = y < SpriteSize / 2 ? y : SpriteSize - 1 - y;
  int edge = dx < dy ? dx : dy;
  uint32_t alpha = edge >= 16 ? 255u : static_cast<uint32_t>(edge * 16);
  return alpha << 24 | static_cast<uint32_t>(x * 4) << 16 | static_cast<uint32_t>(y * 4) << 8 | 0x80u;
}

struct Engine {
  std::string Folder;
  int Sprite = -1;
  int Background = -1;
  bool Start() {
    char pattern[] = "/tmp/ulmox-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    Folder = pattern;
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    setenv("XDG_RUNTIME_DIR", Folder.c_str(), 1);
    SetLogFolder(Folder.c_str());
    SetMainWindowClassName(("UlmoxBenchGraphics-" + std::to_string(getpid())).c_str());
    ChangeWindowMode(1);
    SetWaitVSync(0);
    SetAlwaysRunFlag(1);
    if (InitializeEngine() != 0) return false;
    SelectDrawTarget(-2);
    RawImage image = {};
    CreateArgb8Image(SpriteSize, SpriteSize, &image);
    for (int y = 0; y < SpriteSize; ++y)
      for (int x = 0; x < SpriteSize; ++x) {
        uint32_t p = SpritePixel(x, y);
        SetRawImagePixel(&image, x, y, (p >> 16) & 255, (p >> 8) & 255, p & 255, p >> 24);
      }
    Sprite = CreateGraphFromImages(&image, nullptr);
    ReleaseRawImage(&image);
    CreateXrgb8Image(640, 480, &image);
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x) SetRawImagePixel(&image, x, y, x & 255, y & 255, (x + y) & 255, 255);
    Background = CreateGraphFromImages(&image, nullptr);
    ReleaseRawImage(&image);
    SelectBlendMode(BlendAlpha, 255);
    return Sprite >= 0 && Background >= 0;
  }
  void Stop() {
    TerminateEngine();
    std::string command = "rm -rf '" + Folder + "'";
    if (system(command.c_str()) != 0) {
    }
  }
  void Frame(const std::vector<Position>& positions) {
    for (const Position& p : positions) DrawGraphPlain(p.X, p.Y, Sprite, 1);
    FlushVertexBatch();
  }
};

struct SdlPeer {
  SDL_Surface* Target = nullptr;
  SDL_Renderer* Renderer = nullptr;
  SDL_Texture* Sprite = nullptr;
  bool Start() {
    Target = SDL_CreateRGBSurfaceWithFormat(0, 640, 480, 32, SDL_PIXELFORMAT_RGB888);
    if (Target == nullptr) return false;
    Renderer = SDL_CreateSoftwareRenderer(Target);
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
    if (Target != nullptr) SDL_FreeSurface(Target);
  }
  void Frame(const std::vector<Position>& positions) {
    for (const Position& p : positions) {
      SDL_Rect dest = {p.X, p.Y, SpriteSize, SpriteSize};
      SDL_RenderCopy(Renderer, Sprite, nullptr, &dest);
    }
    SDL_RenderFlush(Renderer);
  }
};

void EngineSprites(benchmark::State& state) {
  Engine engine;
  if (!engine.Start()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  std::vector<Position> positions = Positions();
  for (auto _ : state) engine.Frame(positions);
  state.SetItemsProcessed(state.iterations() * SpriteCount);
  engine.Stop();
}
BENCHMARK(EngineSprites)->Unit(benchmark::kMillisecond);

void SdlSprites(benchmark::State& state) {
  SdlPeer peer;
  if (!peer.Start()) {
    state.SkipWithError("SDL's software renderer did not start");
    peer.Stop();
    return;
  }
  std::vector<Position> positions = Positions();
  for (auto _ : state) peer.Frame(positions);
  state.SetItemsProcessed(state.iterations() * SpriteCount);
  peer.Stop();
}
BENCHMARK(SdlSprites)->Unit(benchmark::kMillisecond);

void SpritesRatio(benchmark::State& state) {
  Engine engine;
  SdlPeer peer;
  if (!engine.Start() || !peer.Start()) {
    state.SkipWithError("a renderer did not start");
    peer.Stop();
    return;
  }
  std::vector<Position> positions = Positions();
  auto now = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
  };
  double engineSeconds = 0, sdlSeconds = 0;
  for (auto _ : state) {
    double t0 = now();
    engine.Frame(positions);
    double t1 = now();
    peer.Frame(positions);
    double t2 = now();
    engineSeconds += t1 - t0;
    sdlSeconds += t2 - t1;
  }
  state.counters["engine_ms"] = engineSeconds * 1000 / state.iterations();
  state.counters["sdl_ms"] = sdlSeconds * 1000 / state.iterations();
  state.counters["engine/sdl"] = sdlSeconds > 0 ? engineSeconds / sdlSeconds : 0;
  peer.Stop();
  engine.Stop();
}
BENCHMARK(SpritesRatio)->Unit(benchmark::kMillisecond);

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
