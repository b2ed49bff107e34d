// The software device's rasteriser: fill rule, sampling, blending, and the span loops
// against the general path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "UmGraphicsBase.h"
#include "UmSoftBands.h"
#include "UmSoftDevice.h"
#include "UmSoftSpan.h"

namespace {

// Draws into surfaces held in plain memory and compares the pixels with values worked out by hand
// or with SoftDrawTrianglesReference, the general path. A test builds a texture and a
// SoftRenderState, fills a vertex list with PushQuad or by hand, and passes it on as bytes with
// sizeof(Vtx) as the stride. Tests that try each span loop select a level, draw, and put the
// choice back with -1, because the selection outlasts the call. Patterns come from fixed seeds, so
// a failure repeats.
struct Vtx {
  float X, Y, Z, Rhw;
  uint32_t Diffuse;
  float U, V, U2, V2;
};

// Six vertices of a quad the way the 2D batch writes them.
void PushQuad(std::vector<Vtx>* out, float l, float t, float r, float b, float u0, float v0, float u1, float v1,
              uint32_t colour) {
  Vtx tl{l, t, 0.2f, 1, colour, u0, v0, 0, 0}, tr{r, t, 0.2f, 1, colour, u1, v0, 0, 0};
  Vtx bl{l, b, 0.2f, 1, colour, u0, v1, 0, 0}, br{r, b, 0.2f, 1, colour, u1, v1, 0, 0};
  // The triangles are tl, tr, bl and br, bl, tr. Both run the same way round and share the
  // diagonal from bl to tr, which is where a faulty fill rule would draw twice or leave a gap.
  out->insert(out->end(), {tl, tr, bl, br, bl, tr});
}

// View points into Pixels, so copying a Surface would leave the copy's View on the old memory. The
// tests copy the Pixels vector instead and then set View.Pixels again, since the assignment may
// move the storage. A new surface is all zero.
struct Surface {
  std::vector<uint8_t> Pixels;
  SoftSurface View;
  Surface(int w, int h, int format) {
    int bpp = SoftFormatBytes(format);
    Pixels.resize(static_cast<size_t>(w) * h * bpp);
    View = SoftSurface{Pixels.data(), w * bpp, w, h, format};
  }
};

uint32_t Pixel32(const Surface& s, int x, int y) {
  uint32_t v;
  // Reads four bytes whatever the format is, so it suits the 32-bit surfaces only. memcpy avoids
  // reading the byte buffer through a pointer of another type.
  memcpy(&v, s.Pixels.data() + static_cast<size_t>(y) * s.View.Pitch + static_cast<size_t>(x) * 4, 4);
  return v;
}

void FillPattern(uint8_t* pixels, size_t bytes, uint32_t seed) {
  for (size_t i = 0; i < bytes; ++i) {
    // A linear congruential step, with wrap-around of the unsigned type as part of it. The byte is
    // taken from bits 16 to 23 because the low bits of such a generator repeat after a few steps.
    seed = seed * 1103515245u + 12345u;
    pixels[i] = static_cast<uint8_t>(seed >> 16);
  }
}

SoftRenderState BaseState(const SoftTexture* texture, int w, int h) {
  // Starts with blending, alpha test and modulation at 0, so a test turns on just what it needs.
  // One and Zero as factors make the source replace the target. The texture may be null for
  // untextured draws, and the viewport covers the w x h target.
  SoftRenderState s = {};
  s.Texture = texture;
  s.SrcBlend = SoftBlend_One;
  s.DestBlend = SoftBlend_Zero;
  s.BlendOp = SoftBlendOp_Add;
  s.Viewport = ClipRectangle{0, 0, w, h};
  return s;
}

// A 64 x 48 target's state with this blend, alpha test and texture stage.
SoftRenderState StateWith(const SoftTexture* texture, int alphaBlend, int src, int dest, int op, int testFunc,
                          int testRef, int modulateColour, int modulateAlpha) {
  SoftRenderState s = BaseState(texture, 64, 48);
  s.AlphaBlend = alphaBlend;
  s.SrcBlend = src;
  s.DestBlend = dest;
  s.BlendOp = op;
  s.AlphaTestFunc = testFunc;
  s.AlphaTestRef = testRef;
  s.ModulateColor = modulateColour;
  s.ModulateAlpha = modulateAlpha;
  return s;
}

}  // namespace

// Compares with a * b / 255 rounded to nearest, written in whole numbers. For 1 * 128 it is (256 +
// 255) / 510 = 1, for 1 * 127 it is (254 + 255) / 510 = 0. A tie cannot occur, as 255 is odd.
TEST(SoftDevice, Mul255RoundsExactly) {
  for (uint32_t a = 0; a < 256; ++a)
    for (uint32_t b = 0; b < 256; ++b) ASSERT_EQ((a * b * 2 + 255) / 510, SoftMul255(a, b)) << a << "*" << b;
}

// Two triangles sharing a diagonal, drawn with additive blending: every covered pixel is
// written exactly once, and the quad covers exactly the pixel centres inside it.
TEST(SoftDevice, SharedEdgesAreDrawnOnce) {
  Surface target(16, 16, DeviceFormat_X8R8G8B8);
  SoftRenderState s = BaseState(nullptr, 16, 16);
  s.AlphaBlend = 1;
  s.DestBlend = SoftBlend_One;
  std::vector<Vtx> v;
  // Pixel centres lie on whole coordinates. The left edge 2.5 makes 3 the first column and the
  // right edge 9.5 makes 9 the last; rows run from 4 to 10. Each write adds 1 to a channel, so a
  // pixel drawn twice would read 0x020202.
  PushQuad(&v, 2.5f, 3.5f, 9.5f, 11.0f, 0, 0, 0, 0, 0xFF010101u);
  ASSERT_EQ(0, SoftDrawTriangles(&target.View, &s, reinterpret_cast<uint8_t*>(v.data()), sizeof(Vtx), 6));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      bool inside = x >= 3 && x <= 9 && y >= 4 && y <= 10;  // centre 11.0 lies on the bottom edge
      EXPECT_EQ(inside ? 0x010101u : 0u, Pixel32(target, x, y)) << x << "," << y;
    }
}

// Fans of random triangles around a random inner point tile a rectangle: with additive
// blending every pixel centre inside is written exactly once, none outside.
// Axis-aligned quads, mirrored or not, corners on, beside and between pixel centres: the
// edges and the box both cover the centres the top-left rule covers (left and top edges
// inclusive), in sub-pixels rounded to nearest.
TEST(SoftDevice, AxisRectanglesCoverByTheTopLeftRule) {
  const float corners[][4] = {{2.5f, 3.5f, 9.5f, 11.0f},         {2.0f, 3.0f, 9.0f, 11.0f},
                              {9.5f, 11.0f, 2.5f, 3.5f},         {-3.25f, -1.75f, 4.1f, 0.4f},
                              {5.001953f, 5.0f, 5.998047f, 7.0f}, {0.3f, 0.3f, 0.6f, 0.6f},
                              {-7.5f, 2.2f, -2.5f, 8.8f},        {6.0f, 2.0f, 6.00390625f, 9.0f}};
  for (const auto& c : corners) {
    std::vector<Vtx> v;
    PushQuad(&v, c[0], c[1], c[2], c[3], 0, 0, 1, 1, 0xFFFFFFFFu);
    SoftPrimitive p;
    int used = 0;
    int made = SoftSetupPrimitive(reinterpret_cast<const uint8_t*>(v.data()), sizeof(Vtx), 6, 0, 4, 4, &p, &used);
    EXPECT_EQ(6, used);
    auto snap = [](float f) { return static_cast<int64_t>(std::floor(static_cast<double>(f) * 256 + 0.5)); };
    int64_t l = std::min(snap(c[0]), snap(c[2])), r = std::max(snap(c[0]), snap(c[2]));
    int64_t t = std::min(snap(c[1]), snap(c[3])), b = std::max(snap(c[1]), snap(c[3]));
    int covered = 0;
    for (int y = -12; y < 16; ++y)
      for (int x = -12; x < 16; ++x) {
        bool want = 256 * x >= l && 256 * x < r && 256 * y >= t && 256 * y < b;
        covered += want;
        if (!made) continue;
        EXPECT_EQ(want, SoftCovers(&p, x, y)) << c[0] << "," << c[1] << " at " << x << "," << y;
        EXPECT_EQ(want, x >= p.Left && x < p.Right && y >= p.Top && y < p.Bottom)
            << c[0] << "," << c[1] << " at " << x << "," << y;
      }
    EXPECT_EQ(covered > 0, made != 0) << c[0] << "," << c[1];
    if (made) {
      EXPECT_EQ(1, p.Rectangle);
    }
  }
}

