// ----------------------------------------------------------------------------
// Every kind of draw a game makes, against SDL2's renderers doing the same work in the same
// run.
//
//   DrawVsSdl/<kind>/<sprite>/<target>
//     A frame: clear, a 640 x 480 background copied over it, then 1000 draws of one kind,
//     then present. Kinds:
//       plain     DrawGraphPlain, alpha blended        / SDL_RenderCopy, SDL_BLENDMODE_BLEND
//       tinted    the same under SelectDrawBrightness per sprite / SDL_SetTextureColorMod
//       scaled    DrawGraphStretched, 0.5 to 1.5 times / SDL_RenderCopy into a scaled rectangle
//       rotated   DrawGraphRotated, scaled as above, any angle / SDL_RenderCopyEx
//       bilinear  scaled with SetDrawFilter(1)         / SDL_ScaleModeLinear
//       additive  DrawGraphPlain under BlendAdd        / SDL_BLENDMODE_ADD
//       rects     filled 48 x 32 rectangles at blend strength 128 / SDL_RenderFillRect
//       lines     80-pixel DrawSegment, opaque         / SDL_RenderDrawLine
//       nothing   the frame alone: clear, background, present
//     Sprites: ARGB squares of 16, 32, 64 and 128 px whose alpha is partial everywhere, and
//     the 32 px disc of the sprite benchmark (transparent corners, opaque core). Targets: the
//     screen, or a 640 x 480 draw-target graph (an SDL target texture) that is then copied
//     to the screen.
//   DrawVsSdl/<kind>/64px/screen/threads:<n>
//     The scaled, rotated, bilinear and additive frames of 64 px sprites with the engine
//     drawing on 1, 2 and 4 threads and on one per processor (SetDrawThreadCount); the
//     other rows draw with the default count. Counters: threads, and processors, the
//     machine's count (SDL2's GL renderer on Mesa's software rasteriser uses them all).
//   SceneVsSdl/1920x1080
//     A 1920 x 1080 screen: the background stretched over it and 2000 plain 64 px sprites.
//
// Each side draws into a window of its own: the engine's, SDL2's software renderer's and
// SDL2's OpenGL renderer's (Mesa's software rasteriser on a machine without a GPU; shown
// for reference, it may use several threads). Counters: frames per second of each side,
// the engine's sprites per second, speedup = the software renderer's time / the engine's
// (above 1: the engine is faster) and vs_gl = the GL renderer's time / the engine's.
// Medians of several repetitions; the engine and the software renderer are timed frame by
// frame in turn, the GL renderer for as many frames after them.
// ULMOX_BENCH_SIDES=engine (or engine,software) in the environment leaves the other sides
// out, for perf records of the engine alone.
// ----------------------------------------------------------------------------
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchEngine.h"
#include "Ulmox.h"

void WaitForDisplay(SDL_Window* window);  // DisplaySync.cpp

