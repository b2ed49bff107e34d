// ----------------------------------------------------------------------------
// Showing frames over SDL2: the engine's back buffer is copied (or scaled) into the main
// window's surface, which SDL then puts on the screen.
// ----------------------------------------------------------------------------
#include "../PlatformScreen.h"

#include <string.h>

#include "SdlShared.h"

namespace {

// Puts a finished frame on the main window by the cheapest route that fits. PlatformScreenPresent
// skips the copy when the frame already lies in the window's pixels, copies rows when size and
// format match, and otherwise blits through a wrapper surface kept here between calls.
// PlatformScreenDirectPixels offers the window's own pixels for drawing, and
// PlatformScreenDirectStillValid tells whether that pointer still holds. The wrapper refers to the
// caller's pixels without owning them, so call PlatformScreenRelease before freeing them.
struct ScreenState {
  SDL_Surface* Source;  // wraps the caller's pixels for scaled or converting blits
  const void* SourcePixels;
  int SourcePitch, SourceWidth, SourceHeight;
  Uint32 SourceFormat;
};

ScreenState Screen;

Uint32 SdlFormat(int layout) {
  switch (layout) {
    case ScreenPixelLayout_R5G6B5: return SDL_PIXELFORMAT_RGB565;
    case ScreenPixelLayout_X1R5G5B5: return SDL_PIXELFORMAT_RGB555;
    // Despite its name this SDL format stores each pixel in four bytes, so a row 640 pixels wide
    // takes 2560 bytes.
    default: return SDL_PIXELFORMAT_RGB888;
  }
}

SDL_Surface* WrapSource(const void* pixels, int pitch, Uint32 format, int width, int height) {
  // The wrapper points at the caller's memory, so new contents at the same address need no new
  // wrapper; a change of address, pitch, format or size does.
  if (Screen.Source != nullptr && Screen.SourcePixels == pixels && Screen.SourcePitch == pitch &&
      Screen.SourceFormat == format && Screen.SourceWidth == width && Screen.SourceHeight == height)
    return Screen.Source;
  // Clears the old key as well, so a failed creation leaves nothing to match and the next call
  // tries again.
  PlatformScreenRelease();
  Screen.Source = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<void*>(pixels), width, height,
                                                     SDL_BITSPERPIXEL(format), pitch, format);
  if (Screen.Source == nullptr) return nullptr;
  Screen.SourcePixels = pixels;
  Screen.SourcePitch = pitch;
  Screen.SourceFormat = format;
  Screen.SourceWidth = width;
  Screen.SourceHeight = height;
  return Screen.Source;
}

}  // namespace

int PlatformScreenPresent(const void* pixels, int pitch, int layout, int sourceWidth, int sourceHeight) {
  SDL_Window* window = SdlMainWindow();
  if (window == nullptr || pixels == nullptr) return -1;
  SDL_Surface* target = SDL_GetWindowSurface(window);
  if (target == nullptr) return -1;
  Uint32 format = SdlFormat(layout);
  if (target->pixels == pixels) {
    // The frame was drawn into the window's own pixels.
  } else if (target->w == sourceWidth && target->h == sourceHeight && target->format->format == format) {
    // The common windowed case: same size and layout, a plain row copy.
    if (SDL_MUSTLOCK(target) && SDL_LockSurface(target) != 0) return -1;
    size_t rowBytes = static_cast<size_t>(sourceWidth) * SDL_BYTESPERPIXEL(format);
    const uint8_t* from = static_cast<const uint8_t*>(pixels);
    uint8_t* to = static_cast<uint8_t*>(target->pixels);
    // One copy is right only when neither side pads its rows: 640 pixels of two bytes make 1280,
    // and a pitch of 1284 on either side forces the row loop.
    if (target->pitch == pitch && static_cast<size_t>(pitch) == rowBytes) {
      memcpy(to, from, rowBytes * static_cast<size_t>(sourceHeight));
    } else {
      for (int y = 0; y < sourceHeight; ++y)
        memcpy(to + static_cast<size_t>(y) * target->pitch, from + static_cast<size_t>(y) * pitch, rowBytes);
    }
    if (SDL_MUSTLOCK(target)) SDL_UnlockSurface(target);
  } else {
    SDL_Surface* source = WrapSource(pixels, pitch, format, sourceWidth, sourceHeight);
    if (source == nullptr) return -1;
    // Equal sizes mean only the format differs, so a plain converting blit will do. Scaling fills
    // the whole window without keeping proportions.
    int result = (target->w == sourceWidth && target->h == sourceHeight) ? SDL_BlitSurface(source, nullptr, target, nullptr)
                                                                        : SDL_BlitScaled(source, nullptr, target, nullptr);
    if (result != 0) return -1;
  }
  return SDL_UpdateWindowSurface(window) == 0 ? 0 : -1;
}

void* PlatformScreenDirectPixels(int width, int height, int layout, int* pitch) {
  SDL_Window* window = SdlMainWindow();
  if (window == nullptr) return nullptr;
  int w = 0, h = 0;
  SDL_GetWindowSize(window, &w, &h);
  if (w != width || h != height) return nullptr;
  SDL_Surface* target = SDL_GetWindowSurface(window);
  // Pixels of a surface that must be locked are valid only while locked, so they cannot be handed
  // out.
  if (target == nullptr || SDL_MUSTLOCK(target) || target->w != width || target->h != height ||
      target->format->format != SdlFormat(layout))
    return nullptr;
  *pitch = target->pitch;
  return target->pixels;
}

int PlatformScreenDirectStillValid(const void* pixels, int width, int height) {
  SDL_Window* window = SdlMainWindow();
  if (window == nullptr) return 0;
  int w = 0, h = 0;
  // A size change frees the window's pixels at the next surface request: ask only when
  // the size is unchanged.
  SDL_GetWindowSize(window, &w, &h);
  if (w != width || h != height) return 0;
  SDL_Surface* target = SDL_GetWindowSurface(window);
  return target != nullptr && target->pixels == pixels ? 1 : 0;
}

void PlatformScreenRelease() {
  if (Screen.Source != nullptr) SDL_FreeSurface(Screen.Source);
  Screen = ScreenState{};
}
