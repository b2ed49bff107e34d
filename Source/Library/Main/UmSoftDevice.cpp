// ----------------------------------------------------------------------------
// UmSoftDevice - textures and the rasteriser of the software graphics device.
// Depends on: UmMemory, UmBaseImage (pixel layouts), UmSoftSpan (the alpha-blend spans).
//
// One general path does every triangle: edge functions in doubles at integer pixel
// centres, the top-left rule for shared edges, texture coordinates from plane equations,
// then texture-stage, alpha-test and blend per pixel in 0..255 integers. The span loops
// for axis-aligned, unscaled quads give the same bytes because such a quad's edges lie
// half a pixel from every pixel centre and its texel centres half a texel from every
// sample: no rounding can choose differently there.
// ----------------------------------------------------------------------------
#include "UmSoftDevice.h"

#include <cmath>
#include <cstring>

#include "UmBaseImage.h"
#include "UmMemory.h"
#include "UmSoftSpan.h"

namespace {

struct Vertex {
  double X, Y;
  double U, V;
  uint32_t Diffuse;
};

Vertex ReadVertex(const uint8_t* at) {
  float f[2];
  Vertex v;
  memcpy(f, at, 8);
  v.X = f[0];
  v.Y = f[1];
  memcpy(&v.Diffuse, at + SoftVertexDiffuseOffset, 4);
  memcpy(f, at + SoftVertexUvOffset, 8);
  v.U = f[0];
  v.V = f[1];
  return v;
}

// ---------------------------------------------------------------- Pixels of each format

inline uint32_t Expand5(uint32_t v) { return (v << 3) | (v >> 2); }
inline uint32_t Expand6(uint32_t v) { return (v << 2) | (v >> 4); }

inline uint32_t ReadArgb(int format, const uint8_t* at) {
  switch (format) {
    case DeviceFormat_A8R8G8B8: {
      uint32_t v;
      memcpy(&v, at, 4);
      return v;
    }
    case DeviceFormat_X8R8G8B8: {
      uint32_t v;
      memcpy(&v, at, 4);
      return v | 0xFF000000u;
    }
    default: break;
  }
  uint16_t p;
  memcpy(&p, at, 2);
  uint32_t v = p;
  switch (format) {
    case DeviceFormat_R5G6B5:
      return 0xFF000000u | Expand5(v >> 11) << 16 | Expand6((v >> 5) & 63) << 8 | Expand5(v & 31);
    case DeviceFormat_X1R5G5B5:
      return 0xFF000000u | Expand5((v >> 10) & 31) << 16 | Expand5((v >> 5) & 31) << 8 | Expand5(v & 31);
    case DeviceFormat_A1R5G5B5:
      return ((v & 0x8000) ? 0xFF000000u : 0) | Expand5((v >> 10) & 31) << 16 | Expand5((v >> 5) & 31) << 8 |
             Expand5(v & 31);
    case DeviceFormat_A4R4G4B4:
      return ((v >> 12) * 17) << 24 | (((v >> 8) & 15) * 17) << 16 | (((v >> 4) & 15) * 17) << 8 | (v & 15) * 17;
    default: return 0;
  }
}

// Formats without alpha keep 0 in their unused bits, as a clear leaves them.
inline void WriteArgb(int format, uint8_t* at, uint32_t c) {
  uint32_t a = c >> 24, r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
  uint32_t v;
  switch (format) {
    case DeviceFormat_A8R8G8B8: memcpy(at, &c, 4); return;
    case DeviceFormat_X8R8G8B8: v = c & 0xFFFFFFu; memcpy(at, &v, 4); return;
    case DeviceFormat_R5G6B5: v = (r >> 3) << 11 | (g >> 2) << 5 | b >> 3; break;
    case DeviceFormat_X1R5G5B5: v = (r >> 3) << 10 | (g >> 3) << 5 | b >> 3; break;
    case DeviceFormat_A1R5G5B5: v = (a >= 128 ? 0x8000u : 0) | (r >> 3) << 10 | (g >> 3) << 5 | b >> 3; break;
    case DeviceFormat_A4R4G4B4: v = (a >> 4) << 12 | (r >> 4) << 8 | (g >> 4) << 4 | b >> 4; break;
    default: return;
  }
  uint16_t p = static_cast<uint16_t>(v);
  memcpy(at, &p, 2);
}

// ---------------------------------------------------------------- Sampling

inline uint32_t Texel(const SoftTexture* t, int x, int y) {
  return ReadArgb(t->Format, t->Pixels + static_cast<size_t>(y) * t->Pitch + static_cast<size_t>(x) * t->BytesPerPixel);
}

inline int ClampInt(int v, int low, int high) { return v < low ? low : v > high ? high : v; }

inline int FloorToInt(double v) {
  if (v < -1e9) return -1000000000;
  if (v > 1e9) return 1000000000;
  return static_cast<int>(std::floor(v));
}

uint32_t Sample(const SoftTexture* t, double u, double v, int linear) {
  if (!linear) {
    int x = ClampInt(FloorToInt(u * t->Width), 0, t->Width - 1);
    int y = ClampInt(FloorToInt(v * t->Height), 0, t->Height - 1);
    return Texel(t, x, y);
  }
  double fx = u * t->Width - 0.5, fy = v * t->Height - 0.5;
  int x0 = FloorToInt(fx), y0 = FloorToInt(fy);
  uint32_t wx = static_cast<uint32_t>((fx - x0) * 256.0), wy = static_cast<uint32_t>((fy - y0) * 256.0);
  if (wx > 255) wx = 255;
  if (wy > 255) wy = 255;
  int xa = ClampInt(x0, 0, t->Width - 1), xb = ClampInt(x0 + 1, 0, t->Width - 1);
  int ya = ClampInt(y0, 0, t->Height - 1), yb = ClampInt(y0 + 1, 0, t->Height - 1);
  uint32_t c00 = Texel(t, xa, ya), c10 = Texel(t, xb, ya), c01 = Texel(t, xa, yb), c11 = Texel(t, xb, yb);
  uint32_t w00 = (256 - wx) * (256 - wy), w10 = wx * (256 - wy), w01 = (256 - wx) * wy, w11 = wx * wy;
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    uint32_t sum = ((c00 >> shift) & 255) * w00 + ((c10 >> shift) & 255) * w10 + ((c01 >> shift) & 255) * w01 +
                   ((c11 >> shift) & 255) * w11;
    out |= ((sum + 32768) >> 16) << shift;
  }
  return out;
}

