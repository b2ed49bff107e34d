// Images in memory: formats, colour packing, creation, conversion blits and whole-image operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "UmBaseImage.h"
#include "UmMemory.h"

namespace {

// Checks images in memory from format descriptions and colour packing through creation,
// conversion, block expansion, scaling and drawing. Make and Predefined build formats, Image owns
// a pixel buffer in one of them, and Params describes a whole-image conversion between two Images,
// whose fields the tests then change before calling ConvertPixels and reading pixels back with
// Value. Shortcuts inside ConvertPixels are held to ConvertPixelsGeneral byte for byte on random
// data. Block-compressed images come from MakeDxt as plain RawImage values, so those tests must
// release them by hand.
PixelFormat Make(int bits, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  PixelFormat f;
  EXPECT_EQ(MakePixelFormat(&f, bits, r, g, b, a, 0, 0, 0), 0);
  return f;
}

// Takes the maker as a function pointer so that a predefined format can be used as a value. A
// failing maker is reported, but the format is still returned.
PixelFormat Predefined(int (*make)(PixelFormat*)) {
  PixelFormat f;
  EXPECT_EQ(make(&f), 0);
  return f;
}

}  // namespace

// ---------------------------------------------------------------- Formats

TEST(Formats, MaskAnalysisGivesShiftsWidthsAndFiller) {
  PixelFormat f = Make(16, 0xF800, 0x07E0, 0x001F, 0);
  EXPECT_EQ(f.BytesPerPixel, 2);
  // 0xF800 has its lowest set bit at 11 and five bits set. Together the three masks cover all 16
  // bits, which leaves no filler.
  EXPECT_EQ(f.RedShift, 11);
  EXPECT_EQ(f.RedBits, 5);
  EXPECT_EQ(f.GreenShift, 5);
  EXPECT_EQ(f.GreenBits, 6);
  EXPECT_EQ(f.BlueBits, 5);
  EXPECT_EQ(f.AlphaBits, 0);
  EXPECT_EQ(f.FillerMask, 0u);

  PixelFormat x = Predefined(FormatXrgb8);
  // Filler is whatever the channel masks leave uncovered within the pixel's width: the top byte
  // here, the single bit 0x8000 for the 5-5-5 layout below.
  EXPECT_EQ(x.FillerMask, 0xFF000000u);
  EXPECT_EQ(x.FillerShift, 24);
  EXPECT_EQ(x.FillerBits, 8);

  PixelFormat x1 = Make(16, 0x7C00, 0x03E0, 0x001F, 0);
  EXPECT_EQ(x1.FillerMask, 0x8000u);
  EXPECT_EQ(x1.FillerShift, 15);
  EXPECT_EQ(x1.FillerBits, 1);

  PixelFormat ch;
  // A bit count of 0 selects the channel description: 4 channels of 16 bits make 8 bytes. The red
  // mask passed in is dropped and reads back as 0.
  ASSERT_EQ(MakePixelFormat(&ch, 0, 0xFF, 0, 0, 0, 4, 16, 1), 0);
  EXPECT_EQ(ch.ChannelCount, 4);
  EXPECT_EQ(ch.BytesPerPixel, 8);
  EXPECT_EQ(ch.IsFloat, 1);
  EXPECT_EQ(ch.RedMask, 0u);

  EXPECT_EQ(MakePixelFormat(&ch, 12, 0xF00, 0xF0, 0xF, 0, 0, 0, 0), -1);
  EXPECT_EQ(MakePixelFormat(nullptr, 32, 0, 0, 0, 0, 0, 0, 0), -1);
}

TEST(Formats, PredefinedTables) {
  PixelFormat gray = Predefined(FormatGray8);
  EXPECT_EQ(gray.BytesPerPixel, 1);
  EXPECT_EQ(gray.FillerMask, 0xFF000000u);
  // For a 1-byte format the masks describe the 32-bit palette colour, not the stored byte. Palette
  // entries are ordered blue, green, red, alpha, so index 2 is red.
  EXPECT_EQ(gray.RedMask, 0xFF0000u);
  EXPECT_EQ(gray.PaletteEntries[200][0], 200);
  EXPECT_EQ(gray.PaletteEntries[200][2], 200);
  EXPECT_EQ(gray.PaletteEntries[200][3], 0);

  PixelFormat p = Predefined(FormatRgb332Palette);
  // Red from bits 0-2, green from bits 3-5, blue from bits 5-6 (bit 5 feeds both).
  int i = 0x53;  // 0b1010011: red 3, green 2, blue 2
  EXPECT_EQ(p.PaletteEntries[i][2], 3 * 255 / 7);
  EXPECT_EQ(p.PaletteEntries[i][1], 2 * 255 / 7);
  // Blue has two bits, so it scales by 255 / 3: 2 gives 170 and 3 gives 255.
  EXPECT_EQ(p.PaletteEntries[i][0], 170);
  EXPECT_EQ(p.PaletteEntries[0x73][0], 255);  // green 6 sets bit 5: blue 3

  PixelFormat a4 = Predefined(FormatArgb4);
  EXPECT_EQ(a4.AlphaMask, 0xF000u);
  EXPECT_EQ(a4.AlphaShift, 12);
  EXPECT_EQ(a4.FillerMask, 0u);
  PixelFormat rgb = Predefined(FormatRgb24);
  EXPECT_EQ(rgb.BytesPerPixel, 3);
  EXPECT_EQ(rgb.FillerMask, 0u);
}

TEST(Formats, EqualityAndFillerRecomputation) {
  PixelFormat argb = Predefined(FormatArgb8);
  PixelFormat xrgb = Predefined(FormatXrgb8);
  EXPECT_EQ(FormatsEqual(&argb, &argb), 1);
  EXPECT_EQ(FormatsEqual(&argb, &xrgb), 0);
  // The masks are identical here, so the pixel kind alone must make the formats unequal.
  PixelFormat dxt = argb;
  dxt.PixelKind = PixelKind_Dxt1;
  EXPECT_EQ(FormatsEqual(&argb, &dxt), 0);
  // Palettes do not make layouts different.
  PixelFormat gray = Predefined(FormatGray8), pal = Predefined(FormatPalette8);
  EXPECT_EQ(FormatsEqual(&gray, &pal), 1);
  PixelFormat h4, f4;
  MakePixelFormat(&h4, 0, 0, 0, 0, 0, 4, 16, 1);
  MakePixelFormat(&f4, 0, 0, 0, 0, 0, 4, 32, 1);
  EXPECT_EQ(FormatsEqual(&h4, &f4), 0);
  EXPECT_EQ(FormatsEqual(&h4, &h4), 1);

  PixelFormat f = Make(16, 0x7C00, 0x03E0, 0x001F, 0);
  f.FillerMask = 0;
  ComputeFillerMask(&f);
  EXPECT_EQ(f.FillerMask, 0x8000u);
  PixelFormat full = Make(16, 0x7C00, 0x03E0, 0x001F, 0x8000);
  // A stale value shows that the mask is computed afresh from the channels: with alpha in bit 15
  // nothing is uncovered, and 0x1234 must not survive.
  full.FillerMask = 0x1234;
  ComputeFillerMask(&full);
  EXPECT_EQ(full.FillerMask, 0u);
}

// ---------------------------------------------------------------- Colours

TEST(Colours, PackIntoPlainAndPaletteFormats) {
  PixelFormat x = Predefined(FormatXrgb8);
  // The alpha argument is 0 but the top byte comes out as FF, because filler bits are set to ones
  // and the alpha is ignored.
  EXPECT_EQ(PackColor(&x, 1, 2, 3, 0), 0xFF010203u);
  PixelFormat a = Predefined(FormatArgb8);
  EXPECT_EQ(PackColor(&a, 1, 2, 3, 0x80), 0x80010203u);
  PixelFormat a4 = Predefined(FormatArgb4);
  // Narrowing drops the low bits without rounding: FF, 80, 1F and alpha F0 become F, 8, 1 and F.
  EXPECT_EQ(PackColor(&a4, 0xFF, 0x80, 0x1F, 0xF0), 0xFF81u);
  PixelFormat r565 = Make(16, 0xF800, 0x07E0, 0x001F, 0);
  EXPECT_EQ(PackColor(&r565, 255, 255, 255, 0), 0xFFFFu);
  // Components are taken as their low 8 bits.
  EXPECT_EQ(PackColor(&a, 0x101, 0, 0, 0), 0x00010000u);

  PixelFormat gray = Predefined(FormatGray8);
  // The distance is the sum of squared differences: entry 11 is off by 1 in all three channels,
  // giving 3, while entry 10 is off by 2 in blue, giving 4. With plain differences entry 10 would
  // win.
  EXPECT_EQ(PackColor(&gray, 10, 10, 12, 0), 11u);  // distance 3 against 4 for entry 10
  // Equal distance: lowest index wins (9 and 11 are both 1 away... from 10 we take 10 itself).
  EXPECT_EQ(PackColor(&gray, 10, 11, 10, 0), 10u);  // 10: 1, 11: 2
  EXPECT_EQ(PackColor(&gray, 10, 11, 11, 0), 11u);  // 10: 2, 11: 1
  PixelFormat pal = Predefined(FormatPalette8);  // all black: every distance ties
  EXPECT_EQ(PackColor(&pal, 50, 60, 70, 0), 0u);
}

TEST(Colours, UnpackScalesNarrowChannels) {
  PixelFormat a4 = Predefined(FormatArgb4);
  int r = -1, g = -1, b = -1, al = -1;
  // The nibbles of 0x8F70 are alpha 8, red 15, green 7 and blue 0. Each is scaled by 255 / 15, so
  // 7 becomes 119 and a full channel reaches exactly 255.
  ASSERT_EQ(UnpackColor(&a4, 0x8F70, &r, &g, &b, &al), 0);
  EXPECT_EQ(r, 255);
  EXPECT_EQ(g, 7 * 255 / 15);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(al, 8 * 255 / 15);  // 136

  PixelFormat x = Predefined(FormatXrgb8);
  // A caller that needs an alpha for every format must preset it, since UnpackColor does not write
  // one here. Null outputs are accepted as well.
  al = 77;
  ASSERT_EQ(UnpackColor(&x, 0xFF102030, &r, &g, &b, &al), 0);
  EXPECT_EQ(r, 0x10);
  EXPECT_EQ(g, 0x20);
  EXPECT_EQ(b, 0x30);
  EXPECT_EQ(al, 77);  // no alpha channel: left as it was
  EXPECT_EQ(UnpackColor(&x, 0, nullptr, nullptr, nullptr, nullptr), 0);

  // Channels wider or narrower than 8 bits are scaled alike: 1023 of 10 bits and 3 of 2 bits both
  // give 255.
  PixelFormat w = Make(32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000u);
  ASSERT_EQ(UnpackColor(&w, 0xFFFFFFFFu, &r, &g, &b, &al), 0);
  EXPECT_EQ(r, 255);
  EXPECT_EQ(al, 255);
}

