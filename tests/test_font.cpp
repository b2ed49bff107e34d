// Font handles (creation defaults, cell grid, cache sizing, the default font) and the glyph
// cache (ring reuse, spaces, outlines, coverage levels, a lost cache texture).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "PlatformCharset.h"
#include "UmASyncLoad.h"
#include "UmFont.h"
#include "UmGraphics.h"
#include "UmHandle.h"
#include "UmLog.h"
#include "UmScreen.h"
#include "Wait.h"

namespace {

// Drives font creation, the glyph cache and text drawing through a running engine, and checks them
// by reading font records, log text and screenshots. The fixtures build on each other: this one
// starts the engine with known cache settings, TextTest adds a black draw target and pixel
// counting, and TextFastPathTest draws a scene twice and compares the bytes. Cache and graph
// settings belong to the process and are taken when a font is made, so tests set them before
// CreateFontToHandle and put them back afterwards. Drawing checks often have no stored picture:
// they compare two screenshots that must agree.
class FontTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // All four cache settings are given again before each test, because a failed ASSERT returns at
    // once and can skip the lines where a test puts them back.
    SetFontCacheUsesTexture(1);
    SetFontCacheCharCount(0);
    SetFontCacheBitDepth(32);
    SetFontCacheUsePremultipliedAlpha(0);
    ASSERT_EQ(InitializeEngine(), 0);
  }
  void TearDown() override {
    SetFontCacheUsesTexture(1);
    SetFontCacheCharCount(0);
    EngineTest::TearDown();
  }
  static FontHandleData* Font(int handle) { return LookupFont(handle); }
  // Caches text and answers the glyph record of its first character.
  static GlyphRecord* Cache(int handle, const char* text) {
    // CacheStringGlyphs is not told how long this array is, so text passed here must stay within
    // 64 characters.
    FontCharEntry entries[64];
    int count = 0;
    // A caching failure and text without characters both come back as null. Null can also mean
    // that the first character is no longer cached, since it is looked up after the whole string
    // went in.
    if (CacheStringGlyphs(-1, text, handle, entries, &count) != 0 || count == 0) return nullptr;
    return FindCachedGlyph(Font(handle), &entries[0]);
  }
};

// Passing -1 asks for the default: size 16, thickness 6, the normal type. An edge size given with
// a type that has no edge turns it into the matching edge type.
TEST_F(FontTest, DefaultsAndEdgeTypes) {
  int plain = CreateFontToHandle(nullptr, -1, -1, -1, -1, -1, 0, -1);
  ASSERT_GE(plain, 0);
  // Starts as "x" so that the empty name checked below must have been written by the call.
  char face[256] = "x";
  int size, thickness, type, charSet, edge, italic;
  ASSERT_EQ(GetFontCreateParameters(plain, face, &size, &thickness, &type, &charSet, &edge, &italic), 0);
  EXPECT_STREQ(face, "");
  EXPECT_EQ(size, 16);
  EXPECT_EQ(thickness, 6);
  EXPECT_EQ(type, FontTypeNormal);
  EXPECT_EQ(italic, 0);

  struct Case {
    int Type, Edge;
    int WantType, WantEdge;
  } cases[] = {
      {FontTypeNormal, 3, FontTypeEdge, 3},
      {FontTypeEdge, -1, FontTypeEdge, 1},
      {FontTypeAntialiased, 2, FontTypeAntialiasedEdge, 2},
  };
  // Normal with edge 3 comes back as Edge with 3, Edge with -1 gets an outline of 1, and
  // Antialiased with 2 becomes AntialiasedEdge with 2.
  for (const Case& c : cases) {
    int h = CreateFontToHandle("メイリオ", 20, 6, c.Type, -1, c.Edge, 0, -1);
    ASSERT_GE(h, 0);
    // Parameters the caller does not want are passed as null.
    GetFontCreateParameters(h, nullptr, nullptr, nullptr, &type, nullptr, &edge, nullptr);
    EXPECT_EQ(type, c.WantType);
    EXPECT_EQ(edge, c.WantEdge);
  }
  EXPECT_EQ(CreateFontToHandle("メイリオ", 20, 6, 5, -1, -1, 0, -1), -1);  // not a font type
}

// The cell is a square that must hold a full line, with its side a multiple of 8. The capacity
// follows from how many such squares fit the cache.
TEST_F(FontTest, CellGridHoldsTheLineAndLeadingIsMadeUp) {
  int h = CreateFontToHandle("メイリオ", 20, 6, FontTypeAntialiasedEdge, -1, -1, 0, -1);
  FontHandleData* f = Font(h);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->CellSize % 8, 0);
  EXPECT_GE(f->CellSize, f->LineHeight);
  EXPECT_EQ(f->LineHeight % 2, 0);
  EXPECT_GT(f->HeightAdjust, 0);  // the face has leading: made twice, taller
  EXPECT_GE(f->GlyphCapacity, 10);
  EXPECT_LE(f->GlyphCapacity, GlyphCapacityMax);
  EXPECT_EQ(f->CacheImage.Width, 2 * f->CacheWidth);  // bodies and outlines side by side

  // A huge font still gets ten cells: the 512 x 512 start grows.
  int huge = CreateFontToHandle("メイリオ", 600, 6, FontTypeNormal, -1, -1, 0, -1);
  FontHandleData* g = Font(huge);
  ASSERT_NE(g, nullptr);
  EXPECT_GE(g->CellSize, 512);
  // The integer divisions count whole cells for each row and column, so a strip narrower than a
  // cell adds nothing.
  EXPECT_GE((g->CacheWidth / g->CellSize) * (g->CacheHeight / g->CellSize), 10);

  // Asks for 3000 characters before the font is made; the capacity is expected to stop at
  // GlyphCapacityMax instead of the creation failing.
  SetFontCacheCharCount(3000);
  FontHandleData* many = Font(CreateFontToHandle("メイリオ", 12, 6, FontTypeNormal, -1, -1, 0, -1));
  ASSERT_NE(many, nullptr);
  EXPECT_EQ(many->GlyphCapacity, GlyphCapacityMax);
}

// Deleting all fonts still leaves one handle, the default font at size 16. Changing its size keeps
// DefaultFontHandle usable, while an unknown handle answers -1.
TEST_F(FontTest, DefaultFontAndDeleteAll) {
  for (int i = 0; i < 3; ++i) ASSERT_GE(CreateFontToHandle(nullptr, 12 + i, -1, -1, -1, -1, 0, -1), 0);
  EXPECT_EQ(DeleteAllFonts(), 0);
  EXPECT_EQ(GetHandleCount(HandleType::Font), 1);  // only the default font
  EXPECT_EQ(GetFontSize(DefaultFontHandle), 16);
  SetDefaultFontSize(24);
  EXPECT_EQ(GetFontSize(DefaultFontHandle), 24);
  EXPECT_EQ(GetFontSize(12345), -1);
}

TEST_F(FontTest, MadeInTheBackground) {
  // The switch is on just for the creation call. The handle comes back while the font may still be
  // loading, so its parameters are read after the wait.
  SetUseAsyncLoad(1);
  int h = CreateFontToHandle("メイリオ", 30, 7, FontTypeAntialiasedEdge, -1, 2, 0, -1);
  SetUseAsyncLoad(0);
  ASSERT_GE(h, 0);
  ASSERT_EQ(WaitForAllAsyncLoads(), 0);
  ASSERT_EQ(IsValidFont(h), 1);
  int size, thickness, type, edge;
  GetFontCreateParameters(h, nullptr, &size, &thickness, &type, nullptr, &edge, nullptr);
  EXPECT_EQ(size, 30);
  EXPECT_EQ(thickness, 7);
  EXPECT_EQ(type, FontTypeAntialiasedEdge);
  EXPECT_EQ(edge, 2);
  EXPECT_NE(Cache(h, "あ"), nullptr);
}

// A face that is not installed is made from another; the log names the stand-in once per
// face asked for. Installed faces and the engine's aliases of Windows faces say nothing.
TEST_F(FontTest, MissingFacesNameTheirStandInOnce) {
  const char missing[] = "Ulmox No Such Face";
  const struct {
    const char* Face;
    int Size;
    bool Async;
    int Lines;  // lines naming the face after this creation, in all
  } steps[] = {
      {missing, 20, false, 1}, {missing, 30, false, 1}, {missing, 24, true, 1}, {"Other Missing Face", 20, false, 1},
      {"メイリオ", 20, false, 0}, {"IPAexGothic", 20, false, 0}, {"ipaexgothic", 22, false, 0},
  };
  const char note[] = "が見つからないため、代わりに ";
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Face);
    SetUseAsyncLoad(step.Async ? 1 : 0);
    int h = CreateFontToHandle(step.Face, step.Size, -1, -1, -1, -1, 0, -1);
    SetUseAsyncLoad(0);
    ASSERT_GE(h, 0);
    ASSERT_EQ(WaitForAllAsyncLoads(), 0);
    char face[256] = {};
    ASSERT_EQ(GetFontCreateParameters(h, face, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(face, step.Face);  // the name asked for stays the font's
    std::string log = ReadWholeFile(Folder + "/Log.txt");
    std::string line = std::string("指定のフォント ") + step.Face + " " + note;
    EXPECT_EQ(CountOccurrences(log, line.c_str()), static_cast<size_t>(step.Lines)) << log;
    if (step.Lines > 0) {
      // The stand-in named is the face the font was made from.
      char used[256];
      ASSERT_GE(PlatformUtf8ToCodePage(932, PlatformFontFamilyName(Font(h)->Rasteriser), used, sizeof(used)), 0);
      EXPECT_NE(log.find(line + used + " を使用します"), std::string::npos) << log;
    }
  }
}