namespace {

constexpr int DrawCount = 1000;
constexpr int SceneSprites = 2000;
constexpr int TargetWidth = 640, TargetHeight = 480;
constexpr double Pi = 3.14159265358979323846;

enum DrawKind { Plain, Tinted, Scaled, Rotated, Bilinear, Additive, Rects, Lines, Nothing, KindCount };
const char* const KindNames[KindCount] = {"plain", "tinted", "scaled", "rotated",  "bilinear",
                                          "additive", "rects", "lines", "nothing"};
// Kinds without a sprite.
bool IsShape(int kind) { return kind == Rects || kind == Lines || kind == Nothing; }
enum SpriteKind { Square16, Square32, Square64, Square128, Disc32, SpriteCount };
const char* const SpriteNames[SpriteCount] = {"16px", "32px", "64px", "128px", "disc32"};
const int SpriteSizes[SpriteCount] = {16, 32, 64, 128, 32};
enum TargetKind { ToScreen, ToGraph };

// The pixel of a sprite: every alpha partial for the squares; the disc has transparent
// corners, an opaque core and an anti-aliased rim.
uint32_t SpritePixel(int sprite, int x, int y) {
  int size = SpriteSizes[sprite];
  uint32_t alpha;
  if (sprite == Disc32) {
    double dx = x + 0.5 - size / 2.0, dy = y + 0.5 - size / 2.0;
    double coverage = (15.5 - std::sqrt(dx * dx + dy * dy)) * 96.0;
    alpha = coverage <= 0 ? 0u : coverage >= 255 ? 255u : static_cast<uint32_t>(coverage);
  } else {
    alpha = 40 + static_cast<uint32_t>((x * 7 + y * 13) % 176);
  }
  uint32_t step = 256 / static_cast<uint32_t>(size);
  return alpha << 24 | (static_cast<uint32_t>(x) * step) << 16 | (static_cast<uint32_t>(y) * step) << 8 | 0x60u;
}

uint32_t BackgroundPixel(int x, int y) {
  return static_cast<uint32_t>(x & 255) << 16 | static_cast<uint32_t>(y & 255) << 8 | static_cast<uint32_t>((x + y) & 255);
}

// One draw's parameters, the same for every side.
struct Draw {
  int X, Y;          // top-left corner (rectangles, lines: the first point)
  int X2, Y2;        // lines: the second point
  float Scale;       // 0.5 .. 1.5
  float Angle;       // radians
  uint8_t R, G, B;   // tint or shape colour
};

std::vector<Draw> MakeDraws(int count, int width, int height) {
  std::vector<Draw> out;
  uint32_t seed = 12345;
  auto next = [&](uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % range;
  };
  for (int i = 0; i < count; ++i) {
    Draw d;
    d.X = static_cast<int>(next(static_cast<uint32_t>(width + 64))) - 32;
    d.Y = static_cast<int>(next(static_cast<uint32_t>(height + 64))) - 32;
    d.Scale = 0.5f + static_cast<float>(next(1001)) / 1000.0f;
    d.Angle = static_cast<float>(next(3600)) * static_cast<float>(Pi / 1800.0);
    d.X2 = d.X + static_cast<int>(std::lround(80 * std::cos(d.Angle)));
    d.Y2 = d.Y + static_cast<int>(std::lround(80 * std::sin(d.Angle)));
    d.R = static_cast<uint8_t>(64 + next(192));
    d.G = static_cast<uint8_t>(64 + next(192));
    d.B = static_cast<uint8_t>(64 + next(192));
    out.push_back(d);
  }
  return out;
}

int ScaledSize(int size, float scale) { return static_cast<int>(std::lround(size * scale)); }

struct Engine {
  std::string Folder;
  int Width = 0, Height = 0;
  int Sprites[SpriteCount] = {-1, -1, -1, -1, -1};
  int Background = -1;
  int Target = -1;
  bool Start(int width, int height) {
    Width = width;
    Height = height;
    SetScreenSize(width, height);
    if (!StartBenchEngine("UlmoxBenchDrawKinds", &Folder)) return false;
    RawImage image = {};
    for (int s = 0; s < SpriteCount; ++s) {
      int size = SpriteSizes[s];
      CreateArgb8Image(size, size, &image);
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
          uint32_t p = SpritePixel(s, x, y);
          SetRawImagePixel(&image, x, y, (p >> 16) & 255, (p >> 8) & 255, p & 255, p >> 24);
        }
      Sprites[s] = CreateGraphFromImages(&image, nullptr);
      ReleaseRawImage(&image);
      if (Sprites[s] < 0) return false;
    }
    CreateXrgb8Image(TargetWidth, TargetHeight, &image);
    for (int y = 0; y < TargetHeight; ++y)
      for (int x = 0; x < TargetWidth; ++x) {
        uint32_t p = BackgroundPixel(x, y);
        SetRawImagePixel(&image, x, y, (p >> 16) & 255, (p >> 8) & 255, p & 255, 255);
      }
    Background = CreateGraphFromImages(&image, nullptr);
    ReleaseRawImage(&image);
    SetGraphDrawTargetMode(1, 0);
    Target = CreateEmptyGraph(TargetWidth, TargetHeight, 0);
    SetGraphDrawTargetMode(0, 0);
    return Background >= 0 && Target >= 0;
  }
  void Stop() { StopBenchEngine(Folder); }

