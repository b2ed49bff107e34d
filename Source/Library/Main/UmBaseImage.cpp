// ----------------------------------------------------------------------------
// UmBaseImage - images in memory and the conversion blit between pixel layouts.
// Depends on: UmMemory.
//
// Sizes handed to the create operations may come straight from a file header, so every
// width × height × bytes product is checked before anything is allocated.
// ----------------------------------------------------------------------------
#include "UmBaseImage.h"

#include <climits>
#include <cstring>

#include "UmMemory.h"

// ---------------------------------------------------------------- Formats

namespace {

// Lowest set bit and the run of set bits from there.
void AnalyseMask(uint32_t mask, uint8_t* shift, uint8_t* bits) {
  *shift = 0;
  *bits = 0;
  if (mask == 0) return;
  int s = __builtin_ctz(mask);
  uint64_t run = static_cast<uint64_t>(mask) >> s;
  int n = 0;
  while (run & 1) {
    ++n;
    run >>= 1;
  }
  *shift = static_cast<uint8_t>(s);
  *bits = static_cast<uint8_t>(n);
}

uint32_t LowBits(int bits) { return bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u); }

int MakePaletteFormat(PixelFormat* out) {
  if (out == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  out->BitsPerPixel = 8;
  out->BytesPerPixel = 1;
  out->RedMask = 0xFF0000;
  out->GreenMask = 0xFF00;
  out->BlueMask = 0xFF;
  out->RedBits = out->GreenBits = out->BlueBits = 8;
  out->RedShift = 16;
  out->GreenShift = 8;
  out->BlueShift = 0;
  out->FillerMask = 0xFF000000u;
  return 0;
}

}  // namespace

// Builds a plain layout from its masks, or a channel layout when count and bits are given.
int MakePixelFormat(PixelFormat* out, int bitsPerPixel, uint32_t redMask, uint32_t greenMask, uint32_t blueMask,
                    uint32_t alphaMask, int channelCount, int channelBits, int isFloat) {
  if (out == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  if (channelCount != 0 && channelBits != 0) {
    if (channelCount < 1 || channelCount > 4 || (channelBits != 16 && channelBits != 32)) return -1;
    out->ChannelCount = static_cast<uint8_t>(channelCount);
    out->ChannelBits = static_cast<uint8_t>(channelBits);
    out->IsFloat = isFloat != 0 ? 1 : 0;
    out->BytesPerPixel = static_cast<uint8_t>(channelCount * channelBits / 8);
    out->BitsPerPixel = static_cast<uint8_t>(channelCount * channelBits <= 255 ? channelCount * channelBits : 0);
    return 0;
  }
  // Every reader addresses pixels by BytesPerPixel; other widths would read past rows.
  if (bitsPerPixel != 8 && bitsPerPixel != 16 && bitsPerPixel != 24 && bitsPerPixel != 32) return -1;
  out->BitsPerPixel = static_cast<uint8_t>(bitsPerPixel);
  out->BytesPerPixel = static_cast<uint8_t>(bitsPerPixel / 8);
  out->RedMask = redMask;
  out->GreenMask = greenMask;
  out->BlueMask = blueMask;
  out->AlphaMask = alphaMask;
  AnalyseMask(redMask, &out->RedShift, &out->RedBits);
  AnalyseMask(greenMask, &out->GreenShift, &out->GreenBits);
  AnalyseMask(blueMask, &out->BlueShift, &out->BlueBits);
  AnalyseMask(alphaMask, &out->AlphaShift, &out->AlphaBits);
  out->FillerMask = LowBits(bitsPerPixel) & ~(redMask | greenMask | blueMask | alphaMask);
  AnalyseMask(out->FillerMask, &out->FillerShift, &out->FillerBits);
  return 0;
}

int FormatPalette8(PixelFormat* out) { return MakePaletteFormat(out); }

int FormatGray8(PixelFormat* out) {
  if (MakePaletteFormat(out) != 0) return -1;
  for (int i = 0; i < 256; ++i) {
    out->PaletteEntries[i][0] = out->PaletteEntries[i][1] = out->PaletteEntries[i][2] = static_cast<uint8_t>(i);
    out->PaletteEntries[i][3] = 0;
  }
  return 0;
}

int FormatRgb332Palette(PixelFormat* out) {
  if (MakePaletteFormat(out) != 0) return -1;
  for (int i = 0; i < 256; ++i) {
    out->PaletteEntries[i][2] = static_cast<uint8_t>((i & 7) * 255 / 7);
    out->PaletteEntries[i][1] = static_cast<uint8_t>(((i >> 3) & 7) * 255 / 7);
    out->PaletteEntries[i][0] = static_cast<uint8_t>(((i >> 5) & 3) * 85);
    out->PaletteEntries[i][3] = 0;
  }
  return 0;
}

int FormatRgb24(PixelFormat* out) { return MakePixelFormat(out, 24, 0xFF0000, 0xFF00, 0xFF, 0, 0, 0, 0); }
int FormatXrgb8(PixelFormat* out) { return MakePixelFormat(out, 32, 0xFF0000, 0xFF00, 0xFF, 0, 0, 0, 0); }
int FormatArgb8(PixelFormat* out) { return MakePixelFormat(out, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u, 0, 0, 0); }
int FormatArgb4(PixelFormat* out) { return MakePixelFormat(out, 16, 0x0F00, 0x00F0, 0x000F, 0xF000, 0, 0, 0); }

int ComputeFillerMask(PixelFormat* format) {
  if (format == nullptr) return -1;
  int used = format->RedBits + format->GreenBits + format->BlueBits + format->AlphaBits;
  if (used == format->BitsPerPixel) {
    format->FillerMask = 0;
  } else {
    format->FillerMask = LowBits(format->BitsPerPixel) &
                         ~(format->RedMask | format->GreenMask | format->BlueMask | format->AlphaMask);
  }
  AnalyseMask(format->FillerMask, &format->FillerShift, &format->FillerBits);
  return 0;
}

int FormatsEqual(const PixelFormat* a, const PixelFormat* b) {
  if (a == nullptr || b == nullptr) return 0;
  if (a->PixelKind != b->PixelKind) return 0;
  if (a->ChannelCount != 0 || b->ChannelCount != 0)
    return a->ChannelCount == b->ChannelCount && a->ChannelBits == b->ChannelBits && a->IsFloat == b->IsFloat;
  return a->BitsPerPixel == b->BitsPerPixel && a->RedMask == b->RedMask && a->GreenMask == b->GreenMask &&
         a->BlueMask == b->BlueMask && a->AlphaMask == b->AlphaMask;
}

// ---------------------------------------------------------------- Colours

namespace {

// An 8-bit component placed into a channel of the given width (wider channels by plain shift).
uint32_t PlaceComponent(int c, int bits, int shift) {
  if (bits == 0) return 0;
  uint32_t v = static_cast<uint32_t>(c) & 0xFF;
  v = bits <= 8 ? v >> (8 - bits) : v << (bits - 8);
  return v << shift;
}

int NearestPaletteIndex(const PixelFormat* format, int r, int g, int b) {
  int best = 0;
  int bestDistance = INT_MAX;
  for (int i = 0; i < 256; ++i) {
    int dr = format->PaletteEntries[i][2] - r;
    int dg = format->PaletteEntries[i][1] - g;
    int db = format->PaletteEntries[i][0] - b;
    int d = dr * dr + dg * dg + db * db;
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
      if (d == 0) break;
    }
  }
  return best;
}

int ScaleTo255(uint32_t v, int bits) {
  if (bits == 0) return 0;
  return static_cast<int>(static_cast<uint64_t>(v) * 255 / LowBits(bits));
}

}  // namespace