// ---------------------------------------------------------------- The pixel pipeline

inline bool AlphaPasses(int func, uint32_t alpha, uint32_t ref) {
  switch (func) {
    case SoftCompare_Never: return false;
    case SoftCompare_Less: return alpha < ref;
    case SoftCompare_Equal: return alpha == ref;
    case SoftCompare_LessEqual: return alpha <= ref;
    case SoftCompare_Greater: return alpha > ref;
    case SoftCompare_NotEqual: return alpha != ref;
    case SoftCompare_GreaterEqual: return alpha >= ref;
    default: return true;
  }
}

// The factor for one channel (shift 16 red, 8 green, 0 blue, 24 alpha).
inline uint32_t Factor(int factor, uint32_t src, uint32_t dst, int shift) {
  switch (factor) {
    case SoftBlend_Zero: return 0;
    case SoftBlend_One: return 255;
    case SoftBlend_SrcColor: return (src >> shift) & 255;
    case SoftBlend_InvSrcColor: return 255 - ((src >> shift) & 255);
    case SoftBlend_SrcAlpha: return src >> 24;
    case SoftBlend_InvSrcAlpha: return 255 - (src >> 24);
    case SoftBlend_DestAlpha: return dst >> 24;
    case SoftBlend_InvDestAlpha: return 255 - (dst >> 24);
    case SoftBlend_DestColor: return (dst >> shift) & 255;
    case SoftBlend_InvDestColor: return 255 - ((dst >> shift) & 255);
    default: return 0;
  }
}

uint32_t Blend(const SoftRenderState* s, uint32_t src, uint32_t dst) {
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    uint32_t a = SoftMul255((src >> shift) & 255, Factor(s->SrcBlend, src, dst, shift));
    uint32_t b = SoftMul255((dst >> shift) & 255, Factor(s->DestBlend, src, dst, shift));
    int v;
    switch (s->BlendOp) {
      case SoftBlendOp_Subtract: v = static_cast<int>(a) - static_cast<int>(b); break;
      case SoftBlendOp_RevSubtract: v = static_cast<int>(b) - static_cast<int>(a); break;
      default: v = static_cast<int>(a + b); break;
    }
    out |= static_cast<uint32_t>(ClampInt(v, 0, 255)) << shift;
  }
  return out;
}

// Texture stage, alpha test and blend for one pixel; false when the alpha test drops it.
inline bool Fragment(const SoftRenderState* s, uint32_t texel, uint32_t diffuse, uint32_t* out) {
  uint32_t c;
  if (s->Texture != nullptr) {
    c = texel;
    if (s->ModulateColor)
      c = (c & 0xFF000000u) | SoftMul255((c >> 16) & 255, (diffuse >> 16) & 255) << 16 |
          SoftMul255((c >> 8) & 255, (diffuse >> 8) & 255) << 8 | SoftMul255(c & 255, diffuse & 255);
    if (s->ModulateAlpha) c = (c & 0xFFFFFFu) | SoftMul255(c >> 24, diffuse >> 24) << 24;
  } else {
    c = diffuse;
  }
  if (s->AlphaTestFunc != 0 && !AlphaPasses(s->AlphaTestFunc, c >> 24, static_cast<uint32_t>(s->AlphaTestRef)))
    return false;
  *out = c;
  return true;
}

