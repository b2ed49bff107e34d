// Graphs and 2D drawing on a headless engine: loading, tiling, transparency, derived graphs,
// deletion, the restore after a rebuild, and what draws leave in the back buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "UmASyncLoad.h"
#include "UmGraphics.h"
#include "UmScreen.h"
#include "UmSoftBands.h"

namespace {

// The row length At uses to turn (x, y) into an index, so each shot it reads must have rows of 640
// pixels. An x of 640 or more is not refused but runs on into the next row: (640, 0) reads the
// pixel (0, 1).
constexpr int ScreenW = 640;

uint32_t At(const std::vector<uint32_t>& pixels, int x, int y) { return pixels[static_cast<size_t>(y) * ScreenW + x]; }

// An XRGB picture whose pixel (x, y) is Colour(x, y); (1, 1) is black, the transparent colour.
uint32_t Colour(int x, int y) {
  // The only pixel that is 0. All others carry 0x40 in blue, so none can be taken for the black
  // key or for the clear colour 0x80.
  if (x == 1 && y == 1) return 0;
  // Red steps by 7 per column and green by 5 per row, so a draw shifted by one pixel gives other
  // values. Colour(2, 3) is 0x1E2F40: 0x10 + 14, 0x20 + 15, 0x40. The mask wraps red from column
  // 35 on (16 + 245 = 261 becomes 5), and the columns repeat every 256.
  return static_cast<uint32_t>((0x10 + x * 7) & 255) << 16 | static_cast<uint32_t>((0x20 + y * 5) & 255) << 8 | 0x40u;
}

// Fills the picture from Colour, so tests can compute the expected pixel instead of storing it.
// The caller owns the image and has to release it with ReleaseRawImage.
RawImage MakePicture(int w, int h) {
  RawImage image = {};
  CreateXrgb8Image(w, h, &image);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t c = Colour(x, y);
      SetRawImagePixel(&image, x, y, (c >> 16) & 255, (c >> 8) & 255, c & 255, 255);
    }
  return image;
}

// A w x h graph that can be drawn into, with an alpha channel or without.
int MakeTargetGraph(int w, int h, int alpha) {
  SetGraphDrawTargetMode(1, alpha);
  int graph = CreateEmptyGraph(w, h, 0);
  SetGraphDrawTargetMode(0, 0);
  return graph;
}

// Common ground of the drawing tests: they start the screen, load pictures made by Colour, draw,
// and compare a screenshot with Colour again. A test calls StartScreen itself, so one that needs
// other settings before Start can go its own way.
class GraphicsTest : public EngineTest {
 protected:
  // Leaves target -2 selected and filled with 0x000080. Tests rely on that value as the mark of a
  // pixel no draw has touched.
  void StartScreen() {
    Start();
    ASSERT_EQ(0, SelectDrawTarget(-2));
    SetClearColor(0, 0, 0x80);
    ClearDrawTarget(nullptr);
  }
  // Writes a picture file and answers its path.
  std::string WritePicture(const char* name, int w, int h, bool png = true) {
    RawImage image = MakePicture(w, h);
    std::string path = Folder + "/" + name;
    // Both formats are lossless, so the pixels read back from the file can be compared exactly
    // with Colour.
    if (png) SaveRawImagePng(path.c_str(), &image, 1);
    else SaveRawImageBmp(path.c_str(), &image);
    ReleaseRawImage(&image);
    return path;
  }
  // Every pixel of a w x h draw at (x, y): the picture where expected, else the clear colour.
  void ExpectPictureAt(const std::vector<uint32_t>& shot, int x, int y, int w, int h, bool transparent,
                       const char* what) {
    // The first wrong pixel ends the check through ASSERT_EQ, which leaves only this helper; the
    // calling test goes on with its other checks.
    for (int py = 0; py < h; ++py)
      for (int px = 0; px < w; ++px) {
        uint32_t want = Colour(px, py);
        // Only (1, 1) can be 0. In a transparent draw it must still show the clear colour, so this
        // check holds only over a background of 0x80.
        if (transparent && want == 0) want = 0x80;
        ASSERT_EQ(want, At(shot, x + px, y + py)) << what << " at " << px << "," << py;
      }
  }
};

}  // namespace

// With Divide set, a side is covered by power-of-two tiles no larger than the limit. 3000 with
// limit 2048 takes 2048 and pads the remaining 952 to 1024, while 37 with limit 16 takes 16 and 16
// and splits the remaining 5 into 4 and 1 instead of padding it to 8.
TEST(GraphTiles, DivisionOfOneSide) {
  struct Case {
    int Size, Limit, Divide;
    std::vector<int> Tiles;
  };
  const Case cases[] = {
      {640, 4096, 1, {1024}}, {480, 4096, 1, {512}}, {512, 4096, 1, {512}},   {1, 4096, 1, {1}},
      {3000, 2048, 1, {2048, 1024}}, {5000, 4096, 1, {4096, 1024}}, {40, 16, 1, {16, 16, 8}},
      {37, 16, 1, {16, 16, 4, 1}}, {300, 4096, 0, {300}},  // a draw target within the limit keeps its size
      {33, 32, 1, {32, 1}},
  };
  for (const Case& c : cases) {
    int tiles[64];
    int count = DivideTextureSide(c.Size, c.Limit, c.Divide, tiles, 64);
    // The count is used as the end of a range just below, so a zero or negative answer has to stop
    // the test first.
    ASSERT_GT(count, 0) << c.Size;
    EXPECT_EQ(c.Tiles, std::vector<int>(tiles, tiles + count)) << c.Size << " limit " << c.Limit;
  }
}

TEST_F(GraphicsTest, LoadedGraphTilesAndSize) {
  StartScreen();
  std::string path = WritePicture("big.bmp", 640, 480, false);
  // Both sides fit one texture after rounding up to a power of two, 640 to 1024 and 480 to 512, so
  // a single tile is expected.
  int graph = LoadGraphFromFile(path.c_str(), 0);
  ASSERT_GE(graph, 0);
  int w = 0, h = 0;
  EXPECT_EQ(0, QueryGraphSize(graph, &w, &h));
  EXPECT_EQ(640, w);
  EXPECT_EQ(480, h);
  GraphHandleData* record = LookupGraph(graph);
  ASSERT_EQ(1, record->DrawTileCount);
  const DrawTile& tile = record->DrawTiles[0];
  EXPECT_EQ(1024, tile.Tile->TextureWidth);
  EXPECT_EQ(512, tile.Tile->TextureHeight);
  // Entries 2 and 3 of the last corner are texture coordinates of the picture's far edge, not of
  // the texture's: 640 / 1024 = 0.625 and 480 / 512 = 0.9375. With 1.0 here the padding would be
  // drawn too.
  EXPECT_FLOAT_EQ(0.625f, tile.Corners[3][2]);
  EXPECT_FLOAT_EQ(0.9375f, tile.Corners[3][3]);
  // A picture without alpha gets the 32-bit alpha-test format on a 32-bit screen.
  EXPECT_EQ(DeviceFormat_A8R8G8B8, tile.Tile->Texture->Format);
  // A screen number is accepted in place of a graph handle and answers the screen's size.
  EXPECT_EQ(0, QueryGraphSize(-2, &w, &h));
  EXPECT_EQ(640, w);
}

// Draws the same graph with and without the transparent flag, then shows that the black key
// belongs to the graph from its load, not to the draw call.
TEST_F(GraphicsTest, PlainDrawAndTransparentColour) {
  StartScreen();
  int graph = LoadGraphFromFile(WritePicture("p.png", 6, 5).c_str(), 0);
  ASSERT_GE(graph, 0);
  EXPECT_EQ(0, DrawGraphPlain(10, 20, graph, 1));
  EXPECT_EQ(0, DrawGraphPlain(30, 20, graph, 0));
  std::vector<uint32_t> shot = Screenshot();
  ExpectPictureAt(shot, 10, 20, 6, 5, true, "transparent");
  ExpectPictureAt(shot, 30, 20, 6, 5, false, "opaque");
  // The picture is 6 wide and drawn at 10, so it covers columns 10 to 15, and 16 is the first one
  // that must stay clear.
  EXPECT_EQ(0x80u, At(shot, 16, 20));  // nothing beyond the picture

  // With the transparent colour switched off, black is an ordinary colour.
  SetUseTransparentColor(0);
  int opaque = LoadGraphFromFile(WritePicture("q.png", 6, 5).c_str(), 0);
  // The setting is back on before the draw below. Black is drawn there all the same, because the
  // graph was loaded while it was off.
  SetUseTransparentColor(1);
  ASSERT_GE(opaque, 0);
  DrawGraphPlain(50, 20, opaque, 1);
  ExpectPictureAt(Screenshot(), 50, 20, 6, 5, false, "key off");
}

// Compares one picture held in a single texture with the same picture cut into 12. Equal pixels
// mean that the tile seams neither skip nor double a column or row, at normal size and stretched.
TEST_F(GraphicsTest, TiledGraphDrawsLikeOneTexture) {
  StartScreen();
  std::string path = WritePicture("tiles.bmp", 40, 37, false);
  int whole = LoadGraphFromFile(path.c_str(), 0);
  // The limit matters only while the second graph is loaded. It goes back to 0 right after, and
  // the graph keeps its tiles.
  SetMaxGraphTextureSize(16);
  int tiled = LoadGraphFromFile(path.c_str(), 0);
  SetMaxGraphTextureSize(0);
  ASSERT_GE(whole, 0);
  ASSERT_GE(tiled, 0);
  EXPECT_EQ(1, LookupGraph(whole)->DrawTileCount);
  EXPECT_EQ(12, LookupGraph(tiled)->DrawTileCount);  // columns 16 + 16 + 8, rows 16 + 16 + 4 + 1
  DrawGraphPlain(3, 4, whole, 1);
  DrawGraphPlain(100, 4, tiled, 1);
  // Stretched twice as wide (point sampling): each texel covers two pixels in both.
  DrawGraphStretched(3, 100, 83, 137, whole, 1);
  // Doubling the width puts the tile seams at columns 32 and 64 of the draw, where a rounding
  // difference between neighbouring tiles would show as a gap or an overlap.
  DrawGraphStretched(100, 100, 180, 137, tiled, 1);
  std::vector<uint32_t> shot = Screenshot();
  ExpectPictureAt(shot, 100, 4, 40, 37, true, "tiled");
  for (int y = 0; y < 37; ++y)
    for (int x = 0; x < 80; ++x) {
      ASSERT_EQ(At(shot, 3 + x, 4 + y), At(shot, 100 + x, 4 + y)) << x << "," << y;
      ASSERT_EQ(At(shot, 3 + x, 100 + y), At(shot, 100 + x, 100 + y)) << "stretched " << x << "," << y;
    }
}

// A left edge greater than the right one mirrors the picture, while equal edges on either axis
// make the call answer -1.
TEST_F(GraphicsTest, StretchedMirroredAndDegenerate) {
  StartScreen();
  int graph = LoadGraphFromFile(WritePicture("s.png", 3, 2).c_str(), 0);
  ASSERT_GE(graph, 0);
  EXPECT_EQ(0, DrawGraphStretched(0, 0, 6, 4, graph, 0));   // twice the size
  // The edges 23 and 20 cover columns 20 to 22, with the picture's column 2 at 20. DrawGraphTurned
  // at 30 must give the same order of columns.
  EXPECT_EQ(0, DrawGraphStretched(23, 0, 20, 2, graph, 0));  // mirrored
  EXPECT_EQ(0, DrawGraphTurned(30, 0, graph, 0));
  EXPECT_EQ(-1, DrawGraphStretched(5, 5, 5, 9, graph, 0));
  EXPECT_EQ(-1, DrawGraphStretched(5, 5, 9, 5, graph, 0));
  std::vector<uint32_t> shot = Screenshot();
  // Each texel covers a block of 2 by 2 pixels, so the integer division finds it: screen columns 4
  // and 5 both show picture column 2.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(Colour(x / 2, y / 2), At(shot, x, y)) << x << "," << y;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(Colour(2 - x, y), At(shot, 20 + x, y)) << "mirrored " << x << "," << y;
      EXPECT_EQ(Colour(2 - x, y), At(shot, 30 + x, y)) << "turned " << x << "," << y;
    }
}

// Runs each blend kind with one known source colour, 0xC04020, over one known destination,
// 0x208060, so each expected value can be worked out by hand per channel.
TEST_F(GraphicsTest, BlendKindsWithKnownColours) {
  StartScreen();
  // Source: an opaque picture of one colour; destination: the clear colour.
  RawImage solid = {};
  CreateXrgb8Image(4, 4, &solid);
  FillRawImage(&solid, 0xC0, 0x40, 0x20, 255);
  int graph = CreateGraphFromImages(&solid, nullptr);
  ReleaseRawImage(&solid);
  ASSERT_GE(graph, 0);
  SetClearColor(0x20, 0x80, 0x60);
  struct Case {
    int Kind, Strength;
    uint32_t Expected;
  };
  // Expected values per channel. Adding at strength 128 halves the source first: red 0x60 + 0x20 =
  // 0x80, green 0x20 + 0x80 = 0xA0, blue 0x10 + 0x60 = 0x70. Multiplying gives red 192 * 32 / 255
  // = 24, which is 0x18.
  const Case cases[] = {
      {BlendNone, 0, 0xC04020},
      {BlendAlpha, 128, 0x706040},  // s * 128/255 + d * 127/255, rounded
      {BlendAdd, 255, 0xE0C080},
      {BlendAdd, 128, 0x80A070},
      {BlendSubtract, 255, 0x004040},  // d - s, floored at 0
      {BlendMultiply, 255, 0x18200C},
      {BlendKeepDest, 255, 0x208060},
      {BlendInvertDest, 255, 0xA82014},  // s * (255 - d)
      {BlendCopy, 255, 0xC04020},
      {BlendPremulAlpha, 255, 0xC04020},
  };
  for (const Case& c : cases) {
    // The result depends on what is already there, so each case needs a fresh destination;
    // otherwise it would blend with the result of the case before.
    ClearDrawTarget(nullptr);
    SelectBlendMode(c.Kind, c.Strength);
    EXPECT_EQ(0, DrawGraphPlain(5, 5, graph, 1));
    std::vector<uint32_t> shot = Screenshot();
    EXPECT_EQ(c.Expected, At(shot, 6, 6)) << "kind " << c.Kind << " strength " << c.Strength;
    // Column 9 is the first one right of the 4 pixel wide draw at 5. It must keep the clear colour
    // whatever the blend kind is.
    EXPECT_EQ(0x208060u, At(shot, 9, 6)) << "kind " << c.Kind;
  }
  SelectBlendMode(BlendNone, 0);
}

