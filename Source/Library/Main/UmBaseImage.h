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

// The per-pixel conversion without any shortcut: the reference every fast path of
// ConvertPixels must match byte for byte.
int ConvertPixelsGeneral(const ConvertPixelsParams* params);

// Half floats by bit manipulation (no rounding).
uint32_t HalfToSingleBits(uint16_t half);
uint16_t SingleToHalfBits(uint32_t single);
