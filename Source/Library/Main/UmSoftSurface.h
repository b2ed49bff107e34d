// ----------------------------------------------------------------------------
// UmSoftSurface - what the software device draws from and into: textures, surfaces (the
// back buffer or a target texture) and the render state of a draw.
// Depends on: UmBaseFunc (ClipRectangle).
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>

#include "UmBaseFunc.h"

struct SoftTexture {
  int Format;  // DeviceFormat
  int Width, Height;
  int Pitch;
  int BytesPerPixel;
  int IsTarget;
  uint8_t* Pixels;
};

// Where drawing goes: a view onto the back buffer or a texture.
struct SoftSurface {
  uint8_t* Pixels;
  int Pitch;
  int Width, Height;
  int Format;
};

struct SoftRenderState {
  const SoftTexture* Texture;  // null: untextured, the vertex colour is drawn
  int AlphaBlend;
  int SrcBlend, DestBlend, BlendOp;
  int AlphaTestFunc;  // 0 off, else a SoftCompare
  int AlphaTestRef;
  int ModulateColor;  // texture colour × vertex colour
  int ModulateAlpha;  // texture alpha × vertex alpha
  int Linear;         // bilinear sampling, else nearest
  ClipRectangle Viewport;
};

// The pixels a draw may write: the viewport inside the surface.
inline ClipRectangle SoftDrawArea(const SoftSurface* target, const SoftRenderState* s) {
  ClipRectangle area = s->Viewport;
  ClipRectangle whole = {0, 0, target->Width, target->Height};
  if (!ClipRectToRect(&area, &whole)) area = ClipRectangle{0, 0, 0, 0};
  return area;
}

inline uint8_t* SoftPixelAt(const SoftSurface* target, int x, int y, int bytes) {
  return target->Pixels + static_cast<size_t>(y) * target->Pitch + static_cast<size_t>(x) * bytes;
}
