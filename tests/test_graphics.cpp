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

namespace {

constexpr int ScreenW = 640;

uint32_t At(const std::vector<uint32_t>& pixels, int x, int y) { return pixels[static_cast<size_t>(y) * ScreenW + x]; }

// An XRGB picture whose pixel (x, y) is Colour(x, y); (1, 1) is black, the transparent colour.
uint32_t Colour(int x, int y) {
  if (x == 1 && y == 1) return 0;
  return static_cast<uint32_t>((0x10 + x * 7) & 255) << 16 | static_cast<uint32_t>((0x20 + y * 5) & 255) << 8 | 0x40u;
}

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

class GraphicsTest : public EngineTest {
 protected:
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
    if (png) SaveRawImagePng(path.c_str(), &image, 1);
    else SaveRawImageBmp(path.c_str(), &image);
    ReleaseRawImage(&image);
    return path;
  }
  // Every pixel of a w x h draw at (x, y): the picture where expected, else the clear colour.
  void ExpectPictureAt(const std::vector<uint32_t>& shot, int x, int y, int w, int h, bool transparent,
                       const char* what) {
    for (int py = 0; py < h; ++py)
      for (int px = 0; px < w; ++px) {
        uint32_t want = Colour(px, py);
        if (transparent && want == 0) want = 0x80;
        ASSERT_EQ(want, At(shot, x + px, y + py)) << what << " at " << px << "," << py;
      }
  }
};

}  // namespace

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
    ASSERT_GT(count, 0) << c.Size;
    EXPECT_EQ(c.Tiles, std::vector<int>(tiles, tiles + count)) << c.Size << " limit " << c.Limit;
  }
}

TEST_F(GraphicsTest, LoadedGraphTilesAndSize) {
  StartScreen();
  std::string path = WritePicture("big.bmp", 640, 480, false);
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
  EXPECT_FLOAT_EQ(0.625f, tile.Corners[3][2]);
  EXPECT_FLOAT_EQ(0.9375f, tile.Corners[3][3]);
  // A picture without alpha gets the 32-bit alpha-test format on a 32-bit screen.
  EXPECT_EQ(DeviceFormat_A8R8G8B8, tile.Tile->Texture->Format);
  EXPECT_EQ(0, QueryGraphSize(-2, &w, &h));
  EXPECT_EQ(640, w);
}

TEST_F(GraphicsTest, PlainDrawAndTransparentColour) {
  StartScreen();
  int graph = LoadGraphFromFile(WritePicture("p.png", 6, 5).c_str(), 0);
  ASSERT_GE(graph, 0);
  EXPECT_EQ(0, DrawGraphPlain(10, 20, graph, 1));
  EXPECT_EQ(0, DrawGraphPlain(30, 20, graph, 0));
  std::vector<uint32_t> shot = Screenshot();
  ExpectPictureAt(shot, 10, 20, 6, 5, true, "transparent");
  ExpectPictureAt(shot, 30, 20, 6, 5, false, "opaque");
  EXPECT_EQ(0x80u, At(shot, 16, 20));  // nothing beyond the picture

  // With the transparent colour switched off, black is an ordinary colour.
  SetUseTransparentColor(0);
  int opaque = LoadGraphFromFile(WritePicture("q.png", 6, 5).c_str(), 0);
  SetUseTransparentColor(1);
  ASSERT_GE(opaque, 0);
  DrawGraphPlain(50, 20, opaque, 1);
  ExpectPictureAt(Screenshot(), 50, 20, 6, 5, false, "key off");
}

TEST_F(GraphicsTest, TiledGraphDrawsLikeOneTexture) {
  StartScreen();
  std::string path = WritePicture("tiles.bmp", 40, 37, false);
  int whole = LoadGraphFromFile(path.c_str(), 0);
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
  DrawGraphStretched(100, 100, 180, 137, tiled, 1);
  std::vector<uint32_t> shot = Screenshot();
  ExpectPictureAt(shot, 100, 4, 40, 37, true, "tiled");
  for (int y = 0; y < 37; ++y)
    for (int x = 0; x < 80; ++x) {
      ASSERT_EQ(At(shot, 3 + x, 4 + y), At(shot, 100 + x, 4 + y)) << x << "," << y;
      ASSERT_EQ(At(shot, 3 + x, 100 + y), At(shot, 100 + x, 100 + y)) << "stretched " << x << "," << y;
    }
}