inline void ShadePixel(const SoftSurface* target, const SoftRenderState* s, uint8_t* at, uint32_t texel,
                       uint32_t diffuse) {
  uint32_t c;
  if (!Fragment(s, texel, diffuse, &c)) return;
  if (s->AlphaBlend) c = Blend(s, c, ReadArgb(target->Format, at));
  WriteArgb(target->Format, at, c);
}

// The drawable area: the viewport inside the surface.
ClipRectangle DrawArea(const SoftSurface* target, const SoftRenderState* s) {
  ClipRectangle area = s->Viewport;
  ClipRectangle whole = {0, 0, target->Width, target->Height};
  if (!ClipRectToRect(&area, &whole)) area = ClipRectangle{0, 0, 0, 0};
  return area;
}

// ---------------------------------------------------------------- The general path

inline double Edge(const Vertex& a, const Vertex& b, double px, double py) {
  return (b.X - a.X) * (py - a.Y) - (b.Y - a.Y) * (px - a.X);
}

inline bool TopLeft(const Vertex& a, const Vertex& b) {
  double dy = b.Y - a.Y, dx = b.X - a.X;
  return (dy == 0 && dx > 0) || dy < 0;
}

inline bool Inside(double e, bool topLeft) { return e > 0 || (e == 0 && topLeft); }

void DrawTriangle(const SoftSurface* target, const SoftRenderState* s, const ClipRectangle& area, Vertex v0, Vertex v1,
                  Vertex v2) {
  double doubleArea = (v1.X - v0.X) * (v2.Y - v0.Y) - (v2.X - v0.X) * (v1.Y - v0.Y);
  if (!(doubleArea != 0) || !std::isfinite(doubleArea)) return;
  uint32_t diffuse = v0.Diffuse;  // flat shading: the first vertex's colour
  if (doubleArea < 0) {
    Vertex t = v1;
    v1 = v2;
    v2 = t;
    doubleArea = -doubleArea;
  }
  double minX = std::fmin(v0.X, std::fmin(v1.X, v2.X)), maxX = std::fmax(v0.X, std::fmax(v1.X, v2.X));
  double minY = std::fmin(v0.Y, std::fmin(v1.Y, v2.Y)), maxY = std::fmax(v0.Y, std::fmax(v1.Y, v2.Y));
  int x0 = static_cast<int>(std::fmax(std::ceil(minX), area.Left));
  int x1 = static_cast<int>(std::fmin(std::floor(maxX), area.Right - 1));
  int y0 = static_cast<int>(std::fmax(std::ceil(minY), area.Top));
  int y1 = static_cast<int>(std::fmin(std::floor(maxY), area.Bottom - 1));
  if (x0 > x1 || y0 > y1) return;
  bool tl0 = TopLeft(v1, v2), tl1 = TopLeft(v2, v0), tl2 = TopLeft(v0, v1);
  double dudx = ((v1.U - v0.U) * (v2.Y - v0.Y) - (v2.U - v0.U) * (v1.Y - v0.Y)) / doubleArea;
  double dudy = ((v2.U - v0.U) * (v1.X - v0.X) - (v1.U - v0.U) * (v2.X - v0.X)) / doubleArea;
  double dvdx = ((v1.V - v0.V) * (v2.Y - v0.Y) - (v2.V - v0.V) * (v1.Y - v0.Y)) / doubleArea;
  double dvdy = ((v2.V - v0.V) * (v1.X - v0.X) - (v1.V - v0.V) * (v2.X - v0.X)) / doubleArea;
  int bpp = SoftFormatBytes(target->Format);
  bool direct32 = s->Texture != nullptr && !s->Linear && target->Format == DeviceFormat_X8R8G8B8 &&
                  (s->Texture->Format == DeviceFormat_A8R8G8B8 || s->Texture->Format == DeviceFormat_X8R8G8B8);
  uint32_t opaqueTexels = direct32 && s->Texture->Format == DeviceFormat_X8R8G8B8 ? 0xFF000000u : 0;
  const Vertex* edgeFrom[3] = {&v1, &v2, &v0};
  const Vertex* edgeTo[3] = {&v2, &v0, &v1};
  const bool edgeTopLeft[3] = {tl0, tl1, tl2};
  for (int py = y0; py <= y1; ++py) {
    uint8_t* row = target->Pixels + static_cast<size_t>(py) * target->Pitch;
    // The pixels of a row inside a triangle form one run: each edge test is monotonic
    // along the row, also in rounded arithmetic. Each end of the run is estimated, then
    // settled with the exact test, so the run holds exactly the pixels that pass it.
    int lo = x0, hi = x1;
    for (int k = 0; k < 3 && lo <= hi; ++k) {
      const Vertex& a = *edgeFrom[k];
      const Vertex& b = *edgeTo[k];
      bool tl = edgeTopLeft[k];
      auto in = [&](int px) { return Inside(Edge(a, b, px, py), tl); };
      double slope = -(b.Y - a.Y);  // how the edge value grows along the row
      if (slope == 0) {
        if (!in(lo)) hi = lo - 1;
        continue;
      }
      double cross = a.X + (b.X - a.X) * (py - a.Y) / (b.Y - a.Y);
      if (!std::isfinite(cross)) cross = slope > 0 ? x0 : x1;
      if (slope > 0) {
        int c = static_cast<int>(std::fmin(std::fmax(std::ceil(cross), lo), hi + 1.0));
        while (c <= hi && !in(c)) ++c;
        while (c > lo && in(c - 1)) --c;
        lo = c;
      } else {
        int c = static_cast<int>(std::fmax(std::fmin(std::floor(cross), hi), lo - 1.0));
        while (c >= lo && !in(c)) --c;
        while (c < hi && in(c + 1)) ++c;
        hi = c;
      }
    }
    if (direct32) {
      // 32-bit texels onto X8R8G8B8, nearest sampling: the steps of Sample, ReadArgb and
      // WriteArgb for these formats, without their format switches.
      const SoftTexture* t = s->Texture;
      uint32_t* out = reinterpret_cast<uint32_t*>(row);
      for (int px = lo; px <= hi; ++px) {
        double u = v0.U + dudx * (px - v0.X) + dudy * (py - v0.Y);
        double v = v0.V + dvdx * (px - v0.X) + dvdy * (py - v0.Y);
        int tx = ClampInt(FloorToInt(u * t->Width), 0, t->Width - 1);
        int ty = ClampInt(FloorToInt(v * t->Height), 0, t->Height - 1);
        uint32_t texel;
        memcpy(&texel, t->Pixels + static_cast<size_t>(ty) * t->Pitch + static_cast<size_t>(tx) * 4, 4);
        texel |= opaqueTexels;
        uint32_t c;
        if (!Fragment(s, texel, diffuse, &c)) continue;
        if (s->AlphaBlend) c = Blend(s, c, out[px] | 0xFF000000u);
        out[px] = c & 0xFFFFFFu;
      }
      continue;
    }
    for (int px = lo; px <= hi; ++px) {
      uint32_t texel = 0;
      if (s->Texture != nullptr) {
        double u = v0.U + dudx * (px - v0.X) + dudy * (py - v0.Y);
        double v = v0.V + dvdx * (px - v0.X) + dvdy * (py - v0.Y);
        texel = Sample(s->Texture, u, v, s->Linear);
      }
      ShadePixel(target, s, row + static_cast<size_t>(px) * bpp, texel, diffuse);
    }
  }
}