// Fans of random triangles around a random inner point tile a rectangle: with additive
// blending every pixel centre inside is written exactly once, none outside.
TEST(SoftDevice, TrianglesTileWithoutGapsOrOverlaps) {
  uint32_t seed = 2024;
  auto next = [&](int range) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % static_cast<uint32_t>(range));
  };
  for (int round = 0; round < 50; ++round) {
    Surface target(48, 40, DeviceFormat_X8R8G8B8);
    SoftRenderState s = BaseState(nullptr, 48, 40);
    s.AlphaBlend = 1;
    s.DestBlend = SoftBlend_One;
    // Rectangle corners on quarter pixels, an inner point anywhere inside it.
    float l = 2 + next(40) / 4.0f, t = 2 + next(32) / 4.0f;
    // The largest values are l = 11.75, r = 40.5, t = 9.75 and b = 33.5, so the rectangle stays
    // within 48 x 40 and clipping plays no part.
    float r = l + 4 + next(100) / 4.0f, b = t + 4 + next(80) / 4.0f;
    // The factors run from 0.01 to 0.98, which keeps the inner point off the border so that none
    // of the triangles is flat.
    float cx = l + (r - l) * (1 + next(98)) / 100.0f, cy = t + (b - t) * (1 + next(98)) / 100.0f;
    // Points along the border, clockwise from the top-left corner.
    std::vector<std::pair<float, float>> ring = {{l, t}, {l + (r - l) * (1 + next(9)) / 10.0f, t}, {r, t},
                                                 {r, t + (b - t) * (1 + next(9)) / 10.0f}, {r, b}, {l, b}};
    std::vector<Vtx> v;
    for (size_t i = 0; i < ring.size(); ++i) {
      // The modulo closes the ring: the sixth triangle goes from the last point back to the first.
      // Neighbours share the edge from the inner point to a border point.
      auto p = ring[i], q = ring[(i + 1) % ring.size()];
      v.push_back(Vtx{cx, cy, 0, 1, 0xFF010101u, 0, 0, 0, 0});
      v.push_back(Vtx{p.first, p.second, 0, 1, 0xFF010101u, 0, 0, 0, 0});
      v.push_back(Vtx{q.first, q.second, 0, 1, 0xFF010101u, 0, 0, 0, 0});
    }
    SoftDrawTriangles(&target.View, &s, reinterpret_cast<uint8_t*>(v.data()), sizeof(Vtx), static_cast<int>(v.size()));
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 48; ++x) {
        // Top-left rule for the rectangle: left and top edges in, right and bottom out.
        bool inside = x >= l && x < r && y >= t && y < b;
        ASSERT_EQ(inside ? 0x010101u : 0u, Pixel32(target, x, y)) << "round " << round << " at " << x << "," << y;
      }
  }
}

TEST(SoftDevice, PointSamplingAndViewport) {
  SoftTexture* tex = CreateSoftTexture(2, 2, DeviceFormat_X8R8G8B8, 0);
  ASSERT_NE(nullptr, tex);
  const uint32_t texels[4] = {0x110000, 0x002200, 0x000033, 0x444444};
  // One copy for both rows, which needs rows that follow each other without a gap, 8 bytes each.
  memcpy(tex->Pixels, texels, sizeof(texels));
  Surface target(8, 8, DeviceFormat_X8R8G8B8);
  SoftRenderState s = BaseState(tex, 8, 8);
  s.Viewport = ClipRectangle{0, 0, 3, 8};  // columns 3.. stay untouched
  std::vector<Vtx> v;
  // With corners half a pixel out, pixel 0 samples at u = 0.5 / 4 = 0.125, inside texel 0, and
  // pixel 2 at 2.5 / 4 = 0.625, inside texel 1. No centre falls on a texel border, so the expected
  // table does not hang on rounding.
  PushQuad(&v, -0.5f, -0.5f, 3.5f, 3.5f, 0, 0, 1, 1, 0xFFFFFFFFu);  // 2x2 texels onto 4x4 pixels
  SoftDrawTriangles(&target.View, &s, reinterpret_cast<uint8_t*>(v.data()), sizeof(Vtx), 6);
  const uint32_t expected[4][4] = {{0x110000, 0x110000, 0x002200, 0},
                                   {0x110000, 0x110000, 0x002200, 0},
                                   {0x000033, 0x000033, 0x444444, 0},
                                   {0x000033, 0x000033, 0x444444, 0}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(expected[y][x], Pixel32(target, x, y)) << x << "," << y;
  ReleaseSoftTexture(tex);
}

// Unscaled quads take the span loops; every combination must give the general path's bytes.
TEST(SoftDevice, SpanLoopsMatchTheGeneralPath) {
  struct StateCase {
    const char* Name;
    int AlphaBlend, Src, Dest, Op, TestFunc, TestRef, ModColor, ModAlpha;
    uint32_t Diffuse;
  };
  const StateCase states[] = {
      {"copy", 0, SoftBlend_One, SoftBlend_Zero, SoftBlendOp_Add, 0, 0, 0, 0, 0xFFFFFFFFu},
      {"alpha", 1, SoftBlend_SrcAlpha, SoftBlend_InvSrcAlpha, SoftBlendOp_Add, SoftCompare_Greater, 0, 0, 1, 0xFFFFFFFFu},
      {"alpha-half", 1, SoftBlend_SrcAlpha, SoftBlend_InvSrcAlpha, SoftBlendOp_Add, SoftCompare_Greater, 0, 0, 1,
       0x80FFFFFFu},
      {"alpha-untested", 1, SoftBlend_SrcAlpha, SoftBlend_InvSrcAlpha, SoftBlendOp_Add, 0, 0, 0, 1, 0xC0FFFFFFu},
      {"alpha-bright", 1, SoftBlend_SrcAlpha, SoftBlend_InvSrcAlpha, SoftBlendOp_Add, SoftCompare_Greater, 0, 1, 1,
       0xFF8040C0u},
      // Tinted glyphs: an outline in black, a body in a colour, at half strength, untested.
      {"tint-black", 1, SoftBlend_SrcAlpha, SoftBlend_InvSrcAlpha, SoftBlendOp_Add, SoftCompare_Greater, 0, 1, 0,
       0xFF000000u},
      {"tint-half", 1, SoftBlend_SrcAlpha, SoftBlend_InvSrcAlpha, SoftBlendOp_Add, SoftCompare_Greater, 0, 1, 1,
       0x80C08040u},
      {"tint-untested", 1, SoftBlend_SrcAlpha, SoftBlend_InvSrcAlpha, SoftBlendOp_Add, 0, 0, 1, 1, 0xFF30A0FFu},
      {"add", 1, SoftBlend_SrcAlpha, SoftBlend_One, SoftBlendOp_Add, 0, 0, 0, 1, 0xA0FFFFFFu},
      {"revsub", 1, SoftBlend_SrcAlpha, SoftBlend_One, SoftBlendOp_RevSubtract, 0, 0, 0, 1, 0xFFFFFFFFu},
      {"alphatest16", 0, SoftBlend_One, SoftBlend_Zero, SoftBlendOp_Add, SoftCompare_Greater, 16, 0, 0, 0xFFFFFFFFu},
  };
  const int textureFormats[] = {DeviceFormat_A8R8G8B8, DeviceFormat_X8R8G8B8, DeviceFormat_R5G6B5,
                                DeviceFormat_A1R5G5B5, DeviceFormat_A4R4G4B4};
  const int targetFormats[] = {DeviceFormat_X8R8G8B8, DeviceFormat_R5G6B5, DeviceFormat_A8R8G8B8};
  struct Place {
    float X, Y;
    int TexX, TexY, W, H;
  };
  // Inside, crossing the viewport, crossing the surface's edge, a sub-rectangle of the texture
  // (its width leaves a tail after every vector width), narrow ones.
  const Place places[] = {{4, 5, 0, 0, 32, 32},  {-7, 30, 0, 0, 32, 32}, {40, -3, 0, 0, 32, 32},
                          {10, 12, 5, 9, 17, 6}, {3, 20, 1, 2, 7, 9},    {50, 33, 30, 0, 1, 32}};
  // Every loop the processor runs, the portable one included.
  for (int level = SoftSpanLevel_Portable; level <= SoftBestSpanLevel(); ++level)
  for (int tf : textureFormats)
    for (int df : targetFormats)
      for (const StateCase& sc : states)
        for (const Place& p : places) {
          SoftTexture* tex = CreateSoftTexture(32, 32, tf, 0);
          ASSERT_NE(nullptr, tex);
          FillPattern(tex->Pixels, static_cast<size_t>(tex->Pitch) * 32, 7u + tf);
          if (tf == DeviceFormat_A8R8G8B8) {
            // Plenty of fully transparent and opaque texels, scattered and in runs as long as
            // the loops' groups, with single other texels inside some runs.
            for (int i = 0; i < 32 * 32; i += 3) tex->Pixels[i * 4 + 3] = (i % 2) ? 0 : 255;
            for (int y = 0; y < 32; ++y)
              for (int x = 0; x < 32; ++x) {
                uint8_t& alpha = tex->Pixels[(y * 32 + x) * 4 + 3];
                if (y % 4 == 3 && x == 5 + y % 7) continue;
                if (x < 14 && y % 3 != 2) alpha = 0;
                if (x >= 14 && y % 3 == 0) alpha = 255;
              }
          }
          Surface a(64, 48, df), b(64, 48, df);
          FillPattern(a.Pixels.data(), a.Pixels.size(), 99);
          b.Pixels = a.Pixels;
          b.View.Pixels = b.Pixels.data();
          SoftRenderState s = StateWith(tex, sc.AlphaBlend, sc.Src, sc.Dest, sc.Op, sc.TestFunc, sc.TestRef, sc.ModColor,
                                        sc.ModAlpha);
          s.Viewport = ClipRectangle{2, 1, 60, 40};
          std::vector<Vtx> v;
          float l = p.X - 0.5f, t = p.Y - 0.5f;
          PushQuad(&v, l, t, l + p.W, t + p.H, p.TexX / 32.0f, p.TexY / 32.0f, (p.TexX + p.W) / 32.0f,
                   (p.TexY + p.H) / 32.0f, sc.Diffuse);
          ASSERT_EQ(level, SoftSelectSpanLevel(level));
          SoftDrawTriangles(&a.View, &s, reinterpret_cast<uint8_t*>(v.data()), sizeof(Vtx), 6);
          SoftDrawTrianglesReference(&b.View, &s, reinterpret_cast<uint8_t*>(v.data()), sizeof(Vtx), 6);
          SoftSelectSpanLevel(-1);
          ASSERT_EQ(a.Pixels, b.Pixels) << sc.Name << " texture " << tf << " target " << df << " at " << p.X << ","
                                        << p.Y << " loop " << level;
          ReleaseSoftTexture(tex);
        }
}

TEST(SoftDevice, BlendFactorsAndOperations) {
  struct Case {
    const char* Name;
    int Src, Dest, Op;
    uint32_t Source, Dest0, Expected;
  };
  // Source colour from an untextured vertex, destination from the surface (alpha 255 for X8R8G8B8).
  const Case cases[] = {
      {"alpha", SoftBlend_SrcAlpha, SoftBlend_InvSrcAlpha, SoftBlendOp_Add, 0x80FF0000u, 0x000000FFu, 0x0080007Fu},
      {"add", SoftBlend_SrcAlpha, SoftBlend_One, SoftBlendOp_Add, 0x80FF8000u, 0x00A01010u, 0x00FF5010u},
      {"revsub", SoftBlend_SrcAlpha, SoftBlend_One, SoftBlendOp_RevSubtract, 0xFF302010u, 0x00201040u, 0x00000030u},
      {"multiply", SoftBlend_Zero, SoftBlend_SrcColor, SoftBlendOp_Add, 0xFF80FF00u, 0x00FF8040u, 0x00808000u},
      {"invert", SoftBlend_InvDestColor, SoftBlend_Zero, SoftBlendOp_Add, 0xFFFFFFFFu, 0x00102030u, 0x00EFDFCFu},
      {"premultiplied", SoftBlend_One, SoftBlend_InvSrcAlpha, SoftBlendOp_Add, 0x40202020u, 0x00808080u, 0x00808080u},
  };
  // Each target is filled with the case's own destination colour, since the result depends on what
  // was there before.
  for (const Case& c : cases) {
    Surface target(4, 4, DeviceFormat_X8R8G8B8);
    for (int i = 0; i < 16; ++i) memcpy(target.Pixels.data() + i * 4, &c.Dest0, 4);
    SoftRenderState s = BaseState(nullptr, 4, 4);
    s.AlphaBlend = 1;
    s.SrcBlend = c.Src;
    s.DestBlend = c.Dest;
    s.BlendOp = c.Op;
    std::vector<Vtx> v;
    // Half a pixel out on each side, so the quad covers the 4 x 4 surface and any pixel could be
    // the one checked.
    PushQuad(&v, -0.5f, -0.5f, 3.5f, 3.5f, 0, 0, 0, 0, c.Source);
    SoftDrawTriangles(&target.View, &s, reinterpret_cast<uint8_t*>(v.data()), sizeof(Vtx), 6);
    EXPECT_EQ(c.Expected, Pixel32(target, 1, 2)) << c.Name;
  }
}

// Scaled and turned draws onto X8R8G8B8 take a loop of their own; an A8R8G8B8 surface (whose
// alpha is 255, as X8R8G8B8 reads) goes the general way. Their colours must agree.
TEST(SoftDevice, ScaledDrawsAgreeAcrossTargetFormats) {
  struct StateCase {
    int AlphaBlend, Src, Dest, Op, TestFunc, TestRef, ModColor, ModAlpha;
    uint32_t Diffuse;
  };
  const StateCase states[] = {
      {0, SoftBlend_One, SoftBlend_Zero, SoftBlendOp_Add, 0, 0, 0, 0, 0xFFFFFFFFu},
      {0, SoftBlend_One, SoftBlend_Zero, SoftBlendOp_Add, SoftCompare_Greater, 16, 1, 0, 0xFF80C040u},
      {1, SoftBlend_SrcAlpha, SoftBlend_InvSrcAlpha, SoftBlendOp_Add, SoftCompare_Greater, 0, 0, 1, 0x90FFFFFFu},
      {1, SoftBlend_InvDestColor, SoftBlend_Zero, SoftBlendOp_Add, 0, 0, 0, 0, 0xFFFFFFFFu},
  };
  for (int tf : {DeviceFormat_A8R8G8B8, DeviceFormat_X8R8G8B8})
    for (const StateCase& sc : states) {
      SoftTexture* tex = CreateSoftTexture(16, 16, tf, 0);
      ASSERT_NE(nullptr, tex);
      FillPattern(tex->Pixels, static_cast<size_t>(tex->Pitch) * 16, 5u + tf);
      Surface x8(64, 48, DeviceFormat_X8R8G8B8), a8(64, 48, DeviceFormat_A8R8G8B8);
      FillPattern(x8.Pixels.data(), x8.Pixels.size(), 31);
      for (size_t i = 0; i < x8.Pixels.size(); i += 4) x8.Pixels[i + 3] = 0;
      a8.Pixels = x8.Pixels;
      for (size_t i = 0; i < a8.Pixels.size(); i += 4) a8.Pixels[i + 3] = 255;
      a8.View.Pixels = a8.Pixels.data();
      SoftRenderState s = StateWith(tex, sc.AlphaBlend, sc.Src, sc.Dest, sc.Op, sc.TestFunc, sc.TestRef, sc.ModColor,
                                    sc.ModAlpha);
      std::vector<Vtx> v;
      PushQuad(&v, 1.3f, 2.6f, 40.1f, 30.7f, 0, 0, 1, 1, sc.Diffuse);                  // stretched
      PushQuad(&v, 60.5f, 40.5f, 45.5f, 31.5f, 0.1f, 0.2f, 0.9f, 0.7f, sc.Diffuse);     // mirrored and flipped
      v.push_back(Vtx{50, 2, 0, 1, sc.Diffuse, 0, 0, 0, 0});                            // a turned triangle
      v.push_back(Vtx{63, 20, 0, 1, sc.Diffuse, 1, 0.3f, 0, 0});
      v.push_back(Vtx{41, 25, 0, 1, sc.Diffuse, 0.2f, 1, 0, 0});
      SoftDrawTriangles(&x8.View, &s, reinterpret_cast<uint8_t*>(v.data()), sizeof(Vtx), static_cast<int>(v.size()));
      SoftDrawTriangles(&a8.View, &s, reinterpret_cast<uint8_t*>(v.data()), sizeof(Vtx), static_cast<int>(v.size()));
      for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
          uint32_t p = Pixel32(x8, x, y), q = Pixel32(a8, x, y);
          ASSERT_EQ(q & 0xFFFFFFu, p & 0xFFFFFFu) << "texture " << tf << " blend " << sc.Src << " at " << x << "," << y;
        }
      ReleaseSoftTexture(tex);
    }
}

