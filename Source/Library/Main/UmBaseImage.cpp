// ----------------------------------------------------------------------------
// UmBaseImage - images in memory, the conversion blit between pixel layouts and the reason
// an image decode was refused.
// Depends on: UmMemory.
//
// Sizes handed to the create operations may come straight from a file header, so every
// width × height × bytes product is checked before anything is allocated.
// ----------------------------------------------------------------------------
#include "UmBaseImage.h"

#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "UmMemory.h"

// ---------------------------------------------------------------- Refusal reasons

namespace {

// Why the decoder that recognised the file being decoded on this thread refused it.
thread_local char ImageRefusal[96];

}  // namespace

// The first reason is kept until ClearImageRefusal, so a general message from an outer step does
// not replace a precise one. The constant -1 lets a decoder refuse and return in one statement.
// Text beyond 95 bytes is cut.
int RefuseImage(const char* reason) {
  if (ImageRefusal[0] == 0 && reason != nullptr) {
    size_t length = strnlen(reason, sizeof(ImageRefusal) - 1);
    memcpy(ImageRefusal, reason, length);
    ImageRefusal[length] = 0;
  }
  return -1;
}

// Needed before each new decode on a thread; otherwise the reason of the previous one stays and
// blocks the next.
void ClearImageRefusal() { ImageRefusal[0] = 0; }

// Gives an empty text when nothing was refused. The pointer leads to the calling thread's own
// buffer, so later refusals or clears change what it shows.
const char* ImageRefusalReason() { return ImageRefusal; }

// ---------------------------------------------------------------- Formats

namespace {

// Lowest set bit and the run of set bits from there.
void AnalyseMask(uint32_t mask, uint8_t* shift, uint8_t* bits) {
  *shift = 0;
  *bits = 0;
  // Counting trailing zeros is undefined for 0, and an unused channel should read as zero bits at
  // shift zero.
  if (mask == 0) return;
  int s = __builtin_ctz(mask);
  uint64_t run = static_cast<uint64_t>(mask) >> s;
  int n = 0;
  // Only the first unbroken run is counted. 0x07E0 gives shift 5 and 6 bits, while a mask with a
  // gap reports just its lowest part.
  while (run & 1) {
    ++n;
    run >>= 1;
  }
  *shift = static_cast<uint8_t>(s);
  *bits = static_cast<uint8_t>(n);
}

// The case of 32 is separate because shifting a 32-bit value by 32 is undefined.
uint32_t LowBits(int bits) { return bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u); }

// The masks here describe a palette entry put together by PaletteValue, not the index byte in the
// image. That lets UnpackColor and the conversion rule treat a looked-up entry like any 32-bit
// pixel. The entries themselves are left at zero for the caller to fill.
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
  // Cleared before the checks, so a refused request leaves a zeroed format and not a half-filled
  // one.
  memset(out, 0, sizeof(*out));
  // With both a count and a width given, the masks and bitsPerPixel are ignored and remain zero in
  // the result. Code that works on masks must therefore test ChannelCount first.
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
  // Filler is every bit of the pixel that no channel claims. For a 32-bit layout without alpha it
  // is 0xFF000000, which writers set so that the unused byte reads as 255.
  out->FillerMask = LowBits(bitsPerPixel) & ~(redMask | greenMask | blueMask | alphaMask);
  AnalyseMask(out->FillerMask, &out->FillerShift, &out->FillerBits);
  return 0;
}

int FormatPalette8(PixelFormat* out) { return MakePaletteFormat(out); }

// Index and brightness are the same number, so converting to this palette picks the grey closest
// to a colour.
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
// Shares its colour masks with FormatArgb8. The top byte is filler here and alpha there, and this
// decides whether conversions force it to 255 or carry it over.
int FormatXrgb8(PixelFormat* out) { return MakePixelFormat(out, 32, 0xFF0000, 0xFF00, 0xFF, 0, 0, 0, 0); }
int FormatArgb8(PixelFormat* out) { return MakePixelFormat(out, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u, 0, 0, 0); }
int FormatArgb4(PixelFormat* out) { return MakePixelFormat(out, 16, 0x0F00, 0x00F0, 0x000F, 0xF000, 0, 0, 0); }

// To be called after masks were edited by hand. The bit counts must be up to date as well, because
// they decide whether any filler is left; the mask itself is derived from the channel masks.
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

// Channel formats are compared by shape and mask formats by their masks. Palette entries and the
// filler are not compared, so callers that depend on them, such as MakeArgb8, check them
// separately.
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
  // Narrowing drops low bits and widening appends zeros, so 255 becomes 31 in 5 bits but 1020, not
  // 1023, in 10 bits.
  v = bits <= 8 ? v >> (8 - bits) : v << (bits - 8);
  return v << shift;
}

// Uses the squared distance over red, green and blue and ignores the fourth byte of the entries.
// On a tie the lowest index wins, and an exact hit ends the search. The largest possible distance
// is 3 * 255 * 255 = 195075, well inside an int.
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

// Scales so that the full channel value gives exactly 255: in 5 bits, 31 gives 255 and 16 gives
// 131. The 64-bit product keeps wide channels from overflowing.
int ScaleTo255(uint32_t v, int bits) {
  if (bits == 0) return 0;
  return static_cast<int>(static_cast<uint64_t>(v) * 255 / LowBits(bits));
}

}  // namespace

// Produces the raw pixel value that WriteValue stores. For 5-6-5, the colour 255, 128, 0 gives
// 0xF800 | 0x0400 = 0xFC00. Filler bits are set, and the alpha argument is dropped when the layout
// has no alpha.
uint32_t PackColor(const PixelFormat* format, int r, int g, int b, int a) {
  if (format == nullptr) return 0;
  // A palette image stores indices, so the value is the index of the closest entry and not a
  // packed colour.
  if (format->BytesPerPixel == 1 && format->ChannelCount == 0)
    return static_cast<uint32_t>(NearestPaletteIndex(format, r & 0xFF, g & 0xFF, b & 0xFF));
  uint32_t value = PlaceComponent(r, format->RedBits, format->RedShift) |
                   PlaceComponent(g, format->GreenBits, format->GreenShift) |
                   PlaceComponent(b, format->BlueBits, format->BlueShift) | format->FillerMask;
  if (format->AlphaBits != 0) value |= PlaceComponent(a, format->AlphaBits, format->AlphaShift);
  return value;
}

// The counterpart of PackColor, with any output pointer allowed to be null. For palette images the
// value must be the looked-up entry, not the index.
int UnpackColor(const PixelFormat* format, uint32_t value, int* r, int* g, int* b, int* a) {
  if (format == nullptr) return -1;
  uint32_t rv = (value & format->RedMask) >> format->RedShift;
  uint32_t gv = (value & format->GreenMask) >> format->GreenShift;
  uint32_t bv = (value & format->BlueMask) >> format->BlueShift;
  // Eight-bit channels need no scaling, so the common layouts avoid three divisions.
  if (format->RedBits == 8 && format->GreenBits == 8 && format->BlueBits == 8) {
    if (r) *r = static_cast<int>(rv);
    if (g) *g = static_cast<int>(gv);
    if (b) *b = static_cast<int>(bv);
  } else {
    if (r) *r = ScaleTo255(rv, format->RedBits);
    if (g) *g = ScaleTo255(gv, format->GreenBits);
    if (b) *b = ScaleTo255(bv, format->BlueBits);
  }
  // Without an alpha channel *a is left as it was. Callers that want opaque must store 255
  // beforehand, as GetRawImagePixel does.
  if (a != nullptr && format->AlphaBits != 0) {
    uint32_t av = (value & format->AlphaMask) >> format->AlphaShift;
    *a = format->AlphaBits == 8 ? static_cast<int>(av) : ScaleTo255(av, format->AlphaBits);
  }
  return 0;
}

namespace {

// A channel value moved between widths by a plain shift.
uint32_t ShiftWidth(uint32_t v, int fromBits, int toBits) {
  // Zero bits are appended when widening, so 31 in 5 bits becomes 248 in 8 bits, unlike the exact
  // scaling of ScaleTo255. Shifts of 32 or more are caught because the language leaves them
  // undefined.
  if (toBits > fromBits) return toBits - fromBits >= 32 ? 0 : v << (toBits - fromBits);
  return fromBits - toBits >= 32 ? 0 : v >> (fromBits - toBits);
}

}  // namespace

// Translates a single colour value, for example a key, between mask layouts. Equal masks return
// the value with the destination's filler added. Otherwise each channel is moved by shifts alone,
// and a source without alpha gives full alpha.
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
  // Rows are padded to a multiple of 4 bytes: three 24-bit pixels take 9 bytes and get a pitch of
  // 12. Code that walks an image must step by Pitch and not by width times pixel size.
  int64_t rowPitch = (rowBytes + 3) & ~static_cast<int64_t>(3);
  if (rowPitch > INT_MAX) return -1;
  // Dividing the limit by the height tests the total size without forming the product.
  if (rowPitch > static_cast<int64_t>(TrackedMaxSize) / height) return -1;
  *pitch = static_cast<int>(rowPitch);
  *bytes = static_cast<size_t>(rowPitch * height);
  return 0;
}

}  // namespace

// The output is cleared first, so after a failure it can still be handed to ReleaseRawImage. For
// the same reason format must not point into out. On success the image owns its pixel buffer, and
// the format is stored as a copy.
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

// Joins a format builder with CreateRawImage, so each of the named create functions below only has
// to choose its layout.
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

// The whole struct is zeroed after the buffer is freed, so a second release finds no pixels and
// frees nothing. Copies of the struct made earlier still hold the old pointer and must not be
// used.
int ReleaseRawImage(RawImage* image) {
  if (image == nullptr) return -1;
  if (image->Pixels != nullptr) UM_FREE(image->Pixels);
  memset(image, 0, sizeof(*image));
  return 0;
}

// Partial blocks count as whole ones. A 5 by 3 image needs 2 by 1 blocks, which is 16 bytes for
// Dxt1 and 32 for the other kinds.
int64_t DxtLevelBytes(int kind, int width, int height) {
  if (kind < PixelKind_Dxt1 || kind > PixelKind_Dxt5 || width < 0 || height < 0) return -1;
  int64_t blocks = ((static_cast<int64_t>(width) + 3) / 4) * ((static_cast<int64_t>(height) + 3) / 4);
  return blocks * (kind == PixelKind_Dxt1 ? 8 : 16);
}

