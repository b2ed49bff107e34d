// ----------------------------------------------------------------------------
// UmSoftReference - the general per-pixel path of the software rasteriser: every pixel of a
// primitive's box tested against its edges, its texture coordinates evaluated from the
// planes, sampled, shaded and blended by the general code with the state's values. It
// draws whatever no kernel does and is what the fast paths are tested against.
// Depends on: UmSoftSetup (primitives and their rules), UmSoftSurface, UmSoftPixel.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "UmBaseFunc.h"
#include "UmSoftSetup.h"
#include "UmSoftSurface.h"

// A texel by the sampling rules: (u, v) in texels with 16 fraction bits, nearest or
// bilinear, clamped.
uint32_t SoftSampleReference(const SoftTexture* t, int64_t u, int64_t v, int linear);
// The texture stage, the alpha test and the blend of one pixel at at.
void SoftShadePixel(const SoftSurface* target, const SoftRenderState* s, uint8_t* at, uint32_t texel, uint32_t diffuse);

// A primitive, a line and a point inside area.
void SoftDrawPrimitiveReference(const SoftSurface* target, const SoftRenderState* s, const ClipRectangle& area,
                                const SoftPrimitive& p);
void SoftDrawLineReference(const SoftSurface* target, const SoftRenderState* s, const ClipRectangle& area,
                           const SoftLine& line);
void SoftDrawPointReference(const SoftSurface* target, const SoftRenderState* s, const ClipRectangle& area, int64_t x,
                            int64_t y, uint32_t diffuse);