namespace {

// Draws a quad of a texel rectangle the way the 2D batch writes it.
void DrawTexelQuad(SoftSurface* target, const SoftRenderState& s, int x, int y, int texX, int texY, int w, int h,
                   uint32_t diffuse, bool reference) {
  const SoftTexture* t = s.Texture;
  std::vector<Vtx> v;
  // Pixel x samples half a texel past texX, the middle of that texel. With x = 5 and texX = 3,
  // pixel 5 reads texel 3.5, which is texel 3, and pixel 6 reads texel 4.
  PushQuad(&v, x - 0.5f, y - 0.5f, x + w - 0.5f, y + h - 0.5f, static_cast<float>(texX) / t->Width,
           static_cast<float>(texY) / t->Height, static_cast<float>(texX + w) / t->Width,
           static_cast<float>(texY + h) / t->Height, diffuse);
  if (reference) SoftDrawTrianglesReference(target, &s, reinterpret_cast<uint8_t*>(v.data()), sizeof(Vtx), 6);
  else SoftDrawTriangles(target, &s, reinterpret_cast<uint8_t*>(v.data()), sizeof(Vtx), 6);
}

SoftRenderState AlphaBlendState(const SoftTexture* texture, int test, int modColour, int modAlpha) {
  // The viewport is 64 x 48, so a test with surfaces of another size has to replace it. The test
  // reference stays 0: with test set, texels of alpha 0 are dropped and the others drawn.
  SoftRenderState s = BaseState(texture, 64, 48);
  s.AlphaBlend = 1;
  s.SrcBlend = SoftBlend_SrcAlpha;
  s.DestBlend = SoftBlend_InvSrcAlpha;
  s.AlphaTestFunc = test ? SoftCompare_Greater : 0;
  s.ModulateColor = modColour;
  s.ModulateAlpha = modAlpha;
  return s;
}

}  // namespace