TEST_F(GraphicsTest, StretchedMirroredAndDegenerate) {
  StartScreen();
  int graph = LoadGraphFromFile(WritePicture("s.png", 3, 2).c_str(), 0);
  ASSERT_GE(graph, 0);
  EXPECT_EQ(0, DrawGraphStretched(0, 0, 6, 4, graph, 0));   // twice the size
  EXPECT_EQ(0, DrawGraphStretched(23, 0, 20, 2, graph, 0));  // mirrored
  EXPECT_EQ(0, DrawGraphTurned(30, 0, graph, 0));
  EXPECT_EQ(-1, DrawGraphStretched(5, 5, 5, 9, graph, 0));
  EXPECT_EQ(-1, DrawGraphStretched(5, 5, 9, 5, graph, 0));
  std::vector<uint32_t> shot = Screenshot();
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(Colour(x / 2, y / 2), At(shot, x, y)) << x << "," << y;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(Colour(2 - x, y), At(shot, 20 + x, y)) << "mirrored " << x << "," << y;
      EXPECT_EQ(Colour(2 - x, y), At(shot, 30 + x, y)) << "turned " << x << "," << y;
    }
}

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
    ClearDrawTarget(nullptr);
    SelectBlendMode(c.Kind, c.Strength);
    EXPECT_EQ(0, DrawGraphPlain(5, 5, graph, 1));
    std::vector<uint32_t> shot = Screenshot();
    EXPECT_EQ(c.Expected, At(shot, 6, 6)) << "kind " << c.Kind << " strength " << c.Strength;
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

TEST_F(GraphicsTest, BrightnessMultipliesColours) {
  StartScreen();
  RawImage white = {};
  CreateXrgb8Image(2, 2, &white);
  FillRawImage(&white, 255, 200, 100, 255);
  int graph = CreateGraphFromImages(&white, nullptr);
  ReleaseRawImage(&white);
  SelectDrawBrightness(128, 255, 0);
  DrawGraphPlain(0, 0, graph, 0);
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
      uint32_t want = (x >= 110 && y >= 105) ? Colour((x - 100) / 2, (y - 100) / 2) : 0x80u;
      ASSERT_EQ(want, At(shot, x, y)) << x << "," << y;
    }
  // Swapped corners are put in order; an empty area makes draws return 0 and draw nothing.
  EXPECT_EQ(0, SetDrawClipRect(10, 10, 10, 50));
  EXPECT_EQ(0, DrawGraphPlain(0, 0, graph, 0));
  EXPECT_EQ(0, DrawGraphPlain(0, 0, 12345, 0));
  EXPECT_EQ(0x80u, Screenshot()[0]);
  EXPECT_EQ(0, SetDrawClipRect(200, 200, 0, 0));
  int l, t, r, b;
  GetDrawTargetClip(&l, &t, &r, &b);
  EXPECT_EQ(0, l);
  EXPECT_EQ(200, r);
  EXPECT_EQ(0, ResetDrawClipRect());
}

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
      bool edge = x == 30 || x == 34 || y == 10 || y == 14;
      EXPECT_EQ(edge ? 0xFF0000u : 0x80u, At(shot, x, y)) << "outline " << x << "," << y;
    }
  for (int x = 49; x < 56; ++x) EXPECT_EQ(x >= 50 && x < 54 ? 0xFF0000u : 0x80u, At(shot, x, 10)) << "segment " << x;
  EXPECT_EQ(0xFF0000u, At(shot, 60, 10));
  EXPECT_EQ(0x80u, At(shot, 61, 10));
  EXPECT_EQ(0xFF0000u, At(shot, 80, 17));
  EXPECT_EQ(0xFF0000u, At(shot, 83, 20));
  EXPECT_EQ(0x80u, At(shot, 84, 20));
  EXPECT_EQ(0x80u, At(shot, 83, 17));
}