// Covers one face with all its mip levels. Block-compressed images are measured from their
// dimensions and plain ones from Pitch and Height, so for those the row padding is included. A
// result of -1 means that the fields make no usable size.
int64_t RawImageByteSize(const RawImage* image) {
  if (image == nullptr) return -1;
  const PixelFormat& f = image->Format;
  if (f.PixelKind != PixelKind_Plain) {
    // Each level of a block chain holds whole blocks of its own size, down to one block;
    // once a level is one block, so is every further one (a count from a file may be large).
    int levels = image->MipCount < 2 ? 1 : image->MipCount;
    int64_t total = 0;
    for (int i = 0; i < levels; ++i) {
      // Shifting an int by 32 or more is undefined, so levels from 31 on are taken as size 0,
      // which the next line raises to 1.
      int w = i < 31 ? image->Width >> i : 0, h = i < 31 ? image->Height >> i : 0;
      int64_t level = DxtLevelBytes(f.PixelKind, w > 1 ? w : 1, h > 1 ? h : 1);
      if (level < 0 || image->Width < 0 || image->Height < 0) return -1;
      // Ends the loop early, so its length depends on the image size and not on the stored level
      // count. For an 8 by 8 Dxt1 image with four levels the first takes 32 bytes, and the other
      // three add 8 each, 56 in total.
      if (w <= 4 && h <= 4) return total + level * (levels - i);
      total += level;
    }
    return total;
  }
  int64_t top = static_cast<int64_t>(image->Pitch) * image->Height;
  if (top < 0) return -1;
  if (image->MipCount < 2) return top;
  int64_t total = 0;
  int64_t level = top;
  for (int i = 0; i < image->MipCount; ++i) {
    // Each further plain level is counted as a quarter of the one before, with a minimum of 8
    // bytes. A top level of 64 bytes with three levels gives 64 + 16 + 8 = 88.
    if (level <= 8) return total + static_cast<int64_t>(image->MipCount - i) * 8;  // the rest are all minimal
    total += level;
    level /= 4;
  }
  return total;
}

int64_t RawImageAllFacesBytes(const RawImage* image) {
  int64_t face = RawImageByteSize(image);
  if (face < 0 || image->CubeFaces == 0) return face;
  // The division tests for overflow before the six faces are multiplied out. A negative face size
  // was already passed on above.
  return face > INT64_MAX / 6 ? -1 : face * 6;
}

// Leaves the source untouched by expanding a private copy of its pixels. out is cleared first, so
// it must not be the source itself, and it stays empty on every failure.
int CopyToPlainForm(const RawImage* source, RawImage* out) {
  if (out == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  if (source == nullptr || source->Pixels == nullptr) return -1;
  int64_t bytes = RawImageAllFacesBytes(source);
  if (bytes <= 0 || static_cast<uint64_t>(bytes) > TrackedMaxSize) return -1;
  // This copies the struct with the source's pointer. The pointer has to be replaced before
  // anything can fail into ReleaseRawImage, or the source's pixels would be freed.
  RawImage copy = *source;
  copy.Pixels = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(bytes)));
  if (copy.Pixels == nullptr) return -1;
  memcpy(copy.Pixels, source->Pixels, static_cast<size_t>(bytes));
  // On success the expansion has already swapped the copied buffer for the decoded one. On failure
  // the copied buffer is still attached to the copy and is released here.
  if (ExpandToPlainForm(&copy) != 0) {
    ReleaseRawImage(&copy);
    return -1;
  }
  *out = copy;
  return 0;
}

// ---------------------------------------------------------------- Pixel access

namespace {

// Two- and three-byte pixels are put together from bytes, lowest first. Any other width reads four
// bytes in the machine's own order, with memcpy because rows and sub-rectangles need not be
// aligned.
inline uint32_t ReadValue(const uint8_t* p, int bytes) {
  switch (bytes) {
    case 1: return p[0];
    case 2: return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
    case 3: return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
    default: {
      uint32_t v;
      memcpy(&v, p, 4);
      return v;
    }
  }
}

// Mirrors ReadValue, so the byte widths must be treated alike in both. With three bytes the top
// byte of v is dropped and the next pixel stays untouched.
inline void WriteValue(uint8_t* p, int bytes, uint32_t v) {
  switch (bytes) {
    case 1: p[0] = static_cast<uint8_t>(v); break;
    case 2: p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8); break;
    case 3: p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8); p[2] = static_cast<uint8_t>(v >> 16); break;
    default: memcpy(p, &v, 4); break;
  }
}

// Entries are stored as blue, green, red and a fourth byte, so the value reads 0xAARRGGBB and fits
// the masks set by MakePaletteFormat.
inline uint32_t PaletteValue(const PixelFormat* f, int index) {
  const uint8_t* e = f->PaletteEntries[index];
  return static_cast<uint32_t>(e[0]) | static_cast<uint32_t>(e[1]) << 8 | static_cast<uint32_t>(e[2]) << 16 |
         static_cast<uint32_t>(e[3]) << 24;
}

// An image whose pixels can be addressed one by one.
bool IsPlainImage(const RawImage* image) {
  return image != nullptr && image->Pixels != nullptr && image->Width > 0 && image->Height > 0 &&
         image->Format.PixelKind == PixelKind_Plain && image->Format.BytesPerPixel != 0;
}

// Guards the functions that treat a pixel as one 32-bit value with masks. Channel formats, whose
// pixels can be wider, are excluded.
bool IsMaskedImage(const RawImage* image) {
  return IsPlainImage(image) && image->Format.ChannelCount == 0 && image->Format.BytesPerPixel <= 4;
}

// Does no range check, so callers clip or test first. The offsets are widened before multiplying
// because y * Pitch can exceed an int in a large image.
inline uint8_t* PixelAt(const RawImage* image, int x, int y) {
  return image->Pixels + static_cast<ptrdiff_t>(y) * image->Pitch + static_cast<ptrdiff_t>(x) * image->Format.BytesPerPixel;
}

// Clips a position-and-size rectangle to the image; false when nothing is left.
bool ClipRect(const RawImage* image, int* x, int* y, int* w, int* h) {
  // The corners are computed in 64 bits, so a position plus a size near the int limit cannot
  // overflow. With x = -2 and w = 5 the result is x = 0 and w = 3. A negative size ends up as
  // nothing left.
  int64_t x1 = *x, y1 = *y, x2 = static_cast<int64_t>(*x) + *w, y2 = static_cast<int64_t>(*y) + *h;
  if (x1 < 0) x1 = 0;
  if (y1 < 0) y1 = 0;
  if (x2 > image->Width) x2 = image->Width;
  if (y2 > image->Height) y2 = image->Height;
  if (x2 <= x1 || y2 <= y1) return false;
  *x = static_cast<int>(x1);
  *y = static_cast<int>(y1);
  *w = static_cast<int>(x2 - x1);
  *h = static_cast<int>(y2 - y1);
  return true;
}

}  // namespace

int FillRawImageRect(RawImage* image, int x, int y, int w, int h, int r, int g, int b, int a) {
  if (!IsMaskedImage(image)) return -1;
  int bytes = image->Format.BytesPerPixel;
  // Palette images are refused here, although SetRawImagePixel accepts them.
  if (bytes < 2) return -1;
  // A rectangle completely outside counts as success with nothing to draw.
  if (!ClipRect(image, &x, &y, &w, &h)) return 0;
  // The colour is packed once, so the loops only store a finished value.
  uint32_t value = PackColor(&image->Format, r, g, b, a);
  for (int row = 0; row < h; ++row) {
    uint8_t* p = PixelAt(image, x, y + row);
    for (int i = 0; i < w; ++i, p += bytes) WriteValue(p, bytes, value);
  }
  return 0;
}

int FillRawImage(RawImage* image, int r, int g, int b, int a) {
  if (image == nullptr) return -1;
  return FillRawImageRect(image, 0, 0, image->Width, image->Height, r, g, b, a);
}

// Writes zero bytes and not a packed colour. It therefore also serves channel formats and palette
// images, and it leaves filler and alpha bits at 0.
int ClearRawImageRect(RawImage* image, int x, int y, int w, int h) {
  if (!IsPlainImage(image)) return -1;
  if (!ClipRect(image, &x, &y, &w, &h)) return 0;
  for (int row = 0; row < h; ++row)
    memset(PixelAt(image, x, y + row), 0, static_cast<size_t>(w) * image->Format.BytesPerPixel);
  return 0;
}

// Works for palette images too, where PackColor searches the whole palette on each call.
// Coordinates outside the image are refused and not clipped.
int SetRawImagePixel(RawImage* image, int x, int y, int r, int g, int b, int a) {
  if (!IsMaskedImage(image)) return -1;
  if (x < 0 || y < 0 || x >= image->Width || y >= image->Height) return -1;
  WriteValue(PixelAt(image, x, y), image->Format.BytesPerPixel, PackColor(&image->Format, r, g, b, a));
  return 0;
}

int GetRawImagePixel(const RawImage* image, int x, int y, int* r, int* g, int* b, int* a) {
  if (!IsMaskedImage(image)) return -1;
  if (x < 0 || y < 0 || x >= image->Width || y >= image->Height) return -1;
  const PixelFormat* f = &image->Format;
  uint32_t value = ReadValue(PixelAt(image, x, y), f->BytesPerPixel);
  // An index has to become its palette entry before the masks apply.
  if (f->BytesPerPixel == 1) value = PaletteValue(f, static_cast<int>(value));
  // Stored in advance because UnpackColor leaves alpha alone when the layout has none.
  if (a != nullptr) *a = 255;
  return UnpackColor(f, value, r, g, b, a);
}

// The end point itself is not drawn, so joined segments do not draw their shared point twice, and
// a line of zero length draws nothing.
int DrawRawImageLine(RawImage* image, int x1, int y1, int x2, int y2, int r, int g, int b, int a) {
  if (!IsMaskedImage(image)) return -1;
  // Walked along the major axis; the minor axis follows the Bresenham error term.
  int64_t dx = static_cast<int64_t>(x2) - x1, dy = static_cast<int64_t>(y2) - y1;
  // On a perfect diagonal the y axis counts as the major one.
  bool xMajor = (dx < 0 ? -dx : dx) > (dy < 0 ? -dy : dy);
  int64_t major = xMajor ? x1 : y1, minor = xMajor ? y1 : x1;
  int64_t dMajor = xMajor ? dx : dy, dMinor = xMajor ? dy : dx;
  int64_t sMajor = dMajor < 0 ? -1 : 1, sMinor = dMinor < 0 ? -1 : 1;
  dMajor = dMajor < 0 ? -dMajor : dMajor;
  dMinor = dMinor < 0 ? -dMinor : dMinor;
  int64_t majorSize = xMajor ? image->Width : image->Height;
  int64_t steps = dMajor;
  // Starting at half the major length centres the minor steps along the line.
  int64_t error = dMajor / 2;
  // A start far outside on the major axis jumps straight to where the line can meet the
  // image, so a line between huge coordinates costs no more than one across the image.
  int64_t skip = sMajor > 0 ? -major : major - (majorSize - 1);
  if (skip > 0) {
    if (skip >= steps) return 0;
    // The skipped steps are worked out in one go. From (-10, 0) to (10, 5), skip is 10, dMinor 5
    // and error 10, so drop is 40. Rounded up over dMajor 20 this gives 2 minor steps and a new
    // error of 0, the same state that ten single steps would reach. The products of two large
    // distances need 128 bits.
    __int128 drop = static_cast<__int128>(skip) * dMinor - error;  // error lost over the skipped steps
    int64_t minorSteps = drop <= 0 ? 0 : static_cast<int64_t>((drop + dMajor - 1) / dMajor);
    error = static_cast<int64_t>(error - static_cast<__int128>(skip) * dMinor + static_cast<__int128>(minorSteps) * dMajor);
    major += sMajor * skip;
    minor += sMinor * minorSteps;
    steps -= skip;
  }
  for (int64_t i = 0; i < steps; ++i) {
    if (major < 0 || major >= majorSize) break;  // left the image for good
    int64_t x = xMajor ? major : minor, y = xMajor ? minor : major;
    // The minor coordinate may start outside and come in later, so such a pixel is skipped while
    // the walk goes on.
    if (x >= 0 && y >= 0 && x < image->Width && y < image->Height)
      SetRawImagePixel(image, static_cast<int>(x), static_cast<int>(y), r, g, b, a);
    major += sMajor;
    error -= dMinor;
    // Keeps the error within 0 to dMajor - 1. The jump above restores the same range, so both
    // parts of the walk join without a shift.
    if (error < 0) {
      minor += sMinor;
      error += dMajor;
    }
  }
  return 0;
}