TEST_F(FontTest, FortyFontsAtMost) {
  // Counts from the fonts that already exist, since the default font may hold one of the handles.
  // The loop fills the rest up to FontHandleMax, and the next creation has to fail with a log
  // entry.
  int made = GetHandleCount(HandleType::Font);
  for (int i = made; i < FontHandleMax; ++i) ASSERT_GE(CreateFontToHandle(nullptr, 10, -1, -1, -1, -1, 0, -1), 0);
  EXPECT_EQ(CreateFontToHandle(nullptr, 10, -1, -1, -1, -1, 0, -1), -1);
  EXPECT_NE(ReadWholeFile(Folder + "/Log.txt").find("フォント"), std::string::npos);
}

// A font made again under a live handle is rebuilt there, at once or in the background:
// the handle stays the same and no second font is left beside it.
TEST_F(FontTest, RemadeUnderItsOwnHandle) {
  int count = GetHandleCount(HandleType::Font);
  int h = CreateFontToHandle(nullptr, 12, -1, -1, -1, -1, 0, -1);
  ASSERT_GE(h, 0);
  for (int i = 0; i < 2 * FontHandleMax; ++i) {
    SetUseAsyncLoad(i % 2);
    int size = 10 + i % 7;
    ASSERT_EQ(h, CreateFontToHandle(nullptr, size, -1, -1, -1, -1, 0, h)) << i;
    SetUseAsyncLoad(0);
    ASSERT_EQ(0, WaitForAllAsyncLoads());
    EXPECT_EQ(size, GetFontSize(h)) << i;
    EXPECT_EQ(count + 1, GetHandleCount(HandleType::Font)) << i;
  }
  EXPECT_NE(Cache(h, "あ"), nullptr);
}

// NextGlyph moves on for each glyph newly rasterised: four characters bring it to 4, the same
// string again leaves it there, and "ababab" adds one step each for 'a' and 'b', giving 6.
TEST_F(FontTest, CachedGlyphsAreNotRasterisedAgain) {
  int h = CreateFontToHandle("メイリオ", 20, 6, FontTypeAntialiased, -1, -1, 0, -1);
  FontHandleData* f = Font(h);
  ASSERT_NE(f, nullptr);
  ASSERT_NE(Cache(h, "ケルバス"), nullptr);
  EXPECT_EQ(f->NextGlyph, 4);
  Cache(h, "ケルバス");
  EXPECT_EQ(f->NextGlyph, 4);
  Cache(h, "ababab");  // a repeat inside one string is rasterised once
  EXPECT_EQ(f->NextGlyph, 6);
}

TEST_F(FontTest, RingReusesTheOldestCell) {
  SetFontCacheUsesTexture(0);
  SetFontCacheCharCount(10);
  int h = CreateFontToHandle("メイリオ", 16, 6, FontTypeAntialiased, -1, -1, 0, -1);
  FontHandleData* f = Font(h);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->GlyphCapacity, 10);
  EXPECT_EQ(f->UseTextureCache, 0);
  Cache(h, "abcdefghij");
  Cache(h, "k");  // evicts 'a' from cell 0
  FontCharEntry a = DoubleByteCharEntry('a', 0);
  EXPECT_EQ(FindCachedGlyph(f, &a), nullptr);
  GlyphRecord* again = Cache(h, "a");  // takes the cell filled longest ago: 'b's
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Cell, 1);
  FontCharEntry b = DoubleByteCharEntry('b', 0);
  EXPECT_EQ(FindCachedGlyph(f, &b), nullptr);
}

// A space has a record with an advance but no bitmap, so both its sizes are 0. It still counts as
// cached, which is why Cache must not answer null for it.
TEST_F(FontTest, SpacesAndOutlines) {
  int plain = CreateFontToHandle("メイリオ", 20, 6, FontTypeAntialiased, -1, -1, 0, -1);
  int edged = CreateFontToHandle("メイリオ", 20, 6, FontTypeAntialiasedEdge, -1, 2, 0, -1);
  GlyphRecord* space = Cache(plain, " ");
  GlyphRecord* wide = Cache(plain, "　");
  ASSERT_TRUE(space != nullptr && wide != nullptr);
  EXPECT_EQ(space->Width, 0);
  EXPECT_EQ(space->Height, 0);
  EXPECT_GT(space->Advance, 0);
  EXPECT_GT(wide->Advance, space->Advance);
  GlyphRecord* p = Cache(plain, "あ");
  GlyphRecord* e = Cache(edged, "あ");
  ASSERT_TRUE(p != nullptr && e != nullptr);
  // An outline of 2 adds two pixels on each side, so width and height grow by 4, and the advance
  // grows by the same amount.
  EXPECT_EQ(e->Width, p->Width + 4);
  EXPECT_EQ(e->Height, p->Height + 4);
  EXPECT_EQ(e->Advance, p->Advance + 4);
}

// Highest alpha in a glyph's cell of the cache image (body half).
int TopAlpha(FontHandleData* f, const GlyphRecord* g) {
  // Cells run down a column before moving to the next one. With 8 cells per column and a cell size
  // of 24, cell 10 is in column 1, row 2, so its corner is at x 24, y 48.
  int cx = (g->Cell / f->CellsPerColumn) * f->CellSize, cy = (g->Cell % f->CellsPerColumn) * f->CellSize;
  int top = 0;
  for (int y = cy; y < cy + f->CellSize; ++y)
    for (int x = cx; x < cx + f->CellSize; ++x) {
      int r, gg, b, a;
      GetRawImagePixel(&f->CacheImage, x, y, &r, &gg, &b, &a);
      top = a > top ? a : top;
    }
  return top;
}

// A solid square shows the highest alpha each format reaches: 252 in a plain antialiased font, 255
// in the body of an edged one.
TEST_F(FontTest, FullCoverageAlphaWithAndWithoutEdge) {
  int plain = CreateFontToHandle("メイリオ", 40, 6, FontTypeAntialiased, -1, -1, 0, -1);
  int edged = CreateFontToHandle("メイリオ", 40, 6, FontTypeAntialiasedEdge, -1, -1, 0, -1);
  GlyphRecord* p = Cache(plain, "■");
  GlyphRecord* e = Cache(edged, "■");
  ASSERT_TRUE(p != nullptr && e != nullptr);
  EXPECT_EQ(TopAlpha(Font(plain), p), 252);
  EXPECT_EQ(TopAlpha(Font(edged), e), 255);
}

TEST_F(FontTest, LostCacheTextureEmptiesTheCache) {
  int h = CreateFontToHandle("メイリオ", 20, 6, FontTypeAntialiased, -1, -1, 0, -1);
  FontHandleData* f = Font(h);
  ASSERT_NE(f, nullptr);
  Cache(h, "abc");
  int old = f->CacheGraph;
  ASSERT_GE(old, 0);
  ReleaseGraph(old);
  EXPECT_EQ(f->CacheLost, 1);
  f->CacheGraph = -1;
  EXPECT_EQ(CreateGlyphCacheTexture(h), 0);
  EXPECT_GE(f->CacheGraph, 0);
  EXPECT_EQ(f->NextGlyph, 0);
  FontCharEntry a = DoubleByteCharEntry('a', 0);
  EXPECT_EQ(FindCachedGlyph(f, &a), nullptr);
}

// Fonts rendered at four and eight times the size must shrink to the same metrics as a direct
// rendering, give or take a pixel of rounding, and end on the same top alpha.
TEST_F(FontTest, SupersampledGlyphsReduceToLevels) {
  int h = CreateFontToHandle("メイリオ", 24, 6, FontTypeAntialiased4x4, -1, -1, 0, -1);
  int h8 = CreateFontToHandle("メイリオ", 24, 6, FontTypeAntialiased8x8, -1, -1, 0, -1);
  int ref = CreateFontToHandle("メイリオ", 24, 6, FontTypeAntialiased, -1, -1, 0, -1);
  GlyphRecord* g4 = Cache(h, "■");
  GlyphRecord* g8 = Cache(h8, "■");
  GlyphRecord* g1 = Cache(ref, "■");
  ASSERT_TRUE(g4 != nullptr && g8 != nullptr && g1 != nullptr);
  // The same glyph within a pixel of the directly rendered one.
  EXPECT_NEAR(g4->Width, g1->Width, 1);
  EXPECT_NEAR(g8->Height, g1->Height, 1);
  EXPECT_NEAR(g4->Advance, g1->Advance, 1);
  EXPECT_EQ(TopAlpha(Font(h), g4), 252);  // solid inside: 16 x 4 = 64 levels
  EXPECT_EQ(TopAlpha(Font(h8), g8), 252);
}

