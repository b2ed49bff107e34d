// ----------------------------------------------------------------------------
// Text against SDL_ttf, in one run.
//
//   TextVsSdlTtf/edge:0   a frame of 200 strings of 40 characters
//                         ("・・・ケルバスのルールと遊び方・・・ EAT & BITE 0123456789"),
//                         anti-aliased, 20 px IPAex Gothic, white: clear + draw + present in
//                         the engine's window (DrawTextWithFont) and, alternating frame by
//                         frame, through SDL_ttf with a glyph atlas in a second window: every
//                         glyph rendered once with TTF_RenderGlyph32_Blended, then one
//                         SDL_BlitSurface per glyph onto the window surface and
//                         SDL_UpdateWindowSurface.
//   TextVsSdlTtf/edge:1   the engine draws the same with FontTypeAntialiasedEdge, edge 2, a
//                         black outline; the peer draws as before.
//   TextFrameVsSdlTtf/strings:<n>/threads:<t>
//                         a light frame: the first n of those strings (8: 320 characters,
//                         a menu's or a dialogue's worth), the engine drawing on t threads
//                         (SetDrawThreadCount; 0: the default count, one per processor),
//                         the peer as above. threads:0 against threads:1 shows what the
//                         pool costs a frame too light to split.
// Counters: characters per second on each side and speedup = SDL_ttf's time / the engine's
// time (above 1: the engine is faster); threads, the count that drew. Medians of several
// repetitions.
// ----------------------------------------------------------------------------
#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BenchEngine.h"
#include "Ulmox.h"