// Every texel colour at every alpha, over changing destinations, through every loop: the
// vector multiplies must round exactly as the general path's.
TEST(SoftDevice, EveryColourAndAlphaThroughEveryLoop) {
  SoftTexture* tex = CreateSoftTexture(256, 256, DeviceFormat_A8R8G8B8, 0);
  ASSERT_NE(nullptr, tex);
  for (uint32_t a = 0; a < 256; ++a)
    for (uint32_t c = 0; c < 256; ++c) {
      // The row gives alpha and the column red, with green running the other way. As 37 is odd,
      // blue takes each of its 256 values once in a row. For a = 2 and c = 10 the texel has red
      // 10, green 245 and blue (370 + 2) & 255 = 116.
      uint32_t texel = a << 24 | c << 16 | (255 - c) << 8 | ((c * 37 + a) & 255);
      // The offset counts rows of 256 texels with nothing between them.
      memcpy(tex->Pixels + (a * 256 + c) * 4, &texel, 4);
    }
  struct Case {
    const char* Name;
    int Test, ModColour, ModAlpha;
    uint32_t Diffuse;
  } cases[] = {{"plain", 1, 0, 0, 0xFFFFFFFFu},     {"untested", 0, 0, 0, 0xFFFFFFFFu},
               {"tinted", 1, 1, 0, 0xFF40C0FFu},    {"black", 1, 1, 0, 0xFF000000u},
               {"faded", 1, 0, 1, 0x5AFFFFFFu},     {"tinted-faded", 0, 1, 1, 0x07102030u}};
  for (const Case& c : cases)
    for (int level = SoftSpanLevel_Portable; level <= SoftBestSpanLevel(); ++level) {
      Surface a(256, 256, DeviceFormat_X8R8G8B8), b(256, 256, DeviceFormat_X8R8G8B8);
      FillPattern(a.Pixels.data(), a.Pixels.size(), 4242);
      b.Pixels = a.Pixels;
      b.View.Pixels = b.Pixels.data();
      SoftRenderState s = AlphaBlendState(tex, c.Test, c.ModColour, c.ModAlpha);
      // AlphaBlendState's 64 x 48 viewport would cut the draw down to the low alphas and a quarter
      // of the reds.
      s.Viewport = ClipRectangle{0, 0, 256, 256};
      ASSERT_EQ(level, SoftSelectSpanLevel(level));
      DrawTexelQuad(&a.View, s, 0, 0, 0, 0, 256, 256, c.Diffuse, false);
      SoftSelectSpanLevel(-1);
      DrawTexelQuad(&b.View, s, 0, 0, 0, 0, 256, 256, c.Diffuse, true);
      ASSERT_EQ(a.Pixels, b.Pixels) << c.Name << " loop " << level;
    }
  ReleaseSoftTexture(tex);
}

// Glyph outlines and bodies go through in one pass; it must leave what the two draws leave,
// the second over the first, wherever the rectangle lands.
TEST(SoftDevice, LayerPairsMatchTwoDraws) {
  SoftTexture* under = CreateSoftTexture(40, 32, DeviceFormat_A8R8G8B8, 0);
  SoftTexture* over = CreateSoftTexture(40, 32, DeviceFormat_A8R8G8B8, 0);
  ASSERT_NE(nullptr, under);
  ASSERT_NE(nullptr, over);
  FillPattern(under->Pixels, static_cast<size_t>(under->Pitch) * 32, 11);
  FillPattern(over->Pixels, static_cast<size_t>(over->Pitch) * 32, 12);
  // Clear borders, opaque cores and runs of both, as glyph layers have.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 40; ++x) {
      uint8_t& au = under->Pixels[(y * 40 + x) * 4 + 3];
      uint8_t& ao = over->Pixels[(y * 40 + x) * 4 + 3];
      // Later lines win over earlier ones. At x = 21, y = 10 the lower layer is first cleared,
      // since 10 is a multiple of 5, and then made opaque by the last line, since 10 % 4 is 2.
      if (x < 9 || y % 5 == 0) au = 0;
      if (x < 12 || x > 30 || y % 7 == 1) ao = 0;
      if (x > 16 && x < 26 && y % 3 != 0) ao = 255;
      if (y % 4 == 2 && x > 20) au = 255;
    }
  struct LayerCase {
    const char* Name;
    int Test, ModColour, ModAlpha;
    uint32_t Diffuse;
    int Blend;  // 1 alpha blend, 2 additive (not a span: drawn one by one)
  };
  // Each outline meets each body at each place: 4 x 4 x 8 = 128 pairs for each loop level. The
  // additive one checks that a pair which cannot be merged still gives the result of two draws.
  const LayerCase outlines[] = {{"black outline", 1, 1, 0, 0xFF000000u, 1},
                                {"red faded outline", 1, 1, 1, 0x10FF0000u, 1},
                                {"untested outline", 0, 0, 0, 0xFFFFFFFFu, 1},
                                {"additive outline", 0, 0, 1, 0xC0FFFFFFu, 2}};
  const LayerCase bodies[] = {{"white body", 1, 0, 0, 0xFFFFFFFFu, 1},
                              {"tinted body", 1, 1, 0, 0xFF30C060u, 1},
                              {"faded body", 1, 0, 1, 0x20FFFFFFu, 1},
                              {"faded untested body", 0, 0, 1, 0x40FFFFFFu, 1}};
  struct Place {
    int X, Y, W, H;
  };
  // Inside, with every row tail, across the viewport's and the surface's edges, empty.
  const Place places[] = {{5, 4, 40, 32}, {7, 9, 17, 11}, {20, 3, 9, 30},  {30, 30, 31, 28},
                          {-6, -3, 22, 20}, {50, 40, 20, 20}, {60, 2, 13, 5}, {10, 10, 0, 5}};
  for (int level = SoftSpanLevel_Portable; level <= SoftBestSpanLevel(); ++level)
    for (const LayerCase& u : outlines)
      for (const LayerCase& o : bodies)
        for (const Place& p : places) {
          Surface a(64, 48, DeviceFormat_X8R8G8B8), b(64, 48, DeviceFormat_X8R8G8B8);
          FillPattern(a.Pixels.data(), a.Pixels.size(), 77);
          b.Pixels = a.Pixels;
          b.View.Pixels = b.Pixels.data();
          SoftRenderState su = AlphaBlendState(under, u.Test, u.ModColour, u.ModAlpha);
          SoftRenderState so = AlphaBlendState(over, o.Test, o.ModColour, o.ModAlpha);
          // Only the destination factor changes: the target is kept whole and the outline added to
          // it.
          if (u.Blend == 2) su.DestBlend = SoftBlend_One;
          su.Viewport = so.Viewport = ClipRectangle{1, 2, 62, 47};
          // Keeps the rectangle within the 40 x 32 textures, so that the offsets 40 - w and 32 - h
          // cannot go negative if a larger place is added.
          int w = p.W < 40 ? p.W : 40, h = p.H < 32 ? p.H : 32;
          ClipRectangle rect = {p.X, p.Y, p.X + w, p.Y + h};
          ASSERT_EQ(level, SoftSelectSpanLevel(level));
          // The lower layer is read from its top-left corner and the upper one from its
          // bottom-right. For 17 x 11 they start at (0, 0) and (23, 21), so using one layer's
          // offset for both would show.
          ASSERT_EQ(0, SoftDrawTexelRectPair(&a.View, &su, &so, &rect, 0, 0, 40 - w, 32 - h, u.Diffuse, o.Diffuse));
          SoftSelectSpanLevel(-1);
          // The empty place has no quad to compare with: the pair call must answer 0 and leave the
          // target as it was.
          if (w > 0) {
            // The outline has to go first, since the body is blended over what the outline leaves.
            DrawTexelQuad(&b.View, su, p.X, p.Y, 0, 0, w, h, u.Diffuse, true);
            DrawTexelQuad(&b.View, so, p.X, p.Y, 40 - w, 32 - h, w, h, o.Diffuse, true);
          }
          ASSERT_EQ(a.Pixels, b.Pixels) << u.Name << " under " << o.Name << " at " << p.X << "," << p.Y << " " << w
                                        << "x" << h << " loop " << level;
        }
  ReleaseSoftTexture(under);
  ReleaseSoftTexture(over);
}