// Metrics of the cell grid, worked from the final font's line: a line is its height (the
// size and the leading made up for, HeightAdjust) plus one pixel, plus the outline on both
// sides, made even; cells are square, a multiple of 8 and hold both the line and the widest
// glyph with two pixels around it.
TEST_F(FontTest, CellSizeLineHeightAndSpacing) {
  struct Case {
    int Size, Type, Edge;
  };
  const Case cases[] = {
      {20, FontTypeNormal, 0}, {21, FontTypeNormal, 0}, {20, FontTypeEdge, 2}, {30, FontTypeAntialiasedEdge, 3}};
  for (const Case& c : cases) {
    int h = CreateFontToHandle("メイリオ", c.Size, 6, c.Type, -1, c.Edge > 0 ? c.Edge : -1, 0, -1);
    ASSERT_GE(h, 0);
    int line = GetFontLineHeight(h), cell = GetFontCellSize(h);
    int want = c.Size + Font(h)->HeightAdjust + 1 + 2 * c.Edge;
    EXPECT_EQ(want + (want & 1), line) << c.Size << " type " << c.Type;
    EXPECT_EQ(0, cell % 8) << c.Size;
    EXPECT_GE(cell, line) << c.Size;
    EXPECT_GE(cell, GetTextWidthWithFont("あ", -1, h, 0) + 4) << c.Size;
    EXPECT_EQ(0, GetFontSpacing(h));
    EXPECT_EQ(0, SetFontSpacing(3, h));
    EXPECT_EQ(3, GetFontSpacing(h));
  }
  for (int bad : {-1, 0, 0x12345}) {
    EXPECT_EQ(-1, GetFontLineHeight(bad)) << bad;
    EXPECT_EQ(-1, GetFontCellSize(bad)) << bad;
    EXPECT_EQ(-1, GetFontSpacing(bad)) << bad;
  }
  int line = GetFontSize(DefaultFontHandle) + Font(DefaultFontHandle)->HeightAdjust + 1;
  EXPECT_EQ(line + (line & 1), GetFontLineHeight(DefaultFontHandle));
}

// The cache settings read back as the setters normalise them, and each is copied into the
// fonts made afterwards.
TEST_F(FontTest, CacheSettingsReadBackAndReachNewFonts) {
  EXPECT_EQ(1, GetFontCacheUsesTexture());
  EXPECT_EQ(32, GetFontCacheBitDepth());
  EXPECT_EQ(0, GetFontCacheCharCount());
  EXPECT_EQ(0, GetFontCacheUsePremultipliedAlpha());
  SetFontCacheUsesTexture(0);
  int memory = CreateFontToHandle("メイリオ", 16, 6, FontTypeAntialiased, -1, -1, 0, -1);
  EXPECT_EQ(0, GetFontCacheUsesTexture());
  SetFontCacheUsesTexture(5);
  EXPECT_EQ(1, GetFontCacheUsesTexture());
  SetFontCacheBitDepth(16);
  EXPECT_EQ(16, GetFontCacheBitDepth());
  int sixteen = CreateFontToHandle("メイリオ", 16, 6, FontTypeAntialiased, -1, -1, 0, -1);
  SetFontCacheBitDepth(24);
  EXPECT_EQ(32, GetFontCacheBitDepth());  // anything but 16 is 32
  SetFontCacheCharCount(50);
  EXPECT_EQ(50, GetFontCacheCharCount());
  int fifty = CreateFontToHandle("メイリオ", 16, 6, FontTypeAntialiased, -1, -1, 0, -1);
  SetFontCacheCharCount(-3);
  EXPECT_EQ(0, GetFontCacheCharCount());
  SetFontCacheUsePremultipliedAlpha(7);
  EXPECT_EQ(1, GetFontCacheUsePremultipliedAlpha());
  int premultiplied = CreateFontToHandle("メイリオ", 16, 6, FontTypeAntialiased, -1, -1, 0, -1);
  SetFontCacheUsePremultipliedAlpha(0);
  EXPECT_EQ(0, GetFontCacheUsePremultipliedAlpha());
  int plain = CreateFontToHandle("メイリオ", 16, 6, FontTypeAntialiased, -1, -1, 0, -1);
  ASSERT_TRUE(memory >= 0 && sixteen >= 0 && fifty >= 0 && premultiplied >= 0 && plain >= 0);
  EXPECT_EQ(0, GetFontUsesTextureCache(memory));
  EXPECT_EQ(1, GetFontUsesTextureCache(plain));
  EXPECT_EQ(16, Font(sixteen)->CacheBitDepth);
  EXPECT_EQ(32, Font(plain)->CacheBitDepth);
  // 50 cells: a square texture of at least (7 + 1) cells a side, the next power of two.
  int cell = GetFontCellSize(fifty), side = 8;
  while (side < 8 * cell) side *= 2;
  EXPECT_EQ((side / cell) * (side / cell), Font(fifty)->GlyphCapacity);
  EXPECT_EQ(1, Font(premultiplied)->UsePremultipliedAlpha);
  EXPECT_EQ(0, Font(plain)->UsePremultipliedAlpha);
}

// Each default-font setter changes the font that handle -2 stands for; the spacing reaches
// the font that exists without making it again.
TEST_F(FontTest, DefaultFontSettersRemakeTheDefaultFont) {
  struct Read {
    char Face[256];
    int Size, Thickness, Type, CharSet, Edge, Italic;
  };
  ASSERT_EQ(0, SetDefaultFont("", 16, 6, FontTypeNormal, -1, 1, 0));  // from the start-up defaults
  auto read = [] {
    Read r = {};
    GetFontCreateParameters(DefaultFontHandle, r.Face, &r.Size, &r.Thickness, &r.Type, &r.CharSet, &r.Edge, &r.Italic);
    return r;
  };
  struct Case {
    const char* Name;
    std::function<int()> Set;
    std::function<bool(const Read&)> Holds;
  };
  const Case cases[] = {
      {"face", [] { return SetDefaultFontFace("メイリオ"); }, [](const Read& r) { return std::string(r.Face) == "メイリオ"; }},
      {"size", [] { return SetDefaultFontSize(24); }, [](const Read& r) { return r.Size == 24; }},
      {"thickness", [] { return SetDefaultFontThickness(8); }, [](const Read& r) { return r.Thickness == 8; }},
      {"type", [] { return SetDefaultFontType(FontTypeAntialiased); },
       [](const Read& r) { return r.Type == FontTypeAntialiased; }},
      // An outline size turns an anti-aliased type into its edged form.
      {"edge", [] { return SetDefaultFontEdgeSize(3); },
       [](const Read& r) { return r.Type == FontTypeAntialiasedEdge && r.Edge == 3; }},
      {"italic", [] { return SetDefaultFontItalic(1); }, [](const Read& r) { return r.Italic == 1; }},
      {"character set", [] { return SetDefaultFontCharSet(EngineCharset_Big5); },
       [](const Read& r) { return r.CharSet == EngineCharset_Big5; }},
  };
  for (const Case& c : cases) {
    int lost = 7;
    ASSERT_EQ(0, SetFontLostFlag(DefaultFontHandle, &lost)) << c.Name;
    EXPECT_EQ(0, c.Set()) << c.Name;
    EXPECT_EQ(1, lost) << c.Name << ": the old default font is gone";
    EXPECT_TRUE(c.Holds(read())) << c.Name;
    SetFontLostFlag(DefaultFontHandle, nullptr);
  }
  // Every setting made so far holds together.
  Read all = read();
  EXPECT_EQ(24, all.Size);
  EXPECT_EQ(8, all.Thickness);
  EXPECT_EQ(1, all.Italic);

  int lost = 7;
  SetFontLostFlag(DefaultFontHandle, &lost);
  int width = GetTextWidthWithFont("abc", -1, DefaultFontHandle, 0);
  EXPECT_EQ(0, SetDefaultFontSpacing(4));
  EXPECT_EQ(0, lost);
  EXPECT_EQ(4, GetFontSpacing(DefaultFontHandle));
  EXPECT_EQ(width + 12, GetTextWidthWithFont("abc", -1, DefaultFontHandle, 0));
  SetFontLostFlag(DefaultFontHandle, nullptr);
  // A delete-all makes the default font again with the spacing.
  DeleteAllFonts();
  EXPECT_EQ(4, GetFontSpacing(DefaultFontHandle));
  SetDefaultFont("", 16, 6, FontTypeNormal, -1, 1, 0);
  SetDefaultFontSpacing(0);
}

