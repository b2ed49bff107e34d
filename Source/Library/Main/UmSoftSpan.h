// ----------------------------------------------------------------------------
// UmSoftSpan - the software device's alpha-blend span: A8R8G8B8 texels over an X8R8G8B8
// row, with the texture stage (colour and alpha times the vertex colour) and the alpha test
// that keeps fully transparent texels out; and the copy of opaque 32-bit texels. One
// portable loop and vector forms chosen when the engine starts by what the processor
// offers; every form gives the general rasteriser's bytes.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "UmSoftPixel.h"  // SoftMul255, the product the spans share with every path

// What a span does to every texel before blending it with source alpha / inverse source
// alpha.
struct SoftSpanBlend {
  uint32_t Diffuse;   // the vertex colour 0xAARRGGBB
  int ModulateColor;  // texel colour × vertex colour
  int ModulateAlpha;  // texel alpha × vertex alpha
  int SkipZeroAlpha;  // the alpha test "greater than 0": such texels leave the pixel alone
};

// The loop kinds, from the portable one up.
enum SoftSpanLevel {
  SoftSpanLevel_Portable = 0,
  SoftSpanLevel_Sse2 = 1,  // 128-bit vectors: SSE2, or wasm's in a browser
  SoftSpanLevel_Avx2 = 2,
};

// Blends a width x height rectangle of texels (rows srcPitch bytes apart) over the pixels
// at dst (rows dstPitch bytes apart; X8R8G8B8: the top byte of a written pixel is 0).
void SoftBlendRect(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int width, int height,
                   const SoftSpanBlend* blend);

// Two rectangles of texels over the same pixels, under then over: the pixels of blending
// the first everywhere and then the second.
void SoftBlendRectPair(uint8_t* dst, int dstPitch, const uint8_t* under, int underPitch, const uint8_t* over,
                       int overPitch, int width, int height, const SoftSpanBlend* underBlend,
                       const SoftSpanBlend* overBlend);

// Copies a width x height rectangle of 32-bit texels onto 32-bit pixels, each written as
// (texel | setBits) & keptBits: the opaque draw of a picture (backgrounds, draw-target
// graphs), where the formats differ only in what the top byte holds.
void SoftCopyRect(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int width, int height,
                  uint32_t setBits, uint32_t keptBits);

// The best loop this processor runs.
int SoftBestSpanLevel();
// The level in use: the spans' and the pixel kernels'.
int SoftCurrentSpanLevel();
// Chooses the loop (-1: the best one); a level the processor lacks gives the best below
// it. Answers the level now in use. Tests compare the loops through it.
int SoftSelectSpanLevel(int level);
