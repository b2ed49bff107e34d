// ----------------------------------------------------------------------------
// Showing frames in a browser: the engine's back buffer is turned into RGBA bytes here and
// put on the page's canvas through its 2D context, one call per frame. The canvas holds the
// frame at the engine's size; the page's style scales it to the size shown. The browser
// paints the canvas once the program waits for the next frame (PlatformHost).
// Depends on: UmMemory (the RGBA frame).
// ----------------------------------------------------------------------------
#include "../PlatformScreen.h"

#include <emscripten.h>

#include <cstddef>
#include <cstdint>

#include "../UmMemory.h"

namespace {

struct ScreenState {
  uint32_t* Rgba;  // the frame as the canvas takes it: R, G, B, A bytes
  int Width, Height;
};

ScreenState Screen;

// One 32-bit word of the canvas (bytes R, G, B, A in memory) from 8-bit channels.
inline uint32_t CanvasPixel(uint32_t r, uint32_t g, uint32_t b) { return 0xFF000000u | b << 16 | g << 8 | r; }

// 5 or 6 bits widened to 8, the high bits repeated below.
inline uint32_t Widen5(uint32_t v) { return v << 3 | v >> 2; }
inline uint32_t Widen6(uint32_t v) { return v << 2 | v >> 4; }

void ConvertRow(const uint8_t* from, uint32_t* to, int width, int layout) {
  if (layout == ScreenPixelLayout_X8R8G8B8) {
    const uint32_t* p = reinterpret_cast<const uint32_t*>(from);
    // X8R8G8B8 words to R, G, B, A bytes: swap red and blue, set alpha.
    for (int x = 0; x < width; ++x) {
      uint32_t v = p[x];
      to[x] = 0xFF000000u | (v & 0x0000FF00u) | (v & 0xFFu) << 16 | (v >> 16 & 0xFFu);
    }
    return;
  }
  const uint16_t* p = reinterpret_cast<const uint16_t*>(from);
  if (layout == ScreenPixelLayout_R5G6B5) {
    for (int x = 0; x < width; ++x)
      to[x] = CanvasPixel(Widen5(p[x] >> 11), Widen6(p[x] >> 5 & 63), Widen5(p[x] & 31));
  } else {
    for (int x = 0; x < width; ++x)
      to[x] = CanvasPixel(Widen5(p[x] >> 10 & 31), Widen5(p[x] >> 5 & 31), Widen5(p[x] & 31));
  }
}

}  // namespace

// Puts width x height RGBA bytes on the page's canvas; -1 without a canvas (or off the
// browser's thread, where there is none).
EM_JS(int, UlmoxPutCanvasFrame, (const void* rgba, int width, int height), {
  var canvas = Module['canvas'];
  if (!canvas || typeof canvas.getContext !== 'function') return -1;
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  var screen = Module['ulmoxScreen'];
  if (!screen || screen.canvas !== canvas || screen.image.width !== width || screen.image.height !== height) {
    var context = canvas.getContext('2d');
    if (!context) return -1;
    screen = Module['ulmoxScreen'] = {canvas: canvas, context: context, image: context.createImageData(width, height)};
  }
  // The image data cannot view the shared heap: its bytes are copied in.
  screen.image.data.set(HEAPU8.subarray(rgba, rgba + width * height * 4));
  screen.context.putImageData(screen.image, 0, 0);
  return 0;
});

int PlatformScreenPresent(const void* pixels, int pitch, int layout, int sourceWidth, int sourceHeight) {
  if (pixels == nullptr || sourceWidth <= 0 || sourceHeight <= 0 || sourceWidth > 16384 || sourceHeight > 16384)
    return -1;
  if (Screen.Rgba == nullptr || Screen.Width != sourceWidth || Screen.Height != sourceHeight) {
    PlatformScreenRelease();
    Screen.Rgba = static_cast<uint32_t*>(UM_ALLOC(static_cast<size_t>(sourceWidth) * sourceHeight * 4));
    if (Screen.Rgba == nullptr) return -1;
    Screen.Width = sourceWidth;
    Screen.Height = sourceHeight;
  }
  for (int y = 0; y < sourceHeight; ++y)
    ConvertRow(static_cast<const uint8_t*>(pixels) + static_cast<ptrdiff_t>(y) * pitch,
               Screen.Rgba + static_cast<ptrdiff_t>(y) * sourceWidth, sourceWidth, layout);
  return UlmoxPutCanvasFrame(Screen.Rgba, sourceWidth, sourceHeight);
}

// The canvas's pixels live in the browser, not in the program's memory: nothing can be drawn
// straight into them.
void* PlatformScreenDirectPixels(int, int, int, int*) { return nullptr; }

int PlatformScreenDirectStillValid(const void*, int, int) { return 0; }

void PlatformScreenRelease() {
  if (Screen.Rgba != nullptr) UM_FREE(Screen.Rgba);
  Screen = ScreenState{};
}