TEST(Colours, ConvertColorCodeShiftsChannels) {
  PixelFormat x = Predefined(FormatXrgb8), a = Predefined(FormatArgb8), a4 = Predefined(FormatArgb4);
  PixelFormat r565 = Make(16, 0xF800, 0x07E0, 0x001F, 0);
  EXPECT_EQ(ConvertColorCode(&x, &x, 0x00123456), 0xFF123456u);  // same layout: filler ORed
  EXPECT_EQ(ConvertColorCode(&a, &x, 0xFF123456), 0xFF123456u);  // no source alpha: full alpha
  // The destination format comes first. Each byte keeps its upper nibble, and the way back gives
  // 80 for 8, whereas ConvertPixels would widen the same nibble to 136 (0x88).
  EXPECT_EQ(ConvertColorCode(&a4, &a, 0x80F0A050), 0x8FA5u);
  EXPECT_EQ(ConvertColorCode(&a, &a4, 0x8FA5), 0x80F0A050u);  // plain shift, no rescale
  EXPECT_EQ(ConvertColorCode(&r565, &x, 0xFFFFFFFF), 0xFFFFu);
}

// ---------------------------------------------------------------- Creation

TEST(Create, PitchIsRoundedAndPixelsZeroed) {
  RawImage img;
  ASSERT_EQ(CreateRgb24Image(5, 3, &img), 0);
  // Five pixels of 3 bytes are 15, rounded up to a multiple of 4. The byte size counts that
  // padding: 16 * 3 = 48.
  EXPECT_EQ(img.Pitch, 16);
  EXPECT_EQ(img.Width, 5);
  EXPECT_EQ(img.MipCount, 0);
  EXPECT_EQ(RawImageByteSize(&img), 48);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(img.Pixels[i], 0);
  ASSERT_EQ(ReleaseRawImage(&img), 0);
  EXPECT_EQ(img.Pixels, nullptr);
  EXPECT_EQ(img.Width, 0);

  struct Case {
    int (*create)(int, int, RawImage*);
    int bytesPerPixel;
  } cases[] = {{CreateArgb8Image, 4}, {CreateXrgb8Image, 4}, {CreateArgb4Image, 2}, {CreateRgb332Image, 1}};
  for (const Case& c : cases) {
    ASSERT_EQ(c.create(3, 2, &img), 0);
    EXPECT_EQ(img.Format.BytesPerPixel, c.bytesPerPixel);
    // With a width of 3 the rows need 12, 12, 6 and 3 bytes, so the last two cases are the ones
    // that get padding, to 8 and 4.
    EXPECT_EQ(img.Pitch, (3 * c.bytesPerPixel + 3) / 4 * 4);
    ReleaseRawImage(&img);
  }
}

TEST(Create, UnusableSizesFailWithoutAllocating) {
  int before = GetTrackedAllocCount();
  struct Case {
    // The large pairs matter because width times height times 4 overflows 32-bit arithmetic: 65536
    // x 65536 pixels need 2^34 bytes.
    int w, h;
  } cases[] = {{0, 1}, {1, 0}, {-1, 5}, {5, -1}, {INT_MIN, INT_MIN}, {INT_MAX, 1}, {65536, 65536}, {INT_MAX, INT_MAX}};
  for (const Case& c : cases) {
    RawImage img;
    // The garbage pattern shows that a failed creation itself sets Pixels to null; with a zeroed
    // struct the check would prove nothing.
    memset(&img, 0xAB, sizeof(img));
    EXPECT_EQ(CreateArgb8Image(c.w, c.h, &img), -1) << c.w << "x" << c.h;
    EXPECT_EQ(img.Pixels, nullptr);
  }
  EXPECT_EQ(GetTrackedAllocCount(), before);
  PixelFormat f = Predefined(FormatArgb8);
  EXPECT_EQ(CreateRawImage(4, 4, nullptr, nullptr), -1);
  EXPECT_EQ(CreateRawImage(4, 4, &f, nullptr), -1);
  // Creation accepts plain pixels only. Block-compressed images get their buffer elsewhere and are
  // expanded before use.
  f.PixelKind = PixelKind_Dxt1;
  RawImage img;
  EXPECT_EQ(CreateRawImage(4, 4, &f, &img), -1);
  EXPECT_EQ(ReleaseRawImage(nullptr), -1);
}

TEST(Create, ByteSizeOfBlockKindsAndMipChains) {
  RawImage img;
  memset(&img, 0, sizeof(img));
  FormatArgb8(&img.Format);
  img.Width = 16;
  img.Height = 8;
  img.Format.PixelKind = PixelKind_Dxt1;
  EXPECT_EQ(RawImageByteSize(&img), 2 * 4 * 8);
  img.Format.PixelKind = PixelKind_Dxt5;
  EXPECT_EQ(RawImageByteSize(&img), 2 * 4 * 16);
  // Each level holds whole blocks of its own size: 16 x 8, 8 x 4, then one 16-byte block each.
  img.MipCount = 4;  // 128 + 32 + 16 + 16
  EXPECT_EQ(RawImageByteSize(&img), 192);
  img.MipCount = INT_MAX;  // a count from a file: summed without walking every level
  EXPECT_EQ(RawImageByteSize(&img), 128 + 32 + static_cast<int64_t>(INT_MAX - 2) * 16);
  // Sizes that are not a multiple of 4 count their padded blocks: 5 x 3 is 2 x 1 blocks.
  img.Width = 5;
  img.Height = 3;
  img.MipCount = 0;
  img.Format.PixelKind = PixelKind_Dxt1;
  EXPECT_EQ(RawImageByteSize(&img), 16);
  img.MipCount = 3;  // 5 x 3, 2 x 1, 1 x 1
  EXPECT_EQ(RawImageByteSize(&img), 16 + 8 + 8);
  img.Format.PixelKind = 9;
  EXPECT_EQ(RawImageByteSize(&img), -1);
  EXPECT_EQ(RawImageByteSize(nullptr), -1);
}

// ---------------------------------------------------------------- Conversion blit