TEST_F(GraphicsTest, AlphaChannelAndCompanionFile) {
  StartScreen();
  // a.png with a_a.png beside it: the companion's red channel is the alpha.
  std::string path = WritePicture("a.png", 4, 1);
  RawImage alpha = {};
  CreateXrgb8Image(4, 1, &alpha);
  const int alphas[4] = {0, 64, 128, 255};
  for (int x = 0; x < 4; ++x) SetRawImagePixel(&alpha, x, 0, alphas[x], 0, 0, 255);
  SaveRawImagePng((Folder + "/a_a.png").c_str(), &alpha, 1);
  ReleaseRawImage(&alpha);
  int graph = LoadGraphFromFile(path.c_str(), 0);
  ASSERT_GE(graph, 0);
  SetClearColor(0, 0, 0);
  ClearDrawTarget(nullptr);
  DrawGraphPlain(0, 0, graph, 1);
  std::vector<uint32_t> shot = Screenshot();
  // Over black, colour x alpha / 255 to the nearest: (16, 32, 64) at 0; (23, 32, 64) at 64 is
  // 5.77, 8.03, 16.06; (30, 32, 64) at 128 is 15.06, 16.06, 32.13; (37, 32, 64) at 255.
  const uint32_t expected[4] = {0x000000, 0x060810, 0x0F1020, 0x252040};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(expected[x], At(shot, x, 0)) << x;
}

// Brightness scales each channel by its own factor out of 255, for graphs and rectangles alike.
// For the colour 255, 200, 100 and the brightness 128, 255, 0 the result is 128, 200, 0, or
// 0x80C800.
TEST_F(GraphicsTest, BrightnessMultipliesColours) {
  StartScreen();
  RawImage white = {};
  CreateXrgb8Image(2, 2, &white);
  FillRawImage(&white, 255, 200, 100, 255);
  int graph = CreateGraphFromImages(&white, nullptr);
  ReleaseRawImage(&white);
  SelectDrawBrightness(128, 255, 0);
  DrawGraphPlain(0, 0, graph, 0);
  // Sets all three channels back to full by one colour code, so the next two draws must show the
  // unchanged colour 0xFFC864. Each draw takes the brightness in force when it is called.
  SelectDrawBrightnessCode(0xFFFFFF);
  DrawGraphPlain(4, 0, graph, 0);
  DrawRectangle(8, 0, 10, 2, MakeColorCode(255, 200, 100), 1);
  SelectDrawBrightness(128, 255, 0);
  DrawRectangle(12, 0, 14, 2, MakeColorCode(255, 200, 100), 1);
  SelectDrawBrightness(255, 255, 255);
  std::vector<uint32_t> shot = Screenshot();
  EXPECT_EQ(0x80C800u, At(shot, 1, 1));
  EXPECT_EQ(0xFFC864u, At(shot, 5, 1));
  EXPECT_EQ(0xFFC864u, At(shot, 9, 1));
  EXPECT_EQ(0x80C800u, At(shot, 13, 1));
}

// Clipping has to cut the picture, not move or squeeze it, and a draw with nothing visible still
// counts as a success.
TEST_F(GraphicsTest, ClippingAtTheDrawAreaAndScreenEdges) {
  StartScreen();
  int graph = LoadGraphFromFile(WritePicture("c.png", 8, 8).c_str(), 0);
  ASSERT_GE(graph, 0);
  // Partly outside the screen: the visible part is the picture's, unmoved.
  EXPECT_EQ(0, DrawGraphPlain(-3, -2, graph, 0));
  EXPECT_EQ(0, DrawGraphPlain(636, 476, graph, 0));
  // Fully outside: nothing drawn, still 0.
  EXPECT_EQ(0, DrawGraphPlain(700, 10, graph, 0));
  EXPECT_EQ(0, DrawGraphStretched(-100, -100, -50, -50, graph, 0));
  std::vector<uint32_t> shot = Screenshot();
  // A draw at (-3, -2) loses 3 columns and 2 rows of the 8 by 8 picture. That leaves 5 by 6
  // pixels, with the picture's (3, 2) in the screen's corner.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 5; ++x) ASSERT_EQ(Colour(x + 3, y + 2), At(shot, x, y)) << x << "," << y;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) ASSERT_EQ(Colour(x, y), At(shot, 636 + x, 476 + y)) << x << "," << y;

  // The draw area cuts a stretched draw without squeezing it.
  ClearDrawTarget(nullptr);
  EXPECT_EQ(0, SetDrawClipRect(110, 105, 200, 200));
  EXPECT_EQ(0, DrawGraphStretched(100, 100, 116, 116, graph, 0));
  shot = Screenshot();
  for (int y = 100; y < 116; ++y)
    for (int x = 100; x < 116; ++x) {
      // The first visible pixel (110, 105) shows texel (5, 2), the one it would show without the
      // clip. Squeezing the whole picture into the area would put texel (0, 0) there.
      uint32_t want = (x >= 110 && y >= 105) ? Colour((x - 100) / 2, (y - 100) / 2) : 0x80u;
      ASSERT_EQ(want, At(shot, x, y)) << x << "," << y;
    }
  // Swapped corners are put in order; an empty area makes draws return 0 and draw nothing.
  EXPECT_EQ(0, SetDrawClipRect(10, 10, 10, 50));
  EXPECT_EQ(0, DrawGraphPlain(0, 0, graph, 0));
  // With an empty area even a handle that names no graph gives 0, so the area is judged before the
  // handle. Elsewhere a bad handle gives -1.
  EXPECT_EQ(0, DrawGraphPlain(0, 0, 12345, 0));
  EXPECT_EQ(0x80u, Screenshot()[0]);
  // The corners come in reverse order, so the area read back must be 0 to 200.
  EXPECT_EQ(0, SetDrawClipRect(200, 200, 0, 0));
  int l, t, r, b;
  GetDrawTargetClip(&l, &t, &r, &b);
  EXPECT_EQ(0, l);
  EXPECT_EQ(200, r);
  EXPECT_EQ(0, ResetDrawClipRect());
}

// Right and lower edges are exclusive for filled and outlined rectangles, and a segment leaves out
// its end point. A box from 10 to 14 therefore covers columns 10 to 13.
TEST_F(GraphicsTest, RectanglesSegmentsAndDots) {
  StartScreen();
  uint32_t red = static_cast<uint32_t>(MakeColorCode(255, 0, 0));
  EXPECT_EQ(0, DrawRectangle(10, 10, 14, 13, red, 1));
  EXPECT_EQ(0, DrawRectangle(30, 10, 35, 15, red, 0));
  EXPECT_EQ(0, DrawSegment(50, 10, 54, 10, red));
  EXPECT_EQ(0, DrawDot(60, 10, red));
  EXPECT_EQ(0, DrawCircle(80, 20, 3, red, 1));
  std::vector<uint32_t> shot = Screenshot();
  for (int y = 9; y < 14; ++y)
    for (int x = 9; x < 15; ++x) {
      bool inside = x >= 10 && x < 14 && y >= 10 && y < 13;
      EXPECT_EQ(inside ? 0xFF0000u : 0x80u, At(shot, x, y)) << "fill " << x << "," << y;
    }
  for (int y = 10; y < 15; ++y)
    for (int x = 30; x < 35; ++x) {
      // The outline of 30 to 35 has its right edge at 34, the last column inside, and not at 35.
      bool edge = x == 30 || x == 34 || y == 10 || y == 14;
      EXPECT_EQ(edge ? 0xFF0000u : 0x80u, At(shot, x, y)) << "outline " << x << "," << y;
    }
  for (int x = 49; x < 56; ++x) EXPECT_EQ(x >= 50 && x < 54 ? 0xFF0000u : 0x80u, At(shot, x, 10)) << "segment " << x;
  EXPECT_EQ(0xFF0000u, At(shot, 60, 10));
  EXPECT_EQ(0x80u, At(shot, 61, 10));
  // With radius 3 about (80, 20) the circle reaches 17 at the top and 83 at the right. The corner
  // (83, 17) is about 4.2 away from the centre and stays clear.
  EXPECT_EQ(0xFF0000u, At(shot, 80, 17));
  EXPECT_EQ(0xFF0000u, At(shot, 83, 20));
  EXPECT_EQ(0x80u, At(shot, 84, 20));
  EXPECT_EQ(0x80u, At(shot, 83, 17));
}

TEST_F(GraphicsTest, ColourCodes) {
  StartScreen();
  EXPECT_EQ(static_cast<int>(0xFFFFFFFFu), MakeColorCode(255, 255, 255));
  EXPECT_EQ(static_cast<int>(0xFF010203u), MakeColorCode(1, 2, 3));
  // Each channel keeps only its low 8 bits, so 257 becomes 1 instead of spilling into the channel
  // above.
  EXPECT_EQ(static_cast<int>(0xFF010203u), MakeColorCode(257, 258, 259));  // low 8 bits
  int r, g, b;
  ColorCodeToRgb(0xFF102030u, &r, &g, &b);
  EXPECT_EQ(0x10, r);
  EXPECT_EQ(0x20, g);
  EXPECT_EQ(0x30, b);
}

// A derived graph is a rectangle of another graph that shares its textures. Its size is cut to the
// source, and its coordinates count from the source's own corner, also when the source is itself
// derived.
TEST_F(GraphicsTest, DerivedGraphs) {
  StartScreen();
  int graph = LoadGraphFromFile(WritePicture("d.bmp", 640, 50, false).c_str(), 0);
  ASSERT_GE(graph, 0);
  // From column 600 only 40 of the 100 columns asked for exist, so the width is cut to 40 and the
  // call still succeeds.
  int part = DeriveGraph(600, 0, 100, 50, graph);
  ASSERT_GE(part, 0);
  int w = 0, h = 0;
  QueryGraphSize(part, &w, &h);
  EXPECT_EQ(40, w);
  EXPECT_EQ(50, h);
  // The offsets add up: 600 + 2 and 0 + 3, so this graph starts at (602, 3) of the picture.
  int inner = DeriveGraph(2, 3, 4, 5, part);
  ASSERT_GE(inner, 0);
  DrawGraphPlain(10, 10, inner, 0);
  std::vector<uint32_t> shot = Screenshot();
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(Colour(602 + x, 3 + y), At(shot, 10 + x, 10 + y)) << x << "," << y;
  EXPECT_EQ(0x80u, At(shot, 14, 10));
  // Rectangles of the source, straight and turned.
  DrawGraphRect(100, 10, 5, 6, 3, 2, graph, 0, 0);
  DrawGraphRectF(120.0f, 10.0f, 5, 6, 3, 2, graph, 0, 0);
  // The last argument turns the rectangle left to right within itself, so source columns 7, 6, 5
  // appear in place of 5, 6, 7.
  DrawGraphRectF(140.0f, 10.0f, 5, 6, 3, 2, graph, 0, 1);
  shot = Screenshot();
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(Colour(5 + x, 6 + y), At(shot, 100 + x, 10 + y)) << x << "," << y;
      EXPECT_EQ(Colour(5 + x, 6 + y), At(shot, 120 + x, 10 + y)) << x << "," << y;
      EXPECT_EQ(Colour(7 - x, 6 + y), At(shot, 140 + x, 10 + y)) << x << "," << y;
    }
  EXPECT_EQ(0x80u, At(shot, 103, 10));
  EXPECT_EQ(0x80u, At(shot, 100, 12));
  struct Bad {
    int X, Y, W, H;
  };
  // A size that reaches too far is cut, but a start that is negative or lies at the source's width
  // or height leaves nothing to derive and is refused.
  for (const Bad& bad : {Bad{-1, 0, 5, 5}, Bad{0, -1, 5, 5}, Bad{640, 0, 5, 5}, Bad{0, 50, 5, 5}})
    EXPECT_EQ(-1, DeriveGraph(bad.X, bad.Y, bad.W, bad.H, graph)) << bad.X << "," << bad.Y;
  EXPECT_EQ(-1, DeriveGraph(0, 0, 5, 5, -1));
  // The source may go first: the derived graph keeps the shared textures alive.
  EXPECT_EQ(0, ReleaseGraph(graph));
  EXPECT_EQ(0, DrawGraphPlain(200, 10, inner, 0));
  EXPECT_EQ(Colour(602, 3), At(Screenshot(), 200, 10));
}

// A lost flag is an int of the caller's: it is set to 0 when registered and to 1 when its graph is
// deleted. Deleting through a derived graph takes its source along, but not a graph with textures
// of its own.
TEST_F(GraphicsTest, DeleteAllAndLostFlags) {
  StartScreen();
  int graph = LoadGraphFromFile(WritePicture("x.png", 8, 8).c_str(), 0);
  int part = DeriveGraph(1, 1, 2, 2, graph);
  int other = CreateEmptyGraph(16, 16, 0);
  ASSERT_GE(graph, 0);
  ASSERT_GE(part, 0);
  ASSERT_GE(other, 0);
  // Starting from 7 makes both writes visible, the 0 on registering and the 1 on deletion.
  int lost[3] = {7, 7, 7};
  EXPECT_EQ(0, SetGraphLostFlag(graph, &lost[0]));
  EXPECT_EQ(0, SetGraphLostFlag(part, &lost[1]));
  EXPECT_EQ(0, SetGraphLostFlag(other, &lost[2]));
  EXPECT_EQ(0, lost[0]);
  // Called with the derived graph, yet the source goes too, because the two share textures. The
  // flag of the separate empty graph has to stay 0.
  EXPECT_EQ(0, ReleaseGraphsSharingTextures(part));
  EXPECT_EQ(1, lost[0]);
  EXPECT_EQ(1, lost[1]);
  EXPECT_EQ(0, lost[2]);
  EXPECT_EQ(-1, QueryGraphSize(graph, nullptr, nullptr));
  EXPECT_EQ(0, DeleteAllGraphs());
  EXPECT_EQ(1, lost[2]);
  EXPECT_EQ(-1, QueryGraphSize(other, nullptr, nullptr));
  EXPECT_EQ(0, GetHandleCount(HandleType::Graph));
  // Operations on handles that are gone, or never were.
  for (int bad : {graph, part, -1, 0, 0x12345678}) {
    EXPECT_EQ(-1, ReleaseGraph(bad)) << bad;
    EXPECT_EQ(-1, DrawGraphPlain(0, 0, bad, 1)) << bad;
    EXPECT_EQ(-1, DrawGraphStretched(0, 0, 5, 5, bad, 1)) << bad;
    EXPECT_EQ(-1, SetGraphLostFlag(bad, nullptr)) << bad;
    EXPECT_EQ(-1, SetDeleteOnDeviceLoss(bad, 1)) << bad;
  }
}

TEST_F(GraphicsTest, MissingAndBrokenFilesAreLogged) {
  StartScreen();
  int before = GetHandleCount(HandleType::Graph);  // the default font's glyph cache
  EXPECT_EQ(-1, LoadGraphFromFile((Folder + "/none.png").c_str(), 0));
  // The bytes begin with the real PNG signature, so the file exists and looks like a PNG, and the
  // load fails only at the content after it. That leads to another log line than a missing file.
  static const char broken[] = "\x89PNG\r\n\x1a\n garbage";
  WriteWholeFile(Folder + "/broken.png", std::string(broken, sizeof(broken) - 1));
  EXPECT_EQ(-1, LoadGraphFromFile((Folder + "/broken.png").c_str(), 0));
  // A failed load must give back the handle it took; otherwise the count would grow with each bad
  // file.
  EXPECT_EQ(before, GetHandleCount(HandleType::Graph));
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("画像ファイル " + Folder + "/none.png がありません")) << log;
  EXPECT_NE(std::string::npos, log.find("右記のグラフィックファイルのロードに失敗しました：" + Folder + "/broken.png"));
}