// ---------------------------------------------------------------- Span loops

// An axis-aligned, unmirrored quad written as top-left, top-right, bottom-left,
// bottom-right, bottom-left, top-right whose edges lie on half pixels and whose texture
// coordinates step one texel per pixel: pixel (x, y) shows texel (x - Left + TexelX, ...).
struct PlainQuad {
  int Left, Top, Right, Bottom;  // pixels, right and bottom exclusive
  int TexelX, TexelY;
  uint32_t Diffuse;
};

bool IsHalf(double v) { return v - std::floor(v) == 0.5 && std::fabs(v) < 1e6; }

bool NearInteger(double v, int* out) {
  double r = std::floor(v + 0.5);
  if (std::fabs(v - r) > 1e-3 || std::fabs(r) > 1e6) return false;
  *out = static_cast<int>(r);
  return true;
}

bool MatchPlainQuad(const SoftRenderState* s, const uint8_t* vertices, int stride, PlainQuad* q) {
  Vertex v[6];
  for (int i = 0; i < 6; ++i) v[i] = ReadVertex(vertices + static_cast<size_t>(i) * stride);
  const Vertex &tl = v[0], &tr = v[1], &bl = v[2], &br = v[3];
  auto same = [](const Vertex& a, const Vertex& b) { return a.X == b.X && a.Y == b.Y && a.U == b.U && a.V == b.V; };
  if (!same(v[4], bl) || !same(v[5], tr)) return false;
  if (tl.Y != tr.Y || bl.Y != br.Y || tl.X != bl.X || tr.X != br.X) return false;
  if (tl.U != bl.U || tr.U != br.U || tl.V != tr.V || bl.V != br.V) return false;
  if (!(tl.X < tr.X) || !(tl.Y < bl.Y) || tl.Diffuse != br.Diffuse) return false;
  if (!IsHalf(tl.X) || !IsHalf(tr.X) || !IsHalf(tl.Y) || !IsHalf(bl.Y)) return false;
  const SoftTexture* t = s->Texture;
  int u0, u1, v0, v1;
  if (!NearInteger(tl.U * t->Width, &u0) || !NearInteger(tr.U * t->Width, &u1) ||
      !NearInteger(tl.V * t->Height, &v0) || !NearInteger(bl.V * t->Height, &v1))
    return false;
  q->Left = static_cast<int>(tl.X + 0.5);
  q->Right = static_cast<int>(tr.X + 0.5);
  q->Top = static_cast<int>(tl.Y + 0.5);
  q->Bottom = static_cast<int>(bl.Y + 0.5);
  if (u1 - u0 != q->Right - q->Left || v1 - v0 != q->Bottom - q->Top) return false;
  if (u0 < 0 || v0 < 0 || u1 > t->Width || v1 > t->Height) return false;
  q->TexelX = u0;
  q->TexelY = v0;
  q->Diffuse = tl.Diffuse;
  return true;
}