// Entries are stored in blue, green, red, alpha order, so red is read from byte 2. SetPaletteEntry
// writes the same order.
int GetPaletteEntry(const PixelFormat* format, int index, int* r, int* g, int* b, int* a) {
  if (format == nullptr || index < 0 || index > 255) return -1;
  const uint8_t* e = format->PaletteEntries[index];
  if (r) *r = e[2];
  if (g) *g = e[1];
  if (b) *b = e[0];
  if (a) *a = e[3];
  return 0;
}

int SetPaletteEntry(PixelFormat* format, int index, int r, int g, int b, int a) {
  if (format == nullptr || index < 0 || index > 255) return -1;
  uint8_t* e = format->PaletteEntries[index];
  e[0] = static_cast<uint8_t>(b);
  e[1] = static_cast<uint8_t>(g);
  e[2] = static_cast<uint8_t>(r);
  e[3] = static_cast<uint8_t>(a);
  return 0;
}

// Reads the raw index and does not look up a colour. -1 cannot be mistaken for an index, since
// those run from 0 to 255.
int GetPixelIndex(const RawImage* image, int x, int y) {
  if (!IsPlainImage(image) || image->Format.BytesPerPixel != 1) return -1;
  if (x < 0 || y < 0 || x >= image->Width || y >= image->Height) return -1;
  return *PixelAt(image, x, y);
}

int SetPixelIndex(RawImage* image, int x, int y, int index) {
  if (!IsPlainImage(image) || image->Format.BytesPerPixel != 1) return -1;
  if (x < 0 || y < 0 || x >= image->Width || y >= image->Height || index < 0 || index > 255) return -1;
  *PixelAt(image, x, y) = static_cast<uint8_t>(index);
  return 0;
}

// ---------------------------------------------------------------- Mirror, flip, rotate

namespace {

// Exchanges two blocks in pieces of up to 64 bytes, so a full row needs no heap buffer. The blocks
// must not overlap.
void SwapBytes(uint8_t* a, uint8_t* b, size_t n) {
  uint8_t t[64];
  while (n > 0) {
    size_t k = n < sizeof(t) ? n : sizeof(t);
    memcpy(t, a, k);
    memcpy(a, b, k);
    memcpy(b, t, k);
    a += k;
    b += k;
    n -= k;
  }
}

void MirrorRows(RawImage* image) {
  int bytes = image->Format.BytesPerPixel;
  for (int y = 0; y < image->Height; ++y)
    for (int l = 0, r = image->Width - 1; l < r; ++l, --r) SwapBytes(PixelAt(image, l, y), PixelAt(image, r, y), bytes);
}

void FlipRows(RawImage* image) {
  // Only the pixel bytes are exchanged, not the padding at the end of the rows.
  size_t rowBytes = static_cast<size_t>(image->Width) * image->Format.BytesPerPixel;
  for (int t = 0, b = image->Height - 1; t < b; ++t, --b) SwapBytes(PixelAt(image, 0, t), PixelAt(image, 0, b), rowBytes);
}

}  // namespace

int MirrorRawImage(RawImage* image) {
  if (!IsPlainImage(image)) return -1;
  MirrorRows(image);
  return 0;
}

int FlipRawImage(RawImage* image) {
  if (!IsPlainImage(image)) return -1;
  FlipRows(image);
  return 0;
}

// Half a turn equals a mirror followed by a flip, so it is done in place without a second image.
int RotateRawImage180(RawImage* image) {
  if (!IsPlainImage(image)) return -1;
  MirrorRows(image);
  FlipRows(image);
  return 0;
}

// ---------------------------------------------------------------- Block-compressed images

namespace {

struct Rgba {
  int R, G, B, A;
};

// Scales each field so that its maximum reaches 255; plain shifts would stop at 248 for 5 bits.
Rgba Widen565(uint16_t c) {
  return Rgba{((c >> 11) & 31) * 255 / 31, ((c >> 5) & 63) * 255 / 63, (c & 31) * 255 / 31, 255};
}

// One 4x4 block into a 16-entry colour table (row by row).
void DecodeColourBlock(const uint8_t* block, bool dxt1, Rgba out[16]) {
  uint16_t c0 = static_cast<uint16_t>(block[0] | block[1] << 8);
  uint16_t c1 = static_cast<uint16_t>(block[2] | block[3] << 8);
  Rgba colour[4];
  colour[0] = Widen565(c0);
  colour[1] = Widen565(c1);
  const Rgba& a = colour[0];
  const Rgba& b = colour[1];
  // In Dxt1 the order of the two stored colours selects the mode. A larger first colour gives four
  // opaque colours, otherwise code 3 stands for transparent. The 16-byte kinds carry their own
  // alpha and use the four-colour mode in each block.
  if (!dxt1 || c0 > c1) {
    colour[2] = Rgba{(2 * a.R + b.R) / 3, (2 * a.G + b.G) / 3, (2 * a.B + b.B) / 3, 255};
    colour[3] = Rgba{(a.R + 2 * b.R) / 3, (a.G + 2 * b.G) / 3, (a.B + 2 * b.B) / 3, 255};
  } else {
    colour[2] = Rgba{(a.R + b.R) / 2, (a.G + b.G) / 2, (a.B + b.B) / 2, 255};
    // The transparent entry keeps the middle colour and only loses its alpha, so filtering near an
    // edge does not blend towards black.
    colour[3] = colour[2];
    colour[3].A = 0;
  }
  // Each row of the block is one byte with two bits per texel, the leftmost in the lowest bits.
  // Texel 6 is found in byte 5, bits 4 and 5.
  for (int i = 0; i < 16; ++i) out[i] = colour[(block[4 + i / 4] >> ((i % 4) * 2)) & 3];
}

void DecodeExplicitAlpha(const uint8_t* block, Rgba out[16]) {
  // Four-bit alpha is multiplied by 17, so 15 gives 255 and 8 gives 136. The lower half of each
  // byte belongs to the left texel of the pair.
  for (int i = 0; i < 16; ++i) out[i].A = ((block[i / 2] >> ((i % 2) * 4)) & 15) * 17;
}

void DecodeInterpolatedAlpha(const uint8_t* block, Rgba out[16]) {
  int a0 = block[0], a1 = block[1];
  int alpha[8] = {a0, a1, 0, 0, 0, 0, 0, 0};
  // The order of the two end values selects the table. If the first is larger, six values are
  // placed between them: 70 and 0 give 60 for code 2. Otherwise there are four values between, and
  // codes 6 and 7 mean exactly 0 and 255.
  if (a0 > a1) {
    for (int i = 2; i < 8; ++i) alpha[i] = ((8 - i) * a0 + (i - 1) * a1) / 7;
  } else {
    for (int i = 2; i < 6; ++i) alpha[i] = ((6 - i) * a0 + (i - 1) * a1) / 5;
    alpha[6] = 0;
    alpha[7] = 255;
  }
  // The sixteen 3-bit codes run across byte borders, so the six bytes are first joined into one
  // 48-bit number.
  uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits |= static_cast<uint64_t>(block[2 + i]) << (8 * i);
  for (int i = 0; i < 16; ++i) out[i].A = alpha[(bits >> (3 * i)) & 7];
}

// The last blocks of a row or column may be padded: only the texels inside the image are kept.
void DecodeFace(const uint8_t* blocks, int kind, int width, int height, uint8_t* out) {
  // Blocks are stored without gaps and read strictly in row order. The pointer must therefore move
  // on for each block, even when part of it lies outside the image.
  int blockBytes = kind == PixelKind_Dxt1 ? 8 : 16;
  for (int by = 0; by < (height + 3) / 4; ++by) {
    for (int bx = 0; bx < (width + 3) / 4; ++bx, blocks += blockBytes) {
      Rgba texel[16];
      if (kind == PixelKind_Dxt1) {
        DecodeColourBlock(blocks, true, texel);
      } else {
        // In the 16-byte kinds the first 8 bytes hold alpha and the last 8 hold colour. The colour
        // is decoded first because it sets alpha to 255, which the alpha decoder then replaces.
        DecodeColourBlock(blocks + 8, false, texel);
        // Relies on the numeric order of the kinds: Dxt2 and Dxt3 store alpha directly, while Dxt4
        // and Dxt5 interpolate it.
        if (kind <= PixelKind_Dxt3)
          DecodeExplicitAlpha(blocks, texel);
        else
          DecodeInterpolatedAlpha(blocks, texel);
      }
      // These two kinds store colour already multiplied by alpha. It is divided out here, so the
      // expanded image holds straight alpha whatever its kind: 64 at alpha 128 becomes 127.
      bool premultiplied = kind == PixelKind_Dxt2 || kind == PixelKind_Dxt4;
      for (int i = 0; i < 16; ++i) {
        if (bx * 4 + i % 4 >= width || by * 4 + i / 4 >= height) continue;
        Rgba c = texel[i];
        if (premultiplied) {
          // Colour without coverage carries nothing; a texel brighter than its alpha is clamped.
          c.R = c.A == 0 ? 0 : (c.R * 255 / c.A > 255 ? 255 : c.R * 255 / c.A);
          c.G = c.A == 0 ? 0 : (c.G * 255 / c.A > 255 ? 255 : c.G * 255 / c.A);
          c.B = c.A == 0 ? 0 : (c.B * 255 / c.A > 255 ? 255 : c.B * 255 / c.A);
        }
        // The output has no row padding, which agrees with the pitch of width * 4 that
        // ExpandToPlainForm sets.
        uint8_t* p = out + (static_cast<size_t>(by * 4 + i / 4) * width + bx * 4 + i % 4) * 4;
        p[0] = static_cast<uint8_t>(c.B);
        p[1] = static_cast<uint8_t>(c.G);
        p[2] = static_cast<uint8_t>(c.R);
        p[3] = static_cast<uint8_t>(c.A);
      }
    }
  }
}

}  // namespace

// Replaces a block-compressed image by an ARGB8 one in the same struct, while plain images pass
// through untouched. Only the top level of each face is decoded, so the mip chain is lost and
// MipCount becomes 0. Faces stay one after another, each pitch * height bytes long. Pointers to
// the old pixels are invalid afterwards.
int ExpandToPlainForm(RawImage* image) {
  if (image == nullptr) return -1;
  int kind = image->Format.PixelKind;
  if (kind == PixelKind_Plain) return 0;
  if (kind > PixelKind_Dxt5 || image->Pixels == nullptr || image->Width <= 0 || image->Height <= 0) return -1;
  int faces = image->CubeFaces != 0 ? 6 : 1;
  int64_t faceBytes = RawImageByteSize(image);  // the whole chain: the next face starts after it
  int64_t pitch = static_cast<int64_t>(image->Width) * 4;
  // The division covers height and face count together, so the allocation size below can be
  // multiplied without overflow.
  if (faceBytes < 0 || pitch > INT_MAX || pitch > static_cast<int64_t>(TrackedMaxSize) / image->Height / faces) return -1;
  size_t outFace = static_cast<size_t>(pitch) * image->Height;
  uint8_t* out = static_cast<uint8_t*>(UM_CALLOC(outFace * faces));
  if (out == nullptr) return -1;
  for (int face = 0; face < faces; ++face)
    DecodeFace(image->Pixels + faceBytes * face, kind, image->Width, image->Height, out + outFace * face);
  // The old buffer is freed only after every face is decoded. All failures return before this
  // point and leave the image as it was.
  UM_FREE(image->Pixels);
  image->Pixels = out;
  FormatArgb8(&image->Format);
  image->Pitch = static_cast<int>(pitch);
  image->MipCount = 0;
  return 0;
}