// After the device is rebuilt, graphs from a file, an image, memory and another graph must all
// show their pictures again under their old handles, while the one marked for deletion is gone.
TEST_F(GraphicsTest, RestoreAfterRebuild) {
  StartScreen();
  int fromFile = LoadGraphFromFile(WritePicture("r.png", 5, 4).c_str(), 0);
  int part = DeriveGraph(1, 1, 3, 3, fromFile);
  RawImage image = MakePicture(5, 4);
  int fromImage = CreateGraphFromImages(&image, nullptr);
  // The image is released before the rebuild, so the graph cannot depend on the caller keeping it.
  ReleaseRawImage(&image);
  std::string bytes = ReadWholeFile(Folder + "/r.png");
  int fromMemory = LoadGraphFromMemory(bytes.data(), bytes.size(), nullptr, 0);
  int dropped = LoadGraphFromFile((Folder + "/r.png").c_str(), 0);
  ASSERT_GE(fromFile, 0);
  ASSERT_GE(part, 0);
  ASSERT_GE(fromImage, 0);
  ASSERT_GE(fromMemory, 0);
  ASSERT_GE(dropped, 0);
  EXPECT_EQ(0, SetDeleteOnDeviceLoss(dropped, 1));
  // Values far from the defaults, so the checks after the rebuild can tell a reset from settings
  // that were merely kept.
  SelectBlendMode(BlendAdd, 100);
  SelectDrawBrightness(1, 2, 3);
  ASSERT_EQ(0, RebuildGraphicsDevice());
  int kind = -1, strength = -1, red = 0, green = 0, blue = 0;
  GetBlendMode(&kind, &strength);
  GetDrawBrightness(&red, &green, &blue);
  EXPECT_EQ(BlendNone, kind);  // the draw settings start again from their defaults
  EXPECT_EQ(0, strength);
  EXPECT_EQ(255, red);
  EXPECT_EQ(255, green);
  EXPECT_EQ(255, blue);
  EXPECT_EQ(-1, QueryGraphSize(dropped, nullptr, nullptr));
  ASSERT_EQ(0, SelectDrawTarget(-2));
  ClearDrawTarget(nullptr);
  DrawGraphPlain(0, 0, fromFile, 0);
  DrawGraphPlain(10, 0, part, 0);
  DrawGraphPlain(20, 0, fromImage, 0);
  DrawGraphPlain(30, 0, fromMemory, 0);
  std::vector<uint32_t> shot = Screenshot();
  // Only 3 by 3 pixels are compared, the size of the derived graph. That graph began at (1, 1),
  // hence the shift by one in its expected colour.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(Colour(x, y), At(shot, x, y));
      EXPECT_EQ(Colour(x + 1, y + 1), At(shot, 10 + x, y)) << "derived " << x << "," << y;
      EXPECT_EQ(Colour(x, y), At(shot, 20 + x, y)) << "image " << x << "," << y;
      EXPECT_EQ(Colour(x, y), At(shot, 30 + x, y)) << "memory " << x << "," << y;
    }
  EXPECT_EQ(-1, FindInOrder(Log(), {"グラフィックを復帰します", "グラフィックの復帰が完了しました"}));
}

TEST_F(GraphicsTest, DrawTargetGraph) {
  StartScreen();
  int target = MakeTargetGraph(20, 10, 0);
  int plain = CreateEmptyGraph(20, 10, 0);
  ASSERT_GE(target, 0);
  EXPECT_EQ(-1, SelectDrawTarget(plain));
  ASSERT_EQ(0, SelectDrawTarget(target));
  DrawRectangle(2, 2, 5, 5, static_cast<uint32_t>(MakeColorCode(0, 255, 0)), 1);
  ASSERT_EQ(0, SelectDrawTarget(-2));
  DrawGraphPlain(100, 100, target, 0);
  std::vector<uint32_t> shot = Screenshot();
  EXPECT_EQ(0x00FF00u, At(shot, 103, 103));
  EXPECT_EQ(0u, At(shot, 101, 101));     // draw targets start cleared to 0
  EXPECT_EQ(0x80u, At(shot, 120, 100));  // beyond the graph
  // Clearing a graph target clears the graph, not the screen.
  ASSERT_EQ(0, SelectDrawTarget(target));
  SetClearColor(0x11, 0x22, 0x33);
  ScreenRect part = {0, 0, 3, 10};
  EXPECT_EQ(0, ClearDrawTarget(&part));
  SetClearColor(0, 0, 0x80);
  ASSERT_EQ(0, SelectDrawTarget(-2));
  DrawGraphPlain(200, 100, target, 0);
  shot = Screenshot();
  EXPECT_EQ(0x112233u, At(shot, 202, 102));
  EXPECT_EQ(0x00FF00u, At(shot, 203, 103));
  EXPECT_EQ(0x80u, At(shot, 0, 0));
  // Releasing the current target graph falls back to the front screen.
  SelectDrawTarget(target);
  ReleaseGraph(target);
  EXPECT_EQ(-4, GetDrawTarget());
}

// Each plain draw adds 6 vertices to a batch that is sent only when it is full, when the draw
// state changes or when the screen is presented. The device's draw count therefore lags behind the
// calls.
TEST_F(GraphicsTest, BatchCollectsDrawsUntilFull) {
  StartScreen();
  int graph = LoadGraphFromFile(WritePicture("b.png", 4, 4).c_str(), 0);
  ASSERT_GE(graph, 0);
  // Empties the batch first, so that the pending number below comes from this test's draws alone.
  FlushVertexBatch();
  int draws0 = 0, last = 0, pending = 0;
  GetVertexBatchStats(&draws0, &last, &pending);
  // 303 draws of 6 vertices make 1818, which still fit, so nothing has been sent yet. The next
  // draw finds no room: the 1818 go out as one device draw and its own 6 start a new batch.
  for (int i = 0; i < 303; ++i) DrawGraphPlain(i % 600, 0, graph, 1);
  int draws = 0;
  GetVertexBatchStats(&draws, &last, &pending);
  EXPECT_EQ(draws0, draws);
  EXPECT_EQ(1818, pending);
  DrawGraphPlain(0, 10, graph, 1);
  GetVertexBatchStats(&draws, &last, &pending);
  EXPECT_EQ(draws0 + 1, draws);
  EXPECT_EQ(1818, last);
  EXPECT_EQ(6, pending);
  // A state change sends the batch first.
  SelectBlendMode(BlendAdd, 255);
  DrawGraphPlain(0, 20, graph, 1);
  GetVertexBatchStats(&draws, &last, &pending);
  EXPECT_EQ(draws0 + 2, draws);
  EXPECT_EQ(6, last);
  SelectBlendMode(BlendNone, 0);
  EXPECT_EQ(0, PresentScreen());
  GetVertexBatchStats(nullptr, nullptr, &pending);
  EXPECT_EQ(0, pending);
}

// With background loading on, a load answers with a handle at once, so even a missing file gets
// one. Only after the wait does the failed handle become invalid, and the wait itself still
// answers 0.
TEST_F(GraphicsTest, BackgroundLoad) {
  StartScreen();
  std::string path = WritePicture("async.png", 6, 5);
  SetUseAsyncLoad(1);
  int graph = LoadGraphFromFile(path.c_str(), 0);
  int missing = LoadGraphFromFile((Folder + "/missing.png").c_str(), 0);
  int empty = CreateEmptyGraph(20, 30, 0);
  // Switched off while loads may still be running: the setting decides how a new call behaves, and
  // the wait below still covers the earlier ones.
  SetUseAsyncLoad(0);
  ASSERT_GE(graph, 0);
  ASSERT_GE(missing, 0);  // the failure shows once the load has run
  ASSERT_GE(empty, 0);
  EXPECT_EQ(0, WaitForAllAsyncLoads());
  EXPECT_EQ(-1, QueryGraphSize(missing, nullptr, nullptr));
  int w = 0, h = 0;
  EXPECT_EQ(0, QueryGraphSize(empty, &w, &h));
  EXPECT_EQ(30, h);
  EXPECT_EQ(0, DrawGraphPlain(0, 0, graph, 1));
  ExpectPictureAt(Screenshot(), 0, 0, 6, 5, true, "background load");
}

// Black pixels become transparent but take on the colour of the pixel to their left or above.
// Filtering across the edge then mixes in the same colour and leaves no dark fringe.
TEST_F(GraphicsTest, KeyToAlphaBleedsColourIntoTransparentPixels) {
  StartScreen();
  RawImage image = {};
  CreateXrgb8Image(3, 2, &image);
  FillRawImage(&image, 0, 0, 0, 255);
  SetRawImagePixel(&image, 0, 0, 200, 100, 50, 255);
  SetGraphKeyToAlpha(1);
  int graph = CreateGraphFromImages(&image, nullptr);
  SetGraphKeyToAlpha(0);
  ReleaseRawImage(&image);
  ASSERT_GE(graph, 0);
  // Reads the texture memory itself, because a pixel with alpha 0 leaves no trace in a screenshot
  // and its hidden colour could not be checked there.
  const SoftTexture* texture = LookupGraph(graph)->DrawTiles[0].Tile->Texture;
  ASSERT_EQ(DeviceFormat_A8R8G8B8, texture->Format);
  auto texel = [&](int x, int y) {
    uint32_t v;
    // Rows are Pitch bytes apart, which need not be the width times 4. Copying the 4 bytes avoids
    // reading them through a pointer of another type.
    memcpy(&v, texture->Pixels + y * texture->Pitch + x * 4, 4);
    return v;
  };
  EXPECT_EQ(0xFFC86432u, texel(0, 0));
  EXPECT_EQ(0x00C86432u, texel(1, 0));  // right neighbour: the colour, alpha 0
  EXPECT_EQ(0x00C86432u, texel(0, 1));  // lower neighbour
  EXPECT_EQ(0x00000000u, texel(2, 0));
  // The diagonal neighbour and the pixel two columns away get nothing, so the colour spreads by
  // one step only.
  EXPECT_EQ(0x00000000u, texel(1, 1));
}

// In full screen the front screen is a buffer of its own: draws must land there.
TEST_F(GraphicsTest, FullScreenFrontScreenDrawing) {
  // The window mode and colour depth have to be chosen before Start. StartScreen is not used
  // because it would select -2, and this test needs the target to stay the front screen, -4.
  ChangeWindowMode(0);
  SetScreenColorDepth(32);
  Start();
  ASSERT_EQ(-4, GetDrawTarget());
  SetClearColor(0, 0, 0);
  ClearDrawTarget(nullptr);
  DrawRectangle(1, 1, 3, 3, static_cast<uint32_t>(MakeColorCode(255, 255, 255)), 1);
  std::vector<uint32_t> shot = Screenshot();
  ASSERT_FALSE(shot.empty());
  EXPECT_EQ(0xFFFFFFu, At(shot, 2, 2));
  EXPECT_EQ(0u, At(shot, 3, 3));
}

TEST_F(GraphicsTest, QuadAndRotatedDraws) {
  StartScreen();
  int graph = LoadGraphFromFile(WritePicture("qr.png", 6, 5).c_str(), 0);
  ASSERT_GE(graph, 0);
  // Unturned about its centre: the plain draw. Half a turn: upside down and mirrored.
  EXPECT_EQ(0, DrawGraphRotated(13.0f, 22.5f, 1.0, 0.0, graph, 0, 0));
  EXPECT_EQ(0, DrawGraphRotated(33.0f, 22.5f, 1.0, 3.14159265358979, graph, 0, 0));
  // A quarter turn is clockwise on the screen: the picture's top-left goes to the top right.
  EXPECT_EQ(0, DrawGraphRotated(58.5f, 23.0f, 1.0, 3.14159265358979 / 2, graph, 0, 0));
  // A quad on a rectangle twice the size: the stretched draw.
  EXPECT_EQ(0, DrawGraphQuad(10, 40, 22, 40, 22, 50, 10, 50, graph, 0));
  EXPECT_EQ(0, DrawGraphStretched(40, 40, 52, 50, graph, 0));
  EXPECT_EQ(-1, DrawGraphQuad(0, 0, 1, 0, 1, 1, 0, 1, -1, 0));
  std::vector<uint32_t> shot = Screenshot();
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) {
      EXPECT_EQ(Colour(x, y), At(shot, 10 + x, 20 + y)) << "rotated 0 at " << x << "," << y;
      EXPECT_EQ(Colour(5 - x, 4 - y), At(shot, 30 + x, 20 + y)) << "rotated half at " << x << "," << y;
      EXPECT_EQ(Colour(x, y), At(shot, 60 - y, 20 + x)) << "rotated a quarter at " << x << "," << y;
    }
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 12; ++x) EXPECT_EQ(At(shot, 40 + x, 40 + y), At(shot, 10 + x, 40 + y)) << x << "," << y;
  EXPECT_EQ(0x80u, At(shot, 16, 20));
  EXPECT_EQ(0x80u, At(shot, 22, 45));
}

// The game's background: a JPEG stretched over the screen with the transparent flag, whose
// pure black shows what was there before; with the transparent colour off, black is drawn.
TEST_F(GraphicsTest, JpegBackgroundStretchedWithBlackTransparent) {
  StartScreen();
  RawImage image = {};
  CreateXrgb8Image(32, 16, &image);
  FillRawImage(&image, 0, 0, 0, 255);
  // The edge between black and white lies at column 16, a multiple of JPEG's 8 pixel blocks. No
  // block holds both colours, so the black stays exactly 0 and still matches the transparent
  // colour.
  FillRawImageRect(&image, 16, 0, 16, 16, 255, 255, 255, 255);
  std::string path = Folder + "/menuback.jpg";
  ASSERT_EQ(0, SaveRawImageJpeg(path.c_str(), &image, 100));
  ReleaseRawImage(&image);
  int keyed = LoadGraphFromFile(path.c_str(), 0);
  SetUseTransparentColor(0);
  int opaque = LoadGraphFromFile(path.c_str(), 0);
  SetUseTransparentColor(1);
  ASSERT_GE(keyed, 0);
  ASSERT_GE(opaque, 0);
  // At 850 pixels wide the black half ends at column 425, so column 100 tests black and column 600
  // white. The part beyond 640 is cut off, not squeezed in.
  EXPECT_EQ(0, DrawGraphStretched(0, 0, 850, 500, keyed, 1));
  std::vector<uint32_t> shot = Screenshot();
  EXPECT_EQ(0x80u, At(shot, 100, 100));      // black: transparent
  EXPECT_EQ(0xFFFFFFu, At(shot, 600, 100));  // white drawn, scaled past the screen's edge
  EXPECT_EQ(0xFFFFFFu, At(shot, 639, 479));
  DrawGraphStretched(0, 0, 850, 500, opaque, 1);
  EXPECT_EQ(0u, At(Screenshot(), 100, 100));
}

namespace {

// Every texel byte of a graph's textures, tile by tile.
std::string Texels(int graph) {
  // An empty answer means that the graph is gone or that a tile has no texture. Callers must check
  // for it, since two empty strings would compare as equal.
  std::string bytes;
  GraphHandleData* record = LookupGraph(graph);
  if (record == nullptr) return bytes;
  const GraphTextureSet* set = record->Textures;
  for (int i = 0; i < set->TileCount; ++i) {
    const SoftTexture* t = set->Tiles[i].Texture;
    if (t == nullptr) return "";
    // Takes whole rows of Pitch bytes, including any bytes beyond the texture's width.
    bytes.append(reinterpret_cast<const char*>(t->Pixels), static_cast<size_t>(t->Pitch) * t->Height);
  }
  return bytes;
}

}  // namespace

