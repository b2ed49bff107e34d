// ----------------------------------------------------------------------------
// UmSoftDevice - textures and the triangle rasteriser of the software graphics device.
//
// Textures are plain memory in one of the device formats; a lock hands out the pixels and
// the pitch. Drawing takes pre-transformed, flat-shaded triangle lists (pixel centres at
// integer coordinates, top-left fill rule) with the texture, blend, alpha-test and
// texture-stage states that 2D drawing uses, and writes into a SoftSurface: the back
// buffer or a target texture.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "../Ulmox.h"
#include "UmBaseFunc.h"
#include "UmSoftSpan.h"  // SoftMul255, which the blend spans share with the rasteriser

// Device formats, numbered as the device interface the engine was written for numbers them.
enum DeviceFormat {
  DeviceFormat_Unknown = 0,
  DeviceFormat_A8R8G8B8 = 21,
  DeviceFormat_X8R8G8B8 = 22,
  DeviceFormat_R5G6B5 = 23,
  DeviceFormat_X1R5G5B5 = 24,
  DeviceFormat_A1R5G5B5 = 25,
  DeviceFormat_A4R4G4B4 = 26,
  DeviceFormat_D32 = 71,
  DeviceFormat_D24X8 = 77,
  DeviceFormat_D16 = 80,
  DeviceFormat_Dxt1 = 0x31545844,
  DeviceFormat_Dxt2 = 0x32545844,
  DeviceFormat_Dxt3 = 0x33545844,
  DeviceFormat_Dxt4 = 0x34545844,
  DeviceFormat_Dxt5 = 0x35545844,
};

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

// Blend factors, operations and compare functions, numbered as the device interface the
// engine was written for numbers them.
enum SoftBlendFactor {
  SoftBlend_Zero = 1,
  SoftBlend_One = 2,
  SoftBlend_SrcColor = 3,
  SoftBlend_InvSrcColor = 4,
  SoftBlend_SrcAlpha = 5,
  SoftBlend_InvSrcAlpha = 6,
  SoftBlend_DestAlpha = 7,
  SoftBlend_InvDestAlpha = 8,
  SoftBlend_DestColor = 9,
  SoftBlend_InvDestColor = 10,
};
enum SoftBlendOp {
  SoftBlendOp_Add = 1,
  SoftBlendOp_Subtract = 2,
  SoftBlendOp_RevSubtract = 3,
};
enum SoftCompare {
  SoftCompare_Never = 1,
  SoftCompare_Less = 2,
  SoftCompare_Equal = 3,
  SoftCompare_LessEqual = 4,
  SoftCompare_Greater = 5,
  SoftCompare_NotEqual = 6,
  SoftCompare_GreaterEqual = 7,
  SoftCompare_Always = 8,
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

// Vertex bytes the rasteriser reads: x, y at 0 and 4, the diffuse colour at 16, u, v at 20
// and 24 (every 2D layout starts this way).
constexpr int SoftVertexDiffuseOffset = 16;
constexpr int SoftVertexUvOffset = 20;

int SoftFormatBytes(int format);
// The memory layout of a device format; -1 for a format the device does not hold.
int GetDeviceFormatPixelFormat(int format, PixelFormat* out);

SoftTexture* CreateSoftTexture(int width, int height, int format, int isTarget);
void ReleaseSoftTexture(SoftTexture* texture);
uint8_t* LockSoftTexture(SoftTexture* texture, int* pitch);
int UnlockSoftTexture(SoftTexture* texture);
SoftSurface SoftTextureSurface(SoftTexture* texture);

// Fills a rectangle (clipped to the surface) with a colour 0xAARRGGBB.
int SoftColorFill(const SoftSurface* surface, const ClipRectangle* rect, uint32_t argb);
// Nearest-pixel stretch copy between surfaces of any two device formats; the rectangles
// must lie inside their surfaces.
int SoftStretchCopy(const SoftSurface* dest, const ClipRectangle* destRect, const SoftSurface* source,
                    const ClipRectangle* sourceRect);

// Draws count / 3 triangles. Recognised simple cases go through span loops that give the
// same bytes as the general path.
int SoftDrawTriangles(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices, int stride,
                      int count);
// The general per-pixel path alone: the reference the span loops are tested against.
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
// Lines (pairs of vertices) and points, in the vertex colour, untextured.
int SoftDrawLines(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices, int stride,
                  int count);
int SoftDrawPoints(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices, int stride,
                   int count);