// The blend span does this state's work: 32-bit texels alpha-blended onto X8R8G8B8, with
// the alpha test off or keeping alpha 0 out. The span's settings go to blend.
bool SpanBlends(const SoftSurface* target, const SoftRenderState* s, uint32_t diffuse, SoftSpanBlend* blend) {
  if (s->Texture->Format != DeviceFormat_A8R8G8B8 || target->Format != DeviceFormat_X8R8G8B8 || s->Linear) return false;
  if (!s->AlphaBlend || s->SrcBlend != SoftBlend_SrcAlpha || s->DestBlend != SoftBlend_InvSrcAlpha ||
      s->BlendOp != SoftBlendOp_Add)
    return false;
  bool testZero = s->AlphaTestFunc == SoftCompare_Greater && s->AlphaTestRef == 0;
  bool noTest = s->AlphaTestFunc == 0 || s->AlphaTestFunc == SoftCompare_Always;
  if (!testZero && !noTest) return false;
  *blend = SoftSpanBlend{diffuse, s->ModulateColor, s->ModulateAlpha, testZero ? 1 : 0};
  return true;
}

// Texel (x, y) of a 32-bit texture and pixel (x, y) of a 32-bit surface.
const uint8_t* Texel32At(const SoftTexture* t, int x, int y) {
  return t->Pixels + static_cast<size_t>(y) * t->Pitch + static_cast<size_t>(x) * 4;
}
uint8_t* Pixel32At(const SoftSurface* target, int x, int y) {
  return target->Pixels + static_cast<size_t>(y) * target->Pitch + static_cast<size_t>(x) * 4;
}

// A block of width x height texels from (x, y) lies inside the texture.
bool TexelsInside(const SoftTexture* t, int x, int y, int64_t width, int64_t height) {
  return x >= 0 && y >= 0 && width <= t->Width - x && height <= t->Height - y;
}

