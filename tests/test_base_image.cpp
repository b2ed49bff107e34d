// Images in memory: formats, colour packing, creation, conversion blits and helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "UmBaseImage.h"
#include "UmMemory.h"

namespace {

PixelFormat Make(int bits, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  PixelFormat f;
  EXPECT_EQ(MakePixelFormat(&f, bits, r, g, b, a, 0, 0, 0), 0);
  return f;
}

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
  EXPECT_EQ(f.RedShift, 11);
  EXPECT_EQ(f.RedBits, 5);
  EXPECT_EQ(f.GreenShift, 5);
  EXPECT_EQ(f.GreenBits, 6);
  EXPECT_EQ(f.BlueBits, 5);
  EXPECT_EQ(f.AlphaBits, 0);
  EXPECT_EQ(f.FillerMask, 0u);

  PixelFormat x = Predefined(FormatXrgb8);
  EXPECT_EQ(x.FillerMask, 0xFF000000u);
  EXPECT_EQ(x.FillerShift, 24);
  EXPECT_EQ(x.FillerBits, 8);

  PixelFormat x1 = Make(16, 0x7C00, 0x03E0, 0x001F, 0);
  EXPECT_EQ(x1.FillerMask, 0x8000u);
  EXPECT_EQ(x1.FillerShift, 15);
  EXPECT_EQ(x1.FillerBits, 1);

  PixelFormat ch;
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
  EXPECT_EQ(gray.RedMask, 0xFF0000u);
  EXPECT_EQ(gray.PaletteEntries[200][0], 200);
  EXPECT_EQ(gray.PaletteEntries[200][2], 200);
  EXPECT_EQ(gray.PaletteEntries[200][3], 0);

  PixelFormat p = Predefined(FormatRgb332Palette);
  // Red from bits 0-2, green from bits 3-5, blue from bits 5-6 (bit 5 feeds both).
  int i = 0x53;  // 0b1010011: red 3, green 2, blue 2
  EXPECT_EQ(p.PaletteEntries[i][2], 3 * 255 / 7);
  EXPECT_EQ(p.PaletteEntries[i][1], 2 * 255 / 7);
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
  full.FillerMask = 0x1234;
  ComputeFillerMask(&full);
  EXPECT_EQ(full.FillerMask, 0u);
}

// ---------------------------------------------------------------- Colours

TEST(Colours, PackIntoPlainAndPaletteFormats) {
  PixelFormat x = Predefined(FormatXrgb8);
  EXPECT_EQ(PackColor(&x, 1, 2, 3, 0), 0xFF010203u);
  PixelFormat a = Predefined(FormatArgb8);
  EXPECT_EQ(PackColor(&a, 1, 2, 3, 0x80), 0x80010203u);
  PixelFormat a4 = Predefined(FormatArgb4);
  EXPECT_EQ(PackColor(&a4, 0xFF, 0x80, 0x1F, 0xF0), 0xFF81u);
  PixelFormat r565 = Make(16, 0xF800, 0x07E0, 0x001F, 0);
  EXPECT_EQ(PackColor(&r565, 255, 255, 255, 0), 0xFFFFu);
  // Components are taken as their low 8 bits.
  EXPECT_EQ(PackColor(&a, 0x101, 0, 0, 0), 0x00010000u);

  PixelFormat gray = Predefined(FormatGray8);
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
  ASSERT_EQ(UnpackColor(&a4, 0x8F70, &r, &g, &b, &al), 0);
  EXPECT_EQ(r, 255);
  EXPECT_EQ(g, 7 * 255 / 15);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(al, 8 * 255 / 15);  // 136

  PixelFormat x = Predefined(FormatXrgb8);
  al = 77;
  ASSERT_EQ(UnpackColor(&x, 0xFF102030, &r, &g, &b, &al), 0);
  EXPECT_EQ(r, 0x10);
  EXPECT_EQ(g, 0x20);
  EXPECT_EQ(b, 0x30);
  EXPECT_EQ(al, 77);  // no alpha channel: left as it was
  EXPECT_EQ(UnpackColor(&x, 0, nullptr, nullptr, nullptr, nullptr), 0);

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
  EXPECT_EQ(ConvertColorCode(&a4, &a, 0x80F0A050), 0x8FA5u);
  EXPECT_EQ(ConvertColorCode(&a, &a4, 0x8FA5), 0x80F0A050u);  // plain shift, no rescale
  EXPECT_EQ(ConvertColorCode(&r565, &x, 0xFFFFFFFF), 0xFFFFu);
}