TEST_F(GraphicsTest, ColourCodes) {
  StartScreen();
  EXPECT_EQ(static_cast<int>(0xFFFFFFFFu), MakeColorCode(255, 255, 255));
  EXPECT_EQ(static_cast<int>(0xFF010203u), MakeColorCode(1, 2, 3));
  EXPECT_EQ(static_cast<int>(0xFF010203u), MakeColorCode(257, 258, 259));  // low 8 bits
  int r, g, b;
  ColorCodeToRgb(0xFF102030u, &r, &g, &b);
  EXPECT_EQ(0x10, r);
  EXPECT_EQ(0x20, g);
  EXPECT_EQ(0x30, b);
}

TEST_F(GraphicsTest, DerivedGraphs) {
  StartScreen();
  int graph = LoadGraphFromFile(WritePicture("d.bmp", 640, 50, false).c_str(), 0);
  ASSERT_GE(graph, 0);
  int part = DeriveGraph(600, 0, 100, 50, graph);
  ASSERT_GE(part, 0);
  int w = 0, h = 0;
  QueryGraphSize(part, &w, &h);
  EXPECT_EQ(40, w);
  EXPECT_EQ(50, h);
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
  for (const Bad& bad : {Bad{-1, 0, 5, 5}, Bad{0, -1, 5, 5}, Bad{640, 0, 5, 5}, Bad{0, 50, 5, 5}})
    EXPECT_EQ(-1, DeriveGraph(bad.X, bad.Y, bad.W, bad.H, graph)) << bad.X << "," << bad.Y;
  EXPECT_EQ(-1, DeriveGraph(0, 0, 5, 5, -1));
  // The source may go first: the derived graph keeps the shared textures alive.
  EXPECT_EQ(0, ReleaseGraph(graph));
  EXPECT_EQ(0, DrawGraphPlain(200, 10, inner, 0));
  EXPECT_EQ(Colour(602, 3), At(Screenshot(), 200, 10));
}

TEST_F(GraphicsTest, DeleteAllAndLostFlags) {
  StartScreen();
  int graph = LoadGraphFromFile(WritePicture("x.png", 8, 8).c_str(), 0);
  int part = DeriveGraph(1, 1, 2, 2, graph);
  int other = CreateEmptyGraph(16, 16, 0);
  ASSERT_GE(graph, 0);
  ASSERT_GE(part, 0);
  ASSERT_GE(other, 0);
  int lost[3] = {7, 7, 7};
  EXPECT_EQ(0, SetGraphLostFlag(graph, &lost[0]));
  EXPECT_EQ(0, SetGraphLostFlag(part, &lost[1]));
  EXPECT_EQ(0, SetGraphLostFlag(other, &lost[2]));
  EXPECT_EQ(0, lost[0]);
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
  static const char broken[] = "\x89PNG\r\n\x1a\n garbage";
  WriteWholeFile(Folder + "/broken.png", std::string(broken, sizeof(broken) - 1));
  EXPECT_EQ(-1, LoadGraphFromFile((Folder + "/broken.png").c_str(), 0));
  EXPECT_EQ(before, GetHandleCount(HandleType::Graph));
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("画像ファイル " + Folder + "/none.png がありません")) << log;
  EXPECT_NE(std::string::npos, log.find("右記のグラフィックファイルのロードに失敗しました：" + Folder + "/broken.png"));
}