// A rebuild refills each graph as its own load made it, whatever the settings are now.
TEST_F(GraphicsTest, RestoreUsesTheSettingsOfTheLoad) {
  StartScreen();
  // A picture with black pixels and an alpha channel (for the premultiplied load).
  RawImage picture = {};
  CreateArgb8Image(9, 7, &picture);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) {
      uint32_t c = Colour(x, y);
      // Every fourth diagonal is black, which gives the transparent colour and the colour bleeding
      // many pixels to act on. Alpha runs from 40 in column 0 to 200 in column 8.
      bool black = (x + y) % 4 == 0;
      SetRawImagePixel(&picture, x, y, black ? 0 : (c >> 16) & 255, black ? 0 : (c >> 8) & 255, black ? 0 : c & 255,
                       40 + 20 * x);
    }
  std::string withAlpha = Folder + "/alpha.png";
  ASSERT_EQ(0, SaveRawImagePng(withAlpha.c_str(), &picture, 1));
  RawImage opaque = {};
  CreateXrgb8Image(9, 7, &opaque);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) {
      int r = 0, g = 0, b = 0;
      // Copies the colours without the alpha, so the second picture has the same black pixels but
      // no alpha channel.
      GetRawImagePixel(&picture, x, y, &r, &g, &b, nullptr);
      SetRawImagePixel(&opaque, x, y, r, g, b, 255);
    }
  std::string plain = Folder + "/plain.png";
  ASSERT_EQ(0, SaveRawImagePng(plain.c_str(), &opaque, 1));

  enum Source { FromFile, FromAlphaFile, FromImage };
  struct Case {
    const char* Name;
    Source From;
    void (*Before)();
    void (*After)();
  };
  // Before sets what the load must use, and After changes it ahead of the rebuild. A rebuild that
  // read the current settings would then produce other texels: in the last case, for example,
  // black would come back opaque instead of transparent.
  const Case cases[] = {
      {"key to alpha", FromFile, [] { SetGraphKeyToAlpha(1); }, [] { SetGraphKeyToAlpha(0); }},
      {"key to alpha from images", FromImage, [] { SetGraphKeyToAlpha(1); }, [] { SetGraphKeyToAlpha(0); }},
      {"transparent colour off", FromFile, [] { SetUseTransparentColor(0); }, [] { SetUseTransparentColor(1); }},
      {"dithered into 16 bits", FromFile, [] { SetNewGraphBitDepth(16); SetGraphDitherMode(1); },
       [] { SetGraphDitherMode(0); }},
      {"premultiplied on load", FromAlphaFile, [] { SetPremultiplyOnLoad(1); }, [] { SetPremultiplyOnLoad(0); }},
      {"another transparent colour", FromFile, [] { SetGraphTransparentColor(0, 0, 0); },
       [] { SetGraphTransparentColor(0x10, 0x20, 0x40); }},
  };
  for (const Case& c : cases) {
    c.Before();
    int graph = c.From == FromImage ? CreateGraphFromImages(&opaque, nullptr)
                                    : LoadGraphFromFile((c.From == FromFile ? plain : withAlpha).c_str(), 0);
    c.After();
    ASSERT_GE(graph, 0) << c.Name;
    std::string before = Texels(graph);
    ASSERT_FALSE(before.empty()) << c.Name;
    ASSERT_EQ(0, RebuildGraphicsDevice()) << c.Name;
    // Compared inside EXPECT_TRUE, so a failure prints the case's name and not the raw texture
    // bytes.
    EXPECT_TRUE(before == Texels(graph)) << c.Name;
    ReleaseGraph(graph);
    // Clears what After leaves behind, such as the bit depth of 16, so that the next case starts
    // from the defaults.
    ResetGraphCreateSettings();
    SetPremultiplyOnLoad(0);
  }
  ReleaseRawImage(&picture);
  ReleaseRawImage(&opaque);
}

// A graph derived from a draw-target graph is a target of its own: drawing and clearing
// land inside its rectangle of the parent and stop at its edges.
TEST_F(GraphicsTest, DerivedDrawTargetDrawsAndClearsAtItsOffset) {
  StartScreen();
  int target = MakeTargetGraph(20, 10, 0);
  ASSERT_GE(target, 0);
  int part = DeriveGraph(5, 3, 10, 5, target);
  ASSERT_GE(part, 0);
  ASSERT_EQ(0, SelectDrawTarget(part));
  int l, t, r, b;
  GetDrawTargetClip(&l, &t, &r, &b);
  EXPECT_EQ(10, r);
  EXPECT_EQ(5, b);
  SetClearColor(0x11, 0x22, 0x33);
  EXPECT_EQ(0, ClearDrawTarget(nullptr));
  SetClearColor(0x44, 0x55, 0x66);
  ScreenRect corner = {1, 1, 3, 2};
  EXPECT_EQ(0, ClearDrawTarget(&corner));
  EXPECT_EQ(0, DrawRectangle(0, 0, 1, 1, static_cast<uint32_t>(MakeColorCode(0, 255, 0)), 1));
  EXPECT_EQ(0, DrawRectangle(8, 3, 30, 30, static_cast<uint32_t>(MakeColorCode(255, 0, 0)), 1));  // cut at the edge
  SetClearColor(0, 0, 0x80);
  ASSERT_EQ(0, SelectDrawTarget(-2));
  ClearDrawTarget(nullptr);
  DrawGraphPlain(100, 100, target, 0);
  std::vector<uint32_t> shot = Screenshot();
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) {
      uint32_t want = 0;  // the parent outside the derived rectangle is untouched
      int px = x - 5, py = y - 3;
      if (px >= 0 && px < 10 && py >= 0 && py < 5) {
        want = 0x112233;
        if (px >= 1 && px < 3 && py == 1) want = 0x445566;
        if (px == 0 && py == 0) want = 0x00FF00;
        if (px >= 8 && py >= 3) want = 0xFF0000;
      }
      ASSERT_EQ(want, At(shot, 100 + x, 100 + y)) << x << "," << y;
    }
}

namespace {

// The sprite of the sprite benchmark: a ball, transparent corners, an opaque core and an
// anti-aliased rim.
int MakeBallGraph() {
  RawImage image = {};
  CreateArgb8Image(32, 32, &image);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      double dx = x + 0.5 - 16, dy = y + 0.5 - 16;
      // The distance from the middle becomes an alpha: 0 from 15.5 pixels outward and 255 within
      // about 12.8, with a ramp between. Pixel (30, 16) is 14.51 away, and (15.5 - 14.51) * 96
      // gives an alpha of 95.
      double coverage = (15.5 - std::sqrt(dx * dx + dy * dy)) * 96.0;
      int alpha = coverage <= 0 ? 0 : coverage >= 255 ? 255 : static_cast<int>(coverage);
      SetRawImagePixel(&image, x, y, x * 8, y * 8, 0x60, alpha);
    }
  int graph = CreateGraphFromImages(&image, nullptr);
  ReleaseRawImage(&image);
  return graph;
}

// Draws the same frame twice, once with the fast paths and once without, and expects identical
// screenshots. The general path serves as the reference, so no expected pixels are written down.
class FastPathTest : public GraphicsTest {
 protected:
  // The switch outlives a single draw, so it is turned on again even when a test stops early, and
  // before the base class takes the engine down.
  void TearDown() override {
    SetDrawFastPaths(1);
    GraphicsTest::TearDown();
  }
  // A frame drawn by draw() over a patterned background, with the fast paths on or off.
  std::vector<uint32_t> Frame(int background, bool fast, const std::function<void()>& draw) {
    SetDrawFastPaths(fast ? 1 : 0);
    // Each frame begins with the same draw state, whatever the previous draw() left selected. A
    // draw() that needs another state has to select it itself.
    SelectBlendMode(BlendNone, 0);
    SelectDrawBrightness(255, 255, 255);
    // Reaches past all four screen edges and is drawn opaque, so nothing of the frame before
    // shines through and no clear is needed.
    DrawGraphStretched(-7, -5, 650, 490, background, 0);
    draw();
    // Draws wait in the vertex batch, so they must be sent while the chosen path is still
    // selected. Without this, the last ones could run after the switch is back on.
    FlushVertexBatch();
    SetDrawFastPaths(1);
    return Screenshot();
  }
};

}  // namespace

// A frame of the benchmark's sprites, and the same tinted and faded, through the span loops
// and through the general rasteriser: the same bytes.
TEST_F(FastPathTest, SpriteFramesMatchTheGeneralPath) {
  StartScreen();
  int ball = MakeBallGraph();
  RawImage picture = MakePicture(64, 48);
  int background = CreateGraphFromImages(&picture, nullptr);
  ReleaseRawImage(&picture);
  ASSERT_GE(ball, 0);
  ASSERT_GE(background, 0);
  std::vector<std::pair<int, int>> positions;
  // A fixed seed gives the same sprite positions in each run, so a mismatch can be repeated. The
  // unsigned arithmetic wraps by definition.
  uint32_t seed = 12345;
  for (int i = 0; i < 1000; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Drops the low 8 bits, which repeat quickly in a generator of this kind. The range of x is
    // -16 to 655, so sprites cross the left and right edges and some lie wholly outside.
    int x = static_cast<int>((seed >> 8) % 672) - 16;
    seed = seed * 1103515245u + 12345u;
    positions.push_back({x, static_cast<int>((seed >> 8) % 512) - 16});
  }
  struct Look {
    const char* Name;
    int Kind, Strength, Red, Green, Blue;
  } looks[] = {{"alpha", BlendAlpha, 255, 255, 255, 255},
               {"faded", BlendAlpha, 100, 255, 255, 255},
               {"tinted", BlendAlpha, 255, 255, 96, 0},
               {"no blend kind", BlendNone, 0, 255, 255, 255}};
  for (const Look& look : looks) {
    // Selects its state inside the lambda because Frame resets the blend mode and brightness just
    // before calling it.
    auto draw = [&] {
      SelectBlendMode(look.Kind, look.Strength);
      SelectDrawBrightness(look.Red, look.Green, look.Blue);
      for (auto& p : positions) DrawGraphPlain(p.first, p.second, ball, 1);
    };
    std::vector<uint32_t> fast = Frame(background, true, draw);
    std::vector<uint32_t> general = Frame(background, false, draw);
    // Two empty screenshots would be equal as well, so an empty one must fail here.
    ASSERT_FALSE(fast.empty());
    EXPECT_TRUE(fast == general) << look.Name;
  }
}

// Placements at and beyond the edges, through both paths: the same results and bytes.
TEST_F(FastPathTest, PlacementsMatchTheGeneralPath) {
  StartScreen();
  int ball = MakeBallGraph();
  RawImage picture = MakePicture(64, 48);
  int background = CreateGraphFromImages(&picture, nullptr);
  ReleaseRawImage(&picture);
  struct Placement {
    const char* Name;
    std::function<int()> Draw;
  };
  // Seven below the largest int and eight above the smallest. Adding the sprite's 32 pixels to the
  // first exceeds the int range, which is the case these placements are meant to reach.
  const int big = 2147483640, small = -2147483640;
  const Placement placements[] = {
      {"partly off the left and top", [&] { return DrawGraphPlain(-20, -9, ball, 1); }},
      {"partly off the right and bottom", [&] { return DrawGraphPlain(625, 470, ball, 1); }},
      {"wholly off", [&] { return DrawGraphPlain(640, 100, ball, 1); }},
      {"far negative", [&] { return DrawGraphPlain(-1000000, -1000000, ball, 1); }},
      {"near the int limits", [&] { return DrawGraphPlain(big, small, ball, 1); }},
      {"rectangle near the int limits", [&] { return DrawGraphRect(big, 10, 0, 0, 32, 32, ball, 1, 0); }},
      {"turned rectangle near the int limits", [&] { return DrawGraphRect(big, 10, 5, 0, 20, 32, ball, 1, 1); }},
      {"rectangle of zero size", [&] { return DrawGraphRect(10, 10, 0, 0, 0, 5, ball, 1, 0); }},
      {"stretched to nothing", [&] { return DrawGraphStretched(30, 30, 30, 60, ball, 1); }},
      {"a sub-rectangle across the edge", [&] { return DrawGraphRect(-5, 470, 3, 4, 20, 20, ball, 1, 0); }},
      {"inside a narrow clip", [&] {
         SetDrawClipRect(100, 100, 111, 107);
         int r = DrawGraphPlain(90, 95, ball, 1);
         // The draw is sent while the narrow clip is still in force. The clip is then reset so
         // that the next frame's background covers the whole screen.
         FlushVertexBatch();
         ResetDrawClipRect();
         return r;
       }},
  };
  SelectBlendMode(BlendAlpha, 200);
  for (const Placement& p : placements) {
    int fastResult = 0, generalResult = 0;
    std::vector<uint32_t> fast = Frame(background, true, [&] { fastResult = p.Draw(); });
    std::vector<uint32_t> general = Frame(background, false, [&] { generalResult = p.Draw(); });
    // The return values must agree too, since a refused draw and one that is merely off the screen
    // leave the same picture.
    EXPECT_EQ(fastResult, generalResult) << p.Name;
    EXPECT_TRUE(fast == general) << p.Name;
  }
}

// ---------------------------------------------------------------- Draw state against hand-worked pixels
//
// Colours are chosen so that every blend below comes out in whole numbers: strengths are
// fifths of 255 (51, 204), the alpha-weighted source has channels that are multiples of 5,
// and the colour-weighted source has channels that are fifths of 255. The destination is
// the clear colour (50, 100, 150).

namespace {

struct Rgb {
  int R, G, B;
};

uint32_t Code(Rgb c) { return static_cast<uint32_t>(c.R) << 16 | static_cast<uint32_t>(c.G) << 8 | static_cast<uint32_t>(c.B); }

// A graph of one colour; alpha < 0 makes it without an alpha channel.
int SolidGraph(int w, int h, Rgb c, int alpha = -1) {
  RawImage image = {};
  if (alpha < 0) CreateXrgb8Image(w, h, &image);
  else CreateArgb8Image(w, h, &image);
  FillRawImage(&image, c.R, c.G, c.B, alpha < 0 ? 255 : alpha);
  int graph = CreateGraphFromImages(&image, nullptr);
  ReleaseRawImage(&image);
  return graph;
}

class DrawStateTest : public GraphicsTest {
 protected:
  void StartWithDestination() {
    StartScreen();
    SetClearColor(Dest.R, Dest.G, Dest.B);
    ClearDrawTarget(nullptr);
  }
  void TearDown() override {
    SelectBlendMode(BlendNone, 0);
    SetUseBlendStrengthAlways(0);
    SelectAlphaTest(AlphaTest_Automatic, 0);
    SetDrawFilter(0);
    GraphicsTest::TearDown();
  }
  const Rgb Dest = {50, 100, 150};
  const Rgb ByAlpha = {200, 100, 50};   // weighted by the strength: multiples of 5
  const Rgb ByColour = {204, 102, 51};  // weighted as a colour: 0.8, 0.4 and 0.2 of 255
};

}  // namespace

