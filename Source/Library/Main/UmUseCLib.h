// ----------------------------------------------------------------------------
// UmUseCLib - PNG and JPEG coding through the C libraries, in the engine's terms.
//
// The decoders read a StreamData and fill a RawImage; library errors come back as -1,
// never as a process exit. The writers take their rows from a callback so that the pixel
// layout stays the portable side's business.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "UmBaseImage.h"
#include "UmFile.h"

int DecodePngImage(StreamData* stream, RawImage* out);
int DecodeJpegImage(StreamData* stream, RawImage* out);

// Fills one row of the picture being written: red, green, blue (and alpha when asked for)
// bytes per pixel. 0 on success.
typedef int (*ImageRowSource)(const void* context, int y, uint8_t* row);

// Writes a PNG file (8 bits per channel, RGB or RGBA, every row filter, the zlib level).
int WritePngFile(const char* path, int width, int height, int withAlpha, int compressionLevel,
                 ImageRowSource rows, const void* context);
// Writes a baseline JPEG file of RGB rows with the quality (forced into 1..100).
int WriteJpegFile(const char* path, int width, int height, int quality, ImageRowSource rows, const void* context);