// ---------------------------------------------------------------- Alpha classification

int ClassifyAlpha(RawImage* image) {
  if (image == nullptr) return -1;
  // The results are 0 for no alpha channel, 1 for fully opaque, 2 when each pixel is either clear
  // or opaque and at least one is clear, and 3 as soon as any value lies between. Testing the
  // channel first avoids decoding a compressed image without alpha. Otherwise the image is
  // expanded in place, so the call can change its format.
  if (image->Format.AlphaBits == 0) return 0;
  if (ExpandToPlainForm(image) != 0 || !IsMaskedImage(image)) return -1;
  const PixelFormat* f = &image->Format;
  int bytes = f->BytesPerPixel;
  // Palette alpha is a whole byte in the entry, while other layouts compare with the largest value
  // their mask can hold, for example 15 for four bits.
  uint32_t full = bytes == 1 ? 255 : f->AlphaMask >> f->AlphaShift;
  int result = 1;
  for (int y = 0; y < image->Height; ++y) {
    const uint8_t* p = PixelAt(image, 0, y);
    for (int x = 0; x < image->Width; ++x, p += bytes) {
      uint32_t alpha = bytes == 1 ? f->PaletteEntries[*p][3] : (ReadValue(p, bytes) & f->AlphaMask) >> f->AlphaShift;
      if (alpha == 0)
        result = 2;
      else if (alpha != full)
        return 3;
    }
  }
  return result;
}

// ---------------------------------------------------------------- Half floats

uint32_t HalfToSingleBits(uint16_t half) {
  // The exponent and mantissa move up by 13 bits, and adding 112 to the exponent changes the bias
  // from 15 to 127. 0x3C00 becomes 0x07800000 + 0x38000000 = 0x3F800000, which is 1.0.
  return (static_cast<uint32_t>(half >> 15) << 31) | ((static_cast<uint32_t>(half & 0x7FFF) << 13) + 0x38000000u);
}

uint16_t SingleToHalfBits(uint32_t single) {
  uint32_t sign = (single >> 16) & 0x8000;
  // Keeps the exponent and the top ten mantissa bits; the rest is cut off without rounding. For
  // 1.0 this is 0x1FC00, and taking away 0x1C000 leaves 0x3C00.
  uint32_t exponentAndMantissa = (single >> 13) & 0x3FFFF;
  // The plain re-bias wraps below the half range (0.0 would become 2.0) and runs into the
  // sign above it, so those ends saturate to zero and to the largest finite half.
  if (exponentAndMantissa < 0x1C000) return static_cast<uint16_t>(sign);
  if (exponentAndMantissa - 0x1C000 > 0x7BFF) return static_cast<uint16_t>(sign | 0x7BFF);
  return static_cast<uint16_t>((exponentAndMantissa - 0x1C000) | sign);
}

// ---------------------------------------------------------------- Conversion blit