namespace {

constexpr int ScreenWidth = 640, ScreenHeight = 480;
constexpr int StringCount = 200;
constexpr int FontSize = 20;
const char FontFile[] = "/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf";

// The same text for both sides: Shift-JIS for the engine, code points for SDL_ttf.
const char TextShiftJis[] = "・・・ケルバスのルールと遊び方・・・ EAT & BITE 0123456789";
const char16_t TextUtf16[] = u"・・・ケルバスのルールと遊び方・・・ EAT & BITE 0123456789";
constexpr int TextCharacters = sizeof(TextUtf16) / sizeof(TextUtf16[0]) - 1;
static_assert(TextCharacters == 40, "forty characters a string");

struct Position {
  int X, Y;
};

// Rows down the screen, some starting left of it.
std::vector<Position> Positions() {
  std::vector<Position> out;
  for (int i = 0; i < StringCount; ++i) out.push_back({(i * 53) % 120 - 20, (i * 29) % (ScreenHeight - 10) - 5});
  return out;
}

struct Engine {
  std::string Folder;
  int Font = -1;
  int White = 0, Black = 0;
  bool Start(int edge) {
    if (!StartBenchEngine("UlmoxBenchText", &Folder)) return false;
    Font = CreateFontToHandle("IPAexGothic", FontSize, -1, edge ? FontTypeAntialiasedEdge : FontTypeAntialiased, -1,
                              edge ? 2 : -1, 0, -1);
    White = MakeColorCode(255, 255, 255);
    Black = MakeColorCode(0, 0, 0);
    return Font >= 0;
  }
  void Stop() {
    StopBenchEngine(Folder);
  }
  __attribute__((noinline)) void Frame(const std::vector<Position>& positions) {
    ClearDrawTarget(nullptr);
    for (const Position& p : positions) DrawTextWithFont(p.X, p.Y, TextShiftJis, White, Font, Black, 0);
    PresentScreen();
  }
};

struct TtfPeer {
  SDL_Window* Window = nullptr;
  TTF_Font* Font = nullptr;
  std::vector<SDL_Surface*> Glyphs;  // by character of the text
  std::vector<int> Advances;
  bool Start() {
    if (TTF_Init() != 0) return false;
    Window = SDL_CreateWindow("peer", 0, 0, ScreenWidth, ScreenHeight, 0);
    if (Window == nullptr) return false;
    Font = TTF_OpenFont(FontFile, FontSize);
    if (Font == nullptr) return false;
    SDL_Color white = {255, 255, 255, 255};
    for (int i = 0; i < TextCharacters; ++i) {
      Uint32 ch = TextUtf16[i];
      int minX, maxX, minY, maxY, advance;
      if (TTF_GlyphMetrics32(Font, ch, &minX, &maxX, &minY, &maxY, &advance) != 0) return false;
      Advances.push_back(advance);
      // The atlas: each distinct glyph once; a repeat shares the first surface.
      SDL_Surface* glyph = nullptr;
      for (int k = 0; k < i; ++k)
        if (TextUtf16[k] == TextUtf16[i]) glyph = Glyphs[k];
      if (glyph == nullptr && ch != u' ') {
        glyph = TTF_RenderGlyph32_Blended(Font, ch, white);
        if (glyph == nullptr) return false;
        SDL_SetSurfaceBlendMode(glyph, SDL_BLENDMODE_BLEND);
      }
      Glyphs.push_back(glyph);
    }
    return true;
  }
  void Stop() {
    for (int i = 0; i < TextCharacters; ++i) {
      bool first = true;
      for (int k = 0; k < i; ++k)
        if (Glyphs[k] == Glyphs[i]) first = false;
      if (first && Glyphs[i] != nullptr) SDL_FreeSurface(Glyphs[i]);
    }
    if (Font != nullptr) TTF_CloseFont(Font);
    if (Window != nullptr) SDL_DestroyWindow(Window);
    TTF_Quit();
  }
  __attribute__((noinline)) void Frame(const std::vector<Position>& positions) {
    SDL_Surface* screen = SDL_GetWindowSurface(Window);
    SDL_FillRect(screen, nullptr, 0);
    for (const Position& p : positions) {
      int pen = 0;
      for (int i = 0; i < TextCharacters; ++i) {
        if (Glyphs[i] != nullptr) {
          SDL_Rect dest = {p.X + pen, p.Y, 0, 0};
          SDL_BlitSurface(Glyphs[i], nullptr, screen, &dest);
        }
        pen += Advances[i];
      }
    }
    SDL_UpdateWindowSurface(Window);
  }
};

void TextVsSdlTtf(benchmark::State& state) {
  Engine engine;
  TtfPeer peer;
  if (!engine.Start(static_cast<int>(state.range(0))) || !peer.Start()) {
    state.SkipWithError("a text renderer did not start");
    peer.Stop();
    engine.Stop();
    return;
  }
  std::vector<Position> positions = Positions();
  // The first frames fill both caches.
  engine.Frame(positions);
  peer.Frame(positions);
  double engineSeconds = 0, sdlSeconds = 0;
  TimeSideBySide(
      state, true, [&] { engine.Frame(positions); }, [&] { peer.Frame(positions); }, &engineSeconds, &sdlSeconds);
  double characters = static_cast<double>(state.iterations()) * StringCount * TextCharacters;
  state.counters["engine_Mchars/s"] = characters / engineSeconds / 1e6;
  state.counters["ttf_Mchars/s"] = characters / sdlSeconds / 1e6;
  state.counters["speedup"] = sdlSeconds / engineSeconds;
  peer.Stop();
  engine.Stop();
}
void TextFrameVsSdlTtf(benchmark::State& state) {
  Engine engine;
  TtfPeer peer;
  if (!engine.Start(0) || !peer.Start()) {
    state.SkipWithError("a text renderer did not start");
    peer.Stop();
    engine.Stop();
    return;
  }
  SetDrawThreadCount(static_cast<int>(state.range(1)));
  state.counters["threads"] = GetDrawThreadCount();
  std::vector<Position> positions = Positions();
  positions.resize(static_cast<size_t>(state.range(0)));
  engine.Frame(positions);
  peer.Frame(positions);
  double engineSeconds = 0, sdlSeconds = 0;
  TimeSideBySide(
      state, true, [&] { engine.Frame(positions); }, [&] { peer.Frame(positions); }, &engineSeconds, &sdlSeconds);
  double characters = static_cast<double>(state.iterations()) * static_cast<double>(positions.size()) * TextCharacters;
  state.counters["engine_fps"] = static_cast<double>(state.iterations()) / engineSeconds;
  state.counters["engine_Mchars/s"] = characters / engineSeconds / 1e6;
  state.counters["ttf_Mchars/s"] = characters / sdlSeconds / 1e6;
  state.counters["speedup"] = sdlSeconds / engineSeconds;
  SetDrawThreadCount(0);
  peer.Stop();
  engine.Stop();
}
BENCHMARK(TextFrameVsSdlTtf)
    ->ArgNames({"strings", "threads"})
    ->ArgsProduct({{8, 40}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->DisplayAggregatesOnly(true);

BENCHMARK(TextVsSdlTtf)->ArgName("edge")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->DisplayAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