namespace {

// An image that releases itself.
struct Image {
  RawImage Raw;
  // Zeroing leaves null pixels, so the destructor has no buffer to free and the object can serve
  // as an empty image in error checks.
  Image() { memset(&Raw, 0, sizeof(Raw)); }
  Image(int w, int h, const PixelFormat& f) { EXPECT_EQ(CreateRawImage(w, h, &f, &Raw), 0); }
  ~Image() { ReleaseRawImage(&Raw); }
  // A copy would share the pixel pointer, and both destructors would release it.
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  // Puts the bytes together lowest first, so a 3-byte pixel reads as 0xRRGGBB in the formats used
  // here. Rows are found through Pitch because of the padding. Coordinates are not checked.
  uint32_t Value(int x, int y) const {
    const uint8_t* p = Raw.Pixels + y * Raw.Pitch + x * Raw.Format.BytesPerPixel;
    uint32_t v = 0;
    for (int i = 0; i < Raw.Format.BytesPerPixel; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
  }
  // The mirror of Value: bits above the pixel size are dropped, so a 32-bit value can be stored
  // into a narrower image.
  void SetValue(int x, int y, uint32_t v) {
    uint8_t* p = Raw.Pixels + y * Raw.Pitch + x * Raw.Format.BytesPerPixel;
    for (int i = 0; i < Raw.Format.BytesPerPixel; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
};

// Covers the whole source, writes from the destination's top left corner and leaves all flags off.
// The pointers are borrowed, including those to the formats, so both Images must outlive the
// result.
ConvertPixelsParams Params(Image& dst, const Image& src) {
  ConvertPixelsParams p;
  memset(&p, 0, sizeof(p));
  p.DestPixels = dst.Raw.Pixels;
  p.DestPitch = dst.Raw.Pitch;
  p.DestFormat = &dst.Raw.Format;
  p.SourcePixels = src.Raw.Pixels;
  p.SourcePitch = src.Raw.Pitch;
  p.SourceFormat = &src.Raw.Format;
  p.SourceRight = src.Raw.Width;
  p.SourceBottom = src.Raw.Height;
  return p;
}

// Converts one source value into a 1x1 destination of the given format.
uint32_t ConvertOne(const PixelFormat& to, const PixelFormat& from, uint32_t value) {
  Image src(1, 1, from), dst(1, 1, to);
  src.SetValue(0, 0, value);
  ConvertPixelsParams p = Params(dst, src);
  EXPECT_EQ(ConvertPixels(&p), 0);
  return dst.Value(0, 0);
}

// These are built during static initialisation in the order written, so the tests can rely on
// them, but other static objects elsewhere cannot.
const PixelFormat kArgb8 = Predefined(FormatArgb8);
const PixelFormat kXrgb8 = Predefined(FormatXrgb8);
const PixelFormat kRgb24 = Predefined(FormatRgb24);
const PixelFormat kArgb4 = Predefined(FormatArgb4);
const PixelFormat kR5G6B5 = Make(16, 0xF800, 0x07E0, 0x001F, 0);
const PixelFormat kA1R5G5B5 = Make(16, 0x7C00, 0x03E0, 0x001F, 0x8000);
const PixelFormat kX1R5G5B5 = Make(16, 0x7C00, 0x03E0, 0x001F, 0);

}  // namespace

TEST(Convert, ChannelWidthsWidenExactlyAndNarrowByDroppingBits) {
  // 4-bit channels: 15 -> 255, 8 -> 136, 1 -> 17.
  EXPECT_EQ(ConvertOne(kArgb8, kArgb4, 0xF81F), 0xFF881100u | 0xFF);
  // 8-bit to 5/6-bit: 255 -> 31, 7 -> 0.
  EXPECT_EQ(ConvertOne(kR5G6B5, kXrgb8, 0x00FF03FF), (31u << 11) | (0u << 5) | 31u);
  // 5-bit back to 8: 16 -> 131, 1 -> 8; 6-bit 63 -> 255.
  EXPECT_EQ(ConvertOne(kXrgb8, kR5G6B5, (16u << 11) | (63u << 5) | 1u), 0xFF83FF08u);
  // Filler bits are written as ones.
  EXPECT_EQ(ConvertOne(kX1R5G5B5, kXrgb8, 0), 0x8000u);
  // A source without alpha gives full alpha.
  EXPECT_EQ(ConvertOne(kA1R5G5B5, kRgb24, 0x000000), 0x8000u);
  // The top nibbles of 12, 34 and 56 are 1, 3 and 5, and the alpha nibble is full because the
  // source has none.
  EXPECT_EQ(ConvertOne(kArgb4, kRgb24, 0x123456), 0xF135u);
}

TEST(Convert, AlphaTestMakesTheTransparentColourSeeThrough) {
  Image src(3, 1, kRgb24), dst(3, 1, kArgb8);
  src.SetValue(0, 0, 0xFF00FF);
  src.SetValue(1, 0, 0x102030);
  // One step of blue away from the key: the comparison is exact, so this pixel must stay opaque.
  src.SetValue(2, 0, 0xFF00FE);
  ConvertPixelsParams p = Params(dst, src);
  ASSERT_EQ(ConvertPixels(&p), 0);
  EXPECT_EQ(dst.Value(0, 0), 0xFFFF00FFu);  // without the test: opaque everywhere
  p.AlphaTest = 1;
  p.TransparentColor = 0xFF00FF;
  ASSERT_EQ(ConvertPixels(&p), 0);
  EXPECT_EQ(dst.Value(0, 0), 0x00FF00FFu);  // colour bits kept
  EXPECT_EQ(dst.Value(1, 0), 0xFF102030u);
  EXPECT_EQ(dst.Value(2, 0), 0xFFFF00FEu);

  // The test is off when the source has its own alpha, and when the destination has none.
  Image asrc(1, 1, kArgb8), adst(1, 1, kArgb8), xdst(1, 1, kXrgb8);
  asrc.SetValue(0, 0, 0x80FF00FF);
  // A source alpha of 0x80 has to come through unchanged even though the colour equals the key.
  ConvertPixelsParams q = Params(adst, asrc);
  q.AlphaTest = 1;
  q.TransparentColor = 0xFF00FF;
  ASSERT_EQ(ConvertPixels(&q), 0);
  EXPECT_EQ(adst.Value(0, 0), 0x80FF00FFu);
  ConvertPixelsParams r = Params(xdst, src);
  r.AlphaTest = 1;
  r.TransparentColor = 0xFF00FF;
  ASSERT_EQ(ConvertPixels(&r), 0);
  EXPECT_EQ(xdst.Value(0, 0), 0xFFFF00FFu);

  // A palette source compares against the entry nearest to the colour.
  PixelFormat pal = Predefined(FormatPalette8);
  // Entry 1 is not equal to the key 255, 0, 255 but is the closest in the palette, so pixels with
  // index 1 turn transparent. They keep the entry's own colour, 250, 0, 250.
  SetPaletteEntry(&pal, 1, 250, 0, 250, 0);
  SetPaletteEntry(&pal, 2, 10, 20, 30, 0);
  Image psrc(2, 1, pal), pdst(2, 1, kArgb8);
  psrc.SetValue(0, 0, 1);
  psrc.SetValue(1, 0, 2);
  ConvertPixelsParams s = Params(pdst, psrc);
  s.AlphaTest = 1;
  s.TransparentColor = 0xFF00FF;
  ASSERT_EQ(ConvertPixels(&s), 0);
  EXPECT_EQ(pdst.Value(0, 0), 0x00FA00FAu);
  EXPECT_EQ(pdst.Value(1, 0), 0xFF0A141Eu);
}

TEST(Convert, AlphaFromAlphaImageAndFlagSwitches) {
  Image src(2, 1, kXrgb8), alpha(2, 1, kXrgb8), dst(2, 1, kArgb8);
  src.SetValue(0, 0, 0x00112233);
  src.SetValue(1, 0, 0x00445566);
  alpha.SetValue(0, 0, 0x00800000);
  alpha.SetValue(1, 0, 0x0000FFFF);  // only red counts
  ConvertPixelsParams p = Params(dst, src);
  p.AlphaPixels = alpha.Raw.Pixels;
  p.AlphaPitch = alpha.Raw.Pitch;
  p.AlphaFormat = &alpha.Raw.Format;
  p.AlphaTest = 1;  // cleared: alpha comes from the alpha image
  // This key equals the first source pixel. If the alpha test were still active, its alpha would
  // be 0 instead of the 0x80 from the alpha image.
  p.TransparentColor = 0x112233;
  ASSERT_EQ(ConvertPixels(&p), 0);
  EXPECT_EQ(dst.Value(0, 0), 0x80112233u);
  EXPECT_EQ(dst.Value(1, 0), 0x00445566u);

  // AlphaOnly keeps only the alpha; RedIsAlpha takes it from red.
  p.AlphaOnly = 1;
  ASSERT_EQ(ConvertPixels(&p), 0);
  EXPECT_EQ(dst.Value(0, 0), 0x80000000u);
  ConvertPixelsParams q = Params(dst, src);
  // Each pixel's red byte is used as its alpha and also stays in the colour: 0x112233 becomes
  // 0x11112233.
  q.RedIsAlpha = 1;
  ASSERT_EQ(ConvertPixels(&q), 0);
  EXPECT_EQ(dst.Value(0, 0), 0x11112233u);
  EXPECT_EQ(dst.Value(1, 0), 0x44445566u);

  // Reverse mirrors; SkipTransparent leaves keyed pixels alone (not together with Reverse).
  ConvertPixelsParams r = Params(dst, src);
  r.Reverse = 1;
  ASSERT_EQ(ConvertPixels(&r), 0);
  EXPECT_EQ(dst.Value(0, 0), 0xFF445566u);
  EXPECT_EQ(dst.Value(1, 0), 0xFF112233u);
  // A marker value, so that a pixel left alone can be told from one that was written.
  dst.SetValue(0, 0, 0x12345678);
  ConvertPixelsParams s = Params(dst, src);
  s.SkipTransparent = 1;
  s.TransparentColor = 0xAB112233;  // masked to the source's channels
  ASSERT_EQ(ConvertPixels(&s), 0);
  EXPECT_EQ(dst.Value(0, 0), 0x12345678u);
  EXPECT_EQ(dst.Value(1, 0), 0xFF445566u);
  // With Reverse set the skip no longer applies: the key pixel is mirrored to x = 1 and written
  // there with full alpha.
  s.Reverse = 1;
  ASSERT_EQ(ConvertPixels(&s), 0);
  EXPECT_EQ(dst.Value(1, 0), 0xFF112233u);
}

TEST(Convert, OrderedDitherFollowsTheMatrix) {
  // Red 11 (8 bits) to 5 bits is 1 with the low bits 3 dropped; it gains one unit where 3
  // exceeds the threshold (m * 8) >> 4 = m / 2 of the matrix 0 8 2 10 / 12 4 14 6 /
  // 3 11 1 9 / 15 7 13 5, worked out cell by cell.
  const uint32_t expected[4][4] = {{2, 1, 2, 1}, {1, 2, 1, 1}, {2, 1, 2, 1}, {1, 1, 1, 2}};
  Image src(4, 4, kXrgb8), dst(4, 4, kR5G6B5);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) src.SetValue(x, y, 0x00030000 | (8u << 16));  // red 11: low bits 3
  ConvertPixelsParams p = Params(dst, src);
  p.DitherMode = 1;
  ASSERT_EQ(ConvertPixels(&p), 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(dst.Value(x, y) >> 11, expected[y][x]) << x << "," << y;
  // Full channels never overflow their mask.
  Image white(4, 4, kXrgb8);
  FillRawImage(&white.Raw, 255, 255, 255, 255);
  ConvertPixelsParams q = Params(dst, white);
  q.DitherMode = 1;
  ASSERT_EQ(ConvertPixels(&q), 0);
  EXPECT_EQ(dst.Value(3, 3), 0xFFFFu);
  // Dithering is off when red and green keep their widths (blue alone narrows).
  PixelFormat wideBlue = Make(32, 0xFF0000, 0xFF00, 0xFF, 0);
  PixelFormat narrowBlue = Make(32, 0xFF0000, 0xFF00, 0x7, 0);
  Image s2(1, 1, wideBlue), d2(1, 1, narrowBlue);
  s2.SetValue(0, 0, 0x0000001F);  // blue 31 -> 3, low bits 31 would round up if dithered
  ConvertPixelsParams r = Params(d2, s2);
  r.DitherMode = 1;
  ASSERT_EQ(ConvertPixels(&r), 0);
  EXPECT_EQ(d2.Value(0, 0) & 0x7, 0u);
}

TEST(Convert, CarryDitherAccumulatesAcrossRows) {
  // Red low bits 3 of 7 per pixel: the sum passes 7 on every third pixel.
  Image src(2, 3, kXrgb8), dst(2, 3, kR5G6B5);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 2; ++x) src.SetValue(x, y, (8u + 3u) << 16);
  ConvertPixelsParams p = Params(dst, src);
  p.DitherMode = 2;
  ASSERT_EQ(ConvertPixels(&p), 0);
  // Passing 7 adds one to the pixel and takes 8 off the sum, so 9 leaves 1 and the next sum is 4.
  // The image is two pixels wide, so the carries fall at the start of row 1 and the end of row 2,
  // which a sum restarted per row would miss.
  const uint32_t expected[6] = {1, 1, 2, 1, 1, 2};  // sums 3, 6, 9->1, 4, 7, 10->2
  for (int i = 0; i < 6; ++i) EXPECT_EQ(dst.Value(i % 2, i / 2) >> 11, expected[i]) << i;
}

TEST(Convert, PaletteDestinations) {
  PixelFormat a = Predefined(FormatPalette8), b = Predefined(FormatPalette8);
  SetPaletteEntry(&a, 3, 200, 0, 0, 0);
  SetPaletteEntry(&a, 9, 0, 0, 200, 0);
  SetPaletteEntry(&b, 5, 0, 0, 190, 0);
  SetPaletteEntry(&b, 7, 210, 0, 0, 0);
  Image src(2, 1, a), dst(2, 1, b);
  src.SetValue(0, 0, 3);
  src.SetValue(1, 0, 9);
  ConvertPixelsParams p = Params(dst, src);
  // Each source index is replaced by the nearest colour in the other palette: red 200 at index 3
  // goes to red 210 at 7, blue 200 at 9 to blue 190 at 5.
  p.MatchPalettes = 1;
  ASSERT_EQ(ConvertPixels(&p), 0);
  EXPECT_EQ(dst.Value(0, 0), 7u);
  EXPECT_EQ(dst.Value(1, 0), 5u);
  // Without matching the indices are copied and the largest one is returned.
  p.MatchPalettes = 0;
  // A successful index copy can return a positive number, so callers must test for a negative
  // result, not for nonzero.
  EXPECT_EQ(ConvertPixels(&p), 9);
  EXPECT_EQ(dst.Value(0, 0), 3u);
  // Other flags with a 1-byte destination are errors.
  p.Reverse = 1;
  EXPECT_EQ(ConvertPixels(&p), -1);
  p.Reverse = 0;
  p.SkipTransparent = 1;
  EXPECT_EQ(ConvertPixels(&p), -1);

  // True colour into a palette takes the nearest entry.
  Image rgb(2, 1, kRgb24), gray(2, 1, Predefined(FormatGray8));
  rgb.SetValue(0, 0, 0x0A0A0C);
  rgb.SetValue(1, 0, 0xFFFFFF);
  ConvertPixelsParams q = Params(gray, rgb);
  ASSERT_EQ(ConvertPixels(&q), 0);
  EXPECT_EQ(gray.Value(0, 0), 11u);
  EXPECT_EQ(gray.Value(1, 0), 255u);
  q.RedIsAlpha = 1;
  EXPECT_EQ(ConvertPixels(&q), -1);

  // Palette into true colour.
  EXPECT_EQ(ConvertOne(kXrgb8, a, 3), 0xFFC80000u);
  // Blue 200 loses three bits: 200 >> 3 = 25.
  EXPECT_EQ(ConvertOne(kR5G6B5, a, 9), 25u);
}

TEST(Convert, ChannelFormatsAndHalfFloats) {
  // Half floats: 1.0 = 0x3C00, 0.5 = 0x3800.
  EXPECT_EQ(HalfToSingleBits(0x3C00), 0x3F800000u);
  EXPECT_EQ(HalfToSingleBits(0xB800), 0xBF000000u);
  EXPECT_EQ(SingleToHalfBits(0x3F800000u), 0x3C00);
  EXPECT_EQ(SingleToHalfBits(0x3E800000u), 0x3400);  // 0.25
  EXPECT_EQ(SingleToHalfBits(0x00000000u), 0x0000);  // below the range: zero, not 2.0
  EXPECT_EQ(SingleToHalfBits(0x80000000u), 0x8000);
  EXPECT_EQ(SingleToHalfBits(0x47800000u), 0x7BFF);  // 65536: largest finite half

  PixelFormat half4, float1, int16x2;
  MakePixelFormat(&half4, 0, 0, 0, 0, 0, 4, 16, 1);
  MakePixelFormat(&float1, 0, 0, 0, 0, 0, 1, 32, 1);
  MakePixelFormat(&int16x2, 0, 0, 0, 0, 0, 2, 16, 0);
  Image h(1, 1, half4), out(1, 1, kArgb8);
  const uint16_t halves[4] = {0x3C00, 0x3800, 0xBC00, 0x4000};  // 1, 0.5, -1, 2
  memcpy(h.Raw.Pixels, halves, 8);
  ConvertPixelsParams p = Params(out, h);
  ASSERT_EQ(ConvertPixels(&p), 0);
  // The channels are read as red, green, blue, alpha and clamped to 0..1 before scaling by 255:
  // 0.5 becomes 127, -1 becomes 0 and the alpha of 2 becomes 255.
  EXPECT_EQ(out.Value(0, 0), 0xFFFF7F00u);

  Image f(1, 1, float1);
  float quarter = 0.25f;
  memcpy(f.Raw.Pixels, &quarter, 4);
  ConvertPixelsParams q = Params(out, f);
  ASSERT_EQ(ConvertPixels(&q), 0);
  EXPECT_EQ(out.Value(0, 0), 0xFF3FFFFFu);  // missing channels read as 1.0

  // Into a narrow layout the 8-bit value is brought to the channel width.
  Image n(1, 1, kR5G6B5);
  ConvertPixelsParams r = Params(n, f);
  ASSERT_EQ(ConvertPixels(&r), 0);
  // The red of 0.25 becomes 63 in 8 bits and then 63 >> 3 = 7. The missing green and blue read as
  // 1.0 and fill their channels.
  EXPECT_EQ(n.Value(0, 0), (7u << 11) | (63u << 5) | 31u);

  Image i16(1, 1, int16x2), src(1, 1, kArgb8);
  src.SetValue(0, 0, 0x00FF0000);
  ConvertPixelsParams s = Params(i16, src);
  ASSERT_EQ(ConvertPixels(&s), 0);
  uint16_t channels[2];
  memcpy(channels, i16.Raw.Pixels, 4);
  // Going the other way, 255 is stretched to the full 16-bit range, 65535, and the two channels
  // receive red and green.
  EXPECT_EQ(channels[0], 65535);
  EXPECT_EQ(channels[1], 0);
}

TEST(Convert, ErrorsAndEmptyRectangles) {
  Image src(4, 4, kArgb8), dst(4, 4, kArgb8);
  ConvertPixelsParams p = Params(dst, src);
  EXPECT_EQ(ConvertPixels(nullptr), -1);
  p.SourceRight = p.SourceLeft;
  EXPECT_EQ(ConvertPixels(&p), -1);
  // The parameters are rebuilt before each new fault so that the previous one cannot cause the -1.
  p = Params(dst, src);
  p.SourceBottom = -1;
  EXPECT_EQ(ConvertPixels(&p), -1);
  p = Params(dst, src);
  p.SourcePixels = nullptr;
  EXPECT_EQ(ConvertPixels(&p), -1);
  // Block kinds are refused even with valid pixels and masks; a caller has to expand the image
  // first.
  PixelFormat dxt = kArgb8;
  dxt.PixelKind = PixelKind_Dxt5;
  p = Params(dst, src);
  p.SourceFormat = &dxt;
  EXPECT_EQ(ConvertPixels(&p), -1);
}

// Every shortcut must write exactly the bytes of the general rule.
TEST(Convert, FastPathsMatchTheGeneralRule) {
  PixelFormat palette = Predefined(FormatPalette8);
  // The fixed seed gives the same palette and pixels on each run, so a mismatch can be reproduced.
  std::mt19937 random(1234);
  for (int i = 0; i < 256; ++i)
    SetPaletteEntry(&palette, i, random() & 0xFF, random() & 0xFF, random() & 0xFF, random() & 0xFF);
  // Keys that occur: a palette colour and random pixels get it on purpose below.
  struct Named {
    const char* Name;
    PixelFormat Format;
  };
  const Named sources[] = {{"xrgb8", kXrgb8}, {"rgb24", kRgb24}, {"argb8", kArgb8}, {"palette", palette},
                           {"r5g6b5", kR5G6B5}, {"argb4", kArgb4}};
  const Named dests[] = {{"argb8", kArgb8}, {"xrgb8", kXrgb8}, {"r5g6b5", kR5G6B5}, {"a1r5g5b5", kA1R5G5B5},
                         {"a4r4g4b4", kArgb4}, {"rgb24", kRgb24}};
  struct Flags {
    int AlphaTest, Reverse, Skip, Dither, AlphaOnly, RedIsAlpha;
  } flagSets[] = {{0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0},
                  {0, 0, 1, 0, 0, 0}, {1, 0, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 2, 0, 0},
                  {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1}};
  for (const Named& s : sources) {
    for (const Named& d : dests) {
      for (const Flags& fl : flagSets) {
        const int w = 13, h = 5;
        Image src(w, h, s.Format), fast(w + 3, h + 2, d.Format), general(w + 3, h + 2, d.Format);
        for (int i = 0; i < src.Raw.Pitch * h; ++i) src.Raw.Pixels[i] = static_cast<uint8_t>(random());
        // A few pixels carry the key exactly so the alpha test and the skip have work.
        uint32_t key = src.Value(2, 1);
        // The two switches need different keys. The alpha test takes a colour, which for a palette
        // source is looked up from the entry, while the skip compares the raw stored value, which
        // there is the index.
        uint32_t keyColour = s.Format.BytesPerPixel == 1
                                 ? (uint32_t(s.Format.PaletteEntries[key][2]) << 16 |
                                    uint32_t(s.Format.PaletteEntries[key][1]) << 8 | s.Format.PaletteEntries[key][0])
                                 : key;
        src.SetValue(7, 3, key);
        src.SetValue(w - 1, h - 1, key);
        // Both destinations start with the same random bytes. Pixels that are skipped or lie
        // outside the rectangle, and row padding, can then be compared as well, and a stray write
        // shows up as a difference.
        for (int i = 0; i < fast.Raw.Pitch * fast.Raw.Height; ++i)
          fast.Raw.Pixels[i] = general.Raw.Pixels[i] = static_cast<uint8_t>(random());
        ConvertPixelsParams p = Params(fast, src);
        // Starting at (1, 1) and writing to (2, 1) leaves an untouched border in the larger
        // destination and catches shortcuts that assume a row starts at its first pixel.
        p.SourceLeft = 1;
        p.SourceTop = 1;
        p.DestX = 2;
        p.DestY = 1;
        p.AlphaTest = fl.AlphaTest;
        p.Reverse = fl.Reverse;
        p.SkipTransparent = fl.Skip;
        p.DitherMode = fl.Dither;
        p.AlphaOnly = fl.AlphaOnly;
        p.RedIsAlpha = fl.RedIsAlpha;
        p.TransparentColor = fl.AlphaTest ? keyColour : key;
        // The format and pitch still refer to the other image, which works because both
        // destinations have the same size and layout.
        ConvertPixelsParams g = p;
        g.DestPixels = general.Raw.Pixels;
        int fastResult = ConvertPixels(&p);
        int generalResult = ConvertPixelsGeneral(&g);
        ASSERT_EQ(fastResult, generalResult) << s.Name << " -> " << d.Name;
        ASSERT_EQ(memcmp(fast.Raw.Pixels, general.Raw.Pixels, static_cast<size_t>(fast.Raw.Pitch) * fast.Raw.Height), 0)
            << s.Name << " -> " << d.Name << " alphaTest " << fl.AlphaTest << " reverse " << fl.Reverse << " skip "
            << fl.Skip << " dither " << fl.Dither << " alphaOnly " << fl.AlphaOnly << " redIsAlpha " << fl.RedIsAlpha;
      }
    }
  }
}

// The same-layout row copy against a pixel-by-pixel reading of the rule.
TEST(Convert, SameLayoutCopyWritesFillerAndHonoursTheKey) {
  Image src(3, 1, kXrgb8), dst(3, 1, kXrgb8);
  src.SetValue(0, 0, 0x00010203);
  // The 0x12 in the filler bits must come out as 0xFF, so a bare copy of the row is not enough
  // even between equal layouts.
  src.SetValue(1, 0, 0x12ABCDEF);
  src.SetValue(2, 0, 0x00010203);
  ConvertPixelsParams p = Params(dst, src);
  ASSERT_EQ(ConvertPixels(&p), 0);
  EXPECT_EQ(dst.Value(0, 0), 0xFF010203u);
  EXPECT_EQ(dst.Value(1, 0), 0xFFABCDEFu);
  // A known background lets the skipped pixels be recognised. It reads back as 0xFF090909, since
  // the filler is set by the fill too.
  FillRawImage(&dst.Raw, 9, 9, 9, 9);
  p.SkipTransparent = 1;
  p.TransparentColor = 0x010203;
  ASSERT_EQ(ConvertPixels(&p), 0);
  EXPECT_EQ(dst.Value(0, 0), 0xFF090909u);
  EXPECT_EQ(dst.Value(1, 0), 0xFFABCDEFu);
  EXPECT_EQ(dst.Value(2, 0), 0xFF090909u);
}

// ---------------------------------------------------------------- Block-compressed images

namespace {

// A block-compressed image over the given blocks (copied into a tracked buffer).
void MakeDxt(RawImage* img, int kind, int w, int h, const std::vector<uint8_t>& blocks, int cubeFaces = 0) {
  // Pitch and MipCount stay 0. A test that needs mip levels sets MipCount after this call, as
  // anything set before it would be wiped.
  memset(img, 0, sizeof(*img));
  FormatArgb8(&img->Format);
  img->Format.PixelKind = static_cast<uint8_t>(kind);
  img->Width = w;
  img->Height = h;
  img->CubeFaces = cubeFaces;
  img->Pixels = static_cast<uint8_t*>(UM_ALLOC(blocks.size()));
  memcpy(img->Pixels, blocks.data(), blocks.size());
}

// Reads four bytes per pixel, so it suits images already expanded to the 32-bit form. Copying
// through memcpy avoids a misaligned access.
uint32_t PixelOf(const RawImage& img, int x, int y) {
  uint32_t v;
  memcpy(&v, img.Pixels + y * img.Pitch + x * 4, 4);
  return v;
}

}  // namespace

TEST(Dxt, Dxt1FourAndThreeColourBlocks) {
  // c0 = pure red (0xF800) > c1 = pure blue (0x001F): indices 0,1,2,3 across the first row.
  std::vector<uint8_t> blocks = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0x00, 0x00, 0x00,
                                 // c0 = blue < c1 = red: colour 2 is the average, colour 3 the same with alpha 0.
                                 0x1F, 0x00, 0x00, 0xF8, 0xE4, 0x00, 0x00, 0x00};
  RawImage img;
  MakeDxt(&img, PixelKind_Dxt1, 8, 4, blocks);
  ASSERT_EQ(RawImageByteSize(&img), 16);
  ASSERT_EQ(ExpandToPlainForm(&img), 0);
  EXPECT_EQ(img.Format.PixelKind, PixelKind_Plain);
  EXPECT_EQ(img.Pitch, 32);
  EXPECT_EQ(PixelOf(img, 0, 0), 0xFFFF0000u);
  EXPECT_EQ(PixelOf(img, 1, 0), 0xFF0000FFu);
  EXPECT_EQ(PixelOf(img, 2, 0), 0xFFAA0055u);  // (2*255 + 0) / 3 = 170, 255 / 3 = 85
  EXPECT_EQ(PixelOf(img, 3, 0), 0xFF5500AAu);
  EXPECT_EQ(PixelOf(img, 0, 1), 0xFFFF0000u);  // index 0 on the other rows
  EXPECT_EQ(PixelOf(img, 4, 0), 0xFF0000FFu);
  // The mean of 255 and 0 is cut to 127. Colour 3 repeats it with alpha 0, so a transparent pixel
  // still carries colour bits.
  EXPECT_EQ(PixelOf(img, 6, 0), 0xFF7F007Fu);
  EXPECT_EQ(PixelOf(img, 7, 0), 0x007F007Fu);
  EXPECT_EQ(ClassifyAlpha(&img), 2);
  ReleaseRawImage(&img);
}

TEST(Dxt, ExplicitAndInterpolatedAlpha) {
  // DXT3: alpha nibbles 0..15 in order; colour block all white (c0 = c1 = 0xFFFF).
  std::vector<uint8_t> dxt3 = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                               0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
  RawImage img;
  MakeDxt(&img, PixelKind_Dxt3, 4, 4, dxt3);
  ASSERT_EQ(ExpandToPlainForm(&img), 0);
  // Nibbles are taken low half first, so 0x10 holds 0 and then 1. Multiplying by 17 spreads 0..15
  // over 0..255 exactly.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(PixelOf(img, i % 4, i / 4), (static_cast<uint32_t>(i * 17) << 24) | 0xFFFFFF);
  ReleaseRawImage(&img);

  // DXT5: a0 = 255 > a1 = 0, indices 0..7 then 0s; and a0 = 0 <= a1 = 255 with indices 6, 7.
  std::vector<uint8_t> dxt5 = {255, 0, 0x88, 0xC6, 0xFA, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,
                               0, 255, 0xBE, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  MakeDxt(&img, PixelKind_Dxt5, 8, 4, dxt5);
  ASSERT_EQ(ExpandToPlainForm(&img), 0);
  // With the first alpha larger, the six values between are sevenths: 6 * 255 / 7 = 218, 5 * 255 /
  // 7 = 182 and so on down to 36. The 3-bit indices are packed from the lowest bit up.
  const int eight[8] = {255, 0, 218, 182, 145, 109, 72, 36};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(PixelOf(img, i % 4, i / 4) >> 24, static_cast<uint32_t>(eight[i])) << i;
  EXPECT_EQ(PixelOf(img, 4, 0) >> 24, 0u);    // index 6 -> 0
  EXPECT_EQ(PixelOf(img, 5, 0) >> 24, 255u);  // index 7 -> 255
  EXPECT_EQ(PixelOf(img, 6, 0) >> 24, 51u);   // index 2 -> (4 * a0 + a1) / 5
  EXPECT_EQ(ClassifyAlpha(&img), 3);
  ReleaseRawImage(&img);
}

TEST(Dxt, PremultipliedKindsAreDividedAndCubeFacesFollowTheirChains) {
  // DXT2: alpha 8 * 17 = 136 everywhere, colour 0x8410 (r 16, g 32, b 16 -> 131, 129, 131).
  std::vector<uint8_t> dxt2 = {0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88,
                               0x10, 0x84, 0x10, 0x84, 0, 0, 0, 0};
  RawImage img;
  MakeDxt(&img, PixelKind_Dxt2, 4, 4, dxt2);
  ASSERT_EQ(ExpandToPlainForm(&img), 0);
  // The expanded image therefore holds straight alpha, and dividing it again would brighten the
  // colours a second time.
  EXPECT_EQ(PixelOf(img, 0, 0), 0x88F5F1F5u);  // 131 * 255 / 136 = 245, green 129 -> 241
  ReleaseRawImage(&img);

  // Six DXT1 faces of 4x4 with two mip levels each (8 + 8 bytes); face k is a solid colour k.
  std::vector<uint8_t> faces;
  for (int k = 0; k < 6; ++k) {
    uint16_t c = static_cast<uint16_t>(k + 1);  // blue k + 1
    uint8_t top[8] = {static_cast<uint8_t>(c), 0, static_cast<uint8_t>(c), 0, 0, 0, 0, 0};
    // The smaller level is white. If the next face were read 8 bytes on instead of 16, its blue
    // would come out as 255 and give the mistake away.
    uint8_t mip[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    faces.insert(faces.end(), top, top + 8);
    faces.insert(faces.end(), mip, mip + 8);
  }
  MakeDxt(&img, PixelKind_Dxt1, 4, 4, faces, 6);
  img.MipCount = 2;
  ASSERT_EQ(ExpandToPlainForm(&img), 0);
  EXPECT_EQ(img.MipCount, 0);
  // The faces are stacked downwards, so face k starts at row 4k. Its blue, k + 1 of 31, scales to
  // 8 for face 0. The smaller levels are gone, as MipCount 0 above shows.
  for (int k = 0; k < 6; ++k)
    EXPECT_EQ(PixelOf(img, 0, k * 4) & 0xFF, static_cast<uint32_t>((k + 1) * 255 / 31)) << "face " << k;
  ReleaseRawImage(&img);

  memset(&img, 0, sizeof(img));
  img.Format.PixelKind = 7;
  EXPECT_EQ(ExpandToPlainForm(&img), -1);
  EXPECT_EQ(ExpandToPlainForm(nullptr), -1);
}

// ---------------------------------------------------------------- Blits and scaling

namespace {

// A source whose pixel (x, y) is 0xFF00YYXX.
void NumberPixels(Image& img) {
  // The alpha byte makes every stored value nonzero in 32-bit formats, so written pixels can be
  // counted against a zeroed destination. In 24 bits that byte is dropped and pixel (0, 0) becomes
  // 0.
  for (int y = 0; y < img.Raw.Height; ++y)
    for (int x = 0; x < img.Raw.Width; ++x) img.SetValue(x, y, 0xFF000000u | (y << 8) | x);
}

}  // namespace

TEST(Blit, ClipsAgainstBothImages) {
  struct Case {
    const char* Name;
    // A negative destination start cuts the same amount off the source: at -5 a width of 8 leaves
    // 3 pixels, starting with source x 5. A negative source start moves the destination instead:
    // at -3 a width of 5 leaves 2 pixels, starting at x 3.
    int SrcX, SrcY, W, H, DstX, DstY;
    int FirstDstX, FirstDstY;  // first destination pixel written
    uint32_t FirstValue;       // its source pixel
    int Written;               // pixels written
  } cases[] = {
      {"inside", 1, 2, 3, 2, 4, 5, 4, 5, 0xFF000201u, 6},
      {"dest x -5", 0, 0, 8, 1, -5, 0, 0, 0, 0xFF000005u, 3},
      {"dest y -2", 0, 0, 2, 8, 0, -2, 0, 0, 0xFF000200u, 2 * 6},
      {"source x -3", -3, 0, 5, 1, 0, 0, 3, 0, 0xFF000000u, 2},
      {"cut by destination", 0, 0, 8, 8, 6, 7, 6, 7, 0xFF000000u, 4 * 1},
      {"cut by source", 6, 6, 8, 8, 0, 0, 0, 0, 0xFF000606u, 4},
      {"nothing left", 0, 0, 3, 3, 10, 0, -1, -1, 0, 0},
      {"empty size", 0, 0, 0, 4, 0, 0, -1, -1, 0, 0},
  };
  for (const Case& c : cases) {
    Image src(8, 8, kArgb8), dst(10, 8, kArgb8);
    NumberPixels(src);
    // A blit clipped to nothing is still a success with 0; missing images or pixels are what give
    // -1.
    ASSERT_EQ(BlitRawImage(c.SrcX, c.SrcY, c.W, c.H, c.DstX, c.DstY, &src.Raw, &dst.Raw), 0) << c.Name;
    int written = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 10; ++x) written += dst.Value(x, y) != 0;
    EXPECT_EQ(written, c.Written) << c.Name;
    if (c.Written > 0) {
      EXPECT_EQ(dst.Value(c.FirstDstX, c.FirstDstY), c.FirstValue) << c.Name;
    }
  }
  Image src(2, 2, kArgb8);
  EXPECT_EQ(BlitRawImage(0, 0, 2, 2, 0, 0, &src.Raw, nullptr), -1);
  EXPECT_EQ(BlitRawImageWhole(0, 0, nullptr, &src.Raw), -1);
  Image empty;
  EXPECT_EQ(BlitRawImageWhole(0, 0, &empty.Raw, &src.Raw), -1);
}

TEST(Blit, WholeImagesConvertAndExpandBlocks) {
  Image src(2, 1, kRgb24), dst(3, 1, kArgb4);
  src.SetValue(0, 0, 0xFF8010);
  src.SetValue(1, 0, 0x000000);
  ASSERT_EQ(BlitRawImageWhole(1, 0, &src.Raw, &dst.Raw), 0);
  EXPECT_EQ(dst.Value(0, 0), 0u);
  EXPECT_EQ(dst.Value(1, 0), 0xFF81u);
  EXPECT_EQ(dst.Value(2, 0), 0xF000u);

  RawImage dxt;
  MakeDxt(&dxt, PixelKind_Dxt1, 4, 4, {0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0});
  Image out(4, 4, kXrgb8);
  ASSERT_EQ(BlitRawImageWhole(0, 0, &dxt, &out.Raw), 0);
  // The source is expanded in place, so a blit can change the source image's format and replace
  // its blocks.
  EXPECT_EQ(dxt.Format.PixelKind, PixelKind_Plain);
  EXPECT_EQ(out.Value(3, 3), 0xFFFF0000u);
  ReleaseRawImage(&dxt);
}

TEST(Blit, KeyedBlitLeavesKeyPixels) {
  struct Case {
    const char* Name;
    PixelFormat Format;
  } cases[] = {{"xrgb8", kXrgb8}, {"argb8", kArgb8}, {"rgb24", kRgb24}, {"r5g6b5", kR5G6B5}};
  for (const Case& c : cases) {
    Image src(2, 1, c.Format), dst(2, 1, kArgb8);
    SetRawImagePixel(&src.Raw, 0, 0, 255, 0, 255, 255);
    SetRawImagePixel(&src.Raw, 1, 0, 0, 255, 0, 255);
    FillRawImage(&dst.Raw, 1, 2, 3, 4);
    ASSERT_EQ(BlitRawImageKeyed(0, 0, 2, 1, 0, 0, &src.Raw, &dst.Raw, 255, 0, 255, 255), 0) << c.Name;
    EXPECT_EQ(dst.Value(0, 0), 0x04010203u) << c.Name;
    EXPECT_EQ(dst.Value(1, 0), 0xFF00FF00u) << c.Name;
    // Key components are clamped into 0..255.
    FillRawImage(&dst.Raw, 1, 2, 3, 4);
    // After clamping, the key is 255, 0, 255 again, so the result must equal that of the call
    // above.
    ASSERT_EQ(BlitRawImageKeyed(0, 0, 2, 1, 0, 0, &src.Raw, &dst.Raw, 300, -4, 999, 255), 0) << c.Name;
    EXPECT_EQ(dst.Value(0, 0), 0x04010203u) << c.Name;
  }
}

TEST(Scale, NearestAndBilinear) {
  Image src(2, 2, kXrgb8), dst(4, 4, kArgb8);
  src.SetValue(0, 0, 0x000000);
  src.SetValue(1, 0, 0xC80000);
  src.SetValue(0, 1, 0x0000C8);
  src.SetValue(1, 1, 0x00C800);
  // Rectangles are given by corners, with the right and bottom ones excluded, and the last
  // argument switches bilinear sampling on. At factor 2, destination columns 0 and 1 read source
  // column 0, columns 2 and 3 read column 1.
  ASSERT_EQ(ScaleBlitRawImage(0, 0, 2, 2, &src.Raw, 0, 0, 4, 4, &dst.Raw, 0), 0);
  EXPECT_EQ(dst.Value(0, 0), 0xFF000000u);
  EXPECT_EQ(dst.Value(1, 1), 0xFF000000u);
  EXPECT_EQ(dst.Value(2, 0), 0xFFC80000u);
  EXPECT_EQ(dst.Value(3, 3), 0xFF00C800u);

  ASSERT_EQ(ScaleBlitRawImage(0, 0, 2, 2, &src.Raw, 0, 0, 4, 4, &dst.Raw, 1), 0);
  // (1, 0) samples x = 0.5: half of black and half of red, weights truncated.
  int r, g, b, a;
  GetRawImagePixel(&dst.Raw, 1, 0, &r, &g, &b, &a);
  EXPECT_EQ(r, 100);
  EXPECT_EQ(g, 0);
  EXPECT_EQ(a, 255);  // an opaque source stays opaque
  // The last column repeats the edge instead of reading past it.
  GetRawImagePixel(&dst.Raw, 3, 0, &r, &g, &b, &a);
  EXPECT_EQ(r, 200);
  // A quarter of the way in both directions.
  Image wide(8, 8, kArgb8);
  ASSERT_EQ(ScaleBlitRawImage(0, 0, 2, 2, &src.Raw, 0, 0, 8, 8, &wide.Raw, 1), 0);
  GetRawImagePixel(&wide.Raw, 1, 1, &r, &g, &b, &a);  // fx = fy = 0x4000
  // A quarter is 0x4000 of 0x10000. The weights are 9/16 for the near corner, 3/16 for each side
  // and 1/16 for the far corner: red and blue get 37, green gets 12.
  EXPECT_EQ(r, 200 * 3 / 16);
  EXPECT_EQ(g, 200 / 16);
  EXPECT_EQ(b, 200 * 3 / 16);
  EXPECT_EQ(a, 255);

  // Downscale 4 -> 2 by nearest takes every second pixel.
  Image big(4, 1, kArgb8), small(2, 1, kArgb8);
  NumberPixels(big);
  ASSERT_EQ(ScaleBlitRawImage(0, 0, 4, 1, &big.Raw, 0, 0, 2, 1, &small.Raw, 0), 0);
  EXPECT_EQ(small.Value(1, 0), 0xFF000002u);
  // Equal sizes are a plain blit.
  ASSERT_EQ(ScaleBlitRawImage(2, 0, 4, 1, &big.Raw, 0, 0, 2, 1, &small.Raw, 1), 0);
  EXPECT_EQ(small.Value(0, 0), 0xFF000002u);

  struct Bad {
    // Scaling does not clip as the plain blit does. A rectangle that is negative, empty, reversed
    // or one pixel too wide for its image is refused as a whole.
    int sx1, sy1, sx2, sy2, dx1, dy1, dx2, dy2;
  } bad[] = {{-1, 0, 2, 2, 0, 0, 4, 4}, {0, 0, 3, 2, 0, 0, 4, 4}, {1, 0, 1, 2, 0, 0, 4, 4},
             {0, 0, 2, 2, 0, 0, 5, 4}, {0, 0, 2, 2, 2, 2, 1, 4}};
  for (const Bad& c : bad)
    EXPECT_EQ(ScaleBlitRawImage(c.sx1, c.sy1, c.sx2, c.sy2, &src.Raw, c.dx1, c.dy1, c.dx2, c.dy2, &dst.Raw, 1), -1);
}

// ---------------------------------------------------------------- Premultiplied alpha

TEST(Premultiply, RoundTripsAndZeroAlpha) {
  Image img(4, 1, kArgb8);
  img.SetValue(0, 0, 0x80FF4020);
  img.SetValue(1, 0, 0x00FFFFFF);
  img.SetValue(2, 0, 0xFF123456);
  img.SetValue(3, 0, 0x01010101);
  ASSERT_EQ(PremultiplyAlpha(&img.Raw), 0);
  // Each colour is multiplied by alpha / 255 and cut: 0x40 * 128 / 255 is 32 and 0x20 gives 16.
  // That loss is why the way back ends one below the original for both.
  EXPECT_EQ(img.Value(0, 0), 0x80802010u);
  EXPECT_EQ(img.Value(1, 0), 0x00000000u);
  EXPECT_EQ(img.Value(2, 0), 0xFF123456u);
  ASSERT_EQ(UnpremultiplyAlpha(&img.Raw), 0);
  EXPECT_EQ(img.Value(0, 0), 0x80FF3F1Fu);  // 128 * 255 / 128 = 255, 32 -> 63, 16 -> 31
  EXPECT_EQ(img.Value(1, 0), 0x00000000u);  // alpha 0 gives colour 0
  EXPECT_EQ(img.Value(2, 0), 0xFF123456u);
  img.SetValue(3, 0, 0x10FF8000);  // brighter than its alpha: clamped
  ASSERT_EQ(UnpremultiplyAlpha(&img.Raw), 0);
  // 255 * 255 / 16 is far above a byte, so red and green stop at 255 while blue stays 0.
  EXPECT_EQ(img.Value(3, 0), 0x10FFFF00u);

  // Other alpha layouts become FormatArgb8; layouts without alpha are left alone.
  Image a4(1, 1, kArgb4);
  a4.SetValue(0, 0, 0x8F80);
  ASSERT_EQ(PremultiplyAlpha(&a4.Raw), 0);
  // The image itself changes layout, so a format or pixel address taken before the call no longer
  // describes it.
  EXPECT_EQ(a4.Raw.Format.BytesPerPixel, 4);
  EXPECT_EQ(a4.Raw.Pitch, 4);
  EXPECT_EQ(a4.Value(0, 0), 0x88884800u);  // 255*136/255, 136*136/255 = 72
  Image x(1, 1, kXrgb8);
  x.SetValue(0, 0, 0x00123456);
  ASSERT_EQ(PremultiplyAlpha(&x.Raw), 0);
  EXPECT_EQ(x.Value(0, 0), 0x00123456u);
  EXPECT_EQ(PremultiplyAlpha(nullptr), -1);
}

// ---------------------------------------------------------------- Pixels, fills, lines, transforms

TEST(Pixels, SetGetAndRangeErrors) {
  Image img(3, 2, kArgb4);
  // 136 is 8 * 17, so it passes through a 4-bit channel and back without loss; a value such as 130
  // would not.
  ASSERT_EQ(SetRawImagePixel(&img.Raw, 2, 1, 255, 136, 0, 255), 0);
  int r, g, b, a;
  ASSERT_EQ(GetRawImagePixel(&img.Raw, 2, 1, &r, &g, &b, &a), 0);
  EXPECT_EQ(r, 255);
  EXPECT_EQ(g, 136);
  EXPECT_EQ(a, 255);
  const int bad[][2] = {{-1, 0}, {0, -1}, {3, 0}, {0, 2}, {INT_MIN, INT_MAX}};
  for (const auto& c : bad) {
    EXPECT_EQ(SetRawImagePixel(&img.Raw, c[0], c[1], 1, 2, 3, 4), -1);
    EXPECT_EQ(GetRawImagePixel(&img.Raw, c[0], c[1], &r, &g, &b, &a), -1);
  }
  Image empty;
  EXPECT_EQ(SetRawImagePixel(&empty.Raw, 0, 0, 1, 2, 3, 4), -1);
  EXPECT_EQ(SetRawImagePixel(nullptr, 0, 0, 1, 2, 3, 4), -1);
  EXPECT_EQ(FillRawImage(&empty.Raw, 1, 2, 3, 4), -1);

  // A format without alpha reports an opaque pixel; a palette image reads its entries.
  Image x(1, 1, kXrgb8);
  GetRawImagePixel(&x.Raw, 0, 0, &r, &g, &b, &a);
  EXPECT_EQ(a, 255);
  Image gray(2, 1, Predefined(FormatGray8));
  // The setter stores the index of the nearest entry, so the blue of 12 reads back as 11, the
  // value of that entry.
  ASSERT_EQ(SetRawImagePixel(&gray.Raw, 1, 0, 10, 10, 12, 0), 0);
  EXPECT_EQ(GetPixelIndex(&gray.Raw, 1, 0), 11);
  ASSERT_EQ(GetRawImagePixel(&gray.Raw, 1, 0, &r, &g, &b, nullptr), 0);
  EXPECT_EQ(b, 11);
  EXPECT_EQ(SetPixelIndex(&gray.Raw, 0, 0, 200), 0);
  EXPECT_EQ(GetPixelIndex(&gray.Raw, 0, 0), 200);
  EXPECT_EQ(SetPixelIndex(&gray.Raw, 2, 0, 1), -1);
  EXPECT_EQ(SetPixelIndex(&gray.Raw, 0, 0, 256), -1);
  EXPECT_EQ(GetPixelIndex(&x.Raw, 0, 0), -1);  // not a 1-byte image

  PixelFormat pal = Predefined(FormatPalette8);
  EXPECT_EQ(SetPaletteEntry(&pal, 255, 1, 2, 3, 4), 0);
  EXPECT_EQ(GetPaletteEntry(&pal, 255, &r, &g, &b, &a), 0);
  // Weights the four components into one number so that a swapped pair changes the result.
  EXPECT_EQ(r * 1000 + g * 100 + b * 10 + a, 1234);
  EXPECT_EQ(SetPaletteEntry(&pal, 256, 1, 2, 3, 4), -1);
  EXPECT_EQ(GetPaletteEntry(&pal, -1, &r, &g, &b, &a), -1);
}

TEST(Pixels, FillsAreClipped) {
  Image img(4, 3, kRgb24);
  ASSERT_EQ(FillRawImage(&img.Raw, 1, 2, 3, 0), 0);
  EXPECT_EQ(img.Value(3, 2), 0x010203u);
  // The arguments are a position and a size. From x = -2 a width of 4 leaves columns 0 and 1, so
  // (2, 1) keeps its old colour, and the height of 10 is cut at the image's last row.
  ASSERT_EQ(FillRawImageRect(&img.Raw, -2, 1, 4, 10, 9, 9, 9, 0), 0);
  EXPECT_EQ(img.Value(0, 0), 0x010203u);
  EXPECT_EQ(img.Value(1, 2), 0x090909u);
  EXPECT_EQ(img.Value(2, 1), 0x010203u);
  // Adding a start of 3 to a size of INT_MAX overflows an int, so the clipping must not form that
  // sum in 32 bits.
  ASSERT_EQ(ClearRawImageRect(&img.Raw, 3, 2, INT_MAX, INT_MAX), 0);
  EXPECT_EQ(img.Value(3, 2), 0u);
  EXPECT_EQ(img.Value(2, 2), 0x010203u);
  ASSERT_EQ(FillRawImageRect(&img.Raw, 5, 5, 2, 2, 1, 1, 1, 1), 0);  // outside: nothing
  ASSERT_EQ(FillRawImageRect(&img.Raw, INT_MAX, INT_MAX, INT_MAX, INT_MAX, 1, 1, 1, 1), 0);
  // Pitch padding is not touched.
  Image padded(3, 1, kRgb24);
  ASSERT_EQ(FillRawImage(&padded.Raw, 9, 9, 9, 9), 0);
  // Three pixels of 3 bytes end at byte 8, while the row is 12 bytes long.
  EXPECT_EQ(padded.Raw.Pixels[8], 9);
  EXPECT_EQ(padded.Raw.Pixels[9], 0);
}

TEST(Pixels, LinesExcludeTheirEndPoint) {
  struct Case {
    // Leaving out the end lets joined segments share a corner without drawing it twice, and a line
    // from a point to itself draws nothing. From (4, 2) to (0, 0) the error starts at 2 and loses
    // 2 per step, so y moves after the second pixel.
    int x1, y1, x2, y2;
    std::vector<std::pair<int, int>> Points;
  } cases[] = {
      {0, 0, 4, 0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
      {0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}}},
      {4, 2, 0, 0, {{4, 2}, {3, 2}, {2, 1}, {1, 1}}},
      {2, 2, 2, 2, {}},
      {-2, 1, 2, 1, {{0, 1}, {1, 1}}},
      {0, 4, 0, -100000000, {{0, 3}, {0, 2}, {0, 1}, {0, 0}}},
  };
  for (const Case& c : cases) {
    Image img(5, 4, kXrgb8);
    ASSERT_EQ(DrawRawImageLine(&img.Raw, c.x1, c.y1, c.x2, c.y2, 255, 255, 255, 255), 0);
    std::vector<std::pair<int, int>> lit;
    int count = 0;
    // Counting all lit pixels catches extra ones, which checking the listed points alone would
    // miss.
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) count += img.Value(x, y) != 0;
    for (auto pt : c.Points) EXPECT_EQ(img.Value(pt.first, pt.second), 0xFFFFFFFFu) << pt.first << "," << pt.second;
    EXPECT_EQ(count, static_cast<int>(c.Points.size())) << c.x1 << "," << c.y1 << " -> " << c.x2 << "," << c.y2;
  }
}