namespace {

// Indexed by the low two bits of x and y in MoveChannel. Each value counts sixteenths of the range
// that narrowing drops, so neighbouring pixels round up at different levels.
constexpr uint8_t OrderedMatrix[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};

// What one call decided once, used by the per-pixel rule.
struct ConvertState {
  const ConvertPixelsParams* P;
  const PixelFormat* S;
  const PixelFormat* D;
  const PixelFormat* A;  // alpha image format or null
  // PrepareState sets these from the caller's parameters together with both formats, so a flag
  // here can be off although the caller asked for it. Code after that point should read these and
  // not the parameters.
  bool AlphaTest, FromAlphaImage, FromSourceAlpha, RedIsAlpha, AlphaOnly, Skip, Reverse;
  bool Dither;
  int DitherMode;
  // The key as one source value, compared after masking with SourceUnion to skip pixels. KeyR,
  // KeyG and KeyB hold the same key by channel for the alpha test, which ignores the alpha and
  // filler of the source.
  uint32_t Transparent;
  uint32_t SourceUnion;
  uint32_t KeyR, KeyG, KeyB;
  uint32_t DestFullAlpha;
  // Remainders collected by dither mode 2, one per channel. They run on across pixels and rows for
  // the whole call, so the result depends on the order in which pixels are visited.
  uint32_t Sums[4];
};

// Maps the full range onto the full range, so 31 in 5 bits becomes 255 in 8 bits. A missing
// channel gives 0, which also avoids dividing by zero.
inline uint32_t WidenExact(uint32_t v, int from, int to) {
  if (from == 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(v) * LowBits(to) / LowBits(from));
}

// Narrowing with optional dithering; x, y count from the start of the copy.
inline uint32_t MoveChannel(ConvertState& st, int channel, uint32_t v, int from, int to, int x, int y) {
  // Widening is exact and has nothing to dither.
  if (to >= from) return WidenExact(v, from, to);
  int dropped = from - to;
  if (dropped >= 32) return 0;
  uint32_t out = v >> dropped;
  if (st.Dither) {
    uint32_t lowMask = LowBits(dropped);
    uint32_t low = v & lowMask;
    if (st.DitherMode == 1) {
      // From 8 to 5 bits, three bits are dropped and the thresholds run from 0 to 7. For 100 the
      // base is 12 with a remainder of 4, so the eight cells with a threshold below 4 give 13 and
      // the others 12. The average stays at 12.5.
      uint64_t threshold = (static_cast<uint64_t>(OrderedMatrix[(x & 3) + 4 * (y & 3)]) << dropped) >> 4;
      if (low > threshold) out += 1;
    } else if (st.DitherMode == 2) {
      // The remainders add up until they are worth one output step. With 100 from 8 to 5 bits the
      // sums go 4, then 8, which passes 7, so the outputs alternate between 12 and 13.
      st.Sums[channel] += low;
      if (st.Sums[channel] > lowMask) {
        out += 1;
        st.Sums[channel] &= lowMask;
      }
    }
    // Rounding up from the largest value would spill into the next channel: 31 + 1 does not fit in
    // 5 bits.
    if (out > LowBits(to)) out = LowBits(to);
  }
  return out;
}

bool HasAlpha(const PixelFormat* f) { return f->ChannelCount != 0 ? f->ChannelCount == 4 : f->AlphaBits != 0; }

// The general rule for one plain source value. False: leave the destination pixel alone.
inline bool ConvertValue(ConvertState& st, uint32_t value, uint32_t alphaImageValue, int x, int y, uint32_t* out) {
  const PixelFormat* s = st.S;
  const PixelFormat* d = st.D;
  // The key is tested on the untouched source value, before any narrowing could make different
  // colours equal.
  if (st.Skip && (value & st.SourceUnion) == st.Transparent) return false;
  uint32_t r = (value & s->RedMask) >> s->RedShift;
  uint32_t g = (value & s->GreenMask) >> s->GreenShift;
  uint32_t b = (value & s->BlueMask) >> s->BlueShift;
  uint32_t a;
  int alphaBits;
  // Alpha comes from the first that applies: the key test, the alpha image's red channel, the
  // source's own alpha, or full. alphaBits goes along with it, since each has its own width and
  // MoveChannel needs to know it.
  if (st.AlphaTest) {
    a = (r == st.KeyR && g == st.KeyG && b == st.KeyB) ? 0 : st.DestFullAlpha;
    alphaBits = d->AlphaBits;
  } else if (st.FromAlphaImage) {
    a = (alphaImageValue & st.A->RedMask) >> st.A->RedShift;
    alphaBits = st.A->RedBits;
  } else if (st.FromSourceAlpha) {
    a = (value & s->AlphaMask) >> s->AlphaShift;
    alphaBits = s->AlphaBits;
  } else {
    a = st.DestFullAlpha;
    alphaBits = d->AlphaBits;
  }
  // Overrides whatever was chosen above. It has to happen before the colour channels are moved,
  // while r still has the source width.
  if (st.RedIsAlpha) {
    a = r;
    alphaBits = s->RedBits;
  }
  r = MoveChannel(st, 0, r, s->RedBits, d->RedBits, x, y);
  g = MoveChannel(st, 1, g, s->GreenBits, d->GreenBits, x, y);
  b = MoveChannel(st, 2, b, s->BlueBits, d->BlueBits, x, y);
  a = d->AlphaMask == 0 ? 0 : MoveChannel(st, 3, a, alphaBits, d->AlphaBits, x, y);
  // Colour is cleared only after alpha is settled, so a picture whose red channel serves as alpha
  // still works together with this switch.
  if (st.AlphaOnly) r = g = b = 0;
  uint32_t v = ((a << d->AlphaShift) & d->AlphaMask) | ((b << d->BlueShift) & d->BlueMask) |
               ((g << d->GreenShift) & d->GreenMask) | ((r << d->RedShift) & d->RedMask);
  // Filler is written for 16- and 32-bit pixels only, and the other writers in this group keep the
  // same condition.
  if (d->BytesPerPixel == 2 || d->BytesPerPixel == 4) v |= d->FillerMask;
  *out = v;
  return true;
}

bool SameLayout(const PixelFormat* a, const PixelFormat* b) {
  if (a->ChannelCount != 0 || b->ChannelCount != 0) return FormatsEqual(a, b) != 0;
  return a->BitsPerPixel == b->BitsPerPixel && a->RedMask == b->RedMask && a->GreenMask == b->GreenMask &&
         a->BlueMask == b->BlueMask && a->AlphaMask == b->AlphaMask;
}

// Compares all 256 entries with their fourth byte, so palettes that differ only there count as
// different.
bool PalettesEqual(const PixelFormat* a, const PixelFormat* b) {
  return memcmp(a->PaletteEntries, b->PaletteEntries, sizeof(a->PaletteEntries)) == 0;
}

struct Span {
  int Width, Height;
};

inline const uint8_t* SourceRow(const ConvertPixelsParams* p, int row) {
  return p->SourcePixels + static_cast<ptrdiff_t>(p->SourceTop + row) * p->SourcePitch +
         static_cast<ptrdiff_t>(p->SourceLeft) * p->SourceFormat->BytesPerPixel;
}

// The alpha image is read at the source coordinates, so it must be laid out to match the source
// picture. It has its own pitch and pixel size.
inline const uint8_t* AlphaRow(const ConvertPixelsParams* p, int row) {
  return p->AlphaPixels + static_cast<ptrdiff_t>(p->SourceTop + row) * p->AlphaPitch +
         static_cast<ptrdiff_t>(p->SourceLeft) * p->AlphaFormat->BytesPerPixel;
}

inline uint8_t* DestRow(const ConvertPixelsParams* p, int row) {
  return p->DestPixels + static_cast<ptrdiff_t>(p->DestY + row) * p->DestPitch +
         static_cast<ptrdiff_t>(p->DestX) * p->DestFormat->BytesPerPixel;
}

// Destination pixel of copy column i (right to left with Reverse).
inline uint8_t* DestPixel(uint8_t* row, const ConvertState& st, int i, int width) {
  // With Reverse, source column 0 lands in the last column of the copied area, which itself stays
  // in the same place.
  int column = st.Reverse ? width - 1 - i : i;
  return row + static_cast<ptrdiff_t>(column) * st.D->BytesPerPixel;
}

// ---- Palette destinations

int ConvertToPalette(const ConvertPixelsParams* p, Span span) {
  const PixelFormat* s = p->SourceFormat;
  const PixelFormat* d = p->DestFormat;
  if (s->ChannelCount != 0) return -1;
  // Each of the 256 indices is matched once and pixels then go through the table, in place of one
  // palette search per pixel. Equal palettes need no matching and go on to the plain copy below.
  if (s->BytesPerPixel == 1 && p->MatchPalettes && !p->Reverse && !PalettesEqual(s, d)) {
    uint8_t map[256];
    for (int i = 0; i < 256; ++i)
      map[i] = static_cast<uint8_t>(
          NearestPaletteIndex(d, s->PaletteEntries[i][2], s->PaletteEntries[i][1], s->PaletteEntries[i][0]));
    for (int row = 0; row < span.Height; ++row) {
      const uint8_t* src = SourceRow(p, row);
      uint8_t* dst = DestRow(p, row);
      for (int i = 0; i < span.Width; ++i) dst[i] = map[src[i]];
    }
    return 0;
  }
  // True colours have no small table to prepare, so the palette is searched for every pixel. This
  // is the slow case.
  if (s->BytesPerPixel >= 2 && !p->RedIsAlpha && !p->Reverse) {
    for (int row = 0; row < span.Height; ++row) {
      const uint8_t* src = SourceRow(p, row);
      uint8_t* dst = DestRow(p, row);
      for (int i = 0; i < span.Width; ++i) {
        int r, g, b;
        UnpackColor(s, ReadValue(src + i * s->BytesPerPixel, s->BytesPerPixel), &r, &g, &b, nullptr);
        dst[i] = static_cast<uint8_t>(NearestPaletteIndex(d, r, g, b));
      }
    }
    return 0;
  }
  // Indices are copied as they are, and the largest one is returned. A success can therefore be
  // any value from 0 to 255, and callers must test for a negative result and not for nonzero.
  if (s->BytesPerPixel == 1 && !p->AlphaOnly && !p->SkipTransparent && !p->RedIsAlpha && !p->Reverse) {
    int largest = 0;
    for (int row = 0; row < span.Height; ++row) {
      const uint8_t* src = SourceRow(p, row);
      memcpy(DestRow(p, row), src, static_cast<size_t>(span.Width));
      for (int i = 0; i < span.Width; ++i)
        if (src[i] > largest) largest = src[i];
    }
    return largest;
  }
  return -1;
}

// ---- Channel formats (float or wide-integer channels): one float per channel

void ReadChannels(const PixelFormat* f, const uint8_t* p, float out[4]) {
  // Channels the format lacks read as 1.0, so a layout without alpha comes out opaque.
  out[0] = out[1] = out[2] = out[3] = 1.0f;
  if (f->ChannelCount == 0) {
    // Mask layouts are divided by the largest value of each channel, which maps full intensity to
    // exactly 1.0 at any width.
    uint32_t v = ReadValue(p, f->BytesPerPixel);
    if (f->BytesPerPixel == 1) v = PaletteValue(f, v);
    const uint32_t masks[4] = {f->RedMask, f->GreenMask, f->BlueMask, f->AlphaMask};
    const uint8_t shifts[4] = {f->RedShift, f->GreenShift, f->BlueShift, f->AlphaShift};
    const uint8_t bits[4] = {f->RedBits, f->GreenBits, f->BlueBits, f->AlphaBits};
    for (int c = 0; c < 4; ++c)
      if (bits[c] != 0) out[c] = static_cast<float>(static_cast<double>((v & masks[c]) >> shifts[c]) / LowBits(bits[c]));
    return;
  }
  for (int c = 0; c < f->ChannelCount; ++c) {
    if (f->ChannelBits == 16) {
      uint16_t h = static_cast<uint16_t>(p[c * 2] | p[c * 2 + 1] << 8);
      if (f->IsFloat) {
        uint32_t bits = HalfToSingleBits(h);
        memcpy(&out[c], &bits, 4);
      } else {
        out[c] = static_cast<float>(h / 65535.0);
      }
    } else {
      uint32_t v;
      memcpy(&v, p + c * 4, 4);
      if (f->IsFloat)
        memcpy(&out[c], &v, 4);
      else
        out[c] = static_cast<float>(v / 4294967295.0);
    }
  }
}

uint32_t FloatTo8(float f) {
  // Written as a negated comparison so that NaN also gives 0; converting it to an integer would be
  // undefined.
  if (!(f > 0.0f)) return 0;
  if (f > 1.0f) return 255;
  return static_cast<uint32_t>(f * 255.0f);
}

void WriteChannels(const PixelFormat* f, uint8_t* p, const float in[4]) {
  if (f->ChannelCount == 0) {
    const uint32_t masks[4] = {f->RedMask, f->GreenMask, f->BlueMask, f->AlphaMask};
    const uint8_t shifts[4] = {f->RedShift, f->GreenShift, f->BlueShift, f->AlphaShift};
    const uint8_t bits[4] = {f->RedBits, f->GreenBits, f->BlueBits, f->AlphaBits};
    // Starts from the filler, as ConvertValue does, so both paths leave the same unused bits.
    uint32_t v = f->BytesPerPixel == 2 || f->BytesPerPixel == 4 ? f->FillerMask : 0;
    for (int c = 0; c < 4; ++c) {
      if (bits[c] == 0) continue;
      // An 8-bit value is brought to the channel's width so it cannot spill into its neighbours.
      uint32_t c8 = FloatTo8(in[c]);
      // 1.0 arrives as 255 and becomes 31 in 5 bits by the shift, or 1023 in 10 bits through the
      // exact widening.
      uint32_t cv = bits[c] <= 8 ? c8 >> (8 - bits[c]) : WidenExact(c8, 8, bits[c]);
      v |= (cv << shifts[c]) & masks[c];
    }
    WriteValue(p, f->BytesPerPixel, v);
    return;
  }
  for (int c = 0; c < f->ChannelCount; ++c) {
    float x = in[c];
    if (f->ChannelBits == 16) {
      uint16_t h;
      if (f->IsFloat) {
        uint32_t bits;
        memcpy(&bits, &x, 4);
        h = SingleToHalfBits(bits);
      } else {
        h = static_cast<uint16_t>(!(x > 0.0f) ? 0 : x >= 1.0f ? 65535 : static_cast<uint32_t>(x * 65535.0));
      }
      p[c * 2] = static_cast<uint8_t>(h);
      p[c * 2 + 1] = static_cast<uint8_t>(h >> 8);
    } else if (f->IsFloat) {
      memcpy(p + c * 4, &x, 4);
    } else {
      // The ends are handled separately, so the cast only sees values strictly between 0 and 1.
      // The product is formed in double, because a float cannot hold 4294967295 exactly.
      uint32_t v = !(x > 0.0f) ? 0 : x >= 1.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(x * 4294967295.0);
      memcpy(p + c * 4, &v, 4);
    }
  }
}

// Each pixel passes through four floats in red, green, blue, alpha order, so a single reader and a
// single writer cover every pairing of mask and channel layouts.
int ConvertChannels(const ConvertPixelsParams* p, Span span) {
  const PixelFormat* s = p->SourceFormat;
  const PixelFormat* d = p->DestFormat;
  for (int row = 0; row < span.Height; ++row) {
    const uint8_t* src = SourceRow(p, row);
    uint8_t* dst = DestRow(p, row);
    for (int i = 0; i < span.Width; ++i) {
      float c[4];
      ReadChannels(s, src + static_cast<ptrdiff_t>(i) * s->BytesPerPixel, c);
      if (!HasAlpha(d)) c[3] = 0.0f;
      int column = p->Reverse ? span.Width - 1 - i : i;
      WriteChannels(d, dst + static_cast<ptrdiff_t>(column) * d->BytesPerPixel, c);
    }
  }
  return 0;
}

// ---- Identical layouts: rows are copied

// Same-layout 32-bit rows, four pixels per step: channel bits kept, filler set, and with the
// key, source pixels equal to it leave the destination as it was.
template <bool Skip>
int SameRows32(const uint8_t* __restrict src, uint8_t* __restrict dst, int width, uint32_t channels, uint32_t set,
               uint32_t keyMask, uint32_t key) {
  // Returns how many pixels were done, a multiple of four, or 0 where SSE2 is missing. The caller
  // must finish the row from there. Source and destination rows must not overlap.
  int i = 0;
#if defined(__SSE2__)
  const __m128i channelMask = _mm_set1_epi32(static_cast<int>(channels));
  const __m128i setBits = _mm_set1_epi32(static_cast<int>(set));
  const __m128i keyBits = _mm_set1_epi32(static_cast<int>(keyMask));
  const __m128i keys = _mm_set1_epi32(static_cast<int>(key));
  for (; i + 4 <= width; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
    __m128i out = _mm_or_si128(_mm_and_si128(v, channelMask), setBits);
    if constexpr (Skip) {
      // Lanes equal to the key become all ones and select the old destination, the others select
      // the new value. Skipped pixels are thus written back with their own content, not left
      // unwritten.
      __m128i keep = _mm_cmpeq_epi32(_mm_and_si128(v, keyBits), keys);
      __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i * 4));
      out = _mm_or_si128(_mm_and_si128(keep, old), _mm_andnot_si128(keep, out));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), out);
  }
#endif
  return i;
}

int CopySameLayout(const ConvertPixelsParams* p, const ConvertState& st, Span span) {
  const PixelFormat* f = p->DestFormat;
  int bytes = f->BytesPerPixel;
  size_t rowBytes = static_cast<size_t>(span.Width) * bytes;
  // The general rule writes the channel bits and sets the filler (16/32 bits); bits of no
  // channel are copied as they stand only when no such bits exist.
  uint32_t channels = f->RedMask | f->GreenMask | f->BlueMask | f->AlphaMask;
  uint32_t set = bytes == 2 || bytes == 4 ? f->FillerMask : 0;
  // True if a plain copy could differ from the general rule. A layout with alpha in its top byte
  // has no spare bits and is copied whole, while one with filler there must have that byte forced
  // to 255.
  bool touchFiller = f->ChannelCount == 0 && ((LowBits(bytes * 8) & ~channels) != 0 || set != 0);
  if (!st.Skip && !st.Reverse && !touchFiller) {
    // Copied row by row because the pitches may differ. memcpy requires that the two areas do not
    // overlap.
    for (int row = 0; row < span.Height; ++row) memcpy(DestRow(p, row), SourceRow(p, row), rowBytes);
    return 0;
  }
  bool wide = bytes == 4 && f->ChannelCount == 0 && !st.Reverse;
  for (int row = 0; row < span.Height; ++row) {
    const uint8_t* src = SourceRow(p, row);
    uint8_t* dst = DestRow(p, row);
    int start = 0;
    if (wide)
      start = st.Skip ? SameRows32<true>(src, dst, span.Width, channels, set, st.SourceUnion, st.Transparent)
                      : SameRows32<false>(src, dst, span.Width, channels, set, st.SourceUnion, st.Transparent);
    for (int i = start; i < span.Width; ++i) {
      const uint8_t* sp = src + static_cast<ptrdiff_t>(i) * bytes;
      uint8_t* dp = DestPixel(dst, st, i, span.Width);
      // Pixels of channel formats may be wider than 32 bits, so they are moved as bytes and are
      // not tested against the key.
      if (f->ChannelCount != 0) {
        memcpy(dp, sp, static_cast<size_t>(bytes));
        continue;
      }
      uint32_t v = ReadValue(sp, bytes);
      if (st.Skip && (v & st.SourceUnion) == st.Transparent) continue;
      WriteValue(dp, bytes, (v & channels) | set);
    }
  }
  return 0;
}