uint32_t PackColor(const PixelFormat* format, int r, int g, int b, int a) {
  if (format == nullptr) return 0;
  if (format->BytesPerPixel == 1 && format->ChannelCount == 0)
    return static_cast<uint32_t>(NearestPaletteIndex(format, r & 0xFF, g & 0xFF, b & 0xFF));
  uint32_t value = PlaceComponent(r, format->RedBits, format->RedShift) |
                   PlaceComponent(g, format->GreenBits, format->GreenShift) |
                   PlaceComponent(b, format->BlueBits, format->BlueShift) | format->FillerMask;
  if (format->AlphaBits != 0) value |= PlaceComponent(a, format->AlphaBits, format->AlphaShift);
  return value;
}

int UnpackColor(const PixelFormat* format, uint32_t value, int* r, int* g, int* b, int* a) {
  if (format == nullptr) return -1;
  uint32_t rv = (value & format->RedMask) >> format->RedShift;
  uint32_t gv = (value & format->GreenMask) >> format->GreenShift;
  uint32_t bv = (value & format->BlueMask) >> format->BlueShift;
  if (format->RedBits == 8 && format->GreenBits == 8 && format->BlueBits == 8) {
    if (r) *r = static_cast<int>(rv);
    if (g) *g = static_cast<int>(gv);
    if (b) *b = static_cast<int>(bv);
  } else {
    if (r) *r = ScaleTo255(rv, format->RedBits);
    if (g) *g = ScaleTo255(gv, format->GreenBits);
    if (b) *b = ScaleTo255(bv, format->BlueBits);
  }
  if (a != nullptr && format->AlphaBits != 0) {
    uint32_t av = (value & format->AlphaMask) >> format->AlphaShift;
    *a = format->AlphaBits == 8 ? static_cast<int>(av) : ScaleTo255(av, format->AlphaBits);
  }
  return 0;
}

namespace {

// A channel value moved between widths by a plain shift.
uint32_t ShiftWidth(uint32_t v, int fromBits, int toBits) {
  if (toBits > fromBits) return toBits - fromBits >= 32 ? 0 : v << (toBits - fromBits);
  return fromBits - toBits >= 32 ? 0 : v >> (fromBits - toBits);
}

}  // namespace