// Every blend kind at strengths below full, on a graph and on a filled rectangle, from the
// factors of each kind: source factor x source + destination factor x destination.
TEST_F(DrawStateTest, EveryBlendKindAtStrengthsBelowFull) {
  StartWithDestination();
  const Rgb byAlpha = ByAlpha, byColour = ByColour;
  int alphaGraph = SolidGraph(4, 4, byAlpha);
  int colourGraph = SolidGraph(4, 4, byColour);
  ASSERT_GE(alphaGraph, 0);
  ASSERT_GE(colourGraph, 0);
  struct Case {
    const char* Name;
    int Kind, Strength;
    bool ColourSource;  // drawn with ByColour, else ByAlpha
    Rgb Expected;
  };
  const Case cases[] = {
      // No blending: the source whatever the strength.
      {"none", BlendNone, 51, false, {200, 100, 50}},
      // a x s + (1 - a) x d
      {"alpha 0", BlendAlpha, 0, false, {50, 100, 150}},
      {"alpha 0.2", BlendAlpha, 51, false, {80, 100, 130}},
      {"alpha 0.8", BlendAlpha, 204, false, {170, 100, 70}},
      // a x s + d, at most 255
      {"add 0", BlendAdd, 0, false, {50, 100, 150}},
      {"add 0.2", BlendAdd, 51, false, {90, 120, 160}},
      {"add 0.8", BlendAdd, 204, false, {210, 180, 190}},
      // d - a x s, at least 0
      {"subtract 0", BlendSubtract, 0, false, {50, 100, 150}},
      {"subtract 0.2", BlendSubtract, 51, false, {10, 80, 140}},
      {"subtract 0.8", BlendSubtract, 204, false, {0, 20, 110}},
      // s x d: the strength weighs nothing
      {"multiply 0.2", BlendMultiply, 51, true, {40, 40, 30}},
      {"multiply 0.8", BlendMultiply, 204, true, {40, 40, 30}},
      // d
      {"keep 0.2", BlendKeepDest, 51, true, {50, 100, 150}},
      // s x (1 - d)
      {"invert 0.2", BlendInvertDest, 51, true, {164, 62, 21}},
      {"invert 0.8", BlendInvertDest, 204, true, {164, 62, 21}},
      // s
      {"copy 0", BlendCopy, 0, true, {204, 102, 51}},
      {"copy 0.2", BlendCopy, 51, true, {204, 102, 51}},
      // s + (1 - a) x d, at most 255
      {"premultiplied 0", BlendPremulAlpha, 0, false, {250, 200, 200}},
      {"premultiplied 0.2", BlendPremulAlpha, 51, false, {240, 180, 170}},
      {"premultiplied 0.8", BlendPremulAlpha, 204, false, {210, 120, 80}},
  };
  for (const Case& c : cases) {
    ClearDrawTarget(nullptr);
    ASSERT_EQ(0, SelectBlendMode(c.Kind, c.Strength));
    Rgb source = c.ColourSource ? byColour : byAlpha;
    EXPECT_EQ(0, DrawGraphPlain(10, 10, c.ColourSource ? colourGraph : alphaGraph, 1));
    EXPECT_EQ(0, DrawRectangle(30, 10, 34, 14, MakeColorCode(source.R, source.G, source.B), 1));
    std::vector<uint32_t> shot = Screenshot();
    EXPECT_EQ(Code(c.Expected), At(shot, 11, 11)) << c.Name << ": graph";
    EXPECT_EQ(Code(c.Expected), At(shot, 32, 12)) << c.Name << ": rectangle";
    EXPECT_EQ(Code(Dest), At(shot, 15, 11)) << c.Name << ": beside the graph";
    EXPECT_EQ(Code(Dest), At(shot, 34, 12)) << c.Name << ": beside the rectangle";
  }
}

// Shapes and sprites batched one after the other, the draw state changed between them and
// nothing sent in between: each draw takes the state it was drawn in.
TEST_F(DrawStateTest, BatchedDrawsTakeTheStateTheyWereDrawnIn) {
  StartWithDestination();
  uint32_t source = static_cast<uint32_t>(MakeColorCode(ByAlpha.R, ByAlpha.G, ByAlpha.B));
  int sprite = SolidGraph(3, 3, ByAlpha, 255);
  ASSERT_GE(sprite, 0);
  struct Step {
    const char* Name;
    int Kind, Strength, TestMode, TestRef;
    Rgb Expected;
  };
  const Step steps[] = {
      {"none", BlendNone, 0, AlphaTest_Automatic, 0, {200, 100, 50}},
      {"alpha 0.2", BlendAlpha, 51, AlphaTest_Automatic, 0, {80, 100, 130}},
      {"add 0.2", BlendAdd, 51, AlphaTest_Automatic, 0, {90, 120, 160}},
      // The alpha 51 fails "less than 50": nothing is drawn.
      {"alpha 0.2 tested out", BlendAlpha, 51, 2, 50, {50, 100, 150}},
      {"alpha 0.2 tested in", BlendAlpha, 51, 2, 52, {80, 100, 130}},
      {"subtract 0.2", BlendSubtract, 51, AlphaTest_Automatic, 0, {10, 80, 140}},
  };
  // One kind of draw at a time: another primitive or layout would send the batch.
  for (int kind = 0; kind < 4; ++kind) {
    int x = 10;
    for (const Step& s : steps) {
      SelectBlendMode(s.Kind, s.Strength);
      SelectAlphaTest(s.TestMode, s.TestRef);
      int result = kind == 0   ? DrawRectangle(x, 10, x + 3, 13, source, 1)
                   : kind == 1 ? DrawSegment(x, 20, x + 3, 20, source)
                   : kind == 2 ? DrawDot(x, 30, source)
                               : DrawGraphPlain(x, 40, sprite, 1);
      EXPECT_EQ(0, result) << s.Name << " kind " << kind;
      x += 10;
    }
  }
  SelectBlendMode(BlendNone, 0);
  SelectAlphaTest(AlphaTest_Automatic, 0);
  // A picture stretched between two texels, nearest then bilinear then nearest again.
  RawImage image = {};
  CreateXrgb8Image(2, 1, &image);
  SetRawImagePixel(&image, 0, 0, 0, 0, 0, 255);
  SetRawImagePixel(&image, 1, 0, 200, 0, 0, 255);
  int ramp = CreateGraphFromImages(&image, nullptr);
  ReleaseRawImage(&image);
  ASSERT_GE(ramp, 0);
  for (int filter : {0, 1, 0}) {
    SetDrawFilter(filter);
    EXPECT_EQ(0, DrawGraphStretched(10 + 20 * filter, 50, 18 + 20 * filter, 52, ramp, 0));
  }
  std::vector<uint32_t> shot = Screenshot();
  int x = 10;
  for (const Step& s : steps) {
    EXPECT_EQ(Code(s.Expected), At(shot, x + 1, 11)) << s.Name << ": rectangle";
    EXPECT_EQ(Code(s.Expected), At(shot, x + 1, 20)) << s.Name << ": segment";
    EXPECT_EQ(Code(s.Expected), At(shot, x, 30)) << s.Name << ": dot";
    EXPECT_EQ(Code(s.Expected), At(shot, x + 1, 41)) << s.Name << ": sprite";
    x += 10;
  }
  // Pixel 3 of 8 lies a quarter texel left of the middle: 0 when nearest, 75 when bilinear.
  EXPECT_EQ(0u, At(shot, 13, 50) >> 16) << "nearest";
  EXPECT_EQ(75u, At(shot, 33, 50) >> 16) << "bilinear";
}

// Without a blend kind the strength is the draw's alpha only while SetUseBlendStrengthAlways
// is on; it then weighs a graph with an alpha channel as the alpha blend would.
TEST_F(DrawStateTest, StrengthAppliesWithoutABlendKindOnlyWhenAskedFor) {
  StartWithDestination();
  int withAlpha = SolidGraph(4, 4, ByAlpha, 255);
  int keyed = SolidGraph(4, 4, ByAlpha);  // no alpha channel: an alpha-test texture
  ASSERT_GE(withAlpha, 0);
  ASSERT_GE(keyed, 0);
  const Rgb mixed = {80, 100, 130};  // 0.2 x source + 0.8 x destination
  struct Case {
    const char* Name;
    int Always, Kind, Strength;
    Rgb AlphaGraph, KeyedGraph, AlphaGraphOpaqueDraw, Rectangle;
  };
  const Case cases[] = {
      {"off: the strength is ignored", 0, BlendNone, 51, ByAlpha, ByAlpha, ByAlpha, ByAlpha},
      // The keyed graph is alpha-tested (alpha 51 passes), not blended; a draw without the
      // transparent flag and a shape under no blend kind do not blend at all.
      {"on", 1, BlendNone, 51, mixed, ByAlpha, ByAlpha, ByAlpha},
      {"on, full strength", 1, BlendNone, 255, ByAlpha, ByAlpha, ByAlpha, ByAlpha},
      // Under a blend kind the strength always counts: the flag changes nothing.
      {"off under the alpha blend", 0, BlendAlpha, 51, mixed, mixed, mixed, mixed},
      {"on under the alpha blend", 1, BlendAlpha, 51, mixed, mixed, mixed, mixed},
  };
  for (const Case& c : cases) {
    ClearDrawTarget(nullptr);
    EXPECT_EQ(0, SetUseBlendStrengthAlways(c.Always));
    SelectBlendMode(c.Kind, c.Strength);
    DrawGraphPlain(10, 10, withAlpha, 1);
    DrawGraphPlain(20, 10, keyed, 1);
    DrawGraphPlain(30, 10, withAlpha, 0);
    DrawRectangle(40, 10, 44, 14, MakeColorCode(ByAlpha.R, ByAlpha.G, ByAlpha.B), 1);
    std::vector<uint32_t> shot = Screenshot();
    EXPECT_EQ(Code(c.AlphaGraph), At(shot, 11, 11)) << c.Name << ": graph with alpha";
    EXPECT_EQ(Code(c.KeyedGraph), At(shot, 21, 11)) << c.Name << ": keyed graph";
    EXPECT_EQ(Code(c.AlphaGraphOpaqueDraw), At(shot, 31, 11)) << c.Name << ": without the transparent flag";
    EXPECT_EQ(Code(c.Rectangle), At(shot, 41, 11)) << c.Name << ": rectangle";
  }
}

// Each alpha-test function against the reference, on texels of alpha 0, 127, 128, 129 and
// 255 drawn with the copy blend (a drawn texel shows its colour, a rejected one leaves the
// destination).
TEST_F(DrawStateTest, EveryAlphaTestFunction) {
  StartWithDestination();
  const int alphas[5] = {0, 127, 128, 129, 255};
  RawImage image = {};
  CreateArgb8Image(5, 1, &image);
  for (int x = 0; x < 5; ++x) SetRawImagePixel(&image, x, 0, ByAlpha.R, ByAlpha.G, ByAlpha.B, alphas[x]);
  int graph = CreateGraphFromImages(&image, nullptr);
  ReleaseRawImage(&image);
  ASSERT_GE(graph, 0);
  struct Case {
    int Mode, Reference;
    const char* Drawn;  // per texel: 'x' drawn, '.' left out
  };
  const Case cases[] = {
      {AlphaTest_Never, 128, "....."},
      {AlphaTest_Less, 128, "xx..."},
      {AlphaTest_Equal, 128, "..x.."},
      {AlphaTest_LessEqual, 128, "xxx.."},
      {AlphaTest_Greater, 128, "...xx"},
      {AlphaTest_NotEqual, 128, "xx.xx"},
      {AlphaTest_GreaterEqual, 128, "..xxx"},
      {AlphaTest_Always, 128, "xxxxx"},
      // The reference is clamped into 0..255.
      {AlphaTest_Greater, -40, ".xxxx"},
      {AlphaTest_GreaterEqual, 300, "....x"},
      {AlphaTest_Equal, 0, "x...."},
      // Automatic: the copy blend tests nothing.
      {AlphaTest_Automatic, 0, "xxxxx"},
  };
  SelectBlendMode(BlendCopy, 255);
  for (const Case& c : cases) {
    ClearDrawTarget(nullptr);
    EXPECT_EQ(0, SelectAlphaTest(c.Mode, c.Reference));
    EXPECT_EQ(0, DrawGraphStretched(10, 10, 60, 14, graph, 1));  // each texel 10 pixels wide
    std::vector<uint32_t> shot = Screenshot();
    std::string drawn;
    for (int x = 0; x < 5; ++x) drawn += At(shot, 15 + 10 * x, 12) == Code(ByAlpha) ? 'x' : At(shot, 15 + 10 * x, 12) == Code(Dest) ? '.' : '?';
    EXPECT_EQ(c.Drawn, drawn) << "mode " << c.Mode << " reference " << c.Reference;
  }
  // Under the alpha blend the automatic test leaves out only texels of alpha 0.
  SelectBlendMode(BlendAlpha, 255);
  SelectAlphaTest(AlphaTest_Automatic, 0);
  SelectAlphaTest(AlphaTest_Less, 128);
  ClearDrawTarget(nullptr);
  DrawGraphStretched(10, 10, 60, 14, graph, 1);
  std::vector<uint32_t> shot = Screenshot();
  // Texel 1 (alpha 127) passes "less than 128" and is blended: 127/255 of the way.
  uint32_t red = At(shot, 25, 12) >> 16;
  EXPECT_NEAR(50 + (200 - 50) * 127.0 / 255, red, 1.0);
  EXPECT_EQ(Code(Dest), At(shot, 45, 12));  // alpha 129 fails the test
}

// Bilinear sampling: a 2 x 2 texture stretched four times, red rising from 40 to 240 left to
// right and green top to bottom. Pixel i of 8 samples the texture at (i + 0.5) / 4 texels,
// so the pixels between the texel centres get 40 + 200 x (0.125, 0.375, 0.625, 0.875).
TEST_F(DrawStateTest, BilinearFilterBlendsBetweenTexelCentres) {
  StartWithDestination();
  RawImage image = {};
  CreateXrgb8Image(2, 2, &image);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) SetRawImagePixel(&image, x, y, 40 + 200 * x, 40 + 200 * y, 100, 255);
  int graph = CreateGraphFromImages(&image, nullptr);
  ReleaseRawImage(&image);
  ASSERT_GE(graph, 0);
  const int linear[8] = {40, 40, 65, 115, 165, 215, 240, 240};
  const int nearest[8] = {40, 40, 40, 40, 240, 240, 240, 240};
  struct Case {
    const char* Name;
    int Filter, Anisotropy;
    const int* Values;
  };
  const Case cases[] = {
      {"nearest", 0, 1, nearest},
      {"bilinear", 1, 1, linear},
      {"anisotropic (magnified: bilinear)", 2, 16, linear},
      {"nearest again", 0, 1, nearest},
  };
  for (const Case& c : cases) {
    ClearDrawTarget(nullptr);
    EXPECT_EQ(0, SetDrawFilter(c.Filter));
    EXPECT_EQ(0, SetMaxAnisotropy(c.Anisotropy));
    EXPECT_EQ(0, DrawGraphStretched(16, 16, 24, 24, graph, 0));
    EXPECT_EQ(0, DrawGraphPlain(40, 16, graph, 0));
    std::vector<uint32_t> shot = Screenshot();
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        uint32_t p = At(shot, 16 + x, 16 + y);
        ASSERT_NEAR(c.Values[x], static_cast<int>(p >> 16), 1) << c.Name << " red at " << x << "," << y;
        ASSERT_NEAR(c.Values[y], static_cast<int>((p >> 8) & 255), 1) << c.Name << " green at " << x << "," << y;
        ASSERT_EQ(100u, p & 255) << c.Name << " at " << x << "," << y;
      }
    // An unscaled draw samples texel centres: the texels themselves.
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x)
        EXPECT_EQ(static_cast<uint32_t>(40 + 200 * x) << 16 | static_cast<uint32_t>(40 + 200 * y) << 8 | 100u,
                  At(shot, 40 + x, 16 + y))
            << c.Name << " unscaled at " << x << "," << y;
  }
  SetMaxAnisotropy(0);  // below 1 counts as 1
}