// Before start-up the default-font setters are only recorded; the first use makes the font.
using DefaultFontBeforeStartUp = EngineTest;

TEST_F(DefaultFontBeforeStartUp, SettingsAreRecordedForTheFirstUse) {
  EXPECT_EQ(0, SetDefaultFontSize(28));
  EXPECT_EQ(0, SetDefaultFontType(FontTypeEdge));
  EXPECT_EQ(0, SetDefaultFontEdgeSize(2));
  EXPECT_EQ(0, SetDefaultFontSpacing(1));
  Start();
  int size = 0, type = 0, edge = 0;
  EXPECT_EQ(0, GetFontCreateParameters(DefaultFontHandle, nullptr, &size, nullptr, &type, nullptr, &edge, nullptr));
  EXPECT_EQ(28, size);
  EXPECT_EQ(FontTypeEdge, type);
  EXPECT_EQ(2, edge);
  EXPECT_EQ(1, GetFontSpacing(DefaultFontHandle));
  SetDefaultFont("", 16, 6, FontTypeNormal, -1, 1, 0);
  SetDefaultFontSpacing(0);
}

// ---------------------------------------------------------------- Drawing text

class TextTest : public FontTest {
 protected:
  void SetUp() override {
    FontTest::SetUp();
    ASSERT_EQ(SelectDrawTarget(-2), 0);
    // Inked counts pixels that are not black, so tests that measure ink need a black background.
    SetClearColor(0, 0, 0);
    ClearDrawTarget(nullptr);
  }
  // Pixels that are not black, and their bounding box.
  static int Inked(const std::vector<uint32_t>& px, int* left = nullptr, int* top = nullptr) {
    // The bounds start at 1 << 30 so that the first inked pixel replaces them. On an empty picture
    // left and top keep that value, so check the count before using them.
    int n = 0, l = 1 << 30, t = 1 << 30;
    // The picture is read as 640 x 480, row after row, and px must hold that many pixels. The top
    // byte of each pixel is masked out and does not count as ink.
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x)
        if ((px[static_cast<size_t>(y) * 640 + x] & 0xFFFFFF) != 0) {
          ++n;
          l = x < l ? x : l;
          t = y < t ? y : t;
        }
    if (left) *left = l;
    if (top) *top = t;
    return n;
  }
};

TEST_F(TextTest, NothingToDrawAndBadHandles) {
  int white = MakeColorCode(255, 255, 255);
  EXPECT_EQ(DrawTextWithFont(10, 10, "", white, DefaultFontHandle, 0, 0), 0);
  EXPECT_EQ(DrawTextWithFont(10, 10, nullptr, white, DefaultFontHandle, 0, 0), 0);
  EXPECT_EQ(DrawTextWithFont(10, 10, "   ", white, DefaultFontHandle, 0, 0), 0);
  EXPECT_EQ(Inked(Screenshot()), 0);
  // Handles that name no usable font give -1 and write nothing: a program asks every frame,
  // and a font made in the background is asked for until it is ready.
  int deleted = CreateFontToHandle(nullptr, 14, -1, -1, -1, -1, 0, -1);
  ASSERT_GE(deleted, 0);
  ASSERT_EQ(ReleaseHandle(deleted), 0);
  int loading = CreateFontToHandle(nullptr, 15, -1, -1, -1, -1, 0, -1);
  ASSERT_GE(loading, 0);
  ASSERT_EQ(BeginHandleLoad(loading, -1), 0);  // as while its creation runs on a loader
  int graph = CreateEmptyGraph(4, 4, 0);
  ASSERT_GE(graph, 0);
  size_t logBefore = ReadWholeFile(Folder + "/Log.txt").size();
  const struct {
    const char* What;
    int Handle;
  } bad[] = {{"no handle", -1}, {"made up", 0x12345}, {"a graph", graph}, {"deleted", deleted},
             {"still loading", loading}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.What);
    EXPECT_EQ(DrawTextWithFont(10, 10, "a", white, b.Handle, 0, 0), -1);
    EXPECT_EQ(DrawFormattedTextWithFont(10, 10, white, b.Handle, "%d", 5), -1);
    EXPECT_EQ(GetTextWidthWithFont("a", -1, b.Handle, 0), -1);
  }
  EXPECT_EQ(ReadWholeFile(Folder + "/Log.txt").substr(logBefore), "");
  EXPECT_EQ(Inked(Screenshot()), 0);
  ASSERT_EQ(EndHandleLoad(loading), 0);
  EXPECT_EQ(DrawTextWithFont(10, 10, "a", white, loading, 0, 0), 0);
  EXPECT_GT(GetTextWidthWithFont("a", -1, loading, 0), 0);
}

TEST_F(TextTest, WidthsFollowAdvanceAndSpacing) {
  int h = CreateFontToHandle("メイリオ", 20, 6, FontTypeAntialiased, -1, -1, 0, -1);
  int abc = GetTextWidthWithFont("abc", -1, h, 0);
  EXPECT_GT(abc, 0);
  // The second argument limits how much of the text is measured and -1 takes it whole, so the
  // first three of "abcdef" are as wide as "abc".
  EXPECT_EQ(GetTextWidthWithFont("abcdef", 3, h, 0), abc);
  SetFontSpacing(2, h);
  EXPECT_EQ(GetTextWidthWithFont("abc", -1, h, 0), abc + 6);  // after every character
  SetFontSpacing(0, h);
  int a = GetTextWidthWithFont("a", -1, h, 0), space = GetTextWidthWithFont(" ", -1, h, 0);
  // Widths simply add up: there is no kerning between neighbours, and a space counts with its own
  // advance.
  EXPECT_EQ(GetTextWidthWithFont("a a", -1, h, 0), 2 * a + space);
}

TEST_F(TextTest, ColourTimesBrightnessAndBrightnessKept) {
  int h = CreateFontToHandle("メイリオ", 40, 6, FontTypeAntialiased, -1, -1, 0, -1);
  SelectDrawBrightness(255, 128, 0);
  ASSERT_EQ(DrawTextWithFont(20, 20, "■", MakeColorCode(255, 255, 255), h, 0, 0), 0);
  int r, g, b;
  // Read back after drawing, because drawing text must leave the caller's brightness as it was.
  GetDrawBrightness(&r, &g, &b);
  EXPECT_EQ(r, 255);
  EXPECT_EQ(g, 128);
  EXPECT_EQ(b, 0);
  SelectDrawBrightness(255, 255, 255);
  std::vector<uint32_t> px = Screenshot();
  // The middle of the square is fully covered: orange.
  uint32_t inside = 0;
  // Keeps the pixel with the most red. Red is at full brightness, so this is the pixel with the
  // greatest coverage.
  for (uint32_t p : px) inside = ((p >> 16) & 0xFF) > ((inside >> 16) & 0xFF) ? p : inside;
  EXPECT_GE((inside >> 16) & 0xFF, 250u);
  // Full coverage in this font is alpha 252, so white under green brightness 128 lands near 128 *
  // 252 / 255, about 126. The tolerance of 4 leaves room for that and for rounding.
  EXPECT_NEAR(static_cast<int>((inside >> 8) & 0xFF), 128, 4);
  EXPECT_EQ(inside & 0xFF, 0u);
}

TEST_F(TextTest, OutlineGoesUnderTheBody) {
  int h = CreateFontToHandle("メイリオ", 40, 6, FontTypeAntialiasedEdge, -1, 3, 0, -1);
  ASSERT_EQ(DrawTextWithFont(20, 20, "■", MakeColorCode(255, 255, 255), h, MakeColorCode(255, 0, 0), 0), 0);
  std::vector<uint32_t> px = Screenshot();
  int white = 0, red = 0;
  // Exact white and exact red are counted. Antialiased pixels where the two mix belong to neither.
  for (uint32_t p : px) {
    if ((p & 0xFFFFFF) == 0xFFFFFF) ++white;
    if ((p & 0xFFFFFF) == 0xFF0000) ++red;
  }
  EXPECT_GT(white, 100);  // the body covers the outline's inner part
  EXPECT_GT(red, 50);     // a ring of outline stays around it
}

// One call draws 26 different letters with a cache too small for them, so cells are reused in the
// middle of the string. Glyphs already placed must keep their look, and the result must equal that
// of the font with the larger cache.
TEST_F(TextTest, MoreCharactersThanTheCacheHolds) {
  int big = CreateFontToHandle("メイリオ", 16, 6, FontTypeAntialiased, -1, -1, 0, -1);
  // Set after the first font is made, so that the small count applies to the second one alone.
  SetFontCacheCharCount(1);
  int small = CreateFontToHandle("メイリオ", 16, 6, FontTypeAntialiased, -1, -1, 0, -1);
  // Without this the alphabet might fit the cache and the test would prove nothing about reuse.
  ASSERT_LT(Font(small)->GlyphCapacity, 26);
  const char* text = "abcdefghijklmnopqrstuvwxyz";
  ASSERT_EQ(DrawTextWithFont(0, 0, text, MakeColorCode(255, 255, 255), big, 0, 0), 0);
  std::vector<uint32_t> expected = Screenshot();
  ClearDrawTarget(nullptr);
  ASSERT_EQ(DrawTextWithFont(0, 0, text, MakeColorCode(255, 255, 255), small, 0, 0), 0);
  EXPECT_TRUE(Screenshot() == expected);
  EXPECT_GT(Inked(expected), 200);
}