uint32_t ConvertColorCode(const PixelFormat* destination, const PixelFormat* source, uint32_t value) {
  if (destination == nullptr || source == nullptr) return 0;
  const PixelFormat* d = destination;
  const PixelFormat* s = source;
  if (d->BitsPerPixel == s->BitsPerPixel && d->RedMask == s->RedMask && d->GreenMask == s->GreenMask &&
      d->BlueMask == s->BlueMask && d->AlphaMask == s->AlphaMask)
    return value | d->FillerMask;
  uint32_t r = ShiftWidth((value & s->RedMask) >> s->RedShift, s->RedBits, d->RedBits);
  uint32_t g = ShiftWidth((value & s->GreenMask) >> s->GreenShift, s->GreenBits, d->GreenBits);
  uint32_t b = ShiftWidth((value & s->BlueMask) >> s->BlueShift, s->BlueBits, d->BlueBits);
  uint32_t a = s->AlphaBits != 0 ? ShiftWidth((value & s->AlphaMask) >> s->AlphaShift, s->AlphaBits, d->AlphaBits)
                                 : d->AlphaMask >> d->AlphaShift;
  return (((r << d->RedShift) & d->RedMask) | ((g << d->GreenShift) & d->GreenMask) |
          ((b << d->BlueShift) & d->BlueMask) | ((a << d->AlphaShift) & d->AlphaMask) | d->FillerMask);
}

// ---------------------------------------------------------------- Creation and release

namespace {

// Pitch and byte size of a plain image, or -1 when the size is unusable or too large.
int PlainImageLayout(int width, int height, const PixelFormat* format, int* pitch, size_t* bytes) {
  if (width <= 0 || height <= 0 || format->PixelKind != PixelKind_Plain || format->BytesPerPixel == 0) return -1;
  int64_t rowBytes = static_cast<int64_t>(width) * format->BytesPerPixel;
  int64_t rowPitch = (rowBytes + 3) & ~static_cast<int64_t>(3);
  if (rowPitch > INT_MAX) return -1;
  if (rowPitch > static_cast<int64_t>(TrackedMaxSize) / height) return -1;
  *pitch = static_cast<int>(rowPitch);
  *bytes = static_cast<size_t>(rowPitch * height);
  return 0;
}

}  // namespace

int CreateRawImage(int width, int height, const PixelFormat* format, RawImage* out) {
  if (out == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  if (format == nullptr) return -1;
  int pitch = 0;
  size_t bytes = 0;
  if (PlainImageLayout(width, height, format, &pitch, &bytes) != 0) return -1;
  uint8_t* pixels = static_cast<uint8_t*>(UM_CALLOC(bytes));
  if (pixels == nullptr) return -1;
  out->Format = *format;
  out->Width = width;
  out->Height = height;
  out->Pitch = pitch;
  out->Pixels = pixels;
  return 0;
}

namespace {

int CreateWithFormat(int width, int height, RawImage* out, int (*makeFormat)(PixelFormat*)) {
  PixelFormat format;
  if (makeFormat(&format) != 0) return -1;
  return CreateRawImage(width, height, &format, out);
}

}  // namespace

int CreateArgb8Image(int width, int height, RawImage* out) { return CreateWithFormat(width, height, out, FormatArgb8); }
int CreateXrgb8Image(int width, int height, RawImage* out) { return CreateWithFormat(width, height, out, FormatXrgb8); }
int CreateArgb4Image(int width, int height, RawImage* out) { return CreateWithFormat(width, height, out, FormatArgb4); }
int CreateRgb24Image(int width, int height, RawImage* out) { return CreateWithFormat(width, height, out, FormatRgb24); }
int CreateRgb332Image(int width, int height, RawImage* out) {
  return CreateWithFormat(width, height, out, FormatRgb332Palette);
}

int ReleaseRawImage(RawImage* image) {
  if (image == nullptr) return -1;
  if (image->Pixels != nullptr) UM_FREE(image->Pixels);
  memset(image, 0, sizeof(*image));
  return 0;
}

int64_t RawImageByteSize(const RawImage* image) {
  if (image == nullptr) return -1;
  const PixelFormat& f = image->Format;
  int64_t top;
  if (f.PixelKind == PixelKind_Plain) {
    top = static_cast<int64_t>(image->Pitch) * image->Height;
  } else if (f.PixelKind <= PixelKind_Dxt5) {
    int64_t blocks = static_cast<int64_t>(image->Height / 4) * (image->Width / 4);
    top = blocks * (f.PixelKind == PixelKind_Dxt1 ? 8 : 16);
  } else {
    return -1;
  }
  if (top < 0) return -1;
  if (image->MipCount < 2) return top;
  int64_t total = 0;
  int64_t level = top;
  for (int i = 0; i < image->MipCount; ++i) {
    if (level <= 8) return total + static_cast<int64_t>(image->MipCount - i) * 8;  // the rest are all minimal
    total += level;
    level /= 4;
  }
  return total;
}
