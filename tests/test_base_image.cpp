// Images in memory: formats, colour packing, creation, conversion blits and helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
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