// ---- The general path

int ConvertGeneral(ConvertState& st, Span span) {
  // Handles every mask layout pair and every switch, at the price of all decisions being made for
  // each pixel. Rows run downward and columns from left to right, the order on which the running
  // sums of dither mode 2 depend.
  const ConvertPixelsParams* p = st.P;
  const PixelFormat* s = st.S;
  int sb = s->BytesPerPixel, db = st.D->BytesPerPixel, ab = st.A != nullptr ? st.A->BytesPerPixel : 0;
  for (int row = 0; row < span.Height; ++row) {
    const uint8_t* src = SourceRow(p, row);
    const uint8_t* alpha = st.FromAlphaImage ? AlphaRow(p, row) : nullptr;
    uint8_t* dst = DestRow(p, row);
    for (int i = 0; i < span.Width; ++i) {
      uint32_t v = ReadValue(src + static_cast<ptrdiff_t>(i) * sb, sb);
      // A palette pixel is replaced by its entry, so ConvertValue sees a 32-bit colour with the
      // masks of MakePaletteFormat.
      if (sb == 1) v = PaletteValue(s, static_cast<int>(v));
      uint32_t av = 0;
      if (alpha != nullptr) {
        av = ReadValue(alpha + static_cast<ptrdiff_t>(i) * ab, ab);
        if (ab == 1) av = PaletteValue(st.A, static_cast<int>(av));
      }
      uint32_t out;
      // i and row count from the start of the copy, so the dither pattern does not shift with the
      // position in the image.
      if (ConvertValue(st, v, av, i, row, &out)) WriteValue(DestPixel(dst, st, i, span.Width), db, out);
    }
  }
  return 0;
}

// ---- Fast paths

// A 1-byte source without alpha image or dithering: each index converts the same way
// wherever it stands, so the rule runs once per palette entry.
int ConvertPaletteTable(ConvertState& st, Span span) {
  const ConvertPixelsParams* p = st.P;
  uint32_t table[256];
  bool write[256];
  // Entries that match the transparent key come back false, and pixels using them are left alone.
  // The position arguments do not matter because dithering is off here.
  for (int i = 0; i < 256; ++i) write[i] = ConvertValue(st, PaletteValue(st.S, i), 0, 0, 0, &table[i]);
  int db = st.D->BytesPerPixel;
  for (int row = 0; row < span.Height; ++row) {
    const uint8_t* src = SourceRow(p, row);
    uint8_t* dst = DestRow(p, row);
    if (db == 4 && !st.Reverse) {
      for (int i = 0; i < span.Width; ++i)
        if (write[src[i]]) memcpy(dst + i * 4, &table[src[i]], 4);
    } else {
      for (int i = 0; i < span.Width; ++i)
        if (write[src[i]]) WriteValue(DestPixel(dst, st, i, span.Width), db, table[src[i]]);
    }
  }
  return 0;
}

enum class FastDest { Argb8, Xrgb8, R5G6B5, A1R5G5B5, A4R4G4B4 };

// Looks at the colour masks only. The pixel may have one, three or four bytes, so callers check
// BytesPerPixel themselves.
bool Is8888Colour(const PixelFormat* f) {
  return f->ChannelCount == 0 && f->RedMask == 0xFF0000 && f->GreenMask == 0xFF00 && f->BlueMask == 0xFF;
}

// The destinations uploads and glyphs use; each has its exact fast rule below.
bool FastDestOf(const PixelFormat* d, FastDest* out) {
  if (d->ChannelCount != 0) return false;
  struct Known {
    int Bits;
    uint32_t R, G, B, A, Filler;
    FastDest Kind;
  } known[] = {
      {32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u, 0, FastDest::Argb8},
      {32, 0xFF0000, 0xFF00, 0xFF, 0, 0xFF000000u, FastDest::Xrgb8},
      {16, 0xF800, 0x07E0, 0x001F, 0, 0, FastDest::R5G6B5},
      {16, 0x7C00, 0x03E0, 0x001F, 0x8000, 0, FastDest::A1R5G5B5},
      {16, 0x0F00, 0x00F0, 0x000F, 0xF000, 0, FastDest::A4R4G4B4},
  };
  for (const Known& k : known) {
    // The filler has to match as well, since the fast loops write fixed values into those bits. A
    // layout with these masks but other filler goes through the general rule.
    if (d->BitsPerPixel == k.Bits && d->RedMask == k.R && d->GreenMask == k.G && d->BlueMask == k.B &&
        d->AlphaMask == k.A && d->FillerMask == k.Filler) {
      *out = k.Kind;
      return true;
    }
  }
  return false;
}

// 32-bit to 32-bit rows: the alpha byte is the only thing that changes. Four pixels per
// step with SSE2 (always there on x86-64); the scalar loop finishes the row.
template <bool SourceAlpha, FastDest Dest, bool AlphaTest>
int Rows32To32(const uint8_t* __restrict src, uint8_t* __restrict dst, int width, uint32_t key) {
  // Returns the number of pixels done, and FastRows completes the row with its own scalar code.
  // Both must give the same values, or a row's last one to three pixels would look different.
  int i = 0;
#if defined(__SSE2__)
  const __m128i colourMask = _mm_set1_epi32(0x00FFFFFF);
  const __m128i alphaMask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i keys = _mm_set1_epi32(static_cast<int>(key));
  for (; i + 4 <= width; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
    __m128i rgb = _mm_and_si128(v, colourMask);
    // All variants keep the lower 24 bits. With the alpha test, lanes whose colour equals the key
    // get alpha 0 and the rest 255; the key has no alpha byte, so it is compared with the masked
    // colour.
    __m128i out;
    if constexpr (Dest == FastDest::Xrgb8)
      out = _mm_or_si128(rgb, alphaMask);
    else if constexpr (AlphaTest)
      out = _mm_or_si128(rgb, _mm_andnot_si128(_mm_cmpeq_epi32(rgb, keys), alphaMask));
    else if constexpr (SourceAlpha)
      out = v;
    else
      out = _mm_or_si128(rgb, alphaMask);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), out);
  }
#endif
  return i;
}

// All choices are template arguments, so each instance has a loop without per-pixel branches on
// format or flags. Reversed and 3-byte rows are left entirely to the scalar loop.
template <int SourceBytes, bool SourceAlpha, FastDest Dest, bool AlphaTest, bool Reverse>
void FastRows(const ConvertPixelsParams* p, Span span, uint32_t key) {
  for (int row = 0; row < span.Height; ++row) {
    const uint8_t* src = SourceRow(p, row);
    uint8_t* dst = DestRow(p, row);
    int start = 0;
    if constexpr (SourceBytes == 4 && !Reverse && (Dest == FastDest::Argb8 || Dest == FastDest::Xrgb8))
      start = Rows32To32<SourceAlpha, Dest, AlphaTest>(src, dst, span.Width, key);
    for (int i = start; i < span.Width; ++i) {
      uint32_t v;
      if constexpr (SourceBytes == 4)
        memcpy(&v, src + i * 4, 4);
      else
        v = static_cast<uint32_t>(src[i * 3]) | static_cast<uint32_t>(src[i * 3 + 1]) << 8 |
            static_cast<uint32_t>(src[i * 3 + 2]) << 16;
      // The key was built from red, green and blue only, so the top byte has to go before the
      // comparison.
      uint32_t rgb = v & 0xFFFFFF;
      uint32_t a;
      if constexpr (AlphaTest)
        a = rgb == key ? 0 : 0xFF;
      else if constexpr (SourceAlpha)
        a = v >> 24;
      else
        a = 0xFF;
      // Channels are cut by shifts, as MoveChannel does without dithering. For 5-6-5, 0xFF8040
      // gives 0xF800 | 0x0400 | 0x0008 = 0xFC08. With one alpha bit, values from 128 up count as
      // opaque.
      uint32_t out;
      if constexpr (Dest == FastDest::Argb8)
        out = rgb | a << 24;
      else if constexpr (Dest == FastDest::Xrgb8)
        out = rgb | 0xFF000000u;
      else if constexpr (Dest == FastDest::R5G6B5)
        out = ((rgb >> 8) & 0xF800) | ((rgb >> 5) & 0x07E0) | ((rgb >> 3) & 0x001F);
      else if constexpr (Dest == FastDest::A1R5G5B5)
        out = ((rgb >> 9) & 0x7C00) | ((rgb >> 6) & 0x03E0) | ((rgb >> 3) & 0x001F) | ((a >> 7) << 15);
      else
        out = ((rgb >> 12) & 0x0F00) | ((rgb >> 8) & 0x00F0) | ((rgb >> 4) & 0x000F) | ((a >> 4) << 12);
      int column = Reverse ? span.Width - 1 - i : i;
      if constexpr (Dest == FastDest::Argb8 || Dest == FastDest::Xrgb8) {
        memcpy(dst + column * 4, &out, 4);
      } else {
        dst[column * 2] = static_cast<uint8_t>(out);
        dst[column * 2 + 1] = static_cast<uint8_t>(out >> 8);
      }
    }
  }
}

// Turns the two runtime flags into template arguments, one step after FastDispatchDest has fixed
// the destination.
template <int SourceBytes, bool SourceAlpha, FastDest Dest>
void FastDispatchFlags(const ConvertPixelsParams* p, Span span, uint32_t key, bool alphaTest, bool reverse) {
  if (alphaTest) {
    if (reverse)
      FastRows<SourceBytes, SourceAlpha, Dest, true, true>(p, span, key);
    else
      FastRows<SourceBytes, SourceAlpha, Dest, true, false>(p, span, key);
  } else {
    if (reverse)
      FastRows<SourceBytes, SourceAlpha, Dest, false, true>(p, span, key);
    else
      FastRows<SourceBytes, SourceAlpha, Dest, false, false>(p, span, key);
  }
}

template <int SourceBytes, bool SourceAlpha>
void FastDispatchDest(const ConvertPixelsParams* p, Span span, FastDest dest, uint32_t key, bool alphaTest, bool reverse) {
  switch (dest) {
    case FastDest::Argb8: FastDispatchFlags<SourceBytes, SourceAlpha, FastDest::Argb8>(p, span, key, alphaTest, reverse); break;
    case FastDest::Xrgb8: FastDispatchFlags<SourceBytes, SourceAlpha, FastDest::Xrgb8>(p, span, key, alphaTest, reverse); break;
    case FastDest::R5G6B5: FastDispatchFlags<SourceBytes, SourceAlpha, FastDest::R5G6B5>(p, span, key, alphaTest, reverse); break;
    case FastDest::A1R5G5B5: FastDispatchFlags<SourceBytes, SourceAlpha, FastDest::A1R5G5B5>(p, span, key, alphaTest, reverse); break;
    case FastDest::A4R4G4B4: FastDispatchFlags<SourceBytes, SourceAlpha, FastDest::A4R4G4B4>(p, span, key, alphaTest, reverse); break;
  }
}