  void Draws(int kind, int sprite, const std::vector<Draw>& draws) {
    int graph = Sprites[sprite], size = SpriteSizes[sprite];
    switch (kind) {
      case Plain:
      case Additive:
        SelectBlendMode(kind == Plain ? BlendAlpha : BlendAdd, 255);
        for (const Draw& d : draws) DrawGraphPlain(d.X, d.Y, graph, 1);
        break;
      case Tinted:
        SelectBlendMode(BlendAlpha, 255);
        for (const Draw& d : draws) {
          SelectDrawBrightness(d.R, d.G, d.B);
          DrawGraphPlain(d.X, d.Y, graph, 1);
        }
        SelectDrawBrightness(255, 255, 255);
        break;
      case Scaled:
      case Bilinear:
        SelectBlendMode(BlendAlpha, 255);
        SetDrawFilter(kind == Bilinear ? 1 : 0);
        for (const Draw& d : draws) {
          int s = ScaledSize(size, d.Scale);
          DrawGraphStretched(d.X, d.Y, d.X + s, d.Y + s, graph, 1);
        }
        SetDrawFilter(0);
        break;
      case Rotated:
        SelectBlendMode(BlendAlpha, 255);
        for (const Draw& d : draws) {
          float half = ScaledSize(size, d.Scale) / 2.0f;
          DrawGraphRotated(d.X + half, d.Y + half, d.Scale, d.Angle, graph, 1, 0);
        }
        break;
      case Rects:
        SelectBlendMode(BlendAlpha, 128);
        for (const Draw& d : draws)
          DrawRectangle(d.X, d.Y, d.X + 48, d.Y + 32, static_cast<uint32_t>(MakeColorCode(d.R, d.G, d.B)), 1);
        break;
      case Lines:
        SelectBlendMode(BlendNone, 0);
        for (const Draw& d : draws)
          DrawSegment(d.X, d.Y, d.X2, d.Y2, static_cast<uint32_t>(MakeColorCode(d.R, d.G, d.B)));
        break;
    }
    SelectBlendMode(BlendNone, 0);
  }

  __attribute__((noinline)) void Frame(int kind, int sprite, int target, const std::vector<Draw>& draws) {
    if (target == ToGraph) SelectDrawTarget(Target);
    ClearDrawTarget(nullptr);
    SelectBlendMode(BlendNone, 0);
    DrawGraphPlain(0, 0, Background, 0);
    Draws(kind, sprite, draws);
    if (target == ToGraph) {
      SelectDrawTarget(-2);
      DrawGraphPlain(0, 0, Target, 0);
    }
    PresentScreen();
  }

  __attribute__((noinline)) void Scene(const std::vector<Draw>& draws) {
    ClearDrawTarget(nullptr);
    SelectBlendMode(BlendNone, 0);
    DrawGraphStretched(0, 0, Width, Height, Background, 0);
    SelectBlendMode(BlendAlpha, 255);
    for (const Draw& d : draws) DrawGraphPlain(d.X, d.Y, Sprites[Square64], 1);
    SelectBlendMode(BlendNone, 0);
    PresentScreen();
  }
};

// One of SDL2's renderers in a window of its own.
struct SdlPeer {
  SDL_Window* Window = nullptr;
  SDL_Renderer* Renderer = nullptr;
  SDL_Texture* Sprites[SpriteCount] = {};
  SDL_Texture* Background = nullptr;
  SDL_Texture* Target = nullptr;
  int Width = 0, Height = 0;

