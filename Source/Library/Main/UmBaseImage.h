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