// XRGB8 / RGB24 / ARGB8 sources into the texture layouts, with or without the alpha test.
bool TryFastTrueColour(const ConvertState& st, Span span) {
  // Either converts the whole area and returns true, or returns false before writing anything, so
  // the caller can go on to the general rule.
  const PixelFormat* s = st.S;
  FastDest dest;
  if (!Is8888Colour(s) || !FastDestOf(st.D, &dest)) return false;
  // These switches are not known to the fast loops; only the alpha test and the reversal are.
  if (st.FromAlphaImage || st.RedIsAlpha || st.AlphaOnly || st.Skip || st.Dither) return false;
  bool sourceAlpha;
  if (s->BytesPerPixel == 4 && s->AlphaMask == 0xFF000000u)
    sourceAlpha = true;
  else if (s->BytesPerPixel == 4 && s->AlphaMask == 0)
    sourceAlpha = false;
  else if (s->BytesPerPixel == 3 && s->AlphaMask == 0)
    sourceAlpha = false;
  else
    return false;
  uint32_t key = (st.KeyR << 16) | (st.KeyG << 8) | st.KeyB;
  const ConvertPixelsParams* p = st.P;
  if (s->BytesPerPixel == 3)
    FastDispatchDest<3, false>(p, span, dest, key, st.AlphaTest, st.Reverse);
  else if (sourceAlpha)
    FastDispatchDest<4, true>(p, span, dest, key, st.AlphaTest, st.Reverse);
  else
    FastDispatchDest<4, false>(p, span, dest, key, st.AlphaTest, st.Reverse);
  return true;
}

// The rectangle is only checked for being non-empty. Keeping it inside both buffers is the
// caller's part, as BlitClipped does. An alpha image has to be a mask layout of at most four
// bytes, because it is read through ReadValue.
bool ValidParams(const ConvertPixelsParams* p) {
  if (p == nullptr || p->DestPixels == nullptr || p->SourcePixels == nullptr || p->DestFormat == nullptr ||
      p->SourceFormat == nullptr)
    return false;
  if (p->SourceRight <= p->SourceLeft || p->SourceBottom <= p->SourceTop) return false;
  const PixelFormat* formats[2] = {p->DestFormat, p->SourceFormat};
  for (const PixelFormat* f : formats)
    if (f->PixelKind != PixelKind_Plain || f->BytesPerPixel == 0 || (f->ChannelCount == 0 && f->BytesPerPixel > 4))
      return false;
  if (p->AlphaPixels != nullptr &&
      (p->AlphaFormat == nullptr || p->AlphaFormat->PixelKind != PixelKind_Plain || p->AlphaFormat->ChannelCount != 0 ||
       p->AlphaFormat->BytesPerPixel == 0 || p->AlphaFormat->BytesPerPixel > 4))
    return false;
  return true;
}

// The switches decided once per call.
void PrepareState(const ConvertPixelsParams* p, ConvertState* st) {
  // The zeroing also resets the dither sums, so each call starts its pattern afresh.
  memset(st, 0, sizeof(*st));
  const PixelFormat* s = p->SourceFormat;
  const PixelFormat* d = p->DestFormat;
  st->P = p;
  st->S = s;
  st->D = d;
  st->A = p->AlphaPixels != nullptr ? p->AlphaFormat : nullptr;
  bool destAlpha = d->AlphaBits != 0;
  bool sourceAlpha = s->AlphaBits != 0;
  // A source with its own alpha takes precedence over a separate alpha image. The key test
  // supplies alpha only when neither exists and the destination can store it.
  bool anyAlphaSource = destAlpha && (st->A != nullptr || sourceAlpha);
  st->FromAlphaImage = destAlpha && st->A != nullptr && !sourceAlpha;
  st->FromSourceAlpha = destAlpha && sourceAlpha;
  st->AlphaTest = p->AlphaTest && !anyAlphaSource && destAlpha && !p->RedIsAlpha;
  // Skipping is dropped for reversed copies.
  st->Skip = p->SkipTransparent && !p->Reverse;
  st->Reverse = p->Reverse != 0;
  st->RedIsAlpha = p->RedIsAlpha != 0;
  st->AlphaOnly = p->AlphaOnly != 0;
  st->DitherMode = p->DitherMode;
  st->DestFullAlpha = d->AlphaMask >> d->AlphaShift;
  st->SourceUnion = s->RedMask | s->GreenMask | s->BlueMask | s->AlphaMask;
  st->Transparent = p->TransparentColor;
  if (!st->AlphaTest) {
    // A palette source is compared by the colour of its entry, so the key keeps its colour
    // bits (cutting it to 8 bits would compare a colour with an index and never match).
    if (s->BytesPerPixel > 1) st->Transparent &= LowBits(s->BytesPerPixel * 8);
    // ConvertValue masks the pixel with the same union, so filler bits in the key must go too;
    // otherwise the two could not be equal.
    st->Transparent &= st->SourceUnion;
  }
  uint32_t keyValue = p->TransparentColor;
  if (s->BytesPerPixel == 1) {
    // A palette source compares against the entry nearest to the colour.
    int index = NearestPaletteIndex(s, (keyValue >> 16) & 0xFF, (keyValue >> 8) & 0xFF, keyValue & 0xFF);
    // The key becomes an actual entry's value, so the alpha test can hit even if the wanted colour
    // is not in the palette exactly.
    keyValue = PaletteValue(s, index);
  }
  st->KeyR = (keyValue & s->RedMask) >> s->RedShift;
  st->KeyG = (keyValue & s->GreenMask) >> s->GreenShift;
  st->KeyB = (keyValue & s->BlueMask) >> s->BlueShift;
  bool widthsDiffer = s->RedBits != d->RedBits || s->GreenBits != d->GreenBits ||
                      (st->FromAlphaImage && st->A->RedBits != d->AlphaBits);
  // With equal widths nothing is dropped. Turning dithering off then lets the palette table and
  // the fast loops run.
  st->Dither = p->DitherMode != 0 && widthsDiffer;
}

// Tries the cheapest suitable way first: palette destinations, equal layouts, channel layouts, the
// palette table, the fast true-colour loops, and last the general rule. The order matters, because
// each later step relies on the earlier ones having taken their cases; the general rule, for
// example, cannot read channel formats. Success is 0 or more.
int ConvertPixelsImpl(const ConvertPixelsParams* p, bool allowFastPaths) {
  if (!ValidParams(p)) return -1;
  Span span{p->SourceRight - p->SourceLeft, p->SourceBottom - p->SourceTop};
  const PixelFormat* s = p->SourceFormat;
  const PixelFormat* d = p->DestFormat;
  if (d->ChannelCount == 0 && d->BytesPerPixel == 1) return ConvertToPalette(p, span);
  ConvertState st;
  PrepareState(p, &st);
  // Channel layouts are copied as they are: the float path would cut them to 8 bits.
  if (SameLayout(s, d) && !st.AlphaTest && p->AlphaPixels == nullptr && !p->AlphaOnly && !p->RedIsAlpha &&
      (s->ChannelCount != 0 || (s->BytesPerPixel > 1 && allowFastPaths)))
    return CopySameLayout(p, st, span);
  if (s->ChannelCount != 0 || d->ChannelCount != 0) return ConvertChannels(p, span);
  if (allowFastPaths) {
    if (s->BytesPerPixel == 1 && !st.FromAlphaImage && !st.Dither) return ConvertPaletteTable(st, span);
    if (TryFastTrueColour(st, span)) return 0;
  }
  return ConvertGeneral(st, span);
}

}  // namespace

int ConvertPixels(const ConvertPixelsParams* params) { return ConvertPixelsImpl(params, true); }
// Turns off the shortcuts for mask layouts. Palette destinations and channel formats take the same
// path as in ConvertPixels.
int ConvertPixelsGeneral(const ConvertPixelsParams* params) { return ConvertPixelsImpl(params, false); }

// ---------------------------------------------------------------- Blits between images

namespace {

int BlitClipped(int srcX, int srcY, int w, int h, int dstX, int dstY, RawImage* source, RawImage* dest, int skip,
                uint32_t key) {
  if (source == nullptr || dest == nullptr) return -1;
  // Both images are expanded in place, so a blit can change the format and buffer of its source
  // too.
  if (ExpandToPlainForm(source) != 0 || ExpandToPlainForm(dest) != 0) return -1;
  if (!IsPlainImage(source) || !IsPlainImage(dest)) return -1;
  int64_t sx = srcX, sy = srcY, dx = dstX, dy = dstY, cw = w, ch = h;
  // Cutting the source on one side moves the destination by the same amount. With srcX -3, dstX 5
  // and w 10, the copy becomes source 0, destination 8 and width 7. The sums are 64-bit, so
  // extreme arguments do not overflow.
  if (sx < 0) { dx -= sx; cw += sx; sx = 0; }
  if (sy < 0) { dy -= sy; ch += sy; sy = 0; }
  if (dx < 0) { sx -= dx; cw += dx; dx = 0; }
  if (dy < 0) { sy -= dy; ch += dy; dy = 0; }
  // Done after the starts are settled, because the room left on the right depends on them.
  if (cw > dest->Width - dx) cw = dest->Width - dx;
  if (cw > source->Width - sx) cw = source->Width - sx;
  if (ch > dest->Height - dy) ch = dest->Height - dy;
  if (ch > source->Height - sy) ch = source->Height - sy;
  // Nothing visible counts as success.
  if (cw <= 0 || ch <= 0) return 0;
  ConvertPixelsParams p;
  // All switches not set below, such as dithering, the alpha test and reversal, have to be off.
  memset(&p, 0, sizeof(p));
  p.DestPixels = dest->Pixels;
  p.DestPitch = dest->Pitch;
  p.DestFormat = &dest->Format;
  p.SourcePixels = source->Pixels;
  p.SourcePitch = source->Pitch;
  p.SourceFormat = &source->Format;
  p.DestX = static_cast<int>(dx);
  p.DestY = static_cast<int>(dy);
  p.SourceLeft = static_cast<int>(sx);
  p.SourceTop = static_cast<int>(sy);
  p.SourceRight = static_cast<int>(sx + cw);
  p.SourceBottom = static_cast<int>(sy + ch);
  p.MatchPalettes = 1;
  p.SkipTransparent = skip;
  p.TransparentColor = key;
  // A palette copy returns its largest index, so only negative values are failures here.
  return ConvertPixels(&p) < 0 ? -1 : 0;
}

int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

}  // namespace

int BlitRawImage(int srcX, int srcY, int w, int h, int dstX, int dstY, RawImage* source, RawImage* dest) {
  return BlitClipped(srcX, srcY, w, h, dstX, dstY, source, dest, 0, 0);
}

int BlitRawImageWhole(int dstX, int dstY, RawImage* source, RawImage* dest) {
  if (source == nullptr) return -1;
  return BlitRawImage(0, 0, source->Width, source->Height, dstX, dstY, source, dest);
}