// The z of 2D vertices orders nothing: draws land in the order they are made, whatever z.
TEST_F(DrawStateTest, DrawZLeavesThePaintersOrder) {
  StartWithDestination();
  int first = SolidGraph(4, 4, ByAlpha);
  int second = SolidGraph(4, 4, ByColour);
  for (float z : {0.0f, 0.2f, 0.5f, 1.0f}) {
    ClearDrawTarget(nullptr);
    EXPECT_EQ(0, SetDrawZ(z));
    DrawGraphPlain(10, 10, first, 0);
    SetDrawZ(1.0f - z);
    DrawGraphPlain(12, 10, second, 0);
    DrawRectangle(20, 10, 24, 14, MakeColorCode(ByAlpha.R, ByAlpha.G, ByAlpha.B), 1);
    SetDrawZ(z);
    DrawRectangle(22, 10, 26, 14, MakeColorCode(ByColour.R, ByColour.G, ByColour.B), 1);
    std::vector<uint32_t> shot = Screenshot();
    EXPECT_EQ(Code(ByAlpha), At(shot, 11, 11)) << z;
    EXPECT_EQ(Code(ByColour), At(shot, 13, 11)) << z;
    EXPECT_EQ(Code(ByAlpha), At(shot, 21, 11)) << z;
    EXPECT_EQ(Code(ByColour), At(shot, 23, 11)) << z;
  }
  SetDrawZ(0.2f);
}

// ---------------------------------------------------------------- The float and rectangle forms, quads and lines

// Float positions are taken as they are: a pixel is covered when its centre lies in the
// picture, so a quarter pixel to the right changes nothing and three quarters move it by one.
TEST_F(GraphicsTest, FloatFormsPlaceThePictureByPixelCentres) {
  StartScreen();
  int graph = LoadGraphFromFile(WritePicture("f.png", 6, 5).c_str(), 0);
  ASSERT_GE(graph, 0);
  EXPECT_EQ(0, DrawGraphPlainF(10.0f, 20.0f, graph, 0));
  EXPECT_EQ(0, DrawGraphPlainF(30.25f, 20.25f, graph, 0));
  EXPECT_EQ(0, DrawGraphPlainF(49.75f, 19.75f, graph, 0));
  // Stretched twice as wide and as high, and mirrored by swapped corners.
  EXPECT_EQ(0, DrawGraphStretchedF(70.0f, 20.0f, 82.0f, 30.0f, graph, 0));
  EXPECT_EQ(0, DrawGraphStretchedF(106.0f, 20.0f, 100.0f, 25.0f, graph, 0));
  EXPECT_EQ(0, DrawGraphStretchedF(120.0f, 25.0f, 126.0f, 20.0f, graph, 0));
  EXPECT_EQ(-1, DrawGraphStretchedF(5.0f, 5.0f, 5.0f, 9.0f, graph, 0));
  EXPECT_EQ(-1, DrawGraphPlainF(0.0f, 0.0f, -1, 0));
  EXPECT_EQ(-1, DrawGraphStretchedF(0.0f, 0.0f, 4.0f, 4.0f, -1, 0));
  std::vector<uint32_t> shot = Screenshot();
  ExpectPictureAt(shot, 10, 20, 6, 5, false, "plain");
  ExpectPictureAt(shot, 30, 20, 6, 5, false, "a quarter pixel on");
  ExpectPictureAt(shot, 50, 20, 6, 5, false, "three quarters on");
  EXPECT_EQ(0x80u, At(shot, 49, 22));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) {
      EXPECT_EQ(Colour(5 - x, y), At(shot, 100 + x, 20 + y)) << "mirrored " << x << "," << y;
      EXPECT_EQ(Colour(x, 4 - y), At(shot, 120 + x, 20 + y)) << "flipped " << x << "," << y;
    }
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 12; ++x) EXPECT_EQ(Colour(x / 2, y / 2), At(shot, 70 + x, 20 + y)) << "stretched " << x << "," << y;
}

// A rectangle of the picture stretched over another: each source texel covers its share, the
// rest of the picture stays out, and swapped corners mirror it.
TEST_F(GraphicsTest, SourceRectangleStretched) {
  StartScreen();
  int graph = LoadGraphFromFile(WritePicture("rs.png", 8, 6).c_str(), 0);
  ASSERT_GE(graph, 0);
  EXPECT_EQ(0, DrawGraphRectStretched(100.0f, 10.0f, 106.0f, 14.0f, 2, 1, 3, 2, graph, 0));
  EXPECT_EQ(0, DrawGraphRectStretched(209.0f, 10.0f, 200.0f, 16.0f, 4, 3, 3, 2, graph, 0));
  EXPECT_EQ(-1, DrawGraphRectStretched(0.0f, 0.0f, 4.0f, 4.0f, 0, 0, 0, 2, graph, 0));
  EXPECT_EQ(-1, DrawGraphRectStretched(0.0f, 0.0f, 4.0f, 4.0f, 8, 0, 2, 2, graph, 0));
  EXPECT_EQ(-1, DrawGraphRectStretched(0.0f, 0.0f, 4.0f, 4.0f, 0, 0, 2, 2, -1, 0));
  int graphs = GetHandleCount(HandleType::Graph);
  std::vector<uint32_t> shot = Screenshot();
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(Colour(2 + x / 2, 1 + y / 2), At(shot, 100 + x, 10 + y)) << x << "," << y;
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 9; ++x)
      EXPECT_EQ(Colour(4 + 2 - x / 3, 3 + y / 3), At(shot, 200 + x, 10 + y)) << "mirrored " << x << "," << y;
  for (int x = 99; x < 108; ++x) {
    EXPECT_EQ(0x80u, At(shot, x, 9)) << x;
    EXPECT_EQ(0x80u, At(shot, x, 14)) << x;
  }
  EXPECT_EQ(0x80u, At(shot, 106, 12));
  EXPECT_EQ(0x80u, At(shot, 99, 12));
  // The temporary graphs of the rectangles are gone again.
  EXPECT_EQ(0, ReleaseGraph(graph));
  EXPECT_EQ(graphs - 1, GetHandleCount(HandleType::Graph));
}

// Quads that are not rectangles: a parallelogram (one affine map, exact everywhere) and a
// trapezoid. A 2 x 2 picture of four colours shows which corner went where; pixels well
// inside each quarter and well outside the edges are checked, the edges themselves are left
// to the rasteriser.
TEST_F(GraphicsTest, QuadsOfAnyShape) {
  StartScreen();
  const uint32_t quarters[2][2] = {{0xC00000, 0x00C000}, {0x0000C0, 0xC0C000}};
  RawImage image = {};
  CreateXrgb8Image(2, 2, &image);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      SetRawImagePixel(&image, x, y, quarters[y][x] >> 16, (quarters[y][x] >> 8) & 255, quarters[y][x] & 255, 255);
  int graph = CreateGraphFromImages(&image, nullptr);
  ReleaseRawImage(&image);
  ASSERT_GE(graph, 0);
  struct Point {
    double X, Y;
  };
  struct Case {
    const char* Name;
    Point Corners[4];  // top-left, top-right, bottom-right, bottom-left of the picture
  };
  const Case cases[] = {
      {"parallelogram", {{200, 100}, {280, 120}, {260, 200}, {180, 180}}},
      {"trapezoid", {{340, 100}, {380, 100}, {420, 180}, {300, 180}}},
      {"turned a quarter", {{560, 100}, {560, 180}, {480, 180}, {480, 100}}},
  };
  for (const Case& c : cases) {
    ClearDrawTarget(nullptr);
    const Point* p = c.Corners;
    EXPECT_EQ(0, DrawGraphQuad(p[0].X, p[0].Y, p[1].X, p[1].Y, p[2].X, p[2].Y, p[3].X, p[3].Y, graph, 0)) << c.Name;
    std::vector<uint32_t> shot = Screenshot();
    // The point at (u, v) of the picture, on the bilinear map between the corners.
    auto at = [&](double u, double v) {
      double x = (1 - v) * ((1 - u) * p[0].X + u * p[1].X) + v * ((1 - u) * p[3].X + u * p[2].X);
      double y = (1 - v) * ((1 - u) * p[0].Y + u * p[1].Y) + v * ((1 - u) * p[3].Y + u * p[2].Y);
      return At(shot, static_cast<int>(x), static_cast<int>(y));
    };
    for (int ty = 0; ty < 2; ++ty)
      for (int tx = 0; tx < 2; ++tx)
        EXPECT_EQ(quarters[ty][tx], at(0.25 + 0.5 * tx, 0.25 + 0.5 * ty)) << c.Name << " quarter " << tx << "," << ty;
    // Just outside each edge's middle: the clear colour.
    EXPECT_EQ(0x80u, at(0.5, -0.1)) << c.Name << " above";
    EXPECT_EQ(0x80u, at(0.5, 1.1)) << c.Name << " below";
    EXPECT_EQ(0x80u, at(-0.1, 0.5)) << c.Name << " left";
    EXPECT_EQ(0x80u, at(1.1, 0.5)) << c.Name << " right";
  }
}

// Lines of every direction, and lines clipped by the draw area and by the screen. A line
// covers one pixel per step of its longer axis; pixels it passes through the centre of are
// checked, and those one step beside them across the line.
TEST_F(GraphicsTest, DiagonalAndClippedSegments) {
  StartScreen();
  uint32_t white = MakeColorCode(255, 255, 255);
  struct Case {
    const char* Name;
    int X1, Y1, X2, Y2;
    int ClipLeft, ClipTop, ClipRight, ClipBottom;  // right 0: no draw area
  };
  const Case cases[] = {
      {"down right", 100, 100, 140, 140, 0, 0, 0, 0},
      {"up left", 140, 140, 100, 100, 0, 0, 0, 0},
      {"down left", 140, 100, 100, 140, 0, 0, 0, 0},
      {"shallow", 100, 100, 180, 120, 0, 0, 0, 0},
      {"steep up", 100, 180, 120, 100, 0, 0, 0, 0},
      {"through the draw area", 90, 90, 150, 150, 110, 105, 130, 140},
      {"from off the screen", -60, -60, 40, 40, 0, 0, 0, 0},
      {"to off the screen", 600, 440, 700, 540, 0, 0, 0, 0},
      {"far out across the screen", -1000000, 300, 1000000, 300, 0, 0, 0, 0},
      {"far out, steep", -999680, -2000000, 1000320, 2000000, 0, 0, 0, 0},
      {"from corner to corner of the int range", -2147483647, -2147483647, 2147483647, 2147483647, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ClearDrawTarget(nullptr);
    if (c.ClipRight != 0) SetDrawClipRect(c.ClipLeft, c.ClipTop, c.ClipRight, c.ClipBottom);
    EXPECT_EQ(0, DrawSegment(c.X1, c.Y1, c.X2, c.Y2, white)) << c.Name;
    ResetDrawClipRect();
    std::vector<uint32_t> shot = Screenshot();
    int64_t dx = static_cast<int64_t>(c.X2) - c.X1, dy = static_cast<int64_t>(c.Y2) - c.Y1;
    bool xMajor = std::abs(dx) >= std::abs(dy);
    int64_t steps = xMajor ? std::abs(dx) : std::abs(dy);
    int checked = 0;
    // Steps whose longer coordinate is on the screen, leaving out both ends.
    int64_t from = xMajor ? c.X1 : c.Y1, sign = (xMajor ? dx : dy) > 0 ? 1 : -1, size = xMajor ? 640 : 480;
    int64_t lowStep = std::max<int64_t>(1, sign > 0 ? -from : from - (size - 1));
    int64_t highStep = std::min<int64_t>(steps - 2, sign > 0 ? size - 1 - from : from);
    for (int64_t i = lowStep; i <= highStep; ++i) {
      // Points on the line whose cross coordinate is a whole number of pixels.
      __int128 cross = static_cast<__int128>(xMajor ? dy : dx) * i;
      if (cross % steps != 0) continue;
      int64_t x = c.X1 + (xMajor ? sign * i : static_cast<int64_t>(cross / steps));
      int64_t y = c.Y1 + (xMajor ? static_cast<int64_t>(cross / steps) : sign * i);
      if (x < 0 || x >= 640 || y < 0 || y >= 480) continue;
      bool inArea = c.ClipRight == 0 || (x >= c.ClipLeft && x < c.ClipRight && y >= c.ClipTop && y < c.ClipBottom);
      ASSERT_EQ(inArea ? 0xFFFFFFu : 0x80u, At(shot, static_cast<int>(x), static_cast<int>(y)))
          << c.Name << " at " << x << "," << y;
      int bx = static_cast<int>(x) + (xMajor ? 0 : 1), by = static_cast<int>(y) + (xMajor ? 1 : 0);
      if (bx < 640 && by < 480) {
        ASSERT_EQ(0x80u, At(shot, bx, by)) << c.Name << " beside " << x << "," << y;
      }
      ++checked;
    }
    EXPECT_GT(checked, 10) << c.Name;
    // Nothing outside the line's box.
    int left = std::max(0, std::min(c.X1, c.X2)) - 1, top = std::max(0, std::min(c.Y1, c.Y2)) - 1;
    if (left >= 0) {
      EXPECT_EQ(0x80u, At(shot, left, std::min(479, std::max(0, c.Y1)))) << c.Name;
    }
    if (top >= 0) {
      EXPECT_EQ(0x80u, At(shot, std::min(639, std::max(0, c.X1)), top)) << c.Name;
    }
  }
}

// ---------------------------------------------------------------- Writing into graphs, restoring, texture formats

// A rectangle of an image written into a graph lands at the destination and nowhere else;
// a destination past the graph's edge is cut, a derived graph is written at its offset, and
// the transparent colour and an alpha image work as they do at load.
TEST_F(GraphicsTest, WriteImageToGraphReplacesARectangle) {
  StartScreen();
  RawImage picture = MakePicture(8, 6);
  int graph = CreateGraphFromImages(&picture, nullptr);
  ASSERT_GE(graph, 0);
  RawImage patch = {};
  CreateXrgb8Image(4, 4, &patch);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) SetRawImagePixel(&patch, x, y, 0xF0, 10 * x, 10 * y, 255);
  SetRawImagePixel(&patch, 2, 2, 0, 0, 0, 255);  // the transparent colour
  // Rectangle (1, 1)-(4, 3) of the patch at (2, 3) of the graph.
  EXPECT_EQ(0, WriteImageToGraph(&patch, nullptr, 1, 1, 4, 3, 2, 3, graph));
  // Past the right edge: only the column that fits is written.
  EXPECT_EQ(0, WriteImageToGraph(&patch, nullptr, 0, 0, 4, 1, 7, 0, graph));
  // An empty rectangle writes nothing; bad arguments fail.
  EXPECT_EQ(0, WriteImageToGraph(&patch, nullptr, 2, 2, 2, 4, 0, 0, graph));
  EXPECT_EQ(-1, WriteImageToGraph(nullptr, nullptr, 0, 0, 1, 1, 0, 0, graph));
  EXPECT_EQ(-1, WriteImageToGraph(&patch, nullptr, 0, 0, 1, 1, 0, 0, -1));
  DrawGraphPlain(10, 10, graph, 1);
  std::vector<uint32_t> shot = Screenshot();
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      uint32_t want = Colour(x, y);
      if (x >= 2 && x < 5 && y >= 3 && y < 5) {
        int px = x - 2 + 1, py = y - 3 + 1;
        want = px == 2 && py == 2 ? 0x80u : 0xF00000u | static_cast<uint32_t>(10 * px) << 8 | static_cast<uint32_t>(10 * py);
      }
      if (x == 7 && y == 0) want = 0xF00000u;
      if (want == 0) want = 0x80u;  // the picture's own transparent pixel
      ASSERT_EQ(want, At(shot, 10 + x, 10 + y)) << x << "," << y;
    }
  EXPECT_EQ(0x80u, At(shot, 18, 10));  // nothing beyond the graph

  // Into a derived graph: at its offset in the parent, cut at its edges.
  int part = DeriveGraph(4, 2, 3, 3, graph);
  ASSERT_GE(part, 0);
  EXPECT_EQ(0, WriteImageToGraph(&patch, nullptr, 0, 0, 4, 4, 1, 1, part));
  ClearDrawTarget(nullptr);
  DrawGraphPlain(10, 10, graph, 0);
  shot = Screenshot();
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      int px = x - 5, py = y - 3;  // the patch's pixel, when inside the derived graph's (1, 1)-(3, 3)
      if (px < 0 || py < 0 || x >= 7 || y >= 5) continue;
      uint32_t want = px == 2 && py == 2 ? 0u : 0xF00000u | static_cast<uint32_t>(10 * px) << 8 | static_cast<uint32_t>(10 * py);
      EXPECT_EQ(want, At(shot, 10 + x, 10 + y)) << "derived " << x << "," << y;
    }
  EXPECT_EQ(Colour(7, 4), At(shot, 17, 14));  // beside the derived graph: the parent's own

  // An alpha image gives a graph with an alpha channel its alpha.
  RawImage alpha = {};
  CreateXrgb8Image(4, 4, &alpha);
  FillRawImage(&alpha, 51, 0, 0, 255);
  int withAlpha = SolidGraph(4, 4, {0, 0, 0}, 255);
  ASSERT_GE(withAlpha, 0);
  EXPECT_EQ(0, WriteImageToGraph(&patch, &alpha, 0, 0, 4, 4, 0, 0, withAlpha));
  SetClearColor(50, 100, 150);
  ClearDrawTarget(nullptr);
  DrawGraphPlain(100, 100, withAlpha, 1);
  // 0.2 x (0xF0, 10, 0) + 0.8 x (50, 100, 150) at the patch's pixel (1, 0).
  EXPECT_EQ(Code({88, 82, 120}), At(Screenshot(), 101, 100));
  ReleaseRawImage(&alpha);
  ReleaseRawImage(&patch);
  ReleaseRawImage(&picture);
}