  bool Start(const char* driver, int width, int height) {
    Width = width;
    Height = height;
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, driver);
    SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
    Window = SDL_CreateWindow(driver, 0, 0, width, height, SDL_strcmp(driver, "opengl") == 0 ? SDL_WINDOW_OPENGL : 0);
    if (Window == nullptr) return false;
    Renderer = SDL_CreateRenderer(Window, -1, SDL_strcmp(driver, "software") == 0 ? SDL_RENDERER_SOFTWARE : 0);
    if (Renderer == nullptr) return false;
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(Renderer, &info) != 0 || SDL_strcmp(info.name, driver) != 0) return false;
    for (int s = 0; s < SpriteCount; ++s) {
      int size = SpriteSizes[s];
      std::vector<uint32_t> pixels(static_cast<size_t>(size) * size);
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) pixels[static_cast<size_t>(y) * size + x] = SpritePixel(s, x, y);
      Sprites[s] = MakeTexture(pixels.data(), size, size);
      if (Sprites[s] == nullptr) return false;
    }
    std::vector<uint32_t> pixels(static_cast<size_t>(TargetWidth) * TargetHeight);
    for (int y = 0; y < TargetHeight; ++y)
      for (int x = 0; x < TargetWidth; ++x) pixels[static_cast<size_t>(y) * TargetWidth + x] = BackgroundPixel(x, y) | 0xFF000000u;
    Background = MakeTexture(pixels.data(), TargetWidth, TargetHeight);
    Target = SDL_CreateTexture(Renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, TargetWidth, TargetHeight);
    return Background != nullptr && Target != nullptr;
  }
  SDL_Texture* MakeTexture(const uint32_t* pixels, int w, int h) {
    SDL_Texture* t = SDL_CreateTexture(Renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, w, h);
    if (t != nullptr) SDL_UpdateTexture(t, nullptr, pixels, w * 4);
    return t;
  }
  void Stop() {
    for (SDL_Texture* t : Sprites)
      if (t != nullptr) SDL_DestroyTexture(t);
    if (Background != nullptr) SDL_DestroyTexture(Background);
    if (Target != nullptr) SDL_DestroyTexture(Target);
    if (Renderer != nullptr) SDL_DestroyRenderer(Renderer);
    if (Window != nullptr) SDL_DestroyWindow(Window);
    *this = SdlPeer();
  }
  // Waits until the display has shown the frame: SDL's software renderer does so in its
  // present, the GL renderer's swap may return earlier, and the display's work would land in
  // the next side's time.
  void Present() {
    SDL_RenderPresent(Renderer);
    WaitForDisplay(Window);
  }
  void CopyOpaque(SDL_Texture* texture, const SDL_Rect* dest) {
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
    SDL_RenderCopy(Renderer, texture, nullptr, dest);
  }

  void Draws(int kind, int sprite, const std::vector<Draw>& draws) {
    SDL_Texture* t = Sprites[sprite];
    int size = SpriteSizes[sprite];
    SDL_SetTextureColorMod(t, 255, 255, 255);
    SDL_SetTextureScaleMode(t, kind == Bilinear ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
    SDL_SetTextureBlendMode(t, kind == Additive ? SDL_BLENDMODE_ADD : SDL_BLENDMODE_BLEND);
    switch (kind) {
      case Plain:
      case Additive:
        for (const Draw& d : draws) {
          SDL_Rect dest = {d.X, d.Y, size, size};
          SDL_RenderCopy(Renderer, t, nullptr, &dest);
        }
        break;
      case Tinted:
        for (const Draw& d : draws) {
          SDL_SetTextureColorMod(t, d.R, d.G, d.B);
          SDL_Rect dest = {d.X, d.Y, size, size};
          SDL_RenderCopy(Renderer, t, nullptr, &dest);
        }
        SDL_SetTextureColorMod(t, 255, 255, 255);
        break;
      case Scaled:
      case Bilinear:
        for (const Draw& d : draws) {
          int s = ScaledSize(size, d.Scale);
          SDL_Rect dest = {d.X, d.Y, s, s};
          SDL_RenderCopy(Renderer, t, nullptr, &dest);
        }
        break;
      case Rotated:
        for (const Draw& d : draws) {
          int s = ScaledSize(size, d.Scale);
          SDL_Rect dest = {d.X, d.Y, s, s};
          SDL_RenderCopyEx(Renderer, t, nullptr, &dest, d.Angle * 180.0 / Pi, nullptr, SDL_FLIP_NONE);
        }
        break;
      case Rects:
        SDL_SetRenderDrawBlendMode(Renderer, SDL_BLENDMODE_BLEND);
        for (const Draw& d : draws) {
          SDL_SetRenderDrawColor(Renderer, d.R, d.G, d.B, 128);
          SDL_Rect r = {d.X, d.Y, 48, 32};
          SDL_RenderFillRect(Renderer, &r);
        }
        break;
      case Lines:
        SDL_SetRenderDrawBlendMode(Renderer, SDL_BLENDMODE_NONE);
        for (const Draw& d : draws) {
          SDL_SetRenderDrawColor(Renderer, d.R, d.G, d.B, 255);
          SDL_RenderDrawLine(Renderer, d.X, d.Y, d.X2, d.Y2);
        }
        break;
    }
  }

  __attribute__((noinline)) void Frame(int kind, int sprite, int target, const std::vector<Draw>& draws) {
    if (target == ToGraph) SDL_SetRenderTarget(Renderer, Target);
    SDL_SetRenderDrawColor(Renderer, 0, 0, 0, 255);
    SDL_RenderClear(Renderer);
    CopyOpaque(Background, nullptr);
    Draws(kind, sprite, draws);
    if (target == ToGraph) {
      SDL_SetRenderTarget(Renderer, nullptr);
      SDL_Rect whole = {0, 0, TargetWidth, TargetHeight};
      CopyOpaque(Target, &whole);
    }
    Present();
  }

  __attribute__((noinline)) void Scene(const std::vector<Draw>& draws) {
    SDL_SetRenderDrawColor(Renderer, 0, 0, 0, 255);
    SDL_RenderClear(Renderer);
    CopyOpaque(Background, nullptr);
    SDL_Texture* t = Sprites[Square64];
    SDL_SetTextureColorMod(t, 255, 255, 255);
    SDL_SetTextureScaleMode(t, SDL_ScaleModeNearest);
    SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
    for (const Draw& d : draws) {
      SDL_Rect dest = {d.X, d.Y, 64, 64};
      SDL_RenderCopy(Renderer, t, nullptr, &dest);
    }
    Present();
  }
};