TEST_F(TextTest, HeightAdjustLiftsTheText) {
  int h = CreateFontToHandle("メイリオ", 40, 6, FontTypeAntialiased, -1, -1, 0, -1);
  FontHandleData* f = Font(h);
  // The lift is HeightAdjust / 2 in integers, so a value of 1 would give 0 and show no lift.
  ASSERT_GT(f->HeightAdjust, 1);
  DrawTextWithFont(100, 100, "■", MakeColorCode(255, 255, 255), h, 0, 0);
  int top = 0;
  Inked(Screenshot(), nullptr, &top);
  GlyphRecord* g = Cache(h, "■");
  // Half the added leading is taken off the top. With HeightAdjust 7 and OffsetY 5, text drawn at
  // y 100 has its first ink at 100 - 3 + 5 = 102.
  EXPECT_EQ(top, 100 - f->HeightAdjust / 2 + g->OffsetY);
}


// ---------------------------------------------------------------- Cache graphs and settings

// The glyph cache graph is made with settings of its own: whatever the program set for its
// graphs, text looks the same.
TEST_F(TextTest, CacheGraphIgnoresTheProgramsGraphSettings) {
  int white = MakeColorCode(255, 255, 255), red = MakeColorCode(255, 0, 0);
  // Makes new fonts on each call, since the graph settings under test can matter just when a cache
  // graph is created, and releases them so that one case leaves nothing for the next.
  auto drawFonts = [&]() {
    ClearDrawTarget(nullptr);
    // One of each cache kind: alpha-tested 16-bit, and 32-bit with alpha and an outline half.
    const int types[] = {FontTypeNormal, FontTypeAntialiasedEdge};
    int y = 10;
    for (int type : types) {
      // The low bit of the type is used as the mark of an edge font. Plain types get -1, because
      // an edge size of 2 would turn them into edge types.
      int h = CreateFontToHandle("メイリオ", 24, 6, type, -1, (type & 1) ? 2 : -1, 0, -1);
      EXPECT_GE(h, 0);
      EXPECT_EQ(DrawTextWithFont(10, y, "Aあ■g", white, h, red, 0), 0);
      ReleaseHandle(h);
      y += 40;
    }
    return Screenshot();
  };
  std::vector<uint32_t> expected = drawFonts();
  ASSERT_GT(Inked(expected), 500);
  struct Case {
    const char* Name;
    void (*Set)();
  };
  const Case cases[] = {
      {"no alpha test", [] { SetGraphUseAlphaTest(0); }},
      {"draw targets", [] { SetGraphDrawTargetMode(1, 0); }},
      {"draw targets with alpha", [] { SetGraphDrawTargetMode(1, 1); }},
      {"16-bit graphs", [] { SetNewGraphBitDepth(16); }},
      {"graphs with alpha", [] { SetNewGraphAlpha(1); }},
      {"white is transparent", [] { SetGraphTransparentColor(255, 255, 255); }},
      {"no transparent colour", [] { SetUseTransparentColor(0); }},
      {"small textures", [] { SetMaxGraphTextureSize(16); }},
      {"mip chains", [] { SetGraphMipLevels(-1); }},
      {"dithering", [] { SetGraphDitherMode(1); }},
  };
  for (const Case& c : cases) {
    c.Set();
    std::vector<uint32_t> shot = drawFonts();
    // Comes after drawFonts, which creates its fonts under the changed settings, and before the
    // next case, which must start from the defaults.
    ResetGraphCreateSettings();
    EXPECT_TRUE(shot == expected) << c.Name;
  }
}

// Fonts made in the background pass their settings to the cache graph: the process-wide
// graph settings the program reads never change under it. They are watched from before the
// first font is queued until the last is made, however quickly the workers get through them.
TEST_F(FontTest, BackgroundCreationLeavesGraphSettingsAlone) {
  std::atomic<bool> stop{false};
  std::atomic<int> samples{0}, seenChanged{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      GraphCreateSettings s;
      GetGraphCreateSettings(&s);
      if (s.NewGraphBitDepth != 0 || s.NewGraphAlpha != 0 || s.UseTransparentColor != 1) ++seenChanged;
      ++samples;
      std::this_thread::yield();  // the workers run at the lowest priority
    }
  });
  struct Join {
    std::atomic<bool>& Stop;
    std::thread& Thread;
    ~Join() {
      Stop = true;
      Thread.join();
    }
  } join{stop, watcher};
  ASSERT_TRUE(WaitFor([&] { return samples.load() > 0; })) << "the watcher never ran";
  SetUseAsyncLoad(1);
  std::vector<int> handles;
  for (int i = 0; i < 6; ++i) handles.push_back(CreateFontToHandle("メイリオ", 100, 6, FontTypeAntialiasedEdge, -1, 2, 0, -1));
  SetUseAsyncLoad(0);
  ASSERT_EQ(WaitForAllAsyncLoads(), 0);
  int watched = samples.load();
  ASSERT_TRUE(WaitFor([&] { return samples.load() > watched; })) << "the watcher stopped";
  EXPECT_EQ(seenChanged.load(), 0);
  for (int h : handles) EXPECT_EQ(IsValidFont(h), 1);
}

// With background loading on, a cache made on the main thread (the default font, a lost
// cache made again, fonts rebuilt with the device) is whole at once: outlines included.
TEST_F(TextTest, CachesMadeWhileBackgroundLoadingIsOn) {
  int white = MakeColorCode(255, 255, 255), red = MakeColorCode(255, 0, 0);
  ASSERT_EQ(SetDefaultFont("メイリオ", 24, 6, FontTypeAntialiasedEdge, -1, 2, 0), 0);
  auto draw = [&]() {
    ClearDrawTarget(nullptr);
    EXPECT_EQ(DrawTextWithFont(10, 10, "Aあ■g", white, DefaultFontHandle, red, 0), 0);
    return Screenshot();
  };
  std::vector<uint32_t> expected = draw();
  int reds = 0;
  for (uint32_t p : expected) reds += (p & 0xFFFFFF) == 0xFF0000;
  // Makes sure the reference picture really shows an outline, as a missing one in both pictures
  // would otherwise compare equal.
  ASSERT_GT(reds, 50);
  struct Case {
    const char* Name;
    void (*Make)();
  };
  // Each action makes the default font's cache go away or be made again, yet ends with the same
  // settings, so the picture must not change. The size goes to 25 and back to 24 for this reason,
  // and a device rebuild is followed by selecting the draw target again.
  const Case cases[] = {
      {"delete all fonts", [] { DeleteAllFonts(); }},
      {"lost cache", [] { ReleaseGraph(LookupFont(DefaultFontHandle)->CacheGraph); }},
      {"device rebuild", [] { RebuildGraphicsDevice(); SelectDrawTarget(-2); }},
      {"default settings changed", [] { SetDefaultFontSize(25); SetDefaultFontSize(24); }},
  };
  // Taken after the reference was drawn, so the default font's own cache graphs are already part
  // of the count.
  int graphs = GetHandleCount(HandleType::Graph);
  for (const Case& c : cases) {
    SetUseAsyncLoad(1);
    c.Make();
    // Draws while background loading is still on and before the wait. A cache left to a worker
    // would be missing glyphs or outlines here.
    std::vector<uint32_t> shot = draw();
    SetUseAsyncLoad(0);
    ASSERT_EQ(WaitForAllAsyncLoads(), 0);
    FontHandleData* f = LookupFont(DefaultFontHandle);
    ASSERT_NE(f, nullptr) << c.Name;
    EXPECT_GE(f->EdgeGraph, 0) << c.Name;
    EXPECT_TRUE(shot == expected) << c.Name;
    EXPECT_EQ(GetHandleCount(HandleType::Graph), graphs) << c.Name;  // nothing of the old cache left
  }
}