// Unscaled texel rectangles drawn without vertices, wherever they land, against the quads
// of the general path; texels outside the texture are refused.
TEST(SoftDevice, TexelRectanglesMatchTheirQuads) {
  SoftTexture* tex = CreateSoftTexture(32, 32, DeviceFormat_A8R8G8B8, 0);
  ASSERT_NE(nullptr, tex);
  FillPattern(tex->Pixels, static_cast<size_t>(tex->Pitch) * 32, 5);
  struct Place {
    const char* Name;
    int X, Y, TexX, TexY, W, H;
  };
  const Place places[] = {{"inside", 10, 8, 0, 0, 32, 32},     {"left and top off", -12, -20, 0, 0, 32, 32},
                          {"right and bottom off", 50, 40, 3, 4, 20, 20}, {"wholly off", 70, 10, 0, 0, 8, 8},
                          {"far negative", -1000000, -1000000, 0, 0, 32, 32}, {"zero width", 5, 5, 0, 0, 0, 10},
                          {"one pixel", 63, 47, 31, 31, 1, 1}};
  for (const Place& p : places) {
    Surface a(64, 48, DeviceFormat_X8R8G8B8), b(64, 48, DeviceFormat_X8R8G8B8);
    FillPattern(a.Pixels.data(), a.Pixels.size(), 3);
    b.Pixels = a.Pixels;
    b.View.Pixels = b.Pixels.data();
    SoftRenderState s = AlphaBlendState(tex, 1, 1, 0);
    ClipRectangle rect = {p.X, p.Y, p.X + p.W, p.Y + p.H};
    EXPECT_EQ(0, SoftDrawTexelRect(&a.View, &s, &rect, p.TexX, p.TexY, 0xFFA0B0C0u)) << p.Name;
    if (p.W > 0) DrawTexelQuad(&b.View, s, p.X, p.Y, p.TexX, p.TexY, p.W, p.H, 0xFFA0B0C0u, true);
    EXPECT_EQ(a.Pixels, b.Pixels) << p.Name;
  }
  // Opaque pictures (backgrounds, target graphs) of either 32-bit format onto either 32-bit
  // target, through every loop: what each format keeps in the top byte, faded vertex alpha,
  // tints and tests that leave the copy.
  struct Opaque {
    const char* Name;
    int AlphaBlend, Src, Dest, Test, ModColour, ModAlpha;
    uint32_t Diffuse;
  };
  const Opaque opaque[] = {{"blending off", 0, SoftBlend_One, SoftBlend_Zero, 0, 0, 0, 0xFFFFFFFFu},
                           {"copy blend", 1, SoftBlend_One, SoftBlend_Zero, SoftCompare_Always, 0, 0, 0xFFFFFFFFu},
                           {"faded", 0, SoftBlend_One, SoftBlend_Zero, 0, 1, 1, 0x60FFFFFFu},
                           {"tinted", 0, SoftBlend_One, SoftBlend_Zero, 0, 1, 1, 0xFF80FF40u},
                           {"tested", 0, SoftBlend_One, SoftBlend_Zero, SoftCompare_Greater, 0, 0, 0xFFFFFFFFu}};
  for (int tf : {DeviceFormat_A8R8G8B8, DeviceFormat_X8R8G8B8}) {
    SoftTexture* picture = CreateSoftTexture(40, 30, tf, 0);
    ASSERT_NE(nullptr, picture);
    FillPattern(picture->Pixels, static_cast<size_t>(picture->Pitch) * 30, 8);
    for (int df : {DeviceFormat_X8R8G8B8, DeviceFormat_A8R8G8B8})
      for (const Opaque& o : opaque)
        for (int level = SoftSpanLevel_Portable; level <= SoftBestSpanLevel(); ++level) {
          Surface a(64, 48, df), b(64, 48, df);
          FillPattern(a.Pixels.data(), a.Pixels.size(), 9);
          b.Pixels = a.Pixels;
          b.View.Pixels = b.Pixels.data();
          SoftRenderState s = StateWith(picture, o.AlphaBlend, o.Src, o.Dest, SoftBlendOp_Add, o.Test, 128,
                                        o.ModColour, o.ModAlpha);
          s.Viewport = ClipRectangle{1, 2, 62, 47};
          ASSERT_EQ(level, SoftSelectSpanLevel(level));
          DrawTexelQuad(&a.View, s, 30, -3, 1, 0, 39, 30, o.Diffuse, false);
          DrawTexelQuad(&a.View, s, 2, 5, 0, 0, 40, 30, o.Diffuse, false);
          SoftSelectSpanLevel(-1);
          DrawTexelQuad(&b.View, s, 30, -3, 1, 0, 39, 30, o.Diffuse, true);
          DrawTexelQuad(&b.View, s, 2, 5, 0, 0, 40, 30, o.Diffuse, true);
          ASSERT_EQ(a.Pixels, b.Pixels) << o.Name << " texture " << tf << " target " << df << " loop " << level;
        }
    ReleaseSoftTexture(picture);
  }
  Surface c(64, 48, DeviceFormat_X8R8G8B8);
  SoftRenderState s = AlphaBlendState(tex, 1, 0, 0);
  ClipRectangle rect = {0, 0, 10, 10};
  EXPECT_EQ(-1, SoftDrawTexelRect(&c.View, &s, &rect, 25, 0, 0xFFFFFFFFu));
  EXPECT_EQ(-1, SoftDrawTexelRect(&c.View, &s, &rect, -1, 0, 0xFFFFFFFFu));
  ReleaseSoftTexture(tex);
}

// ---------------------------------------------------------------- Fast paths against the reference

namespace {

// A picture of w x h turned by degrees about (cx, cy), with texture coordinates u0..u1 and
// v0..v1, as the batch writes a sprite (negative w or h mirror it).
void PushSprite(std::vector<Vtx>* out, float cx, float cy, float w, float h, double degrees, float u0, float v0,
                float u1, float v1, uint32_t colour) {
  double a = degrees * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
  auto at = [&](float dx, float dy, float u, float v) {
    return Vtx{static_cast<float>(cx + dx * c - dy * s), static_cast<float>(cy + dx * s + dy * c), 0.2f, 1, colour, u, v, 0, 0};
  };
  Vtx tl = at(-w / 2, -h / 2, u0, v0), tr = at(w / 2, -h / 2, u1, v0);
  Vtx bl = at(-w / 2, h / 2, u0, v1), br = at(w / 2, h / 2, u1, v1);
  out->insert(out->end(), {tl, tr, bl, br, bl, tr});
}

// Every placement a game gives: unscaled on whole and sub-pixel positions, scaled, mirrored,
// turned by awkward angles, across and beyond the edges, near the int limits, texture
// coordinates beyond the picture, a quad that is no parallelogram and a fan of triangles.
std::vector<Vtx> PlacementsFrame(uint32_t colour) {
  std::vector<Vtx> v;
  PushQuad(&v, 3.5f, 2.5f, 19.5f, 18.5f, 0, 0, 1, 1, colour);                  // one texel a pixel
  PushQuad(&v, 20.5f, 1.5f, 28.5f, 9.5f, 0.25f, 0.5f, 0.75f, 1, colour);        // a part of the picture
  PushQuad(&v, 30.3f, 2.7f, 46.3f, 18.7f, 0, 0, 1, 1, colour);                  // sub-pixel position
  PushQuad(&v, 40.1f, 20.6f, 67.3f, 40.2f, 0, 0, 1, 1, colour);                 // scaled up, off the right
  PushQuad(&v, 2.2f, 30.4f, 11.9f, 36.1f, 0, 0, 1, 1, colour);                  // scaled down
  PushQuad(&v, 30.5f, 44.5f, 14.5f, 28.5f, 0, 0, 1, 1, colour);                 // mirrored and flipped
  PushQuad(&v, -9.5f, -7.25f, 6.5f, 8.75f, 0, 0, 1, 1, colour);                 // off the left and top
  PushQuad(&v, 50.5f, 38.5f, 70.5f, 58.5f, -0.3f, -0.2f, 1.4f, 1.3f, colour);   // clamped coordinates
  PushQuad(&v, -2147483000.0f, 10.5f, 2147483000.0f, 12.5f, 0, 0, 1, 1, colour);  // near the int limits
  PushQuad(&v, 2147483000.0f, 20, 2147483640.0f, 30, 0, 0, 1, 1, colour);
  for (double degrees : {1.0, 45.0, 89.9, 180.0, -33.3})
    PushSprite(&v, 14 + static_cast<float>(degrees) / 5, 24, 21, 13, degrees, 0, 0, 1, 1, colour);
  PushSprite(&v, 52.37f, 12.61f, -17, 11, 63.0, 0.1f, 0.2f, 0.9f, 0.8f, colour);  // turned and mirrored
  PushSprite(&v, 60, 46, 30, 30, 30.0, 0, 0, 1, 1, colour);                       // across a corner
  // A trapezoid: its two triangles map the picture each their own way.
  Vtx tl{24, 30, 0, 1, colour, 0, 0, 0, 0}, tr{40, 31, 0, 1, colour, 1, 0, 0, 0};
  Vtx bl{20, 46, 0, 1, colour, 0, 1, 0, 0}, br{47, 44, 0, 1, colour, 1, 1, 0, 0};
  v.insert(v.end(), {tl, tr, bl, br, bl, tr});
  // A fan.
  Vtx centre{8, 40, 0, 1, colour, 0.5f, 0.5f, 0, 0};
  Vtx ring[4] = {{1, 33, 0, 1, colour, 0, 0, 0, 0}, {15.5f, 34, 0, 1, colour, 1, 0, 0, 0},
                 {14, 47.5f, 0, 1, colour, 1, 1, 0, 0}, {0.5f, 46, 0, 1, colour, 0, 1, 0, 0}};
  for (int i = 0; i < 4; ++i) v.insert(v.end(), {centre, ring[i], ring[(i + 1) % 4]});
  return v;
}

// The blends the engine's blend kinds set, and one no kernel does (the general path draws it).
struct BlendCase {
  const char* Name;
  int AlphaBlend, Src, Dest, Op;
};
const BlendCase Blends[] = {
    {"none", 0, SoftBlend_One, SoftBlend_Zero, SoftBlendOp_Add},
    {"alpha", 1, SoftBlend_SrcAlpha, SoftBlend_InvSrcAlpha, SoftBlendOp_Add},
    {"add", 1, SoftBlend_SrcAlpha, SoftBlend_One, SoftBlendOp_Add},
    {"invert destination", 1, SoftBlend_InvDestColor, SoftBlend_Zero, SoftBlendOp_Add},
    {"multiply", 1, SoftBlend_Zero, SoftBlend_SrcColor, SoftBlendOp_Add},
    {"keep destination", 1, SoftBlend_Zero, SoftBlend_One, SoftBlendOp_Add},
    {"copy", 1, SoftBlend_One, SoftBlend_Zero, SoftBlendOp_Add},
    {"premultiplied", 1, SoftBlend_One, SoftBlend_InvSrcAlpha, SoftBlendOp_Add},
    {"subtract", 1, SoftBlend_SrcAlpha, SoftBlend_One, SoftBlendOp_RevSubtract},
    {"one plus one", 1, SoftBlend_One, SoftBlend_One, SoftBlendOp_Add},
    {"one minus one", 1, SoftBlend_One, SoftBlend_One, SoftBlendOp_RevSubtract},
    {"without a kernel", 1, SoftBlend_DestColor, SoftBlend_InvDestAlpha, SoftBlendOp_Subtract},
};
struct TestCase {
  int Func, Ref;
};
const TestCase AlphaTests[] = {{0, 0},
                               {SoftCompare_Greater, 0},
                               {SoftCompare_Greater, 16},
                               {SoftCompare_LessEqual, 200},
                               {SoftCompare_Equal, 255},
                               {SoftCompare_NotEqual, 0},
                               {SoftCompare_Never, 0}};
const int TargetFormats[] = {DeviceFormat_X8R8G8B8, DeviceFormat_A8R8G8B8, DeviceFormat_R5G6B5, DeviceFormat_X1R5G5B5};

// A texture of random texels with runs of alpha 0 and 255, as pictures have.
SoftTexture* PatternTexture(int w, int h, int format, uint32_t seed) {
  SoftTexture* t = CreateSoftTexture(w, h, format, 0);
  if (t == nullptr) return nullptr;
  FillPattern(t->Pixels, static_cast<size_t>(t->Pitch) * h, seed);
  if (format == DeviceFormat_A8R8G8B8)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (x < 4) t->Pixels[(y * w + x) * 4 + 3] = 0;
        if (x > w - 5) t->Pixels[(y * w + x) * 4 + 3] = 255;
      }
  return t;
}