// With SetLeftTopIsTransparent the colour of pixel (0, 0) is the transparent one, for that
// load only; black is then an ordinary colour.
TEST_F(GraphicsTest, LeftTopPixelGivesTheTransparentColour) {
  StartScreen();
  RawImage image = {};
  CreateXrgb8Image(4, 1, &image);
  const Rgb pixels[4] = {{10, 20, 30}, {0, 0, 0}, {10, 20, 30}, {200, 0, 0}};
  for (int x = 0; x < 4; ++x) SetRawImagePixel(&image, x, 0, pixels[x].R, pixels[x].G, pixels[x].B, 255);
  std::string path = Folder + "/lefttop.png";
  ASSERT_EQ(0, SaveRawImagePng(path.c_str(), &image, 1));
  EXPECT_EQ(0, SetLeftTopIsTransparent(1));
  int fromFile = LoadGraphFromFile(path.c_str(), 0);
  int fromImage = CreateGraphFromImages(&image, nullptr);
  EXPECT_EQ(0, SetLeftTopIsTransparent(0));
  int plain = LoadGraphFromFile(path.c_str(), 0);
  ReleaseRawImage(&image);
  ASSERT_GE(fromFile, 0);
  ASSERT_GE(fromImage, 0);
  ASSERT_GE(plain, 0);
  DrawGraphPlain(10, 10, fromFile, 1);
  DrawGraphPlain(10, 11, fromImage, 1);
  DrawGraphPlain(10, 12, plain, 1);
  std::vector<uint32_t> shot = Screenshot();
  for (int row = 0; row < 2; ++row) {
    EXPECT_EQ(0x80u, At(shot, 10, 10 + row)) << row;
    EXPECT_EQ(0u, At(shot, 11, 10 + row)) << row;
    EXPECT_EQ(0x80u, At(shot, 12, 10 + row)) << row;
    EXPECT_EQ(0xC80000u, At(shot, 13, 10 + row)) << row;
  }
  EXPECT_EQ(0x0A141Eu, At(shot, 10, 12));
  EXPECT_EQ(0x80u, At(shot, 11, 12));
}

// The rebuild refill can be the program's own: its callback runs instead of the engine's,
// once per rebuild, and null brings the engine's back.
namespace {
int RestoreCalls = 0;
int RestoreGraph = -1;
int RestoreBySolidColour() {
  ++RestoreCalls;
  RawImage image = {};
  CreateXrgb8Image(4, 4, &image);
  FillRawImage(&image, 0x12, 0x34, 0x56, 255);
  int result = WriteImageToGraph(&image, nullptr, 0, 0, 4, 4, 0, 0, RestoreGraph);
  ReleaseRawImage(&image);
  return result;
}
}  // namespace

TEST_F(GraphicsTest, RestoreCallbackReplacesTheEnginesRefill) {
  StartScreen();
  RestoreCalls = 0;
  RestoreGraph = LoadGraphFromFile(WritePicture("restore.png", 4, 4).c_str(), 0);
  ASSERT_GE(RestoreGraph, 0);
  EXPECT_EQ(0, SetRestoreGraphsCallback(RestoreBySolidColour));
  ASSERT_EQ(0, RebuildGraphicsDevice());
  EXPECT_EQ(1, RestoreCalls);
  EXPECT_EQ(std::string::npos, Log().find("グラフィックを復帰します"));
  SelectDrawTarget(-2);
  DrawGraphPlain(0, 0, RestoreGraph, 0);
  EXPECT_EQ(0x123456u, At(Screenshot(), 1, 1));

  EXPECT_EQ(0, SetRestoreGraphsCallback(nullptr));
  ASSERT_EQ(0, RebuildGraphicsDevice());
  EXPECT_EQ(1, RestoreCalls);
  EXPECT_NE(std::string::npos, Log().find("グラフィックを復帰します"));
  SelectDrawTarget(-2);
  ClearDrawTarget(nullptr);
  DrawGraphPlain(0, 0, RestoreGraph, 0);
  EXPECT_EQ(Colour(1, 1), At(Screenshot(), 1, 1));
}

// A graph made without a restore source holds no copy of its image: memory for the copy is
// saved, and a rebuild has nothing to refill it from.
TEST_F(GraphicsTest, DiscardedRestoreSourceKeepsNoCopy) {
  StartScreen();
  RawImage image = MakePicture(100, 100);  // 40000 bytes of pixels
  int64_t before = GetTrackedAllocTotal64();
  int kept = CreateGraphFromImages(&image, nullptr);
  int64_t withCopy = GetTrackedAllocTotal64() - before;
  EXPECT_EQ(0, SetDiscardRestoreSource(1));
  before = GetTrackedAllocTotal64();
  int discarded = CreateGraphFromImages(&image, nullptr);
  int64_t withoutCopy = GetTrackedAllocTotal64() - before;
  // From a file: a rebuild reloads only the graph that kept its source.
  std::string path = WritePicture("discard.png", 4, 4);
  int fromFile = LoadGraphFromFile(path.c_str(), 0);
  EXPECT_EQ(0, SetDiscardRestoreSource(0));
  int keptFile = LoadGraphFromFile(path.c_str(), 0);
  ReleaseRawImage(&image);
  ASSERT_GE(kept, 0);
  ASSERT_GE(discarded, 0);
  ASSERT_GE(fromFile, 0);
  ASSERT_GE(keptFile, 0);
  EXPECT_GE(withCopy - withoutCopy, 40000) << withCopy << " " << withoutCopy;
  ASSERT_EQ(0, remove(path.c_str()));
  ASSERT_EQ(0, RebuildGraphicsDevice());
  std::string log = Log();
  EXPECT_EQ(1u, CountOccurrences(log, "discard.png がロードできませんでした")) << log;
}

// Unmanaged textures are uploaded another way on a hardware device; what is drawn and what
// a rebuild restores is the same.
TEST_F(GraphicsTest, UnmanagedTexturesDrawAndRestoreAlike) {
  StartScreen();
  std::string path = WritePicture("managed.png", 6, 5);
  EXPECT_EQ(0, SetManagedTexture(0));
  int unmanaged = LoadGraphFromFile(path.c_str(), 0);
  EXPECT_EQ(0, SetManagedTexture(1));
  ASSERT_GE(unmanaged, 0);
  DrawGraphPlain(10, 10, unmanaged, 1);
  ExpectPictureAt(Screenshot(), 10, 10, 6, 5, true, "unmanaged");
  ASSERT_EQ(0, RebuildGraphicsDevice());
  SelectDrawTarget(-2);
  SetClearColor(0, 0, 0x80);
  ClearDrawTarget(nullptr);
  DrawGraphPlain(10, 10, unmanaged, 1);
  ExpectPictureAt(Screenshot(), 10, 10, 6, 5, true, "unmanaged after a rebuild");
}

// The pixel layouts of CPU-side texture copies, by kind of texture, with the masks written
// out: R5G6B5, X8R8G8B8, A4R4G4B4, A8R8G8B8 and A1R5G5B5.
TEST_F(GraphicsTest, TextureFormatsByKind) {
  StartScreen();
  struct Case {
    int Alpha, AlphaTest, Bits32, Target;
    int Bits;
    uint32_t Red, Green, Blue, AlphaMask;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 16, 0xF800, 0x07E0, 0x001F, 0},           // colour, 16 bits
      {0, 0, 1, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0},           // colour, 32 bits
      {1, 0, 0, 0, 16, 0x0F00, 0x00F0, 0x000F, 0xF000},      // alpha channel, 16 bits
      {1, 0, 1, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000},  // alpha channel, 32 bits
      {0, 1, 0, 0, 16, 0x7C00, 0x03E0, 0x001F, 0x8000},      // alpha test, 16 bits
      {0, 1, 1, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000},  // alpha test, 32 bits
      {0, 0, 0, 1, 16, 0xF800, 0x07E0, 0x001F, 0},           // draw target, 16 bits
      {0, 0, 1, 1, 32, 0xFF0000, 0xFF00, 0xFF, 0},           // draw target, 32 bits
      {1, 0, 0, 1, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000},  // draw target with alpha: always 32 bits
  };
  for (const Case& c : cases) {
    PixelFormat format = {};
    ASSERT_EQ(0, GetTextureFormat(c.Alpha, c.AlphaTest, c.Bits32, c.Target, &format));
    std::string what = std::to_string(c.Alpha) + std::to_string(c.AlphaTest) + std::to_string(c.Bits32) +
                       std::to_string(c.Target);
    EXPECT_EQ(c.Bits, format.BitsPerPixel) << what;
    EXPECT_EQ(c.Red, format.RedMask) << what;
    EXPECT_EQ(c.Green, format.GreenMask) << what;
    EXPECT_EQ(c.Blue, format.BlueMask) << what;
    EXPECT_EQ(c.AlphaMask, format.AlphaMask) << what;
    EXPECT_EQ(PixelKind_Plain, format.PixelKind) << what;
  }
  EXPECT_EQ(-1, GetTextureFormat(0, 0, 1, 0, nullptr));
}
namespace {

// The bytes of a draw target: the screen's, or a draw-target graph's rectangle.
std::string TargetBytes(int target) {
  WaitForDrawing();
  std::string bytes;
  if (target < 0) {
    int width = 0, height = 0, bpp = 0;
    if (GetScreenPixelInfo(&width, &height, &bpp, nullptr) != 0) return bytes;
    bytes.resize(static_cast<size_t>(width) * height * bpp);
    ReadScreenPixels(bytes.data(), width * bpp);
    return bytes;
  }
  SoftSurface s;
  if (!GetDrawTargetGraphSurface(target, &s)) return bytes;
  int bpp = SoftFormatBytes(s.Format);
  for (int y = 0; y < s.Height; ++y)
    bytes.append(reinterpret_cast<const char*>(s.Pixels) + static_cast<size_t>(y) * s.Pitch, static_cast<size_t>(s.Width) * bpp);
  return bytes;
}

constexpr double Degree = 3.14159265358979323846 / 180.0;

// A frame of every kind of draw a game makes, placed awkwardly: turned by 1°, 45°, 89.9° and
// 180°, mirrored, at sub-pixel positions, across and beyond the edges, near the int limits,
// a quad that is no parallelogram, shapes.
void DrawEveryKind(int background, int ball, int picture, int keyed) {
  uint32_t orange = static_cast<uint32_t>(MakeColorCode(255, 140, 20));
  uint32_t teal = static_cast<uint32_t>(MakeColorCode(20, 200, 180));
  DrawGraphStretched(-3, -2, 330, 250, background, 1);
  DrawGraphRotated(40.3f, 40.7f, 1.3, 1 * Degree, ball, 1, 0);
  DrawGraphRotated(100, 40, 0.8, 45 * Degree, ball, 1, 1);
  DrawGraphRotated(160.5f, 50, 1.7, 89.9 * Degree, picture, 1, 0);
  DrawGraphRotated(230, 60, 1.0, 180 * Degree, keyed, 1, 0);
  DrawGraphRotated(300, 200, 2.5, -33.3 * Degree, ball, 1, 0);
  DrawGraphStretched(300, 10, 260, 50, ball, 1);  // mirrored
  DrawGraphStretchedF(10.25f, 100.6f, 65.1f, 130.3f, picture, 1);
  DrawGraphStretched(80, 160, 140, 100, keyed, 1);  // flipped
  DrawGraphPlainF(90.4f, 110.2f, ball, 1);
  DrawGraphPlain(-12, 180, keyed, 1);
  DrawGraphPlain(305, 225, ball, 1);
  DrawGraphPlain(-2000000000, 5, ball, 1);
  DrawGraphStretched(2147483000, 10, 2147483600, 60, ball, 1);
  DrawGraphStretched(-2147483000, 200, 2147483000, 210, picture, 1);
  DrawGraphQuad(170, 120, 230, 130, 220, 200, 160, 180, picture, 1);
  DrawGraphTurned(240, 120, ball, 1);
  DrawGraphRect(20, 200, 8, 4, 20, 18, ball, 1, 0);
  DrawRectangle(250, 150, 298, 182, orange, 1);
  DrawRectangle(10, 140, 60, 170, teal, 0);
  DrawCircle(120, 200, 25, teal, 1);
  DrawCircle(200, 215, 18, orange, 0);
  DrawSegment(5, 235, 315, 190, orange);
  DrawSegment(150, 5, 140, 235, teal);
  DrawSegment(-100, -100, 400, 300, orange);
  DrawDot(7, 7, teal);
  DrawDot(319, 239, orange);
}

struct DrawLook {
  int Kind, Filter;
  bool Tinted;
};

std::vector<DrawLook> EveryLook() {
  std::vector<DrawLook> looks;
  for (int kind : {BlendNone, BlendAlpha, BlendAdd, BlendSubtract, BlendMultiply, BlendKeepDest, BlendInvertDest,
                   BlendCopy, BlendPremulAlpha})
    for (int filter : {0, 1})
      for (bool tinted : {false, true}) looks.push_back({kind, filter, tinted});
  return looks;
}

// The pictures of the frame: a ball with partial alpha, an opaque picture, one whose black is
// the transparent colour, and the background.
struct FramePictures {
  int Background, Ball, Picture, Keyed;
};

class DrawKindsTest : public GraphicsTest {
 protected:
  void TearDown() override {
    SetDrawFastPaths(1);
    GraphicsTest::TearDown();
  }
  FramePictures MakePictures() {
    RawImage image = MakePicture(64, 48);
    FramePictures p = {CreateGraphFromImages(&image, nullptr), MakeBallGraph(), -1, -1};
    ReleaseRawImage(&image);
    image = MakePicture(24, 20);
    p.Picture = CreateGraphFromImages(&image, nullptr);
    ReleaseRawImage(&image);
    p.Keyed = LoadGraphFromFile(WritePicture("keyed.png", 20, 16).c_str(), 0);
    EXPECT_TRUE(p.Background >= 0 && p.Ball >= 0 && p.Picture >= 0 && p.Keyed >= 0);
    return p;
  }
  // The frame in one look drawn into target, by the fast paths or the reference path.
  std::string LookBytes(int target, const DrawLook& look, const FramePictures& p, int fast) {
    EXPECT_EQ(0, SelectDrawTarget(target));
    SetClearColor(40, 50, 60);
    ClearDrawTarget(nullptr);
    SetDrawFastPaths(fast);
    SelectBlendMode(look.Kind, 170);
    SetDrawFilter(look.Filter);
    SelectDrawBrightness(look.Tinted ? 200 : 255, look.Tinted ? 120 : 255, look.Tinted ? 60 : 255);
    DrawEveryKind(p.Background, p.Ball, p.Picture, p.Keyed);
    std::string bytes = TargetBytes(target);
    SetDrawFastPaths(1);
    SelectBlendMode(BlendNone, 0);
    SetDrawFilter(0);
    SelectDrawBrightness(255, 255, 255);
    return bytes;
  }
  // Every look of the frame into target, by both paths: the same bytes, and something drawn.
  void ExpectEveryLookMatches(int target, const FramePictures& p) {
    for (const DrawLook& look : EveryLook()) {
      std::string bytes[2];
      for (int fast = 0; fast < 2; ++fast) bytes[fast] = LookBytes(target, look, p, fast);
      ASSERT_FALSE(bytes[0].empty());
      // Keeping the destination leaves the cleared target as it was; every other kind draws.
      ClearDrawTarget(nullptr);
      if (look.Kind != BlendKeepDest) {
        EXPECT_FALSE(bytes[1] == TargetBytes(target)) << "nothing drawn into " << target << " kind " << look.Kind;
      }
      EXPECT_TRUE(bytes[0] == bytes[1]) << "target " << target << " blend kind " << look.Kind << " filter "
                                        << look.Filter << " tinted " << look.Tinted;
    }
    SelectDrawTarget(-2);
  }
};

}  // namespace

