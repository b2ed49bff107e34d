// ----------------------------------------------------------------------------
// UmSoftKernel - the pixel kernels of the software device: fetching texels along a row
// (nearest or bilinear, clamped at the edges) and shading a row of pixels (texture stage,
// alpha test, blend, the target's format), chosen from a table by what the draw state does.
// Portable loops and vector forms (SSE2, and AVX2 where the processor has it, as the blend
// spans choose); every form gives the bytes of the general per-pixel path.
// Depends on: UmSoftPixel (the one pixel's rules), UmSoftSetup (the texture coordinates' fixed
// point), UmSoftSpan (the loop level in use).
//
// Kernels keep no state of their own between calls: all they read is their arguments and
// the constant tables, so that rows of one draw can be shaded anywhere, in any order.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "UmSoftPixel.h"

// What the shading of one primitive's pixels needs besides its texels.
struct SoftShade {
  uint32_t Diffuse;   // the vertex colour 0xAARRGGBB
  int ModulateColor;  // texel colour × vertex colour
  int ModulateAlpha;  // texel alpha × vertex alpha
  int TestFunc;       // the alpha test: 0 off, else a SoftCompare
  uint32_t TestRef;
};

// count pixels from dst on (in the target's format), each with its texel (0xAARRGGBB).
using SoftShadeRow = void (*)(uint8_t* dst, const uint32_t* texels, int count, const SoftShade* shade);
// count pixels in the vertex colour, untextured: a row from dst on, or scattered pixels. The
// alpha test of an untextured draw tests the vertex colour alone: its caller decides it.
using SoftFillRow = void (*)(uint8_t* dst, int count, const SoftShade* shade);
using SoftFillDots = void (*)(uint8_t* const* pixels, int count, const SoftShade* shade);

struct SoftShadeKernels {
  SoftShadeRow Textured;
  SoftFillRow Untextured;
  SoftFillDots Dots;
};

// The kernels of a blend (on or off, source and destination factors, operation) into a
// target format at the loop level in use; false when no kernel does it (the general path
// draws such pixels).
bool SoftChooseShade(int alphaBlend, int srcBlend, int destBlend, int blendOp, int targetFormat,
                     SoftShadeKernels* out);

// A texture as the fetching loops read it.
struct SoftTexels {
  const uint8_t* Pixels;
  int Pitch, Width, Height, Format;
};

// The texels of count (up to SoftFetchMax) pixels along a row, starting at texture
// coordinates (u, v) (texels with 16 fraction bits) and stepping (du, dv) per pixel, as
// 0xAARRGGBB: written to out, or found in the texture itself. Nearest: texel (u >> 16,
// v >> 16); bilinear: the four around (u - ½, v - ½) weighted by the 8 fraction bits below
// the texel; both clamped to the texture.
constexpr int SoftFetchMax = 64;
using SoftFetchRow = const uint32_t* (*)(const SoftTexels* t, int64_t u, int64_t v, int64_t du, int64_t dv,
                                         int count, uint32_t* out);
SoftFetchRow SoftChooseFetch(int format, int linear);