// Whether a peer takes part: all do unless ULMOX_BENCH_SIDES names the ones that do.
bool WithSide(const char* name) {
  const char* sides = getenv("ULMOX_BENCH_SIDES");
  return sides == nullptr || strstr(sides, name) != nullptr;
}

// The engine and its peers, started once for a screen size and kept for the benchmarks
// that follow; a benchmark of another size starts them again.
struct Sides {
  Engine Ours;
  SdlPeer Software, Gl;
  bool Started = false, HasGl = false;
  int Width = 0, Height = 0;
  bool HasSoftware = false;
  bool Ensure(int width, int height) {
    if (Started && width == Width && height == Height) return true;
    Stop();
    Width = width;
    Height = height;
    Started = Ours.Start(width, height);
    HasSoftware = Started && WithSide("software");
    if (HasSoftware && !Software.Start("software", width, height)) Started = false;
    HasGl = Started && WithSide("gl") && Gl.Start("opengl", width, height);
    if (!HasGl) Gl.Stop();
    return Started;
  }
  void Stop() {
    if (!Started && Width == 0) return;
    Gl.Stop();
    Software.Stop();
    Ours.Stop();
    Started = false;
    Width = Height = 0;
  }
};

Sides& TheSides() {
  static Sides sides;
  return sides;
}

