// ----------------------------------------------------------------------------
// UmSoftPixel - one pixel of the software device: the device formats and their ARGB
// reading and writing, the texture stage, the alpha test and the blend, in 0..255 integers.
// Depends on: nothing of the engine.
//
// Every path of the rasteriser computes a pixel with these functions or, in the vector
// loops, with the same products rounded the same way: the general per-pixel path calls them
// with the state's values, the kernels with values fixed when they are compiled.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>
#include <cstring>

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

// Blend factors, operations and compare functions, numbered the same way.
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

// round(a × b / 255) for 0..255 values, exactly: the one product of every path.
inline uint32_t SoftMul255(uint32_t a, uint32_t b) {
  uint32_t x = a * b + 128;
  return (x + (x >> 8)) >> 8;
}

// ---------------------------------------------------------------- Formats

// Bytes a pixel of a device format takes; 0 for a format the device cannot draw with.
inline int SoftFormatBytes(int format) {
  switch (format) {
    case DeviceFormat_A8R8G8B8:
    case DeviceFormat_X8R8G8B8: return 4;
    case DeviceFormat_R5G6B5:
    case DeviceFormat_X1R5G5B5:
    case DeviceFormat_A1R5G5B5:
    case DeviceFormat_A4R4G4B4: return 2;
    default: return 0;
  }
}

inline uint32_t SoftExpand5(uint32_t v) { return (v << 3) | (v >> 2); }
inline uint32_t SoftExpand6(uint32_t v) { return (v << 2) | (v >> 4); }

// A 16-bit pixel of a device format as 0xAARRGGBB (alpha 255 where the format has none).
inline uint32_t SoftArgbFrom16(int format, uint32_t v) {
  switch (format) {
    case DeviceFormat_R5G6B5:
      return 0xFF000000u | SoftExpand5(v >> 11) << 16 | SoftExpand6((v >> 5) & 63) << 8 | SoftExpand5(v & 31);
    case DeviceFormat_X1R5G5B5:
      return 0xFF000000u | SoftExpand5((v >> 10) & 31) << 16 | SoftExpand5((v >> 5) & 31) << 8 | SoftExpand5(v & 31);
    case DeviceFormat_A1R5G5B5:
      return ((v & 0x8000) ? 0xFF000000u : 0) | SoftExpand5((v >> 10) & 31) << 16 | SoftExpand5((v >> 5) & 31) << 8 |
             SoftExpand5(v & 31);
    case DeviceFormat_A4R4G4B4:
      return ((v >> 12) * 17) << 24 | (((v >> 8) & 15) * 17) << 16 | (((v >> 4) & 15) * 17) << 8 | (v & 15) * 17;
    default: return 0;
  }
}

