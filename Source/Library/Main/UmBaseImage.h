// ----------------------------------------------------------------------------
// UmBaseImage - images in memory (RawImage) and their pixel layouts (PixelFormat).
//
// Every picture passes through RawImage: decoders produce one in whatever layout is
// cheapest for the file, the graphics layer converts it into a texture's layout with
// ConvertPixels, fonts draw glyphs into one.
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>

// The types and the operations a game may call are public.
#include "../Ulmox.h"

// Largest pixel buffer an image decoder allocates (8192 x 8192 at 4 bytes per pixel), ours
// and the C libraries' alike.
constexpr int64_t ImageMaxPixelBytes = int64_t(256) << 20;

// Why the image decode under way on this thread was refused. A decoder that recognised its
// format but refuses the data says why (short and factual, such as "bad BMP header"); the
// first reason of a decode is kept. RefuseImage returns -1, for `return RefuseImage(...)`.
int RefuseImage(const char* reason);
// Empty before each decode; the reason is "" when none was given.
void ClearImageRefusal();
const char* ImageRefusalReason();

// The per-pixel conversion without any shortcut: the reference every fast path of
// ConvertPixels must match byte for byte.
int ConvertPixelsGeneral(const ConvertPixelsParams* params);

// Bytes of one level of a block-compressed image of that size: whole 4 x 4 blocks, the last
// ones of a row or column padded; -1 for a kind that is not DXT or a negative size.
int64_t DxtLevelBytes(int kind, int width, int height);
// The bytes of every face of an image (RawImageByteSize counts one), or -1.
int64_t RawImageAllFacesBytes(const RawImage* image);
// A plain copy of any image: all its bytes copied, DXT blocks expanded (ExpandToPlainForm).
// The caller releases it; -1 (and no allocation left) when the copy cannot be made.
int CopyToPlainForm(const RawImage* source, RawImage* out);

// Half floats by bit manipulation, truncating; singles outside the half range saturate.
uint32_t HalfToSingleBits(uint16_t half);
uint16_t SingleToHalfBits(uint32_t single);

// 2:1 box reduction for mip levels: the width × height rectangle at src becomes
// max(1, width / 2) × max(1, height / 2) pixels at dst, in the same format. Each channel is
// the rounded mean of a 2 × 2 box; at an odd edge the last column or row stands in for the
// missing one. 1-byte formats average the palette colours and take the nearest entry.
int ReduceRectHalf(const uint8_t* src, int srcPitch, uint8_t* dst, int dstPitch, const PixelFormat* format, int width,
                   int height);