// Times the engine's and the software renderer's frames in turn, then as many frames of the
// GL renderer on their own (its threads and its share of the display would otherwise slow
// down whatever follows it), and sets the counters.
void TimeSides(benchmark::State& state, int drawsPerFrame, const std::function<void()>& ours,
               const std::function<void()>& software, const std::function<void()>& gl) {
  // The first frames make caches and textures on every side.
  ours();
  if (software) software();
  double seconds[3] = {0, 0, 0};
  for (auto _ : state) {
    PumpWindowMessages();
    double t0 = Now();
    ours();
    double t1 = Now();
    if (software) software();
    double t2 = Now();
    seconds[0] += t1 - t0;
    seconds[1] += t2 - t1;
  }
  double frames = static_cast<double>(state.iterations());
  if (gl) {
    gl();
    double t0 = Now();
    for (int64_t i = 0; i < state.iterations(); ++i) gl();
    seconds[2] = Now() - t0;
  }
  state.counters["engine_fps"] = frames / seconds[0];
  state.counters["engine_Msprites/s"] = frames * drawsPerFrame / seconds[0] / 1e6;
  if (software) {
    state.counters["sdl_fps"] = frames / seconds[1];
    state.counters["speedup"] = seconds[1] / seconds[0];
  }
  if (gl) {
    state.counters["gl_fps"] = frames / seconds[2];
    state.counters["vs_gl"] = seconds[2] / seconds[0];
  }
}

int Processors() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// threads 0: the engine's default count.
void DrawVsSdl(benchmark::State& state, int kind, int sprite, int target, int threads) {
  Sides& sides = TheSides();
  if (!sides.Ensure(TargetWidth, TargetHeight)) {
    state.SkipWithError("a renderer did not start");
    return;
  }
  SetDrawThreadCount(threads);
  state.counters["threads"] = GetDrawThreadCount();
  state.counters["processors"] = Processors();
  std::vector<Draw> draws = MakeDraws(DrawCount, TargetWidth, TargetHeight);
  std::function<void()> software, gl;
  if (sides.HasSoftware) software = [&] { sides.Software.Frame(kind, sprite, target, draws); };
  if (sides.HasGl) gl = [&] { sides.Gl.Frame(kind, sprite, target, draws); };
  TimeSides(
      state, DrawCount, [&] { sides.Ours.Frame(kind, sprite, target, draws); }, software, gl);
  SetDrawThreadCount(0);
}

void SceneVsSdl(benchmark::State& state) {
  Sides& sides = TheSides();
  if (!sides.Ensure(1920, 1080)) {
    state.SkipWithError("a renderer did not start");
    return;
  }
  std::vector<Draw> draws = MakeDraws(SceneSprites, 1920, 1080);
  std::function<void()> software, gl;
  if (sides.HasSoftware) software = [&] { sides.Software.Scene(draws); };
  if (sides.HasGl) gl = [&] { sides.Gl.Scene(draws); };
  TimeSides(state, SceneSprites, [&] { sides.Ours.Scene(draws); }, software, gl);
}

void Register() {
  for (int target : {ToScreen, ToGraph})
    for (int kind = 0; kind < KindCount; ++kind)
      for (int sprite = 0; sprite < SpriteCount; ++sprite) {
        // Shapes have no sprite: one row each.
        if (IsShape(kind) && sprite != Square32) continue;
        std::string name = std::string("DrawVsSdl/") + KindNames[kind] + "/" +
                           (IsShape(kind) ? "shape" : SpriteNames[sprite]) + "/" +
                           (target == ToScreen ? "screen" : "graph");
        benchmark::RegisterBenchmark(name.c_str(), DrawVsSdl, kind, sprite, target, 0)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.2)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->DisplayAggregatesOnly(true);
      }
  // The particle scenes by thread count: 1, 2, 4 and every processor.
  std::vector<int> counts = {1, 2, 4};
  if (Processors() > 4) counts.push_back(Processors());
  for (int kind : {Scaled, Rotated, Bilinear, Additive})
    for (int threads : counts) {
      std::string name = std::string("DrawVsSdl/") + KindNames[kind] + "/64px/screen/threads:" + std::to_string(threads);
      benchmark::RegisterBenchmark(name.c_str(), DrawVsSdl, kind, static_cast<int>(Square64), static_cast<int>(ToScreen),
                                   threads)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.2)
          ->Repetitions(5)
          ->ReportAggregatesOnly(true)
          ->DisplayAggregatesOnly(true);
    }
  benchmark::RegisterBenchmark("SceneVsSdl/1920x1080", SceneVsSdl)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(0.2)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true)
      ->DisplayAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  TheSides().Stop();
  benchmark::Shutdown();
  return 0;
}