bool DrawPlainQuad(const SoftSurface* target, const SoftRenderState* s, const ClipRectangle& area, const PlainQuad& q) {
  ClipRectangle r = {q.Left, q.Top, q.Right, q.Bottom};
  if (!ClipRectToRect(&r, &area)) return true;
  const SoftTexture* t = s->Texture;
  int width = r.Right - r.Left;
  int bpp = SoftFormatBytes(target->Format);
  int tx = q.TexelX + (r.Left - q.Left);
  bool colourKept = !s->ModulateColor || (q.Diffuse & 0xFFFFFFu) == 0xFFFFFFu;
  bool argbOnXrgb = t->Format == DeviceFormat_A8R8G8B8 && target->Format == DeviceFormat_X8R8G8B8 && colourKept;
  bool noTest = s->AlphaTestFunc == 0 || s->AlphaTestFunc == SoftCompare_Always;
  SoftSpanBlend blend;
  if (SpanBlends(target, s, q.Diffuse, &blend)) {
    // Sprites and glyphs, tinted or not: the blend span.
    SoftBlendRect(Pixel32At(target, r.Left, r.Top), target->Pitch, Texel32At(t, tx, q.TexelY + (r.Top - q.Top)),
                  t->Pitch, width, r.Bottom - r.Top, &blend);
    return true;
  }
  for (int y = r.Top; y < r.Bottom; ++y) {
    int ty = q.TexelY + (y - q.Top);
    const uint8_t* src = t->Pixels + static_cast<size_t>(ty) * t->Pitch + static_cast<size_t>(tx) * t->BytesPerPixel;
    uint8_t* dst = target->Pixels + static_cast<size_t>(y) * target->Pitch + static_cast<size_t>(r.Left) * bpp;
    if (!s->AlphaBlend && s->AlphaTestFunc == SoftCompare_Greater && !s->ModulateAlpha && argbOnXrgb) {
      // Alpha-tested copy: texels at or below the reference leave the pixel as it was.
      const uint32_t* from = reinterpret_cast<const uint32_t*>(src);
      uint32_t* to = reinterpret_cast<uint32_t*>(dst);
      uint32_t ref = static_cast<uint32_t>(s->AlphaTestRef);
      for (int i = 0; i < width; ++i)
        if ((from[i] >> 24) > ref) to[i] = from[i] & 0xFFFFFFu;
      continue;
    }
    if (!s->AlphaBlend && noTest && colourKept && target->Format == DeviceFormat_X8R8G8B8 &&
        (t->Format == DeviceFormat_X8R8G8B8 || t->Format == DeviceFormat_A8R8G8B8)) {
      // The unused top byte of the surface stays 0.
      const uint32_t* from = reinterpret_cast<const uint32_t*>(src);
      uint32_t* to = reinterpret_cast<uint32_t*>(dst);
      for (int i = 0; i < width; ++i) to[i] = from[i] & 0xFFFFFFu;
      continue;
    }
    if (!s->AlphaBlend && noTest && colourKept && t->Format == DeviceFormat_R5G6B5 &&
        target->Format == DeviceFormat_R5G6B5) {
      memcpy(dst, src, static_cast<size_t>(width) * bpp);
      continue;
    }
    for (int i = 0; i < width; ++i)
      ShadePixel(target, s, dst + static_cast<size_t>(i) * bpp, ReadArgb(t->Format, src + static_cast<size_t>(i) * t->BytesPerPixel),
                 q.Diffuse);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- Textures

int SoftFormatBytes(int format) {
  switch (format) {
    case DeviceFormat_A8R8G8B8:
    case DeviceFormat_X8R8G8B8: return 4;
    case DeviceFormat_R5G6B5:
    case DeviceFormat_X1R5G5B5:
    case DeviceFormat_A1R5G5B5:
    case DeviceFormat_A4R4G4B4: return 2;
    default: return 0;
  }
}

int GetDeviceFormatPixelFormat(int format, PixelFormat* out) {
  switch (format) {
    case DeviceFormat_A8R8G8B8: return FormatArgb8(out);
    case DeviceFormat_X8R8G8B8: return FormatXrgb8(out);
    case DeviceFormat_A4R4G4B4: return FormatArgb4(out);
    case DeviceFormat_R5G6B5: return MakePixelFormat(out, 16, 0xF800, 0x07E0, 0x001F, 0, 0, 0, 0);
    case DeviceFormat_X1R5G5B5: return MakePixelFormat(out, 16, 0x7C00, 0x03E0, 0x001F, 0, 0, 0, 0);
    case DeviceFormat_A1R5G5B5: return MakePixelFormat(out, 16, 0x7C00, 0x03E0, 0x001F, 0x8000, 0, 0, 0);
    default: return -1;
  }
}

SoftTexture* CreateSoftTexture(int width, int height, int format, int isTarget) {
  int bpp = SoftFormatBytes(format);
  if (bpp == 0 || width < 1 || height < 1 || width > 0x8000 || height > 0x8000) return nullptr;
  size_t pitch = static_cast<size_t>(width) * bpp;
  size_t bytes = pitch * static_cast<size_t>(height);
  SoftTexture* texture = static_cast<SoftTexture*>(UM_CALLOC(sizeof(SoftTexture) + bytes));
  if (texture == nullptr) return nullptr;
  texture->Format = format;
  texture->Width = width;
  texture->Height = height;
  texture->Pitch = static_cast<int>(pitch);
  texture->BytesPerPixel = bpp;
  texture->IsTarget = isTarget;
  texture->Pixels = reinterpret_cast<uint8_t*>(texture + 1);
  return texture;
}

void ReleaseSoftTexture(SoftTexture* texture) {
  if (texture != nullptr) UM_FREE(texture);
}

uint8_t* LockSoftTexture(SoftTexture* texture, int* pitch) {
  if (texture == nullptr) return nullptr;
  if (pitch != nullptr) *pitch = texture->Pitch;
  return texture->Pixels;
}

int UnlockSoftTexture(SoftTexture* texture) { return texture != nullptr ? 0 : -1; }

SoftSurface SoftTextureSurface(SoftTexture* texture) {
  return SoftSurface{texture->Pixels, texture->Pitch, texture->Width, texture->Height, texture->Format};
}

int SoftColorFill(const SoftSurface* surface, const ClipRectangle* rect, uint32_t argb) {
  if (surface == nullptr || surface->Pixels == nullptr) return -1;
  ClipRectangle r = rect != nullptr ? *rect : ClipRectangle{0, 0, surface->Width, surface->Height};
  ClipRectangle whole = {0, 0, surface->Width, surface->Height};
  if (!ClipRectToRect(&r, &whole)) return 0;
  int bpp = SoftFormatBytes(surface->Format);
  for (int y = r.Top; y < r.Bottom; ++y) {
    uint8_t* row = surface->Pixels + static_cast<size_t>(y) * surface->Pitch;
    for (int x = r.Left; x < r.Right; ++x) WriteArgb(surface->Format, row + static_cast<size_t>(x) * bpp, argb);
  }
  return 0;
}

int SoftStretchCopy(const SoftSurface* dest, const ClipRectangle* destRect, const SoftSurface* source,
                    const ClipRectangle* sourceRect) {
  const ClipRectangle& d = *destRect;
  const ClipRectangle& s = *sourceRect;
  if (d.Left < 0 || d.Top < 0 || d.Right > dest->Width || d.Bottom > dest->Height || s.Left < 0 || s.Top < 0 ||
      s.Right > source->Width || s.Bottom > source->Height || d.Right <= d.Left || d.Bottom <= d.Top ||
      s.Right <= s.Left || s.Bottom <= s.Top)
    return -1;
  int dw = d.Right - d.Left, dh = d.Bottom - d.Top, sw = s.Right - s.Left, sh = s.Bottom - s.Top;
  int sbpp = SoftFormatBytes(source->Format), dbpp = SoftFormatBytes(dest->Format);
  for (int y = 0; y < dh; ++y) {
    int sy = s.Top + static_cast<int>(static_cast<int64_t>(y) * sh / dh);
    const uint8_t* srow = source->Pixels + static_cast<size_t>(sy) * source->Pitch;
    uint8_t* drow = dest->Pixels + static_cast<size_t>(d.Top + y) * dest->Pitch;
    for (int x = 0; x < dw; ++x) {
      int sx = s.Left + static_cast<int>(static_cast<int64_t>(x) * sw / dw);
      WriteArgb(dest->Format, drow + static_cast<size_t>(d.Left + x) * dbpp,
                ReadArgb(source->Format, srow + static_cast<size_t>(sx) * sbpp));
    }
  }
  return 0;
}

// ---------------------------------------------------------------- Drawing

int SoftDrawTrianglesReference(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices,
                               int stride, int count) {
  if (target == nullptr || target->Pixels == nullptr || state == nullptr || vertices == nullptr) return -1;
  ClipRectangle area = DrawArea(target, state);
  if (area.Right <= area.Left || area.Bottom <= area.Top) return 0;
  for (int i = 0; i + 3 <= count; i += 3) {
    const uint8_t* at = vertices + static_cast<size_t>(i) * stride;
    DrawTriangle(target, state, area, ReadVertex(at), ReadVertex(at + stride), ReadVertex(at + 2 * stride));
  }
  return 0;
}

int SoftDrawTriangles(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices, int stride,
                      int count) {
  if (target == nullptr || target->Pixels == nullptr || state == nullptr || vertices == nullptr) return -1;
  ClipRectangle area = DrawArea(target, state);
  if (area.Right <= area.Left || area.Bottom <= area.Top) return 0;
  bool spans = state->Texture != nullptr && !state->Linear;
  int i = 0;
  while (i + 3 <= count) {
    const uint8_t* at = vertices + static_cast<size_t>(i) * stride;
    PlainQuad quad;
    if (spans && i + 6 <= count && MatchPlainQuad(state, at, stride, &quad)) {
      DrawPlainQuad(target, state, area, quad);
      i += 6;
      continue;
    }
    DrawTriangle(target, state, area, ReadVertex(at), ReadVertex(at + stride), ReadVertex(at + 2 * stride));
    i += 3;
  }
  return 0;
}

int SoftDrawTexelRectPair(const SoftSurface* target, const SoftRenderState* under, const SoftRenderState* over,
                          const ClipRectangle* rect, int underX, int underY, int overX, int overY,
                          uint32_t underDiffuse, uint32_t overDiffuse) {
  if (target == nullptr || target->Pixels == nullptr || under == nullptr || over == nullptr || rect == nullptr ||
      under->Texture == nullptr || over->Texture == nullptr)
    return -1;
  SoftSpanBlend underBlend, overBlend;
  ClipRectangle area = DrawArea(target, under);
  ClipRectangle overArea = DrawArea(target, over);
  bool together = SpanBlends(target, under, underDiffuse, &underBlend) &&
                  SpanBlends(target, over, overDiffuse, &overBlend) && area.Left == overArea.Left &&
                  area.Top == overArea.Top && area.Right == overArea.Right && area.Bottom == overArea.Bottom;
  int64_t width = static_cast<int64_t>(rect->Right) - rect->Left, height = static_cast<int64_t>(rect->Bottom) - rect->Top;
  if (!together || width <= 0 || height <= 0) {
    if (SoftDrawTexelRect(target, under, rect, underX, underY, underDiffuse) < 0) return -1;
    return SoftDrawTexelRect(target, over, rect, overX, overY, overDiffuse);
  }
  const SoftTexture* tu = under->Texture;
  const SoftTexture* to = over->Texture;
  if (!TexelsInside(tu, underX, underY, width, height) || !TexelsInside(to, overX, overY, width, height)) return -1;
  ClipRectangle r = *rect;
  if (!ClipRectToRect(&r, &area)) return 0;
  int dx = r.Left - rect->Left, dy = r.Top - rect->Top;
  SoftBlendRectPair(Pixel32At(target, r.Left, r.Top), target->Pitch, Texel32At(tu, underX + dx, underY + dy), tu->Pitch,
                    Texel32At(to, overX + dx, overY + dy), to->Pitch, r.Right - r.Left, r.Bottom - r.Top, &underBlend,
                    &overBlend);
  return 0;
}

int SoftDrawTexelRect(const SoftSurface* target, const SoftRenderState* state, const ClipRectangle* rect, int texelX,
                      int texelY, uint32_t diffuse) {
  if (target == nullptr || target->Pixels == nullptr || state == nullptr || state->Texture == nullptr ||
      rect == nullptr || state->Linear)
    return -1;
  const SoftTexture* t = state->Texture;
  int64_t width = static_cast<int64_t>(rect->Right) - rect->Left, height = static_cast<int64_t>(rect->Bottom) - rect->Top;
  if (width <= 0 || height <= 0) return 0;
  if (!TexelsInside(t, texelX, texelY, width, height)) return -1;
  ClipRectangle area = DrawArea(target, state);
  if (area.Right <= area.Left || area.Bottom <= area.Top) return 0;
  PlainQuad quad = {rect->Left, rect->Top, rect->Right, rect->Bottom, texelX, texelY, diffuse};
  DrawPlainQuad(target, state, area, quad);
  return 0;
}

// Lines from the first vertex's pixel up to, not including, the second's.
int SoftDrawLines(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices, int stride,
                  int count) {
  if (target == nullptr || target->Pixels == nullptr || state == nullptr || vertices == nullptr) return -1;
  ClipRectangle area = DrawArea(target, state);
  int bpp = SoftFormatBytes(target->Format);
  for (int i = 0; i + 2 <= count; i += 2) {
    Vertex a = ReadVertex(vertices + static_cast<size_t>(i) * stride);
    Vertex b = ReadVertex(vertices + static_cast<size_t>(i + 1) * stride);
    if (!std::isfinite(a.X) || !std::isfinite(a.Y) || !std::isfinite(b.X) || !std::isfinite(b.Y)) continue;
    int64_t x0 = FloorToInt(a.X + 0.5), y0 = FloorToInt(a.Y + 0.5);
    int64_t x1 = FloorToInt(b.X + 0.5), y1 = FloorToInt(b.Y + 0.5);
    int64_t dx = x1 > x0 ? x1 - x0 : x0 - x1, dy = y1 > y0 ? y1 - y0 : y0 - y1;
    int64_t sx = x1 > x0 ? 1 : -1, sy = y1 > y0 ? 1 : -1;
    // Step n of the line (the end point is not drawn) moves the longer axis by n and the
    // shorter by ceil((2 minor n - major) / 2 major), the pixels of the error-term walk. Only
    // the steps whose longer coordinate lies in the draw area are visited, so a line from far
    // outside costs no more than one across the area.
    bool xMajor = dx >= dy;
    int64_t major = xMajor ? dx : dy, minor = xMajor ? dy : dx;
    int64_t start = xMajor ? x0 : y0, step = xMajor ? sx : sy;
    int64_t low = xMajor ? area.Left : area.Top, high = (xMajor ? area.Right : area.Bottom) - 1;
    if (low > high) continue;
    // n with low <= start + step n <= high, within 0 .. major - 1.
    int64_t first = step > 0 ? low - start : start - high, last = step > 0 ? high - start : start - low;
    if (first < 0) first = 0;
    if (last > major - 1) last = major - 1;
    for (int64_t n = first; n <= last; ++n) {
      int64_t numerator = 2 * minor * n - major;
      int64_t across = numerator >= 0 ? (numerator + 2 * major - 1) / (2 * major) : -((-numerator) / (2 * major));
      int64_t x = xMajor ? x0 + sx * n : x0 + sx * across;
      int64_t y = xMajor ? y0 + sy * across : y0 + sy * n;
      if (x >= area.Left && x < area.Right && y >= area.Top && y < area.Bottom)
        ShadePixel(target, state, target->Pixels + static_cast<size_t>(y) * target->Pitch + static_cast<size_t>(x) * bpp,
                   0, a.Diffuse);
    }
  }
  return 0;
}

int SoftDrawPoints(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices, int stride,
                   int count) {
  if (target == nullptr || target->Pixels == nullptr || state == nullptr || vertices == nullptr) return -1;
  ClipRectangle area = DrawArea(target, state);
  int bpp = SoftFormatBytes(target->Format);
  for (int i = 0; i < count; ++i) {
    Vertex a = ReadVertex(vertices + static_cast<size_t>(i) * stride);
    if (!std::isfinite(a.X) || !std::isfinite(a.Y)) continue;
    int x = FloorToInt(a.X + 0.5), y = FloorToInt(a.Y + 0.5);
    if (x >= area.Left && x < area.Right && y >= area.Top && y < area.Bottom)
      ShadePixel(target, state, target->Pixels + static_cast<size_t>(y) * target->Pitch + static_cast<size_t>(x) * bpp, 0,
                 a.Diffuse);
  }
  return 0;
}