// Draws the same vertices through the fast path and the reference path over the same
// pixels; the bytes are compared by the caller.
struct PathPair {
  Surface Fast, Reference;
  PathPair(int w, int h, int format, uint32_t seed) : Fast(w, h, format), Reference(w, h, format) {
    FillPattern(Fast.Pixels.data(), Fast.Pixels.size(), seed);
    Reference.Pixels = Fast.Pixels;
    Reference.View.Pixels = Reference.Pixels.data();
  }
  void Triangles(const SoftRenderState& s, const std::vector<Vtx>& v) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(v.data());
    int count = static_cast<int>(v.size());
    ASSERT_EQ(0, SoftDrawTriangles(&Fast.View, &s, bytes, sizeof(Vtx), count));
    ASSERT_EQ(0, SoftDrawTrianglesReference(&Reference.View, &s, bytes, sizeof(Vtx), count));
  }
  void Lines(const SoftRenderState& s, const std::vector<Vtx>& v) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(v.data());
    int count = static_cast<int>(v.size());
    ASSERT_EQ(0, SoftDrawLines(&Fast.View, &s, bytes, sizeof(Vtx), count));
    ASSERT_EQ(0, SoftDrawLinesReference(&Reference.View, &s, bytes, sizeof(Vtx), count));
  }
  void Points(const SoftRenderState& s, const std::vector<Vtx>& v) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(v.data());
    int count = static_cast<int>(v.size());
    ASSERT_EQ(0, SoftDrawPoints(&Fast.View, &s, bytes, sizeof(Vtx), count));
    ASSERT_EQ(0, SoftDrawPointsReference(&Reference.View, &s, bytes, sizeof(Vtx), count));
  }
  bool Same() const { return Fast.Pixels == Reference.Pixels; }
};

SoftRenderState StateOf(const SoftTexture* texture, const BlendCase& b, const TestCase& t, int tinted, int linear) {
  SoftRenderState s = StateWith(texture, b.AlphaBlend, b.Src, b.Dest, b.Op, t.Func, t.Ref, tinted, tinted);
  s.Linear = linear;
  s.Viewport = ClipRectangle{1, 2, 63, 47};
  return s;
}

// Every loop level the processor runs, each test body once per level.
template <class Body>
void ForEachLevel(Body body) {
  for (int level = SoftSpanLevel_Portable; level <= SoftBestSpanLevel(); ++level) {
    ASSERT_EQ(level, SoftSelectSpanLevel(level));
    body(level);
  }
  SoftSelectSpanLevel(-1);
}

}  // namespace

// Every blend × alpha test × nearest and bilinear × tinted and not × texture format × target
// format × loop level, over every placement: the fast paths give the reference's bytes.
TEST(SoftDevice, TexturedDrawsMatchTheReference) {
  // A texture wider than a group's reach, and a small one whose edges every draw meets.
  struct TextureCase {
    int Format, Width, Height;
  };
  const TextureCase textures[] = {{DeviceFormat_A8R8G8B8, 40, 24}, {DeviceFormat_X8R8G8B8, 40, 24},
                                  {DeviceFormat_A8R8G8B8, 5, 3}, {DeviceFormat_A4R4G4B4, 16, 16}};
  ForEachLevel([&](int level) {
    int combination = 0;
    for (const TextureCase& tc : textures) {
      int tf = tc.Format;
      SoftTexture* tex = PatternTexture(tc.Width, tc.Height, tf, 40u + tf);
      ASSERT_NE(nullptr, tex);
      for (int df : TargetFormats)
        for (const BlendCase& b : Blends)
          for (int tinted = 0; tinted < 2; ++tinted)
            for (int linear = 0; linear < 2; ++linear) {
              const TestCase& t = AlphaTests[combination++ % (sizeof(AlphaTests) / sizeof(AlphaTests[0]))];
              SoftRenderState s = StateOf(tex, b, t, tinted, linear);
              PathPair pair(64, 48, df, 500u + combination);
              pair.Triangles(s, PlacementsFrame(tinted ? 0x9A40C0E0u : 0xFFFFFFFFu));
              ASSERT_TRUE(pair.Same()) << b.Name << " test " << t.Func << "/" << t.Ref << " tinted " << tinted
                                       << " linear " << linear << " texture " << tf << " " << tc.Width << "x"
                                       << tc.Height << " target " << df << " level " << level;
            }
      ReleaseSoftTexture(tex);
    }
  });
}

// Untextured shapes: filled quads and triangles, lines at every slope and length, points;
// every blend and target, vertex colours of every alpha.
TEST(SoftDevice, ShapesLinesAndPointsMatchTheReference) {
  std::vector<Vtx> lines, points;
  uint32_t seed = 77;
  auto next = [&](int range) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 8) % static_cast<uint32_t>(range));
  };
  const uint32_t colours[] = {0xFF20C040u, 0x80FF8000u, 0x00FFFFFFu, 0xC0102030u};
  for (int i = 0; i < 60; ++i) {
    uint32_t c = colours[i % 4];
    float x0 = static_cast<float>(next(90) - 13) + (i % 3) * 0.3f, y0 = static_cast<float>(next(70) - 11);
    float x1 = static_cast<float>(next(90) - 13), y1 = static_cast<float>(next(70) - 11) - (i % 5) * 0.25f;
    lines.push_back(Vtx{x0, y0, 0, 1, c, 0, 0, 0, 0});
    lines.push_back(Vtx{x1, y1, 0, 1, c, 0, 0, 0, 0});
    points.push_back(Vtx{x0, y0, 0, 1, c, 0, 0, 0, 0});
  }
  // Horizontal, vertical, 45 degrees, one pixel, none, from far outside through the target.
  const float special[][4] = {{2, 5, 60, 5}, {7, 1, 7, 46}, {3, 3, 40, 40}, {40, 3, 3, 40}, {10, 10, 11, 10},
                              {20, 20, 20, 20}, {-900, 24, 1000, 25}, {30, -700, 31, 800}, {2.5f, 7.5f, 9.5f, 8.5f}};
  for (const auto& l : special) {
    lines.push_back(Vtx{l[0], l[1], 0, 1, 0xFFFFFFFFu, 0, 0, 0, 0});
    lines.push_back(Vtx{l[2], l[3], 0, 1, 0xFFFFFFFFu, 0, 0, 0, 0});
  }
  ForEachLevel([&](int level) {
    int combination = 0;
    for (int df : TargetFormats)
      for (const BlendCase& b : Blends)
        for (uint32_t colour : colours) {
          const TestCase& t = AlphaTests[combination++ % (sizeof(AlphaTests) / sizeof(AlphaTests[0]))];
          SoftRenderState s = StateOf(nullptr, b, t, 0, 0);
          PathPair pair(64, 48, df, 900u + combination);
          pair.Triangles(s, PlacementsFrame(colour));
          pair.Lines(s, lines);
          pair.Points(s, points);
          ASSERT_TRUE(pair.Same()) << b.Name << " colour " << std::hex << colour << std::dec << " test " << t.Func
                                   << " target " << df << " level " << level;
        }
  });
}

// Every short line from two starts, one inside and one beyond the top-left corner (its first
// steps cut off): each direction, slope and length below and around the walkers' groups,
// into a 32-bit and a 16-bit target at every loop level, line by line against the reference.
TEST(SoftDevice, LinesOfEveryLengthAndSlopeMatchTheReference) {
  const float starts[][2] = {{10, 8}, {-4.5f, -5}};
  SoftRenderState s = StateOf(nullptr, Blends[0], AlphaTests[0], 0, 0);
  ForEachLevel([&](int level) {
    for (int df : {DeviceFormat_X8R8G8B8, DeviceFormat_R5G6B5}) {
      PathPair pair(64, 48, df, 31);
      for (const auto& start : starts)
        for (int dy = -19; dy <= 19; ++dy)
          for (int dx = -19; dx <= 19; ++dx) {
            uint32_t colour =
                0xFF000000u | static_cast<uint32_t>((dx + 20) * 6) << 16 | static_cast<uint32_t>((dy + 20) * 6);
            std::vector<Vtx> line = {Vtx{start[0], start[1], 0, 1, colour, 0, 0, 0, 0},
                                     Vtx{start[0] + dx, start[1] + dy, 0, 1, colour, 0, 0, 0, 0}};
            pair.Lines(s, line);
            ASSERT_TRUE(pair.Same()) << "from " << start[0] << "," << start[1] << " by " << dx << "," << dy
                                     << " target " << df << " level " << level;
          }
    }
  });
}

