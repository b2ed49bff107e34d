// ----------------------------------------------------------------------------
// UmSoftKernel - the pixel kernels of the software device: fetching texels along a row
// (nearest or bilinear, clamped at the edges), shading a row of pixels (texture stage,
// alpha test, blend, the target's format) and plotting lines, chosen from a table by what
// the draw state does.
// Portable loops and vector forms (SSE2, and AVX2 where the processor has it, as the blend
// spans choose); every form gives the bytes of the general per-pixel path.
// Depends on: UmSoftPixel (the one pixel's rules), UmSoftSetup (the texture coordinates' fixed
// point), UmSoftSpan (the loop level in use).
//
// Kernels keep no state of their own between calls: all they read is their arguments and
// the constant tables, so that rows of one draw can be shaded anywhere, in any order.
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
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

// The covered pixels of one row of a primitive: Count pixels from (X, Y) on (at most
// SoftSpanMax), the texture coordinates of the first (texels with 16 fraction bits) and,
// once fetched, where the span's texels (0xAARRGGBB, one a pixel) are.
constexpr int SoftSpanMax = 256;
struct SoftSpan {
  int X, Y, Count;
  int64_t U, V;
  const uint32_t* Texels;
};

// The pixels of a target as kernels write them.
struct SoftPixels {
  uint8_t* Pixels;
  int Pitch;
};

// Spans of pixels, each with its texels, through the texture stage, the alpha test and the
// blend; or, untextured, in the vertex colour (the pixels of lines and scattered points too).
// The alpha test of an untextured draw tests the vertex colour alone: its caller decides it.
using SoftShadeSpans = void (*)(const SoftPixels* target, const SoftSpan* spans, int count, const SoftShade* shade);
using SoftFillSpans = void (*)(const SoftPixels* target, const SoftSpan* spans, int count, const SoftShade* shade);
using SoftFillDots = void (*)(uint8_t* const* pixels, int count, const SoftShade* shade);

// The pixels of a line, or of a run of its steps: Count pixels from First, each Major bytes
// on from the one before and Minor bytes more where the offset across the line grows, which
// is when Remainder, growing by Increment a pixel, reaches Divisor (it then loses Divisor).
// Increment <= Divisor, and 0 <= Remainder < Divisor at the first pixel. The pixels are
// distinct, so they may be shaded in any order.
struct SoftLinePixels {
  uint8_t* First;
  int64_t Count;
  ptrdiff_t Major, Minor;
  int64_t Remainder, Increment, Divisor;
};
using SoftFillLine = void (*)(const SoftLinePixels* line, const SoftShade* shade);

struct SoftShadeKernels {
  SoftShadeSpans Textured;
  SoftFillSpans Untextured;
  SoftFillDots Dots;
  SoftFillLine Line;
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

// The texels of spans, each starting at its texture coordinates and stepping (du, dv) a
// pixel: nearest, texel (u >> 16, v >> 16); bilinear, the four around (u - ½, v - ½) weighted
// by the 8 fraction bits below the texel; both clamped to the texture. Each span's Texels is
// set: into out, one span after the other, each from a multiple of 8 texels on (out holds
// SoftFetchMax), or into the texture itself.
constexpr int SoftFetchMax = 2048;
// The room a span takes in out.
inline int SoftFetchRoom(int count) { return (count + 7) & ~7; }
using SoftFetchSpans = void (*)(const SoftTexels* t, SoftSpan* spans, int count, int64_t du, int64_t dv,
                                uint32_t* out);
SoftFetchSpans SoftChooseFetch(int format, int linear);