// ---------------------------------------------------------------- Creation

TEST(Create, PitchIsRoundedAndPixelsZeroed) {
  RawImage img;
  ASSERT_EQ(CreateRgb24Image(5, 3, &img), 0);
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
    EXPECT_EQ(img.Pitch, (3 * c.bytesPerPixel + 3) / 4 * 4);
    ReleaseRawImage(&img);
  }
}

TEST(Create, UnusableSizesFailWithoutAllocating) {
  int before = GetTrackedAllocCount();
  struct Case {
    int w, h;
  } cases[] = {{0, 1}, {1, 0}, {-1, 5}, {5, -1}, {INT_MIN, INT_MIN}, {INT_MAX, 1}, {65536, 65536}, {INT_MAX, INT_MAX}};
  for (const Case& c : cases) {
    RawImage img;
    memset(&img, 0xAB, sizeof(img));
    EXPECT_EQ(CreateArgb8Image(c.w, c.h, &img), -1) << c.w << "x" << c.h;
    EXPECT_EQ(img.Pixels, nullptr);
  }
  EXPECT_EQ(GetTrackedAllocCount(), before);
  PixelFormat f = Predefined(FormatArgb8);
  EXPECT_EQ(CreateRawImage(4, 4, nullptr, nullptr), -1);
  EXPECT_EQ(CreateRawImage(4, 4, &f, nullptr), -1);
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
  img.MipCount = 4;  // 128 + 32 + 8 + 8
  EXPECT_EQ(RawImageByteSize(&img), 176);
  img.MipCount = INT_MAX;  // a count from a file: summed without walking every level
  EXPECT_EQ(RawImageByteSize(&img), 128 + 32 + static_cast<int64_t>(INT_MAX - 2) * 8);
  img.Format.PixelKind = 9;
  EXPECT_EQ(RawImageByteSize(&img), -1);
  EXPECT_EQ(RawImageByteSize(nullptr), -1);
}

// ---------------------------------------------------------------- Conversion blit

