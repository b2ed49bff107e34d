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

struct PixelFormat {
  uint8_t PixelKind;      // 0 plain masked pixels; 1..5 DXT1..DXT5
  uint8_t ChannelCount;   // channel formats only (float or wide-integer channels)
  uint8_t ChannelBits;    // 16 or 32
  uint8_t IsFloat;
  uint8_t BytesPerPixel;
  uint8_t BitsPerPixel;
  uint8_t FillerShift;
  uint8_t FillerBits;
  uint8_t RedBits, GreenBits, BlueBits, AlphaBits;
  uint8_t RedShift, GreenShift, BlueShift, AlphaShift;
  uint32_t RedMask, GreenMask, BlueMask, AlphaMask;
  uint32_t FillerMask;             // bits of no channel; written as ones
  uint8_t PaletteEntries[256][4];  // Blue, Green, Red, Alpha
};

struct RawImage {
  PixelFormat Format;
  int Width;
  int Height;
  int Pitch;        // 0 for DXT kinds (blocks are packed)
  uint8_t* Pixels;  // owned; allocated with the tracked allocator
  int MipCount;
  int CubeFaces;
};

enum PixelKind {
  PixelKind_Plain = 0,
  PixelKind_Dxt1 = 1,
  PixelKind_Dxt2 = 2,
  PixelKind_Dxt3 = 3,
  PixelKind_Dxt4 = 4,
  PixelKind_Dxt5 = 5,
};

// ---------------------------------------------------------------- Formats
int MakePixelFormat(PixelFormat* out, int bitsPerPixel, uint32_t redMask, uint32_t greenMask, uint32_t blueMask,
                    uint32_t alphaMask, int channelCount, int channelBits, int isFloat);
int FormatPalette8(PixelFormat* out);
int FormatGray8(PixelFormat* out);
int FormatRgb332Palette(PixelFormat* out);
int FormatRgb24(PixelFormat* out);
int FormatXrgb8(PixelFormat* out);
int FormatArgb8(PixelFormat* out);
int FormatArgb4(PixelFormat* out);
int ComputeFillerMask(PixelFormat* format);
int FormatsEqual(const PixelFormat* a, const PixelFormat* b);
uint32_t PackColor(const PixelFormat* format, int r, int g, int b, int a);
int UnpackColor(const PixelFormat* format, uint32_t value, int* r, int* g, int* b, int* a);
uint32_t ConvertColorCode(const PixelFormat* destination, const PixelFormat* source, uint32_t value);

// ---------------------------------------------------------------- Images
int CreateRawImage(int width, int height, const PixelFormat* format, RawImage* out);
int CreateArgb8Image(int width, int height, RawImage* out);
int CreateXrgb8Image(int width, int height, RawImage* out);
int CreateArgb4Image(int width, int height, RawImage* out);
int CreateRgb24Image(int width, int height, RawImage* out);
int CreateRgb332Image(int width, int height, RawImage* out);
int ReleaseRawImage(RawImage* image);
int64_t RawImageByteSize(const RawImage* image);