// Every draw kind × every blend kind × nearest and bilinear × tinted and not, into the
// screen and into draw-target graphs without and with alpha: the fast paths give the bytes
// of the reference path.
TEST_F(DrawKindsTest, EveryDrawKindMatchesTheReference) {
  StartScreen();
  FramePictures p = MakePictures();
  int plainTarget = MakeTargetGraph(320, 240, 0);
  int alphaTarget = MakeTargetGraph(320, 240, 1);
  ASSERT_GE(plainTarget, 0);
  ASSERT_GE(alphaTarget, 0);
  for (int target : {-2, plainTarget, alphaTarget}) ExpectEveryLookMatches(target, p);
}

// Every look of the frame into the screen and into graphs, drawn by 2, 3 and 7 threads with
// every flush cut into bands, by both paths: the bytes one thread draws.
TEST_F(DrawKindsTest, EveryDrawKindDrawnBySeveralThreadsMatchesOne) {
  StartScreen();
  FramePictures p = MakePictures();
  int plainTarget = MakeTargetGraph(320, 240, 0);
  int alphaTarget = MakeTargetGraph(320, 240, 1);
  ASSERT_GE(plainTarget, 0);
  ASSERT_GE(alphaTarget, 0);
  // Counts outside 0..64 are refused with a log line and change nothing.
  int before = GetDrawThreadCount();
  EXPECT_EQ(-1, SetDrawThreadCount(-1));
  EXPECT_EQ(-1, SetDrawThreadCount(65));
  EXPECT_EQ(before, GetDrawThreadCount());
  EXPECT_NE(std::string::npos, Log().find("描画スレッドの数 65 は使えません"));
  SetSoftBandSplitWork(0);
  int splits = 0;
  for (int target : {-2, plainTarget, alphaTarget})
    for (const DrawLook& look : EveryLook()) {
      ASSERT_EQ(0, SetDrawThreadCount(1));
      std::string one = LookBytes(target, look, p, 1);
      for (int threads : {2, 3, 7})
        for (int fast = 0; fast < 2; ++fast) {
          ASSERT_EQ(0, SetDrawThreadCount(threads));
          ASSERT_EQ(threads, GetDrawThreadCount());
          std::string bytes = LookBytes(target, look, p, fast);
          int split = 0;
          GetSoftBandStats(&split, nullptr);
          splits += split;
          EXPECT_TRUE(one == bytes) << "target " << target << " blend kind " << look.Kind << " filter " << look.Filter
                                    << " tinted " << look.Tinted << " threads " << threads << " fast " << fast;
        }
    }
  SetSoftBandSplitWork(-1);
  SetDrawThreadCount(0);
  SelectDrawTarget(-2);
  EXPECT_GT(splits, 0) << "no flush was cut into bands";
}

// What waits for queued draws: a graph or a font deleted, a texture written, a target drawn
// from while it is drawn into, a read-back, the draw target changed. With every flush cut
// into bands for 7 threads each gives the frame one thread gives (and the sanitizers see no
// freed or unwritten memory read).
TEST_F(DrawKindsTest, WhatWaitsForQueuedDrawsGivesTheFrameOfOneThread) {
  StartScreen();
  int ball = MakeBallGraph();
  RawImage picture = MakePicture(64, 48);
  int background = CreateGraphFromImages(&picture, nullptr);
  ReleaseRawImage(&picture);
  ASSERT_GE(ball, 0);
  ASSERT_GE(background, 0);
  auto sprites = [&](int graph) {
    SelectBlendMode(BlendAlpha, 200);
    for (int i = 0; i < 60; ++i) DrawGraphRotated(20.0f + i * 10, 30.0f + (i * 37) % 400, 1.5, i * 0.3, graph, 1, 0);
    SelectBlendMode(BlendNone, 0);
  };
  struct Case {
    const char* Name;
    std::function<void()> Draw;
  };
  const Case cases[] = {
      {"a graph deleted while its draws wait",
       [&] {
         RawImage image = MakePicture(40, 30);
         int doomed = CreateGraphFromImages(&image, nullptr);
         ReleaseRawImage(&image);
         sprites(doomed);
         ReleaseGraph(doomed);
         DrawGraphPlain(300, 200, ball, 1);
       }},
      {"a font deleted while its glyphs wait",
       [&] {
         int font = CreateFontToHandle(nullptr, 24, -1, -1, -1, 2, 0, -1);
         DrawTextWithFont(10, 10, "ケルバス EAT & BITE 123", static_cast<uint32_t>(MakeColorCode(255, 255, 255)), font,
                          static_cast<uint32_t>(MakeColorCode(200, 0, 0)), 0);
         DeleteAllFonts();
         DrawGraphPlain(5, 5, ball, 1);
       }},
      {"a texture written while its draws wait",
       [&] {
         RawImage image = MakePicture(40, 30);
         int changing = CreateGraphFromImages(&image, nullptr);
         sprites(changing);
         FillRawImage(&image, 255, 0, 255, 255);
         WriteImageToGraph(&image, nullptr, 0, 0, 40, 30, 0, 0, changing);
         DrawGraphStretched(400, 300, 600, 450, changing, 0);
         ReleaseRawImage(&image);
         ReleaseGraph(changing);
       }},
      {"a target drawn from while it is drawn into",
       [&] {
         int target = MakeTargetGraph(320, 240, 0);
         SelectDrawTarget(target);
         ClearDrawTarget(nullptr);
         DrawGraphStretched(0, 0, 320, 240, background, 0);
         sprites(ball);
         DrawGraphRotated(160, 120, 0.7, 0.4, target, 0, 0);  // reads the rows others write
         DrawGraphPlain(3, 3, target, 0);
         SelectDrawTarget(-2);
         DrawGraphPlain(100, 100, target, 0);
         ReleaseGraph(target);
       }},
      {"the screen read back while drawn",
       [&] {
         sprites(ball);
         std::vector<uint8_t> frame(640 * 480 * 4);
         ReadScreenPixels(frame.data(), 640 * 4);
         RawImage image = {};
         CreateXrgb8Image(640, 480, &image);
         memcpy(image.Pixels, frame.data(), frame.size());
         int copy = CreateGraphFromImages(&image, nullptr);
         ReleaseRawImage(&image);
         DrawGraphStretched(0, 0, 320, 240, copy, 0);
         ReleaseGraph(copy);
       }},
  };
  SetSoftBandSplitWork(0);
  for (const Case& c : cases) {
    std::string bytes[2];
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(0, SetDrawThreadCount(k == 0 ? 1 : 7));
      SelectDrawTarget(-2);
      ClearDrawTarget(nullptr);
      DrawGraphStretched(-7, -5, 650, 490, background, 0);
      c.Draw();
      bytes[k] = TargetBytes(-2);
    }
    EXPECT_TRUE(bytes[0] == bytes[1]) << c.Name;
  }
  SetSoftBandSplitWork(-1);
  SetDrawThreadCount(0);
}

// The engine shut down with draws waiting, on a pool of 7 threads: they are drawn or
// dropped, nothing is left behind (the fixture checks the tracked blocks), and it starts
// again.
TEST_F(DrawKindsTest, ShutDownWithDrawsWaiting) {
  for (int round = 0; round < 2; ++round) {
    StartScreen();
    ASSERT_EQ(0, SetDrawThreadCount(7));
    SetSoftBandSplitWork(0);
    int ball = MakeBallGraph();
    for (int i = 0; i < 200; ++i) DrawGraphRotated(10.0f + i * 3, 20.0f + i * 2, 2.0, i * 0.1, ball, 1, 0);
    FlushVertexBatch();
    ClearDrawTarget(nullptr);
    for (int i = 0; i < 50; ++i) DrawGraphPlain(i * 11, i * 7, ball, 1);
    if (round == 1) ChangeWindowMode(0);  // rebuilds the device, pool and all
    TerminateEngine();
    SetSoftBandSplitWork(-1);
  }
  ChangeWindowMode(1);
  SetDrawThreadCount(0);
}

// The same on a 16-bit (R5G6B5) screen.
TEST_F(DrawKindsTest, EveryDrawKindMatchesTheReferenceOnA16BitScreen) {
  ChangeWindowMode(0);
  SetScreenColorDepth(16);
  Start();
  int format = 0;
  ASSERT_EQ(0, GetScreenPixelInfo(nullptr, nullptr, nullptr, &format));
  ASSERT_EQ(DeviceFormat_R5G6B5, format);
  ExpectEveryLookMatches(-2, MakePictures());
  TerminateEngine();
  SetScreenColorDepth(0);
  ChangeWindowMode(1);
}

// ---------------------------------------------------------------- Files ImageMagick writes

namespace {

std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
  pclose(pipe);
  return output;
}

}  // namespace

// Pictures in layouts the engine must expand or convert on the way to a texture, made by
// ImageMagick from one source (bright colours, alpha rising from left to right, a size that
// is no multiple of 4), loaded from the file and from memory, drawn over black and compared
// with ImageMagick's own decode (in sRGB) drawn the same way.
TEST_F(GraphicsTest, FilesImageMagickWritesDrawAsItDecodesThem) {
  StartScreen();
  const int w = 37, h = 23;
  std::string pam = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                    "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      pam += static_cast<char>(64 + x * 5);
      pam += static_cast<char>(255 - y * 8);
      pam += static_cast<char>(96 + (x * y) % 128);
      pam += static_cast<char>(x * 255 / (w - 1));
    }
  WriteWholeFile(Folder + "/source.pam", pam);
  const struct {
    const char* Name;
    const char* Options;  // ImageMagick's, the output prefix last
    int Tolerance;
  } cases[] = {
      {"opaque-dxt1.dds", "-alpha off -define dds:compression=dxt1 DDS:", 4},
      {"dxt5.dds", "-define dds:compression=dxt5 DDS:", 4},
      {"gray-alpha.png", "-colorspace Gray -define png:color-type=4 PNG:", 1},
      {"gray-alpha16.png", "-colorspace Gray -depth 16 -define png:color-type=4 PNG:", 1},
      {"ycck.jpg", "-alpha off -colorspace CMYK -quality 95 JPEG:", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string path = Folder + "/" + c.Name;
    RunCommand("convert '" + Folder + "/source.pam' " + c.Options + "'" + path + "' 2>&1");
    std::string reference = RunCommand("convert '" + path + "' -colorspace sRGB -depth 8 rgba:- 2>/dev/null");
    ASSERT_EQ(reference.size(), static_cast<size_t>(w) * h * 4) << "ImageMagick's decode";
    std::string bytes = ReadWholeFile(path);
    int graphs[2] = {LoadGraphFromFile(path.c_str(), 0), LoadGraphFromMemory(bytes.data(), bytes.size(), nullptr, 0)};
    for (int graph : graphs) {
      ASSERT_GE(graph, 0) << Log();
      SetClearColor(0, 0, 0);
      ClearDrawTarget(nullptr);
      DrawGraphPlain(0, 0, graph, 1);
      std::vector<uint32_t> shot = Screenshot();
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = reinterpret_cast<const uint8_t*>(reference.data()) + (static_cast<size_t>(y) * w + x) * 4;
          uint32_t got = At(shot, x, y);
          for (int channel = 0; channel < 3; ++channel) {
            int want = static_cast<int>(SoftMul255(p[channel], p[3]));
            int have = static_cast<int>((got >> (16 - 8 * channel)) & 255);
            ASSERT_LE(std::abs(want - have), c.Tolerance) << "pixel " << x << "," << y << " channel " << channel;
          }
        }
    }
  }
}