TEST(Pixels, MirrorFlipRotate) {
  Image img(3, 2, kRgb24);
  NumberPixels(img);  // 0x00YYXX in 24 bits
  ASSERT_EQ(MirrorRawImage(&img.Raw), 0);
  EXPECT_EQ(img.Value(0, 0), 0x000002u);
  EXPECT_EQ(img.Value(2, 1), 0x000100u);
  ASSERT_EQ(FlipRawImage(&img.Raw), 0);
  EXPECT_EQ(img.Value(0, 0), 0x000102u);
  // Mirroring and flipping together equal a half turn, so this call brings the original numbering
  // back.
  ASSERT_EQ(RotateRawImage180(&img.Raw), 0);
  EXPECT_EQ(img.Value(0, 0), 0x000000u);
  EXPECT_EQ(img.Value(2, 1), 0x000102u);
  RawImage dxt;
  MakeDxt(&dxt, PixelKind_Dxt1, 4, 4, std::vector<uint8_t>(8, 0));
  // Block-compressed data is refused, since swapping pixels has no meaning on packed blocks.
  EXPECT_EQ(MirrorRawImage(&dxt), -1);
  ReleaseRawImage(&dxt);
  EXPECT_EQ(FlipRawImage(nullptr), -1);
}

// The classes are 0 for no alpha channel, 1 for fully opaque, 2 for a mix limited to fully opaque
// and fully transparent, and 3 as soon as one value lies between.
TEST(Pixels, ClassifyAlpha) {
  Image x(2, 2, kXrgb8);
  EXPECT_EQ(ClassifyAlpha(&x.Raw), 0);
  Image a(2, 2, kArgb8);
  FillRawImage(&a.Raw, 1, 2, 3, 255);
  EXPECT_EQ(ClassifyAlpha(&a.Raw), 1);
  a.SetValue(1, 0, 0x00000000);
  EXPECT_EQ(ClassifyAlpha(&a.Raw), 2);
  a.SetValue(1, 1, 0x80000000);
  EXPECT_EQ(ClassifyAlpha(&a.Raw), 3);
  Image a4(1, 1, kArgb4);
  a4.SetValue(0, 0, 0xF000);
  EXPECT_EQ(ClassifyAlpha(&a4.Raw), 1);
  // A 1-byte image with an alpha mask looks at its palette's alpha bytes.
  PixelFormat pal = Predefined(FormatPalette8);
  pal.AlphaMask = 0xFF000000u;
  pal.AlphaBits = 8;
  pal.AlphaShift = 24;
  SetPaletteEntry(&pal, 1, 0, 0, 0, 255);
  SetPaletteEntry(&pal, 2, 0, 0, 0, 7);
  Image p(2, 1, pal);
  p.SetValue(0, 0, 1);
  p.SetValue(1, 0, 1);
  // Entries 0 and 2 are not opaque, but no pixel refers to them yet, so they must not affect the
  // answer.
  EXPECT_EQ(ClassifyAlpha(&p.Raw), 1);
  p.SetValue(1, 0, 2);
  EXPECT_EQ(ClassifyAlpha(&p.Raw), 3);
  EXPECT_EQ(ClassifyAlpha(nullptr), -1);
}