TEST_F(GraphicsTest, RestoreAfterRebuild) {
  StartScreen();
  int fromFile = LoadGraphFromFile(WritePicture("r.png", 5, 4).c_str(), 0);
  int part = DeriveGraph(1, 1, 3, 3, fromFile);
  RawImage image = MakePicture(5, 4);
  int fromImage = CreateGraphFromImages(&image, nullptr);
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
  SetGraphDrawTargetMode(1, 0);
  int target = CreateEmptyGraph(20, 10, 0);
  SetGraphDrawTargetMode(0, 0);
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

TEST_F(GraphicsTest, BatchCollectsDrawsUntilFull) {
  StartScreen();
  int graph = LoadGraphFromFile(WritePicture("b.png", 4, 4).c_str(), 0);
  ASSERT_GE(graph, 0);
  FlushVertexBatch();
  int draws0 = 0, last = 0, pending = 0;
  GetVertexBatchStats(&draws0, &last, &pending);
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

TEST_F(GraphicsTest, BackgroundLoad) {
  StartScreen();
  std::string path = WritePicture("async.png", 6, 5);
  SetUseAsyncLoad(1);
  int graph = LoadGraphFromFile(path.c_str(), 0);
  int missing = LoadGraphFromFile((Folder + "/missing.png").c_str(), 0);
  int empty = CreateEmptyGraph(20, 30, 0);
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
  const SoftTexture* texture = LookupGraph(graph)->DrawTiles[0].Tile->Texture;
  ASSERT_EQ(DeviceFormat_A8R8G8B8, texture->Format);
  auto texel = [&](int x, int y) {
    uint32_t v;
    memcpy(&v, texture->Pixels + y * texture->Pitch + x * 4, 4);
    return v;
  };
  EXPECT_EQ(0xFFC86432u, texel(0, 0));
  EXPECT_EQ(0x00C86432u, texel(1, 0));  // right neighbour: the colour, alpha 0
  EXPECT_EQ(0x00C86432u, texel(0, 1));  // lower neighbour
  EXPECT_EQ(0x00000000u, texel(2, 0));
  EXPECT_EQ(0x00000000u, texel(1, 1));
}

// In full screen the front screen is a buffer of its own: draws must land there.
TEST_F(GraphicsTest, FullScreenFrontScreenDrawing) {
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
  std::string bytes;
  GraphHandleData* record = LookupGraph(graph);
  if (record == nullptr) return bytes;
  const GraphTextureSet* set = record->Textures;
  for (int i = 0; i < set->TileCount; ++i) {
    const SoftTexture* t = set->Tiles[i].Texture;
    if (t == nullptr) return "";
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
    EXPECT_TRUE(before == Texels(graph)) << c.Name;
    ReleaseGraph(graph);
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
  SetGraphDrawTargetMode(1, 0);
  int target = CreateEmptyGraph(20, 10, 0);
  SetGraphDrawTargetMode(0, 0);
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
      double coverage = (15.5 - std::sqrt(dx * dx + dy * dy)) * 96.0;
      int alpha = coverage <= 0 ? 0 : coverage >= 255 ? 255 : static_cast<int>(coverage);
      SetRawImagePixel(&image, x, y, x * 8, y * 8, 0x60, alpha);
    }
  int graph = CreateGraphFromImages(&image, nullptr);
  ReleaseRawImage(&image);
  return graph;
}

class FastPathTest : public GraphicsTest {
 protected:
  void TearDown() override {
    SetDrawFastPaths(1);
    GraphicsTest::TearDown();
  }
  // A frame drawn by draw() over a patterned background, with the fast paths on or off.
  std::vector<uint32_t> Frame(int background, bool fast, const std::function<void()>& draw) {
    SetDrawFastPaths(fast ? 1 : 0);
    SelectBlendMode(BlendNone, 0);
    SelectDrawBrightness(255, 255, 255);
    DrawGraphStretched(-7, -5, 650, 490, background, 0);
    draw();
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
  uint32_t seed = 12345;
  for (int i = 0; i < 1000; ++i) {
    seed = seed * 1103515245u + 12345u;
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
    auto draw = [&] {
      SelectBlendMode(look.Kind, look.Strength);
      SelectDrawBrightness(look.Red, look.Green, look.Blue);
      for (auto& p : positions) DrawGraphPlain(p.first, p.second, ball, 1);
    };
    std::vector<uint32_t> fast = Frame(background, true, draw);
    std::vector<uint32_t> general = Frame(background, false, draw);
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
    EXPECT_EQ(fastResult, generalResult) << p.Name;
    EXPECT_TRUE(fast == general) << p.Name;
  }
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