int BlitRawImageKeyed(int srcX, int srcY, int w, int h, int dstX, int dstY, RawImage* source, RawImage* dest,
                      int keyR, int keyG, int keyB, int keyA) {
  if (source == nullptr) return -1;
  // Each component has to fit its byte before packing, or it would run into its neighbour.
  keyR = Clamp255(keyR);
  keyG = Clamp255(keyG);
  keyB = Clamp255(keyB);
  keyA = Clamp255(keyA);
  uint32_t key = static_cast<uint32_t>(keyA) << 24 | static_cast<uint32_t>(keyR) << 16 |
                 static_cast<uint32_t>(keyG) << 8 | static_cast<uint32_t>(keyB);
  // The key is compared with source values, so it must be in the source's layout: for the
  // 8-8-8 layouts that is the packing above; narrower layouts need their own packing.
  const PixelFormat* f = &source->Format;
  // A compressed source keeps the 8-8-8-8 packing, since BlitClipped expands it to ARGB8 before
  // comparing. For a 5-6-5 source the key is packed by PackColor with the same shifts.
  if (f->PixelKind == PixelKind_Plain && f->ChannelCount == 0 && f->BytesPerPixel >= 2 && !Is8888Colour(f))
    key = PackColor(f, keyR, keyG, keyB, keyA);
  return BlitClipped(srcX, srcY, w, h, dstX, dstY, source, dest, 1, key);
}

// Samples the source for each destination pixel with 16.16 fixed-point positions. Unlike the plain
// blits it refuses rectangles that leave the image and does not clip them. Without bilinear the
// texel at or before the position is taken.
int ScaleBlitRawImage(int srcX1, int srcY1, int srcX2, int srcY2, RawImage* source, int dstX1, int dstY1, int dstX2,
                      int dstY2, RawImage* dest, int bilinear) {
  if (source == nullptr || dest == nullptr) return -1;
  if (ExpandToPlainForm(source) != 0 || ExpandToPlainForm(dest) != 0) return -1;
  if (!IsMaskedImage(source) || !IsMaskedImage(dest)) return -1;
  if (srcX1 < 0 || srcY1 < 0 || srcX2 > source->Width || srcY2 > source->Height || srcX2 <= srcX1 || srcY2 <= srcY1)
    return -1;
  if (dstX1 < 0 || dstY1 < 0 || dstX2 > dest->Width || dstY2 > dest->Height || dstX2 <= dstX1 || dstY2 <= dstY1)
    return -1;
  int sw = srcX2 - srcX1, sh = srcY2 - srcY1, dw = dstX2 - dstX1, dh = dstY2 - dstY1;
  // Equal sizes need no sampling, and the plain blit also carries over formats without going
  // through 8-bit components.
  if (sw == dw && sh == dh) return BlitRawImage(srcX1, srcY1, sw, sh, dstX1, dstY1, source, dest);
  // Scaling 2 pixels to 4 gives a step of 32768, so the positions are 0, 0.5, 1 and 1.5. The step
  // is rounded down, which keeps the last position inside the source rectangle.
  int64_t stepX = static_cast<int64_t>(sw) * 65536 / dw;
  int64_t stepY = static_cast<int64_t>(sh) * 65536 / dh;
  int64_t fyPos = static_cast<int64_t>(srcY1) << 16;
  for (int y = dstY1; y < dstY2; ++y, fyPos += stepY) {
    int sy = static_cast<int>(fyPos >> 16);
    uint32_t fy = static_cast<uint32_t>(fyPos & 0xFFFF);
    int64_t fxPos = static_cast<int64_t>(srcX1) << 16;
    for (int x = dstX1; x < dstX2; ++x, fxPos += stepX) {
      int sx = static_cast<int>(fxPos >> 16);
      int c[4] = {0, 0, 0, 255};
      if (!bilinear) {
        GetRawImagePixel(source, sx, sy, &c[0], &c[1], &c[2], &c[3]);
      } else {
        uint32_t fx = static_cast<uint32_t>(fxPos & 0xFFFF);
        // Neighbours past the image's edge repeat the edge.
        int x1 = sx + 1 < source->Width ? sx + 1 : sx;
        int y1 = sy + 1 < source->Height ? sy + 1 : sy;
        int n[4][4];
        // The order is top left, top right, bottom left, bottom right, and the weights below must
        // follow it.
        const int px[4] = {sx, x1, sx, x1};
        const int py[4] = {sy, sy, y1, y1};
        for (int k = 0; k < 4; ++k) {
          n[k][3] = 255;
          GetRawImagePixel(source, px[k], py[k], &n[k][0], &n[k][1], &n[k][2], &n[k][3]);
        }
        // Weights from 0x10000 - f, kept unshifted, sum to exactly 2^32: an even area keeps its
        // value (opaque stays 255) instead of losing a unit to truncated weights.
        const uint64_t weight[4] = {static_cast<uint64_t>(0x10000 - fx) * (0x10000 - fy),
                                    static_cast<uint64_t>(fx) * (0x10000 - fy), static_cast<uint64_t>(0x10000 - fx) * fy,
                                    static_cast<uint64_t>(fx) * fy};
        for (int ch = 0; ch < 4; ++ch) {
          uint64_t sum = 0;
          for (int k = 0; k < 4; ++k) sum += static_cast<uint64_t>(n[k][ch]) * weight[k];
          // The weights add up to 2^32, so the upper half of the sum is the average, rounded down.
          // The sum stays below 2^40.
          c[ch] = static_cast<int>(sum >> 32);
        }
      }
      SetRawImagePixel(dest, x, y, c[0], c[1], c[2], c[3]);
    }
  }
  return 0;
}

// ---------------------------------------------------------------- Premultiplied alpha

namespace {

// The image in FormatArgb8, converting (and replacing its buffer) when needed.
int MakeArgb8(RawImage* image) {
  if (ExpandToPlainForm(image) != 0 || !IsMaskedImage(image)) return -1;
  PixelFormat argb;
  FormatArgb8(&argb);
  // FormatsEqual ignores the filler, so it is tested here as well.
  if (FormatsEqual(&image->Format, &argb) && image->Format.FillerMask == 0) return 0;
  RawImage converted;
  if (CreateRawImage(image->Width, image->Height, &argb, &converted) != 0) return -1;
  if (BlitRawImageWhole(0, 0, image, &converted) != 0) {
    ReleaseRawImage(&converted);
    return -1;
  }
  // The old buffer is released only once the converted image is complete; a failed conversion
  // leaves the pixels in place. The new image takes over the struct, and pointers to the earlier
  // pixels become invalid.
  ReleaseRawImage(image);
  *image = converted;
  return 0;
}

// Runs op on blue, green and red with the pixel's alpha and leaves alpha itself alone. An image
// without alpha bits is a success with nothing done. Otherwise it is turned into ARGB8 for good,
// even if it came in a narrower layout.
template <typename Op>
int ForEachArgb8(RawImage* image, Op op) {
  if (image == nullptr) return -1;
  if (image->Format.AlphaBits == 0) return 0;
  if (MakeArgb8(image) != 0) return -1;
  for (int y = 0; y < image->Height; ++y) {
    uint8_t* p = PixelAt(image, 0, y);
    for (int x = 0; x < image->Width; ++x, p += 4) {
      int a = p[3];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(op(p[c], a));
    }
  }
  return 0;
}

}  // namespace

int PremultiplyAlpha(RawImage* image) {
  // Rounds down: 200 at alpha 128 becomes 100.
  return ForEachArgb8(image, [](int c, int a) { return c * a / 255; });
}

int UnpremultiplyAlpha(RawImage* image) {
  return ForEachArgb8(image, [](int c, int a) {
    // With alpha 0 the original colour cannot be recovered, and the division would fail.
    if (a == 0) return 0;
    int v = c * 255 / a;
    // A colour larger than its alpha would pass 255 and wrap in the byte. Because of the rounding,
    // 100 at alpha 128 returns 199 and not the 200 it came from.
    return v > 255 ? 255 : v;
  });
}

// ---------------------------------------------------------------- Mip reduction

int ReduceRectHalf(const uint8_t* src, int srcPitch, uint8_t* dst, int dstPitch, const PixelFormat* format, int width,
                   int height) {
  // Averages each 2 by 2 group into one pixel, channel by channel, and writes the next smaller mip
  // level in the same format. dst must have room for half the width and height, each rounded down
  // but at least 1.
  if (src == nullptr || dst == nullptr || format == nullptr || width <= 0 || height <= 0) return -1;
  const PixelFormat* f = format;
  if (f->PixelKind != PixelKind_Plain || f->ChannelCount != 0 || f->BytesPerPixel == 0 || f->BytesPerPixel > 4)
    return -1;
  int bytes = f->BytesPerPixel;
  // With an odd size above 1 the last column or row falls out: a width of 5 gives 2 pixels made
  // from columns 0 to 3.
  int outWidth = width / 2 > 0 ? width / 2 : 1;
  int outHeight = height / 2 > 0 ? height / 2 : 1;
  const uint32_t masks[4] = {f->RedMask, f->GreenMask, f->BlueMask, f->AlphaMask};
  const uint8_t shifts[4] = {f->RedShift, f->GreenShift, f->BlueShift, f->AlphaShift};
  for (int y = 0; y < outHeight; ++y) {
    // The clamp matters only for a height of 1, where the single row is used twice. The width is
    // treated the same way below.
    int y0 = 2 * y, y1 = 2 * y + 1 < height ? 2 * y + 1 : height - 1;
    for (int x = 0; x < outWidth; ++x) {
      int x0 = 2 * x, x1 = 2 * x + 1 < width ? 2 * x + 1 : width - 1;
      const int xs[4] = {x0, x1, x0, x1};
      const int ys[4] = {y0, y0, y1, y1};
      uint64_t sums[4] = {0, 0, 0, 0};
      for (int k = 0; k < 4; ++k) {
        uint32_t v = ReadValue(src + static_cast<ptrdiff_t>(ys[k]) * srcPitch + static_cast<ptrdiff_t>(xs[k]) * bytes, bytes);
        if (bytes == 1) v = PaletteValue(f, static_cast<int>(v));
        // Channels are added up separately, since adding whole pixel values would carry from one
        // channel into the next.
        for (int c = 0; c < 4; ++c) sums[c] += (v & masks[c]) >> shifts[c];
      }
      uint32_t out;
      if (bytes == 1) {
        // Averaged indices would mean nothing, so the averaged colour is matched against the
        // palette again.
        out = static_cast<uint32_t>(NearestPaletteIndex(f, static_cast<int>((sums[0] + 2) / 4),
                                                        static_cast<int>((sums[1] + 2) / 4),
                                                        static_cast<int>((sums[2] + 2) / 4)));
      } else {
        out = bytes == 2 || bytes == 4 ? f->FillerMask : 0;
        // Adding 2 rounds to the nearest value: 1, 2, 2, 2 sum to 7 and give 2, where plain
        // division would give 1.
        for (int c = 0; c < 4; ++c) out |= (static_cast<uint32_t>((sums[c] + 2) / 4) << shifts[c]) & masks[c];
      }
      WriteValue(dst + static_cast<ptrdiff_t>(y) * dstPitch + static_cast<ptrdiff_t>(x) * bytes, bytes, out);
    }
  }
  return 0;
}