// Lines that start far outside jump ahead; the pixels must be those of the plain walk, which
// steps the minor coordinate when the error (half the major length to start with, less the
// minor length each step) falls below zero. Worked out by hand for a 16 x 12 image: at major
// step i the minor coordinate has moved ceil((i * minor - major / 2) / major) times.
TEST(Pixels, LinesFromFarOutsideMatchThePlainWalk) {
  struct Case {
    int X1, Y1, X2, Y2;
    std::vector<std::pair<int, int>> Lit;
  };
  auto column = [](int x, int from, int to) {
    std::vector<std::pair<int, int>> v;
    for (int y = from; y <= to; ++y) v.push_back({x, y});
    return v;
  };
  auto join = [](std::vector<std::pair<int, int>> a, const std::vector<std::pair<int, int>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<std::pair<int, int>> row0;
  for (int x = 1; x < 16; ++x) row0.push_back({x, 0});
  std::vector<std::pair<int, int>> diagonal;
  for (int k = 0; k < 9; ++k) diagonal.push_back({k, k});
  const Case cases[] = {
      // x at step 1000 is 0: (9 * 1000 - 1000) / 2000 is exactly 4, so y is 5 - 4; then 5.
      {-1000, 5, 1000, -4, join({{0, 1}}, row0)},
      // y = i - 90: x is 3 - 1 up to step 97, 3 - 2 from step 98 ((196 - 65) / 130 > 1).
      {3, -90, 1, 40, join(column(2, 0, 7), column(1, 8, 11))},
      // y = 60 - i: x is -9 + 9 up to step 54 (1074 / 121), -9 + 10 from step 55 (1095 / 121).
      {-9, 60, 12, -61, join(column(1, 0, 5), column(0, 6, 11))},
      // Nearly diagonal from far up left: x = i - 100, y = i - 100 all the way, (9, 9) excluded.
      {-100, -99, 9, 9, diagonal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.X1 << "," << c.Y1 << " -> " << c.X2 << "," << c.Y2);
    Image img(16, 12, kXrgb8);
    ASSERT_EQ(DrawRawImageLine(&img.Raw, c.X1, c.Y1, c.X2, c.Y2, 255, 255, 255, 0), 0);
    std::vector<std::pair<int, int>> lit;
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 16; ++x)
        if (img.Value(x, y) != 0) lit.push_back({x, y});
    std::vector<std::pair<int, int>> expected = c.Lit;
    std::sort(expected.begin(), expected.end(), [](auto a, auto b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
    EXPECT_EQ(lit, expected);
  }
  // Huge coordinates finish at once.
  Image img(16, 12, kXrgb8);
  ASSERT_EQ(DrawRawImageLine(&img.Raw, INT_MIN, 1, INT_MAX, 1, 255, 0, 0, 0), 0);
  for (int x = 0; x < 16; ++x) EXPECT_EQ(img.Value(x, 1), 0xFFFF0000u);
  ASSERT_EQ(DrawRawImageLine(&img.Raw, INT_MIN, INT_MIN, INT_MAX, INT_MAX, 0, 255, 0, 0), 0);
  EXPECT_EQ(img.Value(5, 5), 0xFF00FF00u);
}

TEST(Blit, KeyedBlitFromAPaletteImage) {
  PixelFormat pal = Predefined(FormatPalette8);
  SetPaletteEntry(&pal, 4, 255, 0, 255, 0);
  SetPaletteEntry(&pal, 5, 10, 20, 30, 0);
  Image src(2, 1, pal), dst(2, 1, kXrgb8);
  src.SetValue(0, 0, 4);
  src.SetValue(1, 0, 5);
  FillRawImage(&dst.Raw, 1, 2, 3, 0);
  ASSERT_EQ(BlitRawImageKeyed(0, 0, 2, 1, 0, 0, &src.Raw, &dst.Raw, 255, 0, 255, 255), 0);
  // The key colour is found in the palette as entry 4, so pixels with that index leave the
  // background alone although the source stores no colours itself.
  EXPECT_EQ(dst.Value(0, 0), 0xFF010203u);
  EXPECT_EQ(dst.Value(1, 0), 0xFF0A141Eu);
}

TEST(Reduce, BoxesOfFourWithOddEdges) {
  Image src(3, 3, kArgb8), dst(1, 1, kArgb8);
  src.SetValue(0, 0, 0x00000000);
  src.SetValue(1, 0, 0xFF0000FF);
  src.SetValue(0, 1, 0xFF00FF00);
  src.SetValue(1, 1, 0xFFFF0001);
  ASSERT_EQ(ReduceRectHalf(src.Raw.Pixels, src.Raw.Pitch, dst.Raw.Pixels, dst.Raw.Pitch, &kArgb8, 3, 3), 0);
  // Half of 3 rounds down to 1, so one 2 x 2 box is averaged and the zero third row and column
  // stay out. Adding 2 before dividing by 4 rounds to nearest. The transparent corner counts as
  // black with full weight.
  EXPECT_EQ(dst.Value(0, 0), 0xBF404040u);  // 765 / 4 rounds to 191, 255 / 4 to 64

  // A one-pixel-wide column still halves its height; the last row stands in at odd edges.
  Image col(1, 3, kR5G6B5), half(1, 1, kR5G6B5);
  col.SetValue(0, 0, 31u << 11);
  col.SetValue(0, 1, 0);
  ASSERT_EQ(ReduceRectHalf(col.Raw.Pixels, col.Raw.Pitch, half.Raw.Pixels, half.Raw.Pitch, &kR5G6B5, 1, 3), 0);
  // Channels are averaged at their own width, not as whole pixel values. With a single column,
  // each pixel stands in for its missing neighbour and counts twice.
  EXPECT_EQ(half.Value(0, 0), 16u << 11);  // (31 + 31 + 0 + 0 + 2) / 4

  Image gray(2, 2, Predefined(FormatGray8)), g1(1, 1, Predefined(FormatGray8));
  gray.SetValue(0, 0, 10);
  gray.SetValue(1, 0, 20);
  gray.SetValue(0, 1, 30);
  gray.SetValue(1, 1, 41);
  ASSERT_EQ(ReduceRectHalf(gray.Raw.Pixels, gray.Raw.Pitch, g1.Raw.Pixels, g1.Raw.Pitch, &gray.Raw.Format, 2, 2), 0);
  // For a 1-byte image the stored bytes are averaged: (10 + 20 + 30 + 41 + 2) / 4 = 25. That gives
  // a sensible colour in a gray palette, where index and brightness agree.
  EXPECT_EQ(g1.Value(0, 0), 25u);
  EXPECT_EQ(ReduceRectHalf(gray.Raw.Pixels, gray.Raw.Pitch, g1.Raw.Pixels, g1.Raw.Pitch, &gray.Raw.Format, 0, 2), -1);
  EXPECT_EQ(ReduceRectHalf(nullptr, 4, g1.Raw.Pixels, 4, &gray.Raw.Format, 2, 2), -1);
}

// Red and green keep their widths here; only the alpha image's red is narrowed, and that
// alone switches dithering on.
TEST(Convert, AlphaImageWidthSwitchesDitheringOn) {
  PixelFormat narrowAlpha = Make(32, 0xFF0000, 0xFF00, 0xFF, 0x0F000000);
  Image src(2, 1, kXrgb8), alpha(2, 1, kXrgb8), dst(2, 1, narrowAlpha);
  alpha.SetValue(0, 0, 0x000B0000);  // red 11: 8 -> 4 bits drops 11
  alpha.SetValue(1, 0, 0x00080000);  // red 8; at x = 1 the threshold is (8 * 16) >> 4 = 8
  ConvertPixelsParams p = Params(dst, src);
  p.AlphaPixels = alpha.Raw.Pixels;
  p.AlphaPitch = alpha.Raw.Pitch;
  p.AlphaFormat = &alpha.Raw.Format;
  ASSERT_EQ(ConvertPixels(&p), 0);
  // Without dithering, red 11 shifted down by four bits is 0, and the upper nibble is filler,
  // which is set to ones.
  EXPECT_EQ(dst.Value(0, 0) >> 24, 0xF0u);  // filler bits set, alpha 0
  p.DitherMode = 1;
  ASSERT_EQ(ConvertPixels(&p), 0);
  EXPECT_EQ(dst.Value(0, 0) >> 24, 0xF1u);  // 11 > 0
  EXPECT_EQ(dst.Value(1, 0) >> 24, 0xF0u);  // 8 is not above 8
}
