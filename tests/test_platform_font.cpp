// The font rasteriser: face lookup with the alias table, cell metrics, and glyph bitmaps in
// the three layouts the glyph cache reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PlatformFont.h"
#include "UmSystem.h"

namespace {

// Checks the font rasteriser from finding a face to the bits of a glyph. The system libraries are
// loaded before the rasteriser starts, and it is ended again after each test. Tests create a font,
// compare its cell metrics with the glyph boxes, and fetch glyphs through Render(), which returns
// size, metrics and bits together; InkCount() then reduces the bits to a number of marked pixels
// that can be compared. Characters are given as Shift-JIS codes, one or two bytes in one integer.
class PlatformFontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadSystemLibraries();
    ASSERT_EQ(PlatformFontStart(), 0);
  }
  void TearDown() override { PlatformFontEnd(); }
};

// The result of one Render() call. Bits stays empty and Pitch stays 0 when Size is 0 (nothing to
// draw) or -1 (refused).
struct Glyph {
  int Size = -1;
  PlatformGlyphMetrics Metrics = {};
  std::vector<unsigned char> Bits;
  int Pitch = 0;
};

Glyph Render(PlatformFont* font, unsigned int code, int format) {
  Glyph g;
  // With no buffer the call fills the metrics and returns the number of bytes needed; the second
  // call passes a buffer of that size and must report the same number.
  g.Size = PlatformFontGetGlyph(font, code, format, &g.Metrics, nullptr, 0);
  if (g.Size <= 0) return g;
  // The fill value is above both grey maxima, 16 and 64, so a pixel byte left unwritten shows up
  // as a wrong top level.
  g.Bits.assign(static_cast<size_t>(g.Size), 0xCD);
  EXPECT_EQ(PlatformFontGetGlyph(font, code, format, &g.Metrics, g.Bits.data(), g.Bits.size()), g.Size);
  // Rows are of equal length, so the pitch follows from size and height. GlyphsComeInEachLayout
  // checks that the division leaves no remainder.
  g.Pitch = g.Size / g.Metrics.BlackBoxY;
  return g;
}

// Inked pixels of a glyph (level > 0, or bit set).
int InkCount(const Glyph& g, int format) {
  // Needs a glyph with bits: a space has a 1 x 1 box but an empty Bits, so there would be nothing
  // to index.
  int ink = 0;
  for (int y = 0; y < g.Metrics.BlackBoxY; ++y) {
    for (int x = 0; x < g.Metrics.BlackBoxX; ++x) {
      unsigned char b = g.Bits[static_cast<size_t>(y * g.Pitch + (format == PlatformGlyph_Bitmap ? x / 8 : x))];
      // The leftmost pixel is the highest bit of its byte. Pixel 10 is in byte 1, at bit 7 - 2 =
      // 5.
      ink += format == PlatformGlyph_Bitmap ? (b >> (7 - x % 8)) & 1 : b != 0;
    }
  }
  return ink;
}