// A vertex's pixel is the one nearest it, halves going right and down, wherever it lies.
TEST(SoftDevice, PointsRoundToTheNearestPixel) {
  const float positions[] = {-2.5f, -1.5f,        -0.5f, -0.49999997f, -1e-30f,    0.0f,     1e-30f,
                             0.49999997f, 0.5f, 1.5f, 3.99999976f, 1048575.5f, -1048575.5f, -1048576.0f};
  for (float p : positions) {
    Vtx v{p, -p, 0, 1, 0xFF123456u, 0, 0, 0, 0};
    int64_t x = 0, y = 0;
    uint32_t diffuse = 0;
    ASSERT_EQ(1, SoftSetupPoint(reinterpret_cast<const uint8_t*>(&v), &x, &y, &diffuse)) << p;
    EXPECT_EQ(static_cast<int64_t>(std::floor(static_cast<double>(p) + 0.5)), x) << p;
    EXPECT_EQ(static_cast<int64_t>(std::floor(-static_cast<double>(p) + 0.5)), y) << p;
    EXPECT_EQ(0xFF123456u, diffuse);
  }
}

// Lines from beyond the guard band (cut there) and through the target, through both paths.
TEST(SoftDevice, FarLinesMatchTheReference) {
  const float far[][4] = {{-1e7f, 24, 1e7f, 25}, {30, -3e9f, 31, 3e9f}, {-1e30f, -1e30f, 1e30f, 1e30f},
                          {-2147483000.0f, 47, 2147483000.0f, 0}};
  std::vector<Vtx> lines;
  for (const auto& l : far) {
    lines.push_back(Vtx{l[0], l[1], 0, 1, 0xFFFFFFFFu, 0, 0, 0, 0});
    lines.push_back(Vtx{l[2], l[3], 0, 1, 0xFFFFFFFFu, 0, 0, 0, 0});
  }
  SoftRenderState s = StateOf(nullptr, Blends[0], AlphaTests[0], 0, 0);
  PathPair pair(64, 48, DeviceFormat_X8R8G8B8, 5);
  pair.Lines(s, lines);
  EXPECT_TRUE(pair.Same());
  EXPECT_FALSE(pair.Fast.Pixels == Surface(64, 48, DeviceFormat_X8R8G8B8).Pixels) << "nothing drawn";
}

// Rows drawn band by band (the viewport narrowed to each) give the rows of the whole draw.
TEST(SoftDevice, BandsGiveTheRowsOfTheWholeDraw) {
  SoftTexture* tex = PatternTexture(16, 16, DeviceFormat_A8R8G8B8, 8);
  ASSERT_NE(nullptr, tex);
  std::vector<Vtx> triangles = PlacementsFrame(0xC0A0FF60u), lines;
  for (int i = 0; i < 40; ++i) {
    lines.push_back(Vtx{static_cast<float>(i * 7 % 80) - 8, static_cast<float>(i * 13 % 60) - 6, 0, 1, 0xFF00FF00u, 0, 0, 0, 0});
    lines.push_back(Vtx{static_cast<float>(i * 11 % 70), static_cast<float>(i * 5 % 50), 0, 1, 0xFF00FF00u, 0, 0, 0, 0});
  }
  for (int linear = 0; linear < 2; ++linear) {
    SoftRenderState s = StateOf(tex, Blends[1], AlphaTests[1], 1, linear);
    SoftRenderState shapes = StateOf(nullptr, Blends[2], AlphaTests[0], 0, 0);
    Surface whole(64, 48, DeviceFormat_X8R8G8B8), banded(64, 48, DeviceFormat_X8R8G8B8);
    FillPattern(whole.Pixels.data(), whole.Pixels.size(), 12);
    banded.Pixels = whole.Pixels;
    banded.View.Pixels = banded.Pixels.data();
    auto draw = [&](Surface& into, int top, int bottom) {
      SoftRenderState band = s, bandShapes = shapes;
      band.Viewport.Top = bandShapes.Viewport.Top = top;
      band.Viewport.Bottom = bandShapes.Viewport.Bottom = bottom;
      SoftDrawTriangles(&into.View, &band, reinterpret_cast<const uint8_t*>(triangles.data()), sizeof(Vtx),
                        static_cast<int>(triangles.size()));
      SoftDrawLines(&into.View, &bandShapes, reinterpret_cast<const uint8_t*>(lines.data()), sizeof(Vtx),
                    static_cast<int>(lines.size()));
    };
    draw(whole, 0, 48);
    // Bands of uneven heights, drawn bottom first.
    const int edges[] = {0, 1, 5, 6, 13, 21, 22, 34, 47, 48};
    for (int i = 8; i >= 0; --i) draw(banded, edges[i], edges[i + 1]);
    ASSERT_TRUE(whole.Pixels == banded.Pixels) << "linear " << linear;
  }
  ReleaseSoftTexture(tex);
}

// Coordinates a game can give: not finite, huge, degenerate, scaled to nothing or turned
// inside out. Each draws nothing or what the reference draws, inside the target only and
// reading inside the texture only (the sanitizers watch the texture and the surface, which
// sits in a larger block whose margins must stay as they were).
TEST(SoftDevice, BadCoordinatesDrawNothingOrTheReference) {
  const float nan = std::nanf(""), inf = INFINITY;
  struct Case {
    const char* Name;
    float X0, Y0, X1, Y1;  // the quad's corners
    float U0, V0, U1, V1;
    bool Nothing;
  };
  const Case cases[] = {
      {"NaN position", nan, 4, 20, 20, 0, 0, 1, 1, true},
      {"NaN texture coordinate", 4, 4, 20, 20, nan, 0, 1, 1, true},
      {"infinite position", 4, 4, inf, 20, 0, 0, 1, 1, true},
      {"minus infinity", -inf, -inf, 20, 20, 0, 0, 1, 1, true},
      {"1e30 across", -1e30f, -1e30f, 1e30f, 1e30f, 0, 0, 1, 1, false},
      {"1e30 away", 1e30f, 1e30f, 2e30f, 2e30f, 0, 0, 1, 1, true},
      {"huge texture coordinates", 4, 4, 40, 30, -1e30f, -1e30f, 1e30f, 1e30f, false},
      {"zero width", 10, 4, 10, 20, 0, 0, 1, 1, true},
      {"zero height", 4, 10, 30, 10, 0, 0, 1, 1, true},
      {"between two columns of pixel centres (turned, it crosses some)", 10.1f, 4, 10.4f, 30, 0, 0, 1, 1, false},
      {"scale zero (one texel everywhere)", 4, 4, 40, 30, 0.5f, 0.5f, 0.5f, 0.5f, false},
      {"inside out", 40, 30, 4, 4, 1, 1, 0, 0, false},
  };
  SoftTexture* tex = PatternTexture(8, 8, DeviceFormat_A8R8G8B8, 3);
  ASSERT_NE(nullptr, tex);
  // The target's rows inside a block with margins before, after and at each row's end.
  const int w = 64, h = 48, pitch = (w + 8) * 4, margin = 4096;
  auto inTarget = [&](size_t i) {
    size_t at = i - margin;
    return i >= static_cast<size_t>(margin) && at < static_cast<size_t>(pitch * h) && (at % pitch) < static_cast<size_t>(w * 4);
  };
  for (const Case& c : cases)
    for (int linear = 0; linear < 2; ++linear) {
      SoftRenderState s = StateOf(tex, Blends[1], AlphaTests[0], 0, linear);
      s.Viewport = ClipRectangle{0, 0, w, h};
      std::vector<Vtx> v;
      PushQuad(&v, c.X0, c.Y0, c.X1, c.Y1, c.U0, c.V0, c.U1, c.V1, 0xFFFFFFFFu);
      PushSprite(&v, c.X0, c.Y0, c.X1 - c.X0, c.Y1 - c.Y0, 30, c.U0, c.V0, c.U1, c.V1, 0xFFFFFFFFu);
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(v.data());
      std::vector<uint8_t> blocks[2];
      for (int fast = 0; fast < 2; ++fast) {
        std::vector<uint8_t>& block = blocks[fast];
        block.assign(static_cast<size_t>(margin * 2 + pitch * h), 0xA5);
        SoftSurface target = {block.data() + margin, pitch, w, h, DeviceFormat_X8R8G8B8};
        auto draw = fast ? SoftDrawTriangles : SoftDrawTrianglesReference;
        ASSERT_EQ(0, draw(&target, &s, bytes, sizeof(Vtx), static_cast<int>(v.size())));
        for (size_t i = 0; i < block.size(); ++i) {
          if (!inTarget(i) || c.Nothing) {
            ASSERT_EQ(0xA5, block[i]) << c.Name << " byte " << i << " fast " << fast;
          }
        }
      }
      EXPECT_TRUE(blocks[0] == blocks[1]) << c.Name << " linear " << linear;
    }
  ReleaseSoftTexture(tex);
}

// ---------------------------------------------------------------- Bands drawn by several threads