// Settings given with -1 or an edge size above 1 on a type without edge describe the font
// that was made: using the default font does not make it again.
TEST_F(FontTest, DefaultFontIsKeptWhileItsSettingsHold) {
  struct Case {
    const char* Face;
    int Size, Thickness, Type, CharSet, Edge, Italic;
  };
  const Case cases[] = {
      {"", -1, 6, FontTypeNormal, 1, 1, 0},
      {"", 16, -1, FontTypeNormal, 1, 1, 0},
      {"", 16, 6, -1, 1, 1, 0},
      {"", 16, 6, FontTypeEdge, 1, -1, 0},
      {"", 16, 6, FontTypeNormal, 1, 3, 0},
      {"", 16, 6, FontTypeAntialiased, 1, 2, 0},
      {"", 16, 6, FontTypeNormal, -1, 1, 0},
      {"メイリオ", 20, 6, FontTypeAntialiased, -1, -1, 1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SetDefaultFont(c.Face, c.Size, c.Thickness, c.Type, c.CharSet, c.Edge, c.Italic), 0);
    // Starts at 7, so the check for 0 also proves that the flag was written. A font made again
    // would leave 1.
    int lost = 7;
    ASSERT_EQ(SetFontLostFlag(DefaultFontHandle, &lost), 0);
    EXPECT_EQ(GetFontSize(DefaultFontHandle), c.Size == -1 ? 16 : c.Size);
    // Measuring uses the default font, which is the moment when its settings are compared with
    // those of the font that was made.
    EXPECT_GT(GetTextWidthWithFont("ab", -1, DefaultFontHandle, 0), 0);
    EXPECT_EQ(lost, 0) << c.Face << " size " << c.Size << " thickness " << c.Thickness << " type " << c.Type
                       << " charset " << c.CharSet << " edge " << c.Edge;
    // The flag is a local of this loop pass, so it is unregistered before it goes out of scope;
    // the engine would otherwise write through a dead pointer later.
    SetFontLostFlag(DefaultFontHandle, nullptr);
  }
  // A real change still makes it again.
  int lost = 7;
  SetFontLostFlag(DefaultFontHandle, &lost);
  SetDefaultFontSize(30);
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(GetFontSize(DefaultFontHandle), 30);
}

// A default font whose character set is automatic is made again when the engine's character
// set changes under it, though none of its own settings did.
TEST_F(FontTest, DefaultFontFollowsTheEngineCharset) {
  // Saves the character set when constructed and restores it on leaving the test, also when an
  // ASSERT returns early.
  struct CharsetScope {
    int Saved = GetEngineCharset();
    ~CharsetScope() { SetEngineCharset(Saved); }
  } scope;
  SetEngineCharset(1);
  ASSERT_EQ(SetDefaultFont("", 16, 6, FontTypeNormal, -1, 1, 0), 0);
  // The font is set up under 1, so the first pass changes nothing, 3 must replace it, and the last
  // 1 must replace it again. Asking for the parameters is enough to bring the font up to date.
  for (int charset : {1, 3, 1}) {
    SetEngineCharset(charset);
    int made = -1;
    ASSERT_EQ(GetFontCreateParameters(DefaultFontHandle, nullptr, nullptr, nullptr, nullptr, &made, nullptr, nullptr), 0);
    EXPECT_EQ(made, charset);
  }
}

// Fonts that keep their glyphs in memory (asked for, or because no cache texture could be
// made) draw them: the same pixels as a 16-bit texture cache.
TEST_F(TextTest, MemoryCacheFontsDraw) {
  int white = MakeColorCode(255, 255, 255), red = MakeColorCode(255, 0, 0);
  const char* text = "Aあ■g ";
  const int types[] = {FontTypeNormal, FontTypeEdge, FontTypeAntialiased, FontTypeAntialiased4x4,
                       FontTypeAntialiasedEdge, FontTypeAntialiased8x8Edge};
  // The texture cache is set to 16 bits because the memory cache is expected to match that format,
  // not the 32-bit one.
  SetFontCacheBitDepth(16);
  for (int type : types) {
    int edge = (type & 1) ? 2 : -1;
    // The cache kind is fixed at creation, so the switch is set just before each of the two fonts,
    // which are otherwise alike.
    SetFontCacheUsesTexture(1);
    int texture = CreateFontToHandle("メイリオ", 24, 6, type, -1, edge, 0, -1);
    SetFontCacheUsesTexture(0);
    int memory = CreateFontToHandle("メイリオ", 24, 6, type, -1, edge, 0, -1);
    ASSERT_TRUE(texture >= 0 && memory >= 0);
    ASSERT_EQ(GetFontUsesTextureCache(memory), 0);
    ClearDrawTarget(nullptr);
    ASSERT_EQ(DrawTextWithFont(10, 10, text, white, texture, red, 0), 0);
    std::vector<uint32_t> expected = Screenshot();
    ClearDrawTarget(nullptr);
    EXPECT_EQ(DrawTextWithFont(10, 10, text, white, memory, red, 0), 0) << type;
    std::vector<uint32_t> shot = Screenshot();
    EXPECT_GT(Inked(shot), 300) << type;
    if (type == FontTypeAntialiasedEdge || type == FontTypeAntialiased8x8Edge) {
      // The memory cache keeps the strongest outline level, the texture its sum: the same
      // shape, the same body.
      int inkedBoth = 0, inkedOne = 0;
      for (size_t i = 0; i < shot.size(); ++i) {
        bool a = (shot[i] & 0xFFFFFF) != 0, b = (expected[i] & 0xFFFFFF) != 0;
        inkedBoth += a && b;
        inkedOne += a != b;
        // Where the texture font drew pure white body, the memory font must do the same. Only the
        // outline's strength may differ.
        if ((expected[i] & 0xFFFFFF) == 0xFFFFFF) {
          EXPECT_EQ(shot[i] & 0xFFFFFF, 0xFFFFFFu) << i;
        }
      }
      // Fewer than one pixel inked in just one picture is allowed for every 20 inked in both. With
      // 1000 shared pixels, 49 such differences pass and 50 fail.
      EXPECT_LT(inkedOne * 20, inkedBoth) << type;
    } else {
      EXPECT_TRUE(shot == expected) << type;
    }
    ReleaseHandle(texture);
    ReleaseHandle(memory);
  }
  SetFontCacheBitDepth(32);
}

// The cache stays within the device's texture limit; a cell that cannot fit is refused.
TEST_F(TextTest, CacheSizeBoundedByTheTextureLimit) {
  int limit = GetDeviceCaps()->TextureSizeLimit;
  struct Case {
    int Size, Type, Edge;
    bool Made;
  };
  // An edge font keeps bodies and outlines side by side and needs twice the width. That is why
  // size 2048 is accepted plain and refused with an edge.
  const Case cases[] = {
      {2048, FontTypeNormal, -1, true},
      {1200, FontTypeAntialiasedEdge, 2, true},
      {2048, FontTypeEdge, 1, false},
  };
  for (const Case& c : cases) {
    int h = CreateFontToHandle("メイリオ", c.Size, 6, c.Type, -1, c.Edge, 0, -1);
    if (!c.Made) {
      EXPECT_EQ(h, -1) << c.Size;
      EXPECT_NE(Log().find("フォントのキャッシュがテクスチャの大きさの上限に収まりません"), std::string::npos);
      continue;
    }
    ASSERT_GE(h, 0) << c.Size;
    FontHandleData* f = Font(h);
    EXPECT_LE(f->CacheImage.Width, limit) << c.Size;
    EXPECT_LE(f->CacheImage.Height, limit) << c.Size;
    EXPECT_GE(f->GlyphCapacity, 1) << c.Size;
    // Capacity may not exceed the whole cells that fit the body area, or a glyph would be placed
    // outside the cache.
    EXPECT_LE(f->GlyphCapacity, (f->CacheWidth / f->CellSize) * (f->CacheHeight / f->CellSize)) << c.Size;
    // More distinct characters than cells still draw.
    EXPECT_EQ(DrawTextWithFont(-200, -200, "■■■■", MakeColorCode(255, 255, 255), h, 0, 0), 0);
    EXPECT_GT(Inked(Screenshot()), 1000) << c.Size;
    ClearDrawTarget(nullptr);
    ReleaseHandle(h);
  }
}

// Vertical text is the horizontal glyph turned a quarter clockwise, pixel for pixel: no
// row doubled or dropped by a half-pixel shift.
TEST_F(TextTest, VerticalTextIsTheGlyphTurned) {
  int h = CreateFontToHandle("メイリオ", 40, 6, FontTypeAntialiased, -1, -1, 0, -1);
  FontHandleData* f = Font(h);
  ASSERT_NE(f, nullptr);
  int white = MakeColorCode(255, 255, 255);
  ASSERT_EQ(DrawTextWithFont(100, 100, "あ", white, h, 0, 0), 0);
  std::vector<uint32_t> across = Screenshot();
  ClearDrawTarget(nullptr);
  ASSERT_EQ(DrawTextWithFont(300, 100, "あ", white, h, 0, 1), 0);
  std::vector<uint32_t> down = Screenshot();
  GlyphRecord* g = Cache(h, "あ");
  ASSERT_NE(g, nullptr);
  int x0 = 100 + g->OffsetX, y0 = 100 - f->HeightAdjust / 2 + g->OffsetY;
  // A quarter turn clockwise puts glyph row 0 in the rightmost column and glyph column 0 in the
  // top row. With HeightAdjust 6, LineHeight 40 and OffsetY 5, right is 300 - 3 + 40 - 5 = 332, so
  // row 0 is expected in column 331.
  int right = 300 - f->HeightAdjust / 2 + f->LineHeight - g->OffsetY, top = 100 + g->OffsetX;
  for (int gy = 0; gy < g->Height; ++gy)
    for (int gx = 0; gx < g->Width; ++gx)
      ASSERT_EQ(across[static_cast<size_t>(y0 + gy) * 640 + x0 + gx],
                down[static_cast<size_t>(top + gx) * 640 + right - 1 - gy])
          << gx << "," << gy;
  // The loop compares just the glyph's box; equal totals show that neither picture has ink outside
  // it.
  EXPECT_EQ(Inked(across), Inked(down));
}