TEST_F(PlatformFontTest, FacesAreFoundByNameOrAlias) {
  struct Case {
    const char* Face;
    int CharSet;
    int Installed;
  } cases[] = {
      {"ＭＳ ゴシック", PlatformFontCharSet_ShiftJis, 1},
      {"メイリオ", PlatformFontCharSet_ShiftJis, 1},
      {"メイリオ", PlatformFontCharSet_Default, 1},
      {"IPAexGothic", PlatformFontCharSet_ShiftJis, 1},
      {"ipaexgothic", PlatformFontCharSet_ShiftJis, 1},  // names compare without case
      {"No Such Face 1234", PlatformFontCharSet_ShiftJis, 0},
      {"", PlatformFontCharSet_ShiftJis, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PlatformFontFaceInstalled(c.Face, c.CharSet), c.Installed) << c.Face;
  // A null name is not an installed face, although creating a font with a null name gives a
  // default one.
  EXPECT_EQ(PlatformFontFaceInstalled(nullptr, PlatformFontCharSet_ShiftJis), 0);
}

TEST_F(PlatformFontTest, CellMetricsAddUpToTheHeightAskedFor) {
  for (int height : {8, 16, 20, 60, 200}) {
    PlatformFont* font = PlatformFontCreate("メイリオ", height, 400, 0, PlatformFontCharSet_ShiftJis);
    ASSERT_NE(font, nullptr) << height;
    PlatformTextMetrics m;
    ASSERT_EQ(PlatformFontGetMetrics(font, &m), 0);
    EXPECT_EQ(m.Height, height);
    // Ascent and descent must fill the requested height exactly, with no pixel lost to rounding.
    EXPECT_EQ(m.Ascent + m.Descent, height);
    EXPECT_GT(m.Ascent, m.Descent);
    EXPECT_GE(m.InternalLeading, 0);
    // The extra 1 gives small sizes some room: at height 8 the limit is 8 / 3 + 1 = 3, so a
    // leading of up to 2 passes.
    EXPECT_LT(m.InternalLeading, height / 3 + 1);
    EXPECT_GE(m.ExternalLeading, 0);
    // Japanese faces are full width: the widest character is about the em square.
    EXPECT_GE(m.MaxCharWidth, (height - m.InternalLeading) * 9 / 10) << height;
    EXPECT_LE(m.AverageCharWidth, m.MaxCharWidth);
    EXPECT_EQ(m.Weight, 400);
    PlatformFontDestroy(font);
  }
  // A height of zero or less gives no font, so there is nothing to destroy here.
  EXPECT_EQ(PlatformFontCreate("メイリオ", 0, 400, 0, PlatformFontCharSet_ShiftJis), nullptr);
  EXPECT_EQ(PlatformFontCreate("メイリオ", -5, 400, 0, PlatformFontCharSet_ShiftJis), nullptr);
}

TEST_F(PlatformFontTest, DefaultFaceIsJapanese) {
  PlatformFont* font = PlatformFontCreate(nullptr, 16, 400, 0, PlatformFontCharSet_ShiftJis);
  ASSERT_NE(font, nullptr);
  EXPECT_STRNE(PlatformFontFamilyName(font), "");
  Glyph a = Render(font, 0x82A0, PlatformGlyph_Bitmap);  // "あ"
  // A blank glyph has size 0 and a refused one -1, so a positive size shows that the default face
  // really draws this character.
  EXPECT_GT(a.Size, 0);
  PlatformFontDestroy(font);
}

TEST_F(PlatformFontTest, GlyphsComeInEachLayout) {
  PlatformFont* font = PlatformFontCreate("ＭＳ ゴシック", 60, 400, 0, PlatformFontCharSet_ShiftJis);
  ASSERT_NE(font, nullptr);
  PlatformTextMetrics tm;
  PlatformFontGetMetrics(font, &tm);
  // TopLevel is the value of a fully covered pixel. Both grey layouts use one byte a pixel and
  // differ in their range, 0..16 or 0..64.
  struct Case {
    int Format;
    int TopLevel;
  } cases[] = {{PlatformGlyph_Bitmap, 1}, {PlatformGlyph_Gray4, 16}, {PlatformGlyph_Gray8, 64}};
  for (const Case& c : cases) {
    for (unsigned int code : {0x41u, 0x82A0u, 0x8ABFu}) {
      Glyph g = Render(font, code, c.Format);
      ASSERT_GT(g.Size, 0) << c.Format << " " << code;
      EXPECT_EQ(g.Size % g.Metrics.BlackBoxY, 0);
      EXPECT_EQ(g.Pitch % 4, 0);
      // Bitmap rows round up to whole bytes, so 33 pixels need 5. The checks that follow demand
      // the smallest multiple of 4 that holds a row, 8 in that case.
      int rowBytes = c.Format == PlatformGlyph_Bitmap ? (g.Metrics.BlackBoxX + 7) / 8 : g.Metrics.BlackBoxX;
      EXPECT_GE(g.Pitch, rowBytes);
      EXPECT_LT(g.Pitch, rowBytes + 4);
      // The box lies in the cell: below the top, above the bottom.
      EXPECT_LE(g.Metrics.OriginY, tm.Ascent);
      // OriginY is the height of the box's top edge above the baseline, so subtracting the box
      // height gives its bottom edge, which is negative below the baseline.
      EXPECT_GE(g.Metrics.OriginY - g.Metrics.BlackBoxY, -tm.Descent);
      EXPECT_GT(g.Metrics.CellIncX, 0);
      int top = 0;
      if (c.Format != PlatformGlyph_Bitmap) {
        for (int y = 0; y < g.Metrics.BlackBoxY; ++y)
          for (int x = 0; x < g.Metrics.BlackBoxX; ++x) top = std::max<int>(top, g.Bits[static_cast<size_t>(y * g.Pitch + x)]);
        EXPECT_EQ(top, c.TopLevel) << "levels of " << code;  // solid strokes reach full coverage
      }
      // More ink than one full row of the box, so a lone horizontal line would not pass.
      EXPECT_GT(InkCount(g, c.Format), g.Metrics.BlackBoxX) << code;
    }
  }
  PlatformFontDestroy(font);
}

TEST_F(PlatformFontTest, SpacesHaveAdvanceButNoInk) {
  PlatformFont* font = PlatformFontCreate("ＭＳ ゴシック", 20, 400, 0, PlatformFontCharSet_ShiftJis);
  ASSERT_NE(font, nullptr);
  Glyph half = Render(font, 0x20, PlatformGlyph_Gray8);
  Glyph full = Render(font, 0x8140, PlatformGlyph_Gray8);
  Glyph kanji = Render(font, 0x8ABF, PlatformGlyph_Gray8);
  // Size 0 is a success with nothing to draw, and the metrics are still filled in. The box is 1 x
  // 1 even so, and must not be taken as a sign that there are bits.
  EXPECT_EQ(half.Size, 0);
  EXPECT_EQ(full.Size, 0);
  EXPECT_EQ(half.Metrics.BlackBoxX, 1);
  EXPECT_EQ(half.Metrics.BlackBoxY, 1);
  EXPECT_GT(half.Metrics.CellIncX, 0);
  EXPECT_EQ(full.Metrics.CellIncX, kanji.Metrics.CellIncX);  // a full-width space is a full cell
  EXPECT_LT(half.Metrics.CellIncX, full.Metrics.CellIncX);
  PlatformFontDestroy(font);
}

TEST_F(PlatformFontTest, RefusesWhatIsNotACharacterOrDoesNotFit) {
  PlatformFont* font = PlatformFontCreate("ＭＳ ゴシック", 20, 400, 0, PlatformFontCharSet_ShiftJis);
  ASSERT_NE(font, nullptr);
  PlatformGlyphMetrics m;
  EXPECT_EQ(PlatformFontGetGlyph(font, 0x8120, PlatformGlyph_Bitmap, &m, nullptr, 0), -1);  // lead byte, bad trail
  EXPECT_EQ(PlatformFontGetGlyph(font, 0x10000, PlatformGlyph_Bitmap, &m, nullptr, 0), -1);
  EXPECT_EQ(PlatformFontGetGlyph(font, 0x41, 3, &m, nullptr, 0), -1);  // no such layout
  int size = PlatformFontGetGlyph(font, 0x41, PlatformGlyph_Gray8, &m, nullptr, 0);
  ASSERT_GT(size, 0);
  // One byte short of the size just reported: the call must refuse the buffer instead of filling
  // part of it.
  std::vector<unsigned char> small(static_cast<size_t>(size - 1));
  EXPECT_EQ(PlatformFontGetGlyph(font, 0x41, PlatformGlyph_Gray8, &m, small.data(), small.size()), -1);
  EXPECT_EQ(PlatformFontGetGlyph(nullptr, 0x41, PlatformGlyph_Gray8, &m, nullptr, 0), -1);
  PlatformFontDestroy(font);
}

TEST_F(PlatformFontTest, BoldAndItalicAreSynthesised) {
  PlatformFont* regular = PlatformFontCreate("ＭＳ ゴシック", 40, 400, 0, PlatformFontCharSet_ShiftJis);
  PlatformFont* bold = PlatformFontCreate("ＭＳ ゴシック", 40, 900, 0, PlatformFontCharSet_ShiftJis);
  PlatformFont* italic = PlatformFontCreate("ＭＳ ゴシック", 40, 400, 1, PlatformFontCharSet_ShiftJis);
  ASSERT_TRUE(regular != nullptr && bold != nullptr && italic != nullptr);
  Glyph r = Render(regular, 0x6C, PlatformGlyph_Bitmap);  // 'l': one upright stroke
  Glyph b = Render(bold, 0x6C, PlatformGlyph_Bitmap);
  Glyph i = Render(italic, 0x6C, PlatformGlyph_Bitmap);
  // Bold must add over a quarter more ink: if the regular stroke has 100 pixels, bold needs at
  // least 126.
  EXPECT_GT(InkCount(b, PlatformGlyph_Bitmap), InkCount(r, PlatformGlyph_Bitmap) * 5 / 4);
  EXPECT_GE(b.Metrics.CellIncX, r.Metrics.CellIncX);
  EXPECT_GT(i.Metrics.BlackBoxX, r.Metrics.BlackBoxX + 2);  // the stroke leans
  PlatformTextMetrics m;
  PlatformFontGetMetrics(italic, &m);
  EXPECT_EQ(m.Italic, 1);
  PlatformFontDestroy(regular);
  PlatformFontDestroy(bold);
  PlatformFontDestroy(italic);
}

}  // namespace