namespace {

// One frame of every kind of command, submitted to the bands: a fill, the placements as
// triangles (and as a list that starts with a lone triangle, so that its quads start half-way
// through), lines, points, texel rectangles and pairs, by the fast and the general path.
void SubmitEveryKind(const SoftSurface* target, const SoftRenderState& s, const SoftRenderState& shapes,
                     const SoftRenderState& sprite, const std::vector<Vtx>& triangles, const std::vector<Vtx>& shifted,
                     const std::vector<Vtx>& lines) {
  ClipRectangle fill = {5, 3, 40, 70};
  SoftCommand c = {};
  c.Kind = SoftCommand_Fill;
  c.Rect = &fill;
  c.FillValue = 0x5A3C1E0Fu;
  ASSERT_EQ(0, SubmitSoftCommand(target, &c));
  for (int reference = 0; reference < 2; ++reference) {
    auto vertices = [&](int kind, const SoftRenderState& state, const std::vector<Vtx>& v) {
      SoftCommand w = {};
      w.Kind = kind;
      w.Reference = reference;
      w.State = &state;
      w.Vertices = reinterpret_cast<const uint8_t*>(v.data());
      w.Stride = sizeof(Vtx);
      w.Count = static_cast<int>(v.size());
      ASSERT_EQ(0, SubmitSoftCommand(target, &w));
    };
    vertices(SoftCommand_Triangles, s, triangles);
    vertices(SoftCommand_Triangles, s, shifted);
    vertices(SoftCommand_Lines, shapes, lines);
    vertices(SoftCommand_Points, shapes, lines);
  }
  const ClipRectangle rects[] = {{-5, -3, 25, 27}, {30, 20, 62, 52}, {10, 60, 40, 90}};
  for (const ClipRectangle& r : rects) {
    SoftCommand w = {};
    w.Kind = SoftCommand_TexelRect;
    w.State = &sprite;
    w.Rect = &r;
    w.Diffuse = 0xC0FFA040u;
    ASSERT_EQ(0, SubmitSoftCommand(target, &w));
    w.Kind = SoftCommand_TexelRectPair;
    w.Over = &sprite;
    w.OverX = 1;
    w.OverY = 2;
    w.OverDiffuse = 0xFFFFFFFFu;
    ASSERT_EQ(0, SubmitSoftCommand(target, &w));
  }
  FinishSoftCommands();
}

}  // namespace

// Every blend, alpha test, texture stage and sampling into every target format, drawn by 2,
// 3 and 7 threads with every flush cut into bands: the bytes of one thread.
TEST(SoftDevice, BandsOfSeveralThreadsGiveTheBytesOfOne) {
  SoftTexture* tex = PatternTexture(40, 24, DeviceFormat_A8R8G8B8, 41);
  SoftTexture* spriteTexture = PatternTexture(34, 34, DeviceFormat_A8R8G8B8, 42);
  ASSERT_NE(nullptr, tex);
  ASSERT_NE(nullptr, spriteTexture);
  std::vector<Vtx> triangles = PlacementsFrame(0xB0FFE0C0u), lines;
  // The placements a half-row lower, after a lone triangle.
  std::vector<Vtx> shifted = {Vtx{2, 50, 0, 1, 0xFF8080FFu, 0, 0, 0, 0}, Vtx{60, 55, 0, 1, 0xFF8080FFu, 1, 0, 0, 0},
                              Vtx{8, 90, 0, 1, 0xFF8080FFu, 0, 1, 0, 0}};
  for (Vtx v : triangles) {
    v.Y += 40.5f;
    shifted.push_back(v);
  }
  for (int i = 0; i < 60; ++i) {
    lines.push_back(Vtx{static_cast<float>(i * 7 % 80) - 8, static_cast<float>(i * 13 % 100) - 6, 0, 1, 0xFF00FF00u, 0, 0, 0, 0});
    lines.push_back(Vtx{static_cast<float>(i * 11 % 70), static_cast<float>(i * 29 % 96), 0, 1, 0x8000FFFFu, 0, 0, 0, 0});
  }
  SetSoftBandSplitWork(0);
  int combination = 0, split = 0;
  for (int df : TargetFormats)
    for (const BlendCase& b : Blends)
      for (int linear = 0; linear < 2; ++linear) {
        const TestCase& t = AlphaTests[combination++ % (sizeof(AlphaTests) / sizeof(AlphaTests[0]))];
        SoftRenderState s = StateOf(tex, b, t, linear, linear), shapes = StateOf(nullptr, b, t, 0, 0);
        SoftRenderState sprite = AlphaBlendState(spriteTexture, 1, linear, 1);
        s.Viewport = shapes.Viewport = sprite.Viewport = ClipRectangle{1, 2, 63, 95};
        std::vector<uint8_t> one;
        for (int threads : {1, 2, 3, 7}) {
          ASSERT_EQ(threads, StartSoftBandWorkers(threads));
          Surface target(64, 96, df);
          FillPattern(target.Pixels.data(), target.Pixels.size(), 700u + combination);
          SubmitEveryKind(&target.View, s, shapes, sprite, triangles, shifted, lines);
          int splits = 0;
          GetSoftBandStats(&splits, nullptr);
          split += splits;
          if (threads == 1) one = target.Pixels;
          else ASSERT_TRUE(one == target.Pixels) << b.Name << " test " << t.Func << " linear " << linear << " target "
                                                 << df << " threads " << threads;
        }
      }
  StopSoftBandWorkers();
  SetSoftBandSplitWork(-1);
  EXPECT_GT(split, 0) << "no flush was cut into bands";
  ReleaseSoftTexture(tex);
  ReleaseSoftTexture(spriteTexture);
}

// Frames whose commands are drawn while they are still recorded: as they come until the
// work passes the split work, recorded from there on (or from the first command, when the
// frame before was split); so many that the queue grows while the workers draw from it.
// Each frame gives one thread's bytes.
TEST(SoftDevice, BandsDrawnWhileRecordedGiveTheBytesOfOne) {
  SoftTexture* spriteTexture = PatternTexture(34, 34, DeviceFormat_A8R8G8B8, 43);
  ASSERT_NE(nullptr, spriteTexture);
  SoftRenderState sprite = AlphaBlendState(spriteTexture, 1, 1, 1);
  sprite.Viewport = ClipRectangle{0, 0, 160, 120};
  SoftRenderState scaled = sprite;
  scaled.Linear = 1;
  // A fill, then rectangles and batches of scaled quads all over the target.
  auto frame = [&](const SoftSurface* target, int round, bool batches) {
    ClipRectangle all = {0, 0, 160, 120};
    SoftCommand fill = {};
    fill.Kind = SoftCommand_Fill;
    fill.Rect = &all;
    fill.FillValue = 0x00102030u + static_cast<uint32_t>(round);
    ASSERT_EQ(0, SubmitSoftCommand(target, &fill));
    std::vector<Vtx> quads;
    for (int i = 0; i < 1500; ++i) {
      int x = (i * 37 + round * 11) % 170 - 10, y = (i * 53) % 130 - 10;
      ClipRectangle r = {x, y, x + 12 + i % 20, y + 10 + i % 23};
      SoftCommand w = {};
      w.Kind = SoftCommand_TexelRect;
      w.State = &sprite;
      w.Rect = &r;
      w.Diffuse = 0xC0FFFFFFu - static_cast<uint32_t>(i % 7) * 0x00101010u;
      ASSERT_EQ(0, SubmitSoftCommand(target, &w));
      PushQuad(&quads, x + 0.3f, y + 0.6f, x + 40.7f, y + 31.2f, 0, 0, 1, 1, 0xA0FFFFFFu);
      if (batches && i % 50 == 49) {
        SoftCommand t = {};
        t.Kind = SoftCommand_Triangles;
        t.State = &scaled;
        t.Vertices = reinterpret_cast<const uint8_t*>(quads.data());
        t.Stride = sizeof(Vtx);
        t.Count = static_cast<int>(quads.size());
        ASSERT_EQ(0, SubmitSoftCommand(target, &t));
        quads.clear();
      }
    }
    FinishSoftCommands();
  };
  struct Case {
    const char* Name;
    int64_t SplitWork;
    bool Batches;
    int Splits;  // of the three frames
  };
  const Case cases[] = {
      {"every command recorded", 0, true, 3},
      {"drawn as they come, then recorded", 60000, true, 3},
      {"the default split work", -1, true, 3},
      // Glyph-sized rectangles alone cost more to record than the workers gain.
      {"small commands alone", -1, false, 0},
  };
  for (const Case& c : cases) {
    SetSoftBandSplitWork(c.SplitWork);
    std::vector<uint8_t> one[3];
    for (int threads : {1, 4, 7}) {
      ASSERT_EQ(threads, StartSoftBandWorkers(threads));
      Surface target(160, 120, DeviceFormat_X8R8G8B8);
      for (int round = 0; round < 3; ++round) {
        frame(&target.View, round, c.Batches);
        if (threads == 1) {
          one[round] = target.Pixels;
        } else {
          EXPECT_TRUE(one[round] == target.Pixels) << c.Name << " threads " << threads << " frame " << round;
        }
      }
      int splits = 0;
      GetSoftBandStats(&splits, nullptr);
      int singles = 0;
      GetSoftBandStats(nullptr, &singles);
      if (threads > 1) {
        EXPECT_EQ(c.Splits, splits) << c.Name << " threads " << threads << " singles " << singles;
      }
    }
  }
  StopSoftBandWorkers();
  SetSoftBandSplitWork(-1);
  ReleaseSoftTexture(spriteTexture);
}