// Formatted text longer than its buffer is cut before a double-byte character that would
// not fit, never inside it.
TEST_F(TextTest, FormattedTextCutOnACharacterBoundary) {
  int h = CreateFontToHandle("メイリオ", 20, 6, FontTypeAntialiased, -1, -1, 0, -1);
  int white = MakeColorCode(255, 255, 255);
  struct Case {
    int Spaces;
    const char* Tail;
    const char* Kept;
  };
  // The buffer has room for 2047 bytes of text and these characters take two each. 2045 + 2 fits
  // exactly, 2046 + 2 does not, 2044 + 4 keeps the first of two, and 2045 + 3 keeps the 'a'.
  const Case cases[] = {
      {2045, "あ", "あ"},     // exactly fills the buffer
      {2046, "あ", ""},       // the lead byte alone would fit: cut before it
      {2044, "あい", "あ"},
      {2045, "aあ", "a"},
  };
  for (const Case& c : cases) {
    std::string spaces(static_cast<size_t>(c.Spaces), ' ');
    // Moves the start left by the width of the spaces, so the tail begins at x 200 where it can be
    // seen, though it follows some two thousand characters.
    int x = 200 - GetTextWidthWithFont(spaces.c_str(), -1, h, 0);
    ClearDrawTarget(nullptr);
    ASSERT_EQ(DrawTextWithFont(x, 100, (spaces + c.Kept).c_str(), white, h, 0, 0), 0);
    std::vector<uint32_t> expected = Screenshot();
    ClearDrawTarget(nullptr);
    EXPECT_EQ(DrawFormattedTextWithFont(x, 100, white, h, "%s%s", spaces.c_str(), c.Tail), 0) << c.Spaces;
    EXPECT_TRUE(Screenshot() == expected) << c.Spaces << " " << c.Kept;
  }
  // A character cut in half could also show up as a failure to build the text cache, so the log
  // must not mention one.
  EXPECT_EQ(Log().find("テキストキャッシュの作成に失敗しました"), std::string::npos);
}


// Text through the glyph runs and through the general path (one clipped draw per glyph, the
// general rasteriser): the same bytes, for the text benchmark's frame, plain and edged, and
// for other looks, cache formats and placements.
class TextFastPathTest : public TextTest {
 protected:
  void TearDown() override {
    SetDrawFastPaths(1);
    TextTest::TearDown();
  }
  // Draws one frame by the chosen path on a cleared target. The background is not black, so a
  // black outline shows up in the comparison too.
  std::vector<uint32_t> Frame(bool fast, const std::function<void()>& draw) {
    SetDrawFastPaths(fast ? 1 : 0);
    SetClearColor(30, 60, 90);
    ClearDrawTarget(nullptr);
    draw();
    // Batched vertices are drawn while the chosen path is still selected, before the switch goes
    // back on.
    FlushVertexBatch();
    SetDrawFastPaths(1);
    return Screenshot();
  }
  // Runs draw twice, first by the fast path. The callback must therefore put back any blend mode,
  // brightness or clip it sets, or the second frame would start from a different state.
  void ExpectSameFrames(const char* what, const std::function<void()>& draw) {
    std::vector<uint32_t> fast = Frame(true, draw);
    std::vector<uint32_t> general = Frame(false, draw);
    ASSERT_FALSE(fast.empty());
    EXPECT_GT(Inked(fast), 0) << what;
    EXPECT_TRUE(fast == general) << what;
  }
};

const char BenchText[] = "・・・ケルバスのルールと遊び方・・・ EAT & BITE 0123456789";

TEST_F(TextFastPathTest, BenchmarkFramesMatchTheGeneralPath) {
  int plain = CreateFontToHandle("IPAexGothic", 20, -1, FontTypeAntialiased, -1, -1, 0, -1);
  int edged = CreateFontToHandle("IPAexGothic", 20, -1, FontTypeAntialiasedEdge, -1, 2, 0, -1);
  ASSERT_GE(plain, 0);
  ASSERT_GE(edged, 0);
  int white = MakeColorCode(255, 255, 255), black = MakeColorCode(0, 0, 0);
  for (int font : {plain, edged})
    ExpectSameFrames(font == plain ? "plain" : "edged", [&] {
      for (int i = 0; i < 200; ++i) DrawTextWithFont((i * 53) % 120 - 20, (i * 29) % 470 - 5, BenchText, white, font, black, 0);
    });
}

TEST_F(TextFastPathTest, LooksAndCacheFormatsMatchTheGeneralPath) {
  int edged = CreateFontToHandle("メイリオ", 24, 6, FontTypeAntialiasedEdge, -1, 2, 0, -1);
  int thick = CreateFontToHandle("メイリオ", 30, 6, FontTypeAntialiased8x8Edge, -1, 3, 0, -1);
  int bitEdge = CreateFontToHandle("メイリオ", 18, 6, FontTypeEdge, -1, 1, 0, -1);
  SetFontCacheBitDepth(16);
  int sixteen = CreateFontToHandle("メイリオ", 20, 6, FontTypeAntialiasedEdge, -1, 1, 0, -1);
  SetFontCacheBitDepth(32);
  SetFontCacheUsePremultipliedAlpha(1);
  int premultiplied = CreateFontToHandle("メイリオ", 20, 6, FontTypeAntialiased, -1, -1, 0, -1);
  SetFontCacheUsePremultipliedAlpha(0);
  SetMaxGraphTextureSize(64);  // a cache in tiles, glyphs across their seams
  int tiled = CreateFontToHandle("メイリオ", 20, 6, FontTypeAntialiasedEdge, -1, 2, 0, -1);
  SetMaxGraphTextureSize(0);
  struct Look {
    const char* Name;
    int Font, Kind, Strength;
    int R, G, B;  // brightness
    uint32_t Colour, Edge;
  } looks[] = {
      {"coloured body, red outline", edged, BlendNone, 0, 255, 255, 255, MakeColorCode(250, 200, 20), MakeColorCode(255, 0, 0)},
      {"under a brightness", edged, BlendNone, 0, 200, 100, 255, MakeColorCode(255, 255, 255), MakeColorCode(0, 0, 0)},
      {"half strength", edged, BlendAlpha, 120, 255, 255, 255, MakeColorCode(255, 255, 255), MakeColorCode(0, 0, 0)},
      {"additive", edged, BlendAdd, 200, 255, 255, 255, MakeColorCode(90, 160, 255), MakeColorCode(40, 0, 0)},
      {"supersampled, wide outline", thick, BlendNone, 0, 255, 255, 255, MakeColorCode(255, 255, 255), MakeColorCode(0, 0, 0)},
      {"one-bit edge font", bitEdge, BlendNone, 0, 255, 255, 255, MakeColorCode(255, 255, 0), MakeColorCode(0, 0, 255)},
      {"16-bit cache", sixteen, BlendNone, 0, 255, 255, 255, MakeColorCode(255, 255, 255), MakeColorCode(0, 0, 0)},
      {"tiled cache", tiled, BlendNone, 0, 255, 255, 255, MakeColorCode(255, 255, 255), MakeColorCode(0, 0, 0)},
      {"premultiplied cache", premultiplied, BlendPremulAlpha, 255, 255, 255, 255, MakeColorCode(255, 255, 255), 0},
  };
  for (const Look& look : looks) {
    ASSERT_GE(look.Font, 0) << look.Name;
    ExpectSameFrames(look.Name, [&] {
      SelectBlendMode(look.Kind, look.Strength);
      SelectDrawBrightness(look.R, look.G, look.B);
      for (int i = 0; i < 12; ++i) DrawTextWithFont(i * 7 - 30, i * 37, "Ab 漢字 ｶﾅ g_y ■", look.Colour, look.Font, look.Edge, 0);
      SelectBlendMode(BlendNone, 0);
      SelectDrawBrightness(255, 255, 255);
    });
  }
}

