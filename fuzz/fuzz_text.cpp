// Fuzz target: text over arbitrary bytes in every engine charset. The first byte picks the
// charset (Shift-JIS, Hangul, Big5, GB2312, UTF-8) and whether only the first half of the
// bytes is measured; the rest is the text. It is split into characters and cached by a font
// of few cells (so that cells are evicted), measured, drawn across and down, formatted, and
// added to the screen log. The engine runs once, headless.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "UmFont.h"
#include "Ulmox.h"

namespace {

int StartEngine() {
  // A class name of its own: the name is also the double-launch marker, and another engine
  // program holding the default one would keep this one from starting.
  std::string className = "UlmoxFuzzText-" + std::to_string(getpid());
  SetMainWindowClassName(className.c_str());
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  SetLogOutput(0);
  ChangeWindowMode(1);
  SetWaitVSync(0);
  SetUseSilentSoundOutput(1);
  if (InitializeEngine() != 0) return -1;
  // The font libraries' set-up goes with the engine, before the leak check at exit.
  atexit([] { TerminateEngine(); });
  SelectDrawTarget(DrawTarget_Back);
  SetFontCacheCharCount(24);
  int font = CreateFontToHandle(nullptr, 12, -1, FontTypeAntialiasedEdge, -1, 2, 0, -1);
  // Once through every path before the inputs: what the font libraries set up on first use
  // they keep for the process, which is no leak of an input's.
  for (int charset = 1; charset <= 5; ++charset) {
    SetEngineCharset(charset);
    DrawTextWithFont(0, 0, "A\x82\xA0", -1, font, 0, 0);
    ScreenLogAddText("A\x82\xA0");
  }
  ScreenLogClear();
  return font;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int font = StartEngine();
  if (font < 0) {
    // Without an engine every input would pass untested.
    fprintf(stderr, "fuzz_text: the engine or its font did not start\n");
    abort();
  }
  if (size < 1) return 0;
  SetEngineCharset(1 + data[0] % 5);
  // The text with its terminator and nothing after it, so that a read past it is caught.
  std::vector<char> text(data + 1, data + size);
  text.push_back('\0');
  int length = (data[0] & 0x80) != 0 ? static_cast<int>(text.size() / 2) : -1;
  std::vector<FontCharEntry> entries(text.size());
  int count = 0;
  CacheStringGlyphs(length, text.data(), font, entries.data(), &count);
  GetTextWidthWithFont(text.data(), length, font, 0);
  GetTextWidthWithFont(text.data(), length, font, 1);
  ClearDrawTarget(nullptr);
  int white = MakeColorCode(255, 255, 255);
  DrawTextWithFont(0, 0, text.data(), white, font, MakeColorCode(0, 0, 0), 0);
  DrawTextWithFont(300, 0, text.data(), white, font, 0, 1);
  DrawFormattedTextWithFont(0, 40, white, font, "%s%s", text.data(), text.data());
  ScreenLogAddText(text.data());
  ScreenLogClear();
  return 0;
}
