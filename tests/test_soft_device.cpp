// The software device's rasteriser: fill rule, sampling, blending, and the span loops
// against the general path.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "UmGraphicsBase.h"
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
  // The fields go straight into the render state below; 0 in TestFunc, ModColor or ModAlpha leaves
  // that step off. Diffuse counts only in the channels that are modulated.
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
          // Each loop level runs 5 texture formats x 3 target formats x 11 states x 6 places = 990
          // comparisons.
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
                // Row 3 is an example: texels 0 to 13 become transparent except number 8, which
                // keeps its pattern alpha, and 14 to 31 become opaque. A loop that judges a group
                // by some of its texels would go wrong there.
                if (y % 4 == 3 && x == 5 + y % 7) continue;
                if (x < 14 && y % 3 != 2) alpha = 0;
                if (x >= 14 && y % 3 == 0) alpha = 255;
              }
          }
          Surface a(64, 48, df), b(64, 48, df);
          FillPattern(a.Pixels.data(), a.Pixels.size(), 99);
          b.Pixels = a.Pixels;
          // Both targets must start from the same bytes, as blending reads them; b's view is then
          // set on its own storage.
          b.View.Pixels = b.Pixels.data();
          SoftRenderState s = BaseState(tex, 64, 48);
          s.AlphaBlend = sc.AlphaBlend;
          s.SrcBlend = sc.Src;
          s.DestBlend = sc.Dest;
          s.BlendOp = sc.Op;
          s.AlphaTestFunc = sc.TestFunc;
          s.AlphaTestRef = sc.TestRef;
          s.ModulateColor = sc.ModColor;
          s.ModulateAlpha = sc.ModAlpha;
          // Smaller than the 64 x 48 surface on each side, so a loop that clips to the surface
          // alone writes pixels the general path leaves.
          s.Viewport = ClipRectangle{2, 1, 60, 40};
          std::vector<Vtx> v;
          // The half-pixel shift puts the centre of pixel p.X on the centre of texel p.TexX, at
          // (TexX + 0.5) / 32, which makes the draw one texel to one pixel.
          float l = p.X - 0.5f, t = p.Y - 0.5f;
          PushQuad(&v, l, t, l + p.W, t + p.H, p.TexX / 32.0f, p.TexY / 32.0f, (p.TexX + p.W) / 32.0f,
                   (p.TexY + p.H) / 32.0f, sc.Diffuse);
          // The answer is the level really in use. Without this check a refused level would go
          // unnoticed and another loop would be compared in its place.
          ASSERT_EQ(level, SoftSelectSpanLevel(level));
          SoftDrawTriangles(&a.View, &s, reinterpret_cast<uint8_t*>(v.data()), sizeof(Vtx), 6);
          SoftDrawTrianglesReference(&b.View, &s, reinterpret_cast<uint8_t*>(v.data()), sizeof(Vtx), 6);
          // Undone before the comparison, because a failing ASSERT leaves the test at once and the
          // forced level would stay for the tests after it.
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
      // The unused byte is set to 0 here and to 255 in the other surface. Only a blend that takes
      // X8R8G8B8's alpha as 255, and not as the stored 0, gives equal colours.
      for (size_t i = 0; i < x8.Pixels.size(); i += 4) x8.Pixels[i + 3] = 0;
      a8.Pixels = x8.Pixels;
      for (size_t i = 0; i < a8.Pixels.size(); i += 4) a8.Pixels[i + 3] = 255;
      a8.View.Pixels = a8.Pixels.data();
      SoftRenderState s = BaseState(tex, 64, 48);
      s.AlphaBlend = sc.AlphaBlend;
      s.SrcBlend = sc.Src;
      s.DestBlend = sc.Dest;
      s.BlendOp = sc.Op;
      s.AlphaTestFunc = sc.TestFunc;
      s.AlphaTestRef = sc.TestRef;
      s.ModulateColor = sc.ModColor;
      s.ModulateAlpha = sc.ModAlpha;
      std::vector<Vtx> v;
      PushQuad(&v, 1.3f, 2.6f, 40.1f, 30.7f, 0, 0, 1, 1, sc.Diffuse);                  // stretched
      // Left is greater than right and top greater than bottom. Turning both axes round leaves the
      // triangles' direction as it was.
      PushQuad(&v, 60.5f, 40.5f, 45.5f, 31.5f, 0.1f, 0.2f, 0.9f, 0.7f, sc.Diffuse);     // mirrored and flipped
      // The three shapes do not overlap, so the position in a failure message tells which of them
      // went wrong.
      v.push_back(Vtx{50, 2, 0, 1, sc.Diffuse, 0, 0, 0, 0});                            // a turned triangle
      v.push_back(Vtx{63, 20, 0, 1, sc.Diffuse, 1, 0.3f, 0, 0});
      v.push_back(Vtx{41, 25, 0, 1, sc.Diffuse, 0.2f, 1, 0, 0});
      SoftDrawTriangles(&x8.View, &s, reinterpret_cast<uint8_t*>(v.data()), sizeof(Vtx), static_cast<int>(v.size()));
      SoftDrawTriangles(&a8.View, &s, reinterpret_cast<uint8_t*>(v.data()), sizeof(Vtx), static_cast<int>(v.size()));
      for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
          uint32_t p = Pixel32(x8, x, y), q = Pixel32(a8, x, y);
          // The top byte is masked off because the two surfaces hold different values there by
          // design.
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
  // X and Y are target pixels, TexX and TexY the first texel. The place may lie partly or wholly
  // off the target, but the texels it names must exist.
  struct Place {
    const char* Name;
    int X, Y, TexX, TexY, W, H;
  };
  // Cutting off the left or top has to move the first texel too: at (-12, -20) target pixel (0, 0)
  // shows texel (12, 20). "one pixel" joins the last texel to the last pixel, where an end that is
  // off by one would show.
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
    // Right and bottom are exclusive, so a width of 0 gives an empty rectangle, which is accepted
    // and draws nothing.
    ClipRectangle rect = {p.X, p.Y, p.X + p.W, p.Y + p.H};
    EXPECT_EQ(0, SoftDrawTexelRect(&a.View, &s, &rect, p.TexX, p.TexY, 0xFFA0B0C0u)) << p.Name;
    if (p.W > 0) DrawTexelQuad(&b.View, s, p.X, p.Y, p.TexX, p.TexY, p.W, p.H, 0xFFA0B0C0u, true);
    EXPECT_EQ(a.Pixels, b.Pixels) << p.Name;
  }
  Surface c(64, 48, DeviceFormat_X8R8G8B8);
  SoftRenderState s = AlphaBlendState(tex, 1, 0, 0);
  ClipRectangle rect = {0, 0, 10, 10};
  // Ten texels from column 25 would end at 35, past the width of 32. The whole call is refused
  // with -1, whereas a rectangle that leaves the target is clipped and answers 0.
  EXPECT_EQ(-1, SoftDrawTexelRect(&c.View, &s, &rect, 25, 0, 0xFFFFFFFFu));
  EXPECT_EQ(-1, SoftDrawTexelRect(&c.View, &s, &rect, -1, 0, 0xFFFFFFFFu));
  ReleaseSoftTexture(tex);
}