TEST_F(TextFastPathTest, PlacementsMatchTheGeneralPath) {
  int edged = CreateFontToHandle("メイリオ", 24, 6, FontTypeAntialiasedEdge, -1, 2, 0, -1);
  SetFontCacheCharCount(1);
  int tiny = CreateFontToHandle("メイリオ", 16, 6, FontTypeAntialiasedEdge, -1, 1, 0, -1);
  SetFontCacheCharCount(0);
  ASSERT_LT(Font(tiny)->GlyphCapacity, 26);
  int white = MakeColorCode(255, 255, 255), black = MakeColorCode(0, 0, 0);
  struct Placement {
    const char* Name;
    std::function<void()> Draw;
  };
  const Placement placements[] = {
      {"off the left and top", [&] { DrawTextWithFont(-37, -11, "ケルバス EAT", white, edged, black, 0); }},
      {"off the right and bottom", [&] { DrawTextWithFont(560, 465, "ケルバス EAT", white, edged, black, 0); }},
      {"near the int limits", [&] {
         DrawTextWithFont(2147483600, 10, "ケルバス", white, edged, black, 0);
         DrawTextWithFont(-2147483600, 40, "ケルバス", white, edged, black, 0);
         DrawTextWithFont(20, 60, "ok", white, edged, black, 0);
       }},
      {"inside a narrow clip", [&] {
         SetDrawClipRect(33, 21, 71, 37);
         DrawTextWithFont(20, 14, "ケルバス", white, edged, black, 0);
         ResetDrawClipRect();
       }},
      {"more characters than the cache holds", [&] {
         DrawTextWithFont(0, 100, "abcdefghijklmnopqrstuvwxyz", white, tiny, black, 0);
       }},
  };
  for (const Placement& p : placements) ExpectSameFrames(p.Name, p.Draw);
}

// Scaled text (its glyphs are stretched quads through the triangle kernels) and text into
// draw-target graphs without and with alpha (the glyph runs into such surfaces): the same
// bytes by the fast paths and by the general path.
TEST_F(TextFastPathTest, ScaledTextAndTextIntoGraphsMatchTheGeneralPath) {
  int edged = CreateFontToHandle("メイリオ", 20, 6, FontTypeAntialiasedEdge, -1, 2, 0, -1);
  int plain = CreateFontToHandle("メイリオ", 18, 6, FontTypeAntialiased, -1, -1, 0, -1);
  ASSERT_GE(edged, 0);
  ASSERT_GE(plain, 0);
  int white = MakeColorCode(255, 255, 255), red = MakeColorCode(255, 0, 0);
  for (int filter : {0, 1})
    ExpectSameFrames(filter ? "scaled, bilinear" : "scaled", [&] {
      SetDrawFilter(filter);
      SelectBlendMode(BlendAlpha, 200);
      for (int i = 0; i < 6; ++i)
        DrawScaledTextWithFont(10.5f + i * 3, 20.25f + i * 70, 0.6 + 0.4 * i, 1.7 - 0.2 * i, "Ab 漢字 ｶﾅ g_y", white, i % 2 ? edged : plain, red, 0);
      DrawScaledTextWithFont(600, 30, 2.5, 2.5, "EAT", white, edged, red, 1);  // vertical
      SelectBlendMode(BlendNone, 0);
      SetDrawFilter(0);
    });
  for (int withAlpha : {0, 1}) {
    SetGraphDrawTargetMode(1, withAlpha);
    int target = CreateEmptyGraph(300, 120, 0);
    SetGraphDrawTargetMode(0, 0);
    ASSERT_GE(target, 0);
    std::string bytes[2];
    for (int fast = 0; fast < 2; ++fast) {
      SetDrawFastPaths(fast);
      ASSERT_EQ(0, SelectDrawTarget(target));
      SetClearColor(30, 60, 90);
      ClearDrawTarget(nullptr);
      for (int i = 0; i < 5; ++i) DrawTextWithFont(i * 9 - 12, i * 25 - 4, "ケルバス EAT & BITE", white, i % 2 ? edged : plain, red, 0);
      WaitForDrawing();
      SoftSurface s;
      ASSERT_TRUE(GetDrawTargetGraphSurface(target, &s));
      for (int y = 0; y < s.Height; ++y)
        bytes[fast].append(reinterpret_cast<const char*>(s.Pixels) + static_cast<size_t>(y) * s.Pitch, static_cast<size_t>(s.Width) * 4);
      ASSERT_EQ(0, SelectDrawTarget(-2));
      SetDrawFastPaths(1);
    }
    EXPECT_TRUE(bytes[0] == bytes[1]) << "into a graph, alpha " << withAlpha;
  }
}
}  // namespace

// ---------------------------------------------------------------- Float and scaled text

namespace {

struct InkBox {
  int Left = 1 << 30, Top = 1 << 30, Right = -1, Bottom = -1;
  int Width() const { return Right - Left + 1; }
  int Height() const { return Bottom - Top + 1; }
};

InkBox BoxOf(const std::vector<uint32_t>& px) {
  InkBox b;
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x)
      if ((px[static_cast<size_t>(y) * 640 + x] & 0xFFFFFF) != 0) {
        b.Left = std::min(b.Left, x);
        b.Top = std::min(b.Top, y);
        b.Right = std::max(b.Right, x);
        b.Bottom = std::max(b.Bottom, y);
      }
  return b;
}

}  // namespace

// Text at float positions follows the pixel-centre rule of every draw: a quarter pixel on is
// the same frame as the whole position, three quarters on moves it by one pixel.
TEST_F(TextTest, FloatPositionsFollowPixelCentres) {
  int h = CreateFontToHandle("メイリオ", 30, 6, FontTypeAntialiasedEdge, -1, 2, 0, -1);
  ASSERT_GE(h, 0);
  int white = MakeColorCode(255, 255, 255), red = MakeColorCode(255, 0, 0);
  struct Case {
    float X, Y;
    int WholeX, WholeY;
  };
  const Case cases[] = {{100.25f, 50.25f, 100, 50}, {100.75f, 50.25f, 101, 50}, {99.75f, 51.25f, 100, 51}};
  for (const Case& c : cases) {
    ClearDrawTarget(nullptr);
    ASSERT_EQ(0, DrawTextWithFont(c.WholeX, c.WholeY, "Aあ■", white, h, red, 0));
    std::vector<uint32_t> expected = Screenshot();
    ClearDrawTarget(nullptr);
    ASSERT_EQ(0, DrawTextWithFontF(c.X, c.Y, "Aあ■", white, h, red, 0));
    std::vector<uint32_t> got = Screenshot();
    EXPECT_GT(Inked(got), 300);
    EXPECT_TRUE(got == expected) << c.X << "," << c.Y;
  }
  EXPECT_EQ(-1, DrawTextWithFontF(0.0f, 0.0f, "a", white, 0x12345, 0, 0));
  EXPECT_EQ(0, DrawTextWithFontF(0.0f, 0.0f, "", white, h, 0, 0));
}

// Scaled text: at scale 1 the float form's frame; scaled by whole numbers under point
// sampling, every glyph texel becomes a block of sx x sy pixels and the advance grows with
// sx, so the frame is the unscaled one enlarged, block for block.
TEST_F(TextTest, ScaledTextIsTheTextEnlarged) {
  int h = CreateFontToHandle("メイリオ", 20, 6, FontTypeAntialiased, -1, -1, 0, -1);
  ASSERT_GE(h, 0);
  int white = MakeColorCode(255, 255, 255);
  const char* text = "■a■";
  ASSERT_EQ(0, DrawTextWithFontF(20.25f, 20.25f, text, white, h, 0, 0));
  std::vector<uint32_t> plain = Screenshot();
  ClearDrawTarget(nullptr);
  ASSERT_EQ(0, DrawScaledTextWithFont(20.25f, 20.25f, 1.0, 1.0, text, white, h, 0, 0));
  EXPECT_TRUE(Screenshot() == plain);
  InkBox one = BoxOf(plain);
  ASSERT_GT(one.Width(), 20);
  struct Case {
    int Sx, Sy;
  };
  for (const Case& c : {Case{2, 2}, Case{3, 1}, Case{1, 2}}) {
    ClearDrawTarget(nullptr);
    ASSERT_EQ(0, DrawScaledTextWithFont(200.25f, 150.25f, c.Sx, c.Sy, text, white, h, 0, 0));
    std::vector<uint32_t> big = Screenshot();
    InkBox box = BoxOf(big);
    ASSERT_EQ(one.Width() * c.Sx, box.Width()) << c.Sx << "x" << c.Sy;
    ASSERT_EQ(one.Height() * c.Sy, box.Height()) << c.Sx << "x" << c.Sy;
    for (int y = 0; y < box.Height(); ++y)
      for (int x = 0; x < box.Width(); ++x)
        ASSERT_EQ(plain[static_cast<size_t>(one.Top + y / c.Sy) * 640 + one.Left + x / c.Sx],
                  big[static_cast<size_t>(box.Top + y) * 640 + box.Left + x])
            << c.Sx << "x" << c.Sy << " at " << x << "," << y;
  }
  EXPECT_EQ(-1, DrawScaledTextWithFont(0.0f, 0.0f, 2.0, 2.0, "a", white, 0x12345, 0, 0));
}
