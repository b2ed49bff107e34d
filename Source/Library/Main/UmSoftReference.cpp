// ----------------------------------------------------------------------------
// UmSoftReference - the general per-pixel path of the software rasteriser.
// Depends on: UmSoftSetup, UmSoftSurface, UmSoftPixel.
// ----------------------------------------------------------------------------
#include "UmSoftReference.h"

#include "UmSoftPixel.h"

namespace {

// Has no bounds check, so x and y must already be clamped to the texture. The offset is computed
// in size_t, so a tall texture cannot overflow an int.
inline uint32_t Texel(const SoftTexture* t, int x, int y) {
  return SoftReadArgb(t->Format, t->Pixels + static_cast<size_t>(y) * t->Pitch + static_cast<size_t>(x) * t->BytesPerPixel);
}

// Compares in 64 bits before narrowing, so a coordinate far outside the texture lands on its
// border texel and does not wrap.
inline int Clamp(int64_t v, int high) { return v < 0 ? 0 : v > high ? high : static_cast<int>(v); }

int64_t Max64(int64_t a, int64_t b) { return a > b ? a : b; }
int64_t Min64(int64_t a, int64_t b) { return a < b ? a : b; }

}  // namespace

uint32_t SoftSampleReference(const SoftTexture* t, int64_t u, int64_t v, int linear) {
  int maxX = t->Width - 1, maxY = t->Height - 1;
  // The right shift floors, so a coordinate just below zero gives texel -1 and clamps to 0.
  if (!linear) return Texel(t, Clamp(u >> SoftTexelFractionBits, maxX), Clamp(v >> SoftTexelFractionBits, maxY));
  // The four texels around (u - ½, v - ½), weighted by the 8 fraction bits below a texel.
  int64_t px = u - SoftTexelOne / 2, py = v - SoftTexelOne / 2;
  // For u = 2.25 texels, px is 1.75: x0 is 1 and wx is 192, three quarters of the way to texel 2.
  int64_t x0 = px >> SoftTexelFractionBits, y0 = py >> SoftTexelFractionBits;
  uint32_t wx = static_cast<uint32_t>((px >> (SoftTexelFractionBits - 8)) & 255);
  uint32_t wy = static_cast<uint32_t>((py >> (SoftTexelFractionBits - 8)) & 255);
  // Each neighbour is clamped on its own, so at a border both indices meet and the edge texel
  // blends with itself.
  int xa = Clamp(x0, maxX), xb = Clamp(x0 + 1, maxX), ya = Clamp(y0, maxY), yb = Clamp(y0 + 1, maxY);
  return SoftBilinear(Texel(t, xa, ya), Texel(t, xb, ya), Texel(t, xa, yb), Texel(t, xb, yb), wx, wy);
}

void SoftShadePixel(const SoftSurface* target, const SoftRenderState* s, uint8_t* at, uint32_t texel,
                    uint32_t diffuse) {
  // Without a texture, both texel and the modulate flags are ignored.
  uint32_t c = s->Texture != nullptr ? SoftTextureStage(texel, diffuse, s->ModulateColor, s->ModulateAlpha) : diffuse;
  // Tests the alpha left by the texture stage, before the target is read; a rejected pixel leaves
  // its bytes untouched.
  if (s->AlphaTestFunc != 0 && !SoftAlphaPasses(s->AlphaTestFunc, c >> 24, static_cast<uint32_t>(s->AlphaTestRef)))
    return;
  if (s->AlphaBlend) c = SoftBlendArgb(s->SrcBlend, s->DestBlend, s->BlendOp, c, SoftReadArgb(target->Format, at));
  SoftWriteArgb(target->Format, at, c);
}

void SoftDrawPrimitiveReference(const SoftSurface* target, const SoftRenderState* s, const ClipRectangle& area,
                                const SoftPrimitive& p) {
  int bytes = SoftFormatBytes(target->Format);
  // A margin around the box: pixels the edges cover outside it would show here.
  const int margin = 2;
  // Widened to 64 bits so that adding the margin cannot overflow; area still bounds the result.
  int left = static_cast<int>(Max64(area.Left, static_cast<int64_t>(p.Left) - margin));
  int right = static_cast<int>(Min64(area.Right, static_cast<int64_t>(p.Right) + margin));
  int top = static_cast<int>(Max64(area.Top, static_cast<int64_t>(p.Top) - margin));
  int bottom = static_cast<int>(Min64(area.Bottom, static_cast<int64_t>(p.Bottom) + margin));
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) {
      // The box only limits the search; the edges alone decide coverage.
      if (!SoftCovers(&p, x, y)) continue;
      uint32_t texel = 0;
      if (s->Texture != nullptr) texel = SoftSampleReference(s->Texture, SoftPlaneU(&p, x, y), SoftPlaneV(&p, x, y), s->Linear);
      SoftShadePixel(target, s, SoftPixelAt(target, x, y, bytes), texel, p.Diffuse);
    }
}

void SoftDrawLineReference(const SoftSurface* target, const SoftRenderState* s, const ClipRectangle& area,
                           const SoftLine& line) {
  int bytes = SoftFormatBytes(target->Format);
  // Stops before k = Length, so the end pixel is not drawn and a joined line does not blend it
  // twice. With Dx = 4 and Dy = 2 the rows step 0, 0, 1, 1.
  for (int64_t k = 0; k < line.Length; ++k) {
    int64_t x, y;
    SoftLinePixel(&line, k, &x, &y);
    // Tested in 64 bits before the casts to int.
    if (x >= area.Left && x < area.Right && y >= area.Top && y < area.Bottom)
      SoftShadePixel(target, s, SoftPixelAt(target, static_cast<int>(x), static_cast<int>(y), bytes), 0, line.Diffuse);
  }
}

void SoftDrawPointReference(const SoftSurface* target, const SoftRenderState* s, const ClipRectangle& area, int64_t x,
                            int64_t y, uint32_t diffuse) {
  // Right and bottom are exclusive. Texel 0 makes the texture stage return 0, so diffuse shows
  // only when the state has no texture.
  if (x >= area.Left && x < area.Right && y >= area.Top && y < area.Bottom)
    SoftShadePixel(target, s, SoftPixelAt(target, static_cast<int>(x), static_cast<int>(y), SoftFormatBytes(target->Format)),
                   0, diffuse);
}