// 0xAARRGGBB as a 16-bit pixel of a device format: the top bits of each channel.
inline uint32_t SoftArgbTo16(int format, uint32_t c) {
  uint32_t a = c >> 24, r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
  switch (format) {
    case DeviceFormat_R5G6B5: return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
    case DeviceFormat_X1R5G5B5: return (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
    case DeviceFormat_A1R5G5B5: return (a >= 128 ? 0x8000u : 0) | (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
    case DeviceFormat_A4R4G4B4: return (a >> 4) << 12 | (r >> 4) << 8 | (g >> 4) << 4 | b >> 4;
    default: return 0;
  }
}

inline uint32_t SoftReadArgb(int format, const uint8_t* at) {
  if (format == DeviceFormat_A8R8G8B8 || format == DeviceFormat_X8R8G8B8) {
    uint32_t v;
    memcpy(&v, at, 4);
    return format == DeviceFormat_X8R8G8B8 ? v | 0xFF000000u : v;
  }
  uint16_t p;
  memcpy(&p, at, 2);
  return SoftArgbFrom16(format, p);
}

// Formats without alpha keep 0 in their unused bits, as a clear leaves them.
inline void SoftWriteArgb(int format, uint8_t* at, uint32_t c) {
  if (format == DeviceFormat_A8R8G8B8 || format == DeviceFormat_X8R8G8B8) {
    uint32_t v = format == DeviceFormat_X8R8G8B8 ? c & 0xFFFFFFu : c;
    memcpy(at, &v, 4);
    return;
  }
  uint16_t p = static_cast<uint16_t>(SoftArgbTo16(format, c));
  memcpy(at, &p, 2);
}

// ---------------------------------------------------------------- Texture stage, test, blend

// The texture stage: the texel's colour times the vertex colour, its alpha times the vertex
// alpha, each where asked for.
inline uint32_t SoftTextureStage(uint32_t texel, uint32_t diffuse, int modulateColor, int modulateAlpha) {
  uint32_t c = texel;
  if (modulateColor)
    c = (c & 0xFF000000u) | SoftMul255((c >> 16) & 255, (diffuse >> 16) & 255) << 16 |
        SoftMul255((c >> 8) & 255, (diffuse >> 8) & 255) << 8 | SoftMul255(c & 255, diffuse & 255);
  if (modulateAlpha) c = (c & 0xFFFFFFu) | SoftMul255(c >> 24, diffuse >> 24) << 24;
  return c;
}

// The alpha test; 0 (off) passes everything.
inline bool SoftAlphaPasses(int func, uint32_t alpha, uint32_t ref) {
  switch (func) {
    case SoftCompare_Never: return false;
    case SoftCompare_Less: return alpha < ref;
    case SoftCompare_Equal: return alpha == ref;
    case SoftCompare_LessEqual: return alpha <= ref;
    case SoftCompare_Greater: return alpha > ref;
    case SoftCompare_NotEqual: return alpha != ref;
    case SoftCompare_GreaterEqual: return alpha >= ref;
    default: return true;
  }
}

// A blend factor for one channel (shift 16 red, 8 green, 0 blue, 24 alpha).
inline uint32_t SoftFactor(int factor, uint32_t src, uint32_t dst, int shift) {
  switch (factor) {
    case SoftBlend_Zero: return 0;
    case SoftBlend_One: return 255;
    case SoftBlend_SrcColor: return (src >> shift) & 255;
    case SoftBlend_InvSrcColor: return 255 - ((src >> shift) & 255);
    case SoftBlend_SrcAlpha: return src >> 24;
    case SoftBlend_InvSrcAlpha: return 255 - (src >> 24);
    case SoftBlend_DestAlpha: return dst >> 24;
    case SoftBlend_InvDestAlpha: return 255 - (dst >> 24);
    case SoftBlend_DestColor: return (dst >> shift) & 255;
    case SoftBlend_InvDestColor: return 255 - ((dst >> shift) & 255);
    default: return 0;
  }
}

// source × its factor combined with destination × its factor, every channel on its own,
// each product rounded, the result kept in 0..255.
inline uint32_t SoftBlendArgb(int srcFactor, int destFactor, int op, uint32_t src, uint32_t dst) {
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    int a = static_cast<int>(SoftMul255((src >> shift) & 255, SoftFactor(srcFactor, src, dst, shift)));
    int b = static_cast<int>(SoftMul255((dst >> shift) & 255, SoftFactor(destFactor, src, dst, shift)));
    int v = op == SoftBlendOp_Subtract ? a - b : op == SoftBlendOp_RevSubtract ? b - a : a + b;
    out |= static_cast<uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v) << shift;
  }
  return out;
}

// A bilinear texel from the four around the sample, weighted by the sample's 8-bit fractions
// wx, wy (0..255) towards c10 and c01: each channel's products kept whole and rounded once.
inline uint32_t SoftBilinear(uint32_t c00, uint32_t c10, uint32_t c01, uint32_t c11, uint32_t wx, uint32_t wy) {
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    uint32_t top = ((c00 >> shift) & 255) * (256 - wx) + ((c10 >> shift) & 255) * wx;
    uint32_t bottom = ((c01 >> shift) & 255) * (256 - wx) + ((c11 >> shift) & 255) * wx;
    out |= ((top * (256 - wy) + bottom * wy + 32768) >> 16) << shift;
  }
  return out;
}