namespace {

// An image that releases itself.
struct Image {
  RawImage Raw;
  Image() { memset(&Raw, 0, sizeof(Raw)); }
  Image(int w, int h, const PixelFormat& f) { EXPECT_EQ(CreateRawImage(w, h, &f, &Raw), 0); }
  ~Image() { ReleaseRawImage(&Raw); }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  uint32_t Value(int x, int y) const {
    const uint8_t* p = Raw.Pixels + y * Raw.Pitch + x * Raw.Format.BytesPerPixel;
    uint32_t v = 0;
    for (int i = 0; i < Raw.Format.BytesPerPixel; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
  }
  void SetValue(int x, int y, uint32_t v) {
    uint8_t* p = Raw.Pixels + y * Raw.Pitch + x * Raw.Format.BytesPerPixel;
    for (int i = 0; i < Raw.Format.BytesPerPixel; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
};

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
  EXPECT_EQ(ConvertOne(kArgb4, kRgb24, 0x123456), 0xF135u);
}

TEST(Convert, AlphaTestMakesTheTransparentColourSeeThrough) {
  Image src(3, 1, kRgb24), dst(3, 1, kArgb8);
  src.SetValue(0, 0, 0xFF00FF);
  src.SetValue(1, 0, 0x102030);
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
  p.TransparentColor = 0x112233;
  ASSERT_EQ(ConvertPixels(&p), 0);
  EXPECT_EQ(dst.Value(0, 0), 0x80112233u);
  EXPECT_EQ(dst.Value(1, 0), 0x00445566u);

  // AlphaOnly keeps only the alpha; RedIsAlpha takes it from red.
  p.AlphaOnly = 1;
  ASSERT_EQ(ConvertPixels(&p), 0);
  EXPECT_EQ(dst.Value(0, 0), 0x80000000u);
  ConvertPixelsParams q = Params(dst, src);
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
  dst.SetValue(0, 0, 0x12345678);
  ConvertPixelsParams s = Params(dst, src);
  s.SkipTransparent = 1;
  s.TransparentColor = 0xAB112233;  // masked to the source's channels
  ASSERT_EQ(ConvertPixels(&s), 0);
  EXPECT_EQ(dst.Value(0, 0), 0x12345678u);
  EXPECT_EQ(dst.Value(1, 0), 0xFF445566u);
  s.Reverse = 1;
  ASSERT_EQ(ConvertPixels(&s), 0);
  EXPECT_EQ(dst.Value(1, 0), 0xFF112233u);
}

TEST(Convert, OrderedDitherFollowsTheMatrix) {
  // Red 8 -> 5 bits drops 3 bits; threshold at matrix value m is (m * 8) >> 4 = m / 2.
  const int matrix[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
  Image src(4, 4, kXrgb8), dst(4, 4, kR5G6B5);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) src.SetValue(x, y, 0x00030000 | (8u << 16));  // red 11: low bits 3
  ConvertPixelsParams p = Params(dst, src);
  p.DitherMode = 1;
  ASSERT_EQ(ConvertPixels(&p), 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      uint32_t red = dst.Value(x, y) >> 11;
      EXPECT_EQ(red, 3 > matrix[x + 4 * y] / 2 ? 2u : 1u) << x << "," << y;
    }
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
  p.MatchPalettes = 1;
  ASSERT_EQ(ConvertPixels(&p), 0);
  EXPECT_EQ(dst.Value(0, 0), 7u);
  EXPECT_EQ(dst.Value(1, 0), 5u);
  // Without matching the indices are copied and the largest one is returned.
  p.MatchPalettes = 0;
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
  EXPECT_EQ(n.Value(0, 0), (7u << 11) | (63u << 5) | 31u);

  Image i16(1, 1, int16x2), src(1, 1, kArgb8);
  src.SetValue(0, 0, 0x00FF0000);
  ConvertPixelsParams s = Params(i16, src);
  ASSERT_EQ(ConvertPixels(&s), 0);
  uint16_t channels[2];
  memcpy(channels, i16.Raw.Pixels, 4);
  EXPECT_EQ(channels[0], 65535);
  EXPECT_EQ(channels[1], 0);
}

TEST(Convert, ErrorsAndEmptyRectangles) {
  Image src(4, 4, kArgb8), dst(4, 4, kArgb8);
  ConvertPixelsParams p = Params(dst, src);
  EXPECT_EQ(ConvertPixels(nullptr), -1);
  p.SourceRight = p.SourceLeft;
  EXPECT_EQ(ConvertPixels(&p), -1);
  p = Params(dst, src);
  p.SourceBottom = -1;
  EXPECT_EQ(ConvertPixels(&p), -1);
  p = Params(dst, src);
  p.SourcePixels = nullptr;
  EXPECT_EQ(ConvertPixels(&p), -1);
  PixelFormat dxt = kArgb8;
  dxt.PixelKind = PixelKind_Dxt5;
  p = Params(dst, src);
  p.SourceFormat = &dxt;
  EXPECT_EQ(ConvertPixels(&p), -1);
}

// Every shortcut must write exactly the bytes of the general rule.
TEST(Convert, FastPathsMatchTheGeneralRule) {
  PixelFormat palette = Predefined(FormatPalette8);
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
        uint32_t keyColour = s.Format.BytesPerPixel == 1
                                 ? (uint32_t(s.Format.PaletteEntries[key][2]) << 16 |
                                    uint32_t(s.Format.PaletteEntries[key][1]) << 8 | s.Format.PaletteEntries[key][0])
                                 : key;
        src.SetValue(7, 3, key);
        src.SetValue(w - 1, h - 1, key);
        for (int i = 0; i < fast.Raw.Pitch * fast.Raw.Height; ++i)
          fast.Raw.Pixels[i] = general.Raw.Pixels[i] = static_cast<uint8_t>(random());
        ConvertPixelsParams p = Params(fast, src);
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
  src.SetValue(1, 0, 0x12ABCDEF);
  src.SetValue(2, 0, 0x00010203);
  ConvertPixelsParams p = Params(dst, src);
  ASSERT_EQ(ConvertPixels(&p), 0);
  EXPECT_EQ(dst.Value(0, 0), 0xFF010203u);
  EXPECT_EQ(dst.Value(1, 0), 0xFFABCDEFu);
  FillRawImage(&dst.Raw, 9, 9, 9, 9);
  p.SkipTransparent = 1;
  p.TransparentColor = 0x010203;
  ASSERT_EQ(ConvertPixels(&p), 0);
  EXPECT_EQ(dst.Value(0, 0), 0xFF090909u);
  EXPECT_EQ(dst.Value(1, 0), 0xFFABCDEFu);
  EXPECT_EQ(dst.Value(2, 0), 0xFF090909u);
}
