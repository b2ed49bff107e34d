// ----------------------------------------------------------------------------
// UmSoftDevice - textures and the rasteriser of the software graphics device.
//
// Textures are plain memory in one of the device formats; a lock hands out the pixels and
// the pitch. Drawing takes pre-transformed, flat-shaded triangle, line and point lists with
// the texture, blend, alpha-test and texture-stage states that 2D drawing uses, and writes
// into a SoftSurface: the back buffer or a target texture. The rules of coverage and
// texture coordinates are UmSoftSetup's; each draw has a fast path (spans shaded by the
// kernels of UmSoftKernel and the blend spans of UmSoftSpan) and a reference path (every
// pixel tested and shaded by the general code), which give the same bytes.
//
// A draw writes inside the state's viewport only, and what it writes there does not depend
// on the viewport: drawing with the viewport narrowed to a band of rows gives, in that band,
// the bytes of the whole draw.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "../Ulmox.h"
#include "UmBaseFunc.h"
#include "UmSoftPixel.h"    // the device formats, blend states and SoftMul255
#include "UmSoftSetup.h"    // the vertex layout the rasteriser reads
#include "UmSoftSurface.h"  // textures, surfaces and the render state

// The state's alpha test passes every texel: off, or "always".
inline bool SoftPassesAll(const SoftRenderState* s) {
  return s->AlphaTestFunc == 0 || s->AlphaTestFunc == SoftCompare_Always;
}

// The texture stage leaves the texel colour as it is under the vertex colour diffuse.
inline bool SoftKeepsColour(const SoftRenderState* s, uint32_t diffuse) {
  return !s->ModulateColor || (diffuse & 0xFFFFFFu) == 0xFFFFFFu;
}

// The memory layout of a device format; -1 for a format the device does not hold.
int GetDeviceFormatPixelFormat(int format, PixelFormat* out);

SoftTexture* CreateSoftTexture(int width, int height, int format, int isTarget);
void ReleaseSoftTexture(SoftTexture* texture);
uint8_t* LockSoftTexture(SoftTexture* texture, int* pitch);
int UnlockSoftTexture(SoftTexture* texture);
SoftSurface SoftTextureSurface(SoftTexture* texture);

// Nearest-pixel stretch copy between surfaces of any two device formats; the rectangles
// must lie inside their surfaces.
int SoftStretchCopy(const SoftSurface* dest, const ClipRectangle* destRect, const SoftSurface* source,
                    const ClipRectangle* sourceRect);

// Draws count / 3 triangles (two of them a quad where they form one) by the fast path.
int SoftDrawTriangles(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices, int stride,
                      int count);
// The reference path alone: what the fast paths are tested against.
int SoftDrawTrianglesReference(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices,
                               int stride, int count);
// An unscaled rectangle of the state's texture, without vertices: pixel (x, y) of rect shows
// texel (texelX + x - rect.Left, texelY + y - rect.Top), drawn inside the viewport and the
// surface. The bytes SoftDrawTriangles gives for that rectangle's quad.
// -1 when the texels lie outside the texture or the state samples bilinearly.
int SoftDrawTexelRect(const SoftSurface* target, const SoftRenderState* state, const ClipRectangle* rect, int texelX,
                      int texelY, uint32_t diffuse);
// Two texel rectangles over the same pixels, under's state first and then over's: the
// pixels of two SoftDrawTexelRect calls in that order (one pass where both are plain alpha
// blends of 32-bit texels).
int SoftDrawTexelRectPair(const SoftSurface* target, const SoftRenderState* under, const SoftRenderState* over,
                          const ClipRectangle* rect, int underX, int underY, int overX, int overY,
                          uint32_t underDiffuse, uint32_t overDiffuse);
// Lines (pairs of vertices) and points, in the vertex colour, untextured; each by the fast
// path or the reference path.
int SoftDrawLines(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices, int stride,
                  int count);
int SoftDrawLinesReference(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices,
                           int stride, int count);
int SoftDrawPoints(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices, int stride,
                   int count);
int SoftDrawPointsReference(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices,
                            int stride, int count);
