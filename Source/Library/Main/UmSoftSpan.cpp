// ----------------------------------------------------------------------------
// UmSoftSpan - the alpha-blend span loops of the software device.
// Depends on: UmSoftLanes (the vector registers); nothing else of the engine (the
// rasteriser includes it).
//
// Every channel is computed as the general path computes it: the texture stage multiplies
// with SoftMul255, then source × alpha + destination × (255 − alpha), each product rounded
// on its own. The vector forms do the same in 16-bit lanes: x × y + 128 stays below 65536,
// and (t + (t >> 8)) >> 8 equals (t × 257) >> 16 there, one high-half multiply.
// Sprites and glyphs are mostly fully transparent (corners, the space around a glyph) or
// fully opaque (their core): a group of texels that is all alpha 0 leaves the pixels as they
// are and a group that is all alpha 255 is a copy, so only the rim pays for the blend.
// ----------------------------------------------------------------------------
#include "UmSoftSpan.h"

#include <cstddef>

#include "UmSoftLanes.h"

namespace {

using RectFunction = void (*)(uint8_t*, int, const uint8_t*, int, int, int, const SoftSpanBlend*);

// One pixel, the way the general path shades it.
inline void BlendPixel(uint32_t* dst, uint32_t texel, const SoftSpanBlend* b) {
  uint32_t c = SoftTextureStage(texel, b->Diffuse, b->ModulateColor, b->ModulateAlpha);
  uint32_t a = c >> 24;
  if (a == 0 && b->SkipZeroAlpha) return;
  uint32_t d = *dst, inv = 255 - a;
  *dst = (SoftMul255((c >> 16) & 255, a) + SoftMul255((d >> 16) & 255, inv)) << 16 |
         (SoftMul255((c >> 8) & 255, a) + SoftMul255((d >> 8) & 255, inv)) << 8 |
         (SoftMul255(c & 255, a) + SoftMul255(d & 255, inv));
}

void BlendRectPortable(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int width, int height,
                       const SoftSpanBlend* b) {
  for (int y = 0; y < height; ++y) {
    uint32_t* to = reinterpret_cast<uint32_t*>(dst + static_cast<ptrdiff_t>(y) * dstPitch);
    const uint32_t* from = reinterpret_cast<const uint32_t*>(src + static_cast<ptrdiff_t>(y) * srcPitch);
    for (int x = 0; x < width; ++x) BlendPixel(to + x, from[x], b);
  }
}

// The texture stage's multipliers for the 16-bit lanes of one pixel: 255 where a channel is
// not modulated, so that the multiply keeps it.
struct Stage {
  short Blue, Green, Red, Alpha;
  bool Any;           // some channel is really multiplied
  bool AlphaChanges;  // the texel alpha is multiplied: alpha 255 and the alpha test need the product
  bool Black;         // the colour is multiplied by 0 (a black outline): source × alpha is 0
};

Stage MakeStage(const SoftSpanBlend* b) {
  Stage s;
  bool colour = b->ModulateColor && (b->Diffuse & 0xFFFFFFu) != 0xFFFFFFu;
  bool alpha = b->ModulateAlpha && (b->Diffuse >> 24) != 255;
  s.Blue = static_cast<short>(colour ? b->Diffuse & 255 : 255);
  s.Green = static_cast<short>(colour ? (b->Diffuse >> 8) & 255 : 255);
  s.Red = static_cast<short>(colour ? (b->Diffuse >> 16) & 255 : 255);
  s.Alpha = static_cast<short>(alpha ? b->Diffuse >> 24 : 255);
  s.Any = colour || alpha;
  s.AlphaChanges = alpha;
  s.Black = colour && (b->Diffuse & 0xFFFFFFu) == 0;
  return s;
}

#if defined(ULMOX_LANES_X86)

// Sprites and glyphs land anywhere on a target larger than the processor's nearer caches, so
// their rows are mostly not there yet: the loops ask for the rows a little ahead, both ends
// of each (a short row spans one or two cache lines).
constexpr int PrefetchRows = 2;

inline void PrefetchRow(const uint32_t* dstRow, const uint32_t* srcRow, int dstPitch, int srcPitch, int width) {
  const char* d = reinterpret_cast<const char*>(dstRow) + static_cast<ptrdiff_t>(PrefetchRows) * dstPitch;
  const char* t = reinterpret_cast<const char*>(srcRow) + static_cast<ptrdiff_t>(PrefetchRows) * srcPitch;
  _mm_prefetch(d, _MM_HINT_T0);
  _mm_prefetch(d + static_cast<ptrdiff_t>(width) * 4 - 1, _MM_HINT_T0);
  _mm_prefetch(t, _MM_HINT_T0);
  _mm_prefetch(t + static_cast<ptrdiff_t>(width) * 4 - 1, _MM_HINT_T0);
}

#endif

#if defined(ULMOX_LANES_128)

// Four pixels in 128-bit registers: SSE2, or wasm's vectors in a browser.
using V = SoftOps128;
using R = V::R;

struct Lanes128 {
  R Zero, Full, Round, Mul257, AlphaMask, ColourMask, Stage;
};

inline R StageLanes(const Stage& s) { return V::Set16x4(s.Blue, s.Green, s.Red, s.Alpha); }

inline Lanes128 MakeLanes128(const Stage& s) {
  Lanes128 l;
  l.Zero = V::Zero();
  l.Full = V::Set16(255);
  l.Round = V::Set16(128);
  l.Mul257 = V::Set16(257);
  l.AlphaMask = V::Set32(0xFF000000u);
  l.ColourMask = V::Set32(0x00FFFFFFu);
  l.Stage = StageLanes(s);
  return l;
}

__attribute__((always_inline)) inline R Mul255(const Lanes128& l, R x, R y) {
  return V::Times257High(V::Add16(V::Mullo16(x, y), l.Round), l.Mul257);
}

struct Whole128 {
  __attribute__((always_inline)) R Load(const uint32_t* at) const { return V::Load(at); }
  __attribute__((always_inline)) void Store(uint32_t* at, R v) const { V::Store(at, v); }
};

template <typename Access>
__attribute__((always_inline)) inline void Group4(uint32_t* dst, const uint32_t* src, const Lanes128& l,
                                                  const Stage& s, bool skip, const Access& io) {
  R t = io.Load(src);
  R ta = V::And(t, l.AlphaMask);
  if (V::AllEqual32(ta, l.Zero)) {
    // Alpha 0 everywhere: the blend gives the destination's colour back.
    if (!skip) io.Store(dst, V::And(io.Load(dst), l.ColourMask));
    return;
  }
  bool opaque = !s.AlphaChanges && V::AllEqual32(ta, l.AlphaMask);
  if (opaque && !s.Any) {
    io.Store(dst, V::And(t, l.ColourMask));
    return;
  }
  R tlo = V::Lo8(t), thi = V::Hi8(t);
  if (s.Any) {
    tlo = Mul255(l, tlo, l.Stage);
    thi = Mul255(l, thi, l.Stage);
  }
  if (opaque) {
    // Alpha 255 everywhere: the tinted texels themselves.
    io.Store(dst, V::And(V::Pack16(tlo, thi), l.ColourMask));
    return;
  }
  R d = io.Load(dst);
  R dlo = V::Lo8(d), dhi = V::Hi8(d);
  R alo = V::AlphaWords(tlo), ahi = V::AlphaWords(thi);
  R rlo = V::Add16(Mul255(l, tlo, alo), Mul255(l, dlo, V::Sub16(l.Full, alo)));
  R rhi = V::Add16(Mul255(l, thi, ahi), Mul255(l, dhi, V::Sub16(l.Full, ahi)));
  R result = V::And(V::Pack16(rlo, rhi), l.ColourMask);
  if (skip) {
    // Dropped texels keep the pixel whole, its top byte included.
    R dropped = V::Cmpeq32(s.AlphaChanges ? V::Pack16(alo, ahi) : ta, l.Zero);
    result = V::Select(dropped, d, result);
  }
  io.Store(dst, result);
}

void BlendRect128(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int width, int height,
                  const SoftSpanBlend* b) {
  const Stage s = MakeStage(b);
  const Lanes128 l = MakeLanes128(s);
  const bool skip = b->SkipZeroAlpha != 0;
  const Whole128 whole;
  const int full = width & ~3;
  for (int y = 0; y < height; ++y) {
    uint32_t* to = reinterpret_cast<uint32_t*>(dst + static_cast<ptrdiff_t>(y) * dstPitch);
    const uint32_t* from = reinterpret_cast<const uint32_t*>(src + static_cast<ptrdiff_t>(y) * srcPitch);
#if defined(ULMOX_LANES_X86)
    if (y + PrefetchRows < height) PrefetchRow(to, from, dstPitch, srcPitch, width);
#endif
    for (int x = 0; x < full; x += 4) Group4(to + x, from + x, l, s, skip, whole);
    if (full == width) continue;
    if constexpr (V::HasMaskedRows) {
      Group4(to + full, from + full, l, s, skip, V::RowEnd(width - full));
    } else {
      for (int x = full; x < width; ++x) BlendPixel(to + x, from[x], b);
    }
  }
}

// Two layers over the same pixels, the first under the second (an outline and the body of
// a glyph): one pass that keeps the pixels in 16-bit lanes between the two blends. Each
// blend gives channels of at most 255, so the lanes hold exactly what the first layer's
// written pixel would hold.
struct Layer128 {
  R Multipliers;  // the texture stage's, in lanes
  Stage Flags;
  bool Skip;
};

// Blends a layer's texels over the lanes in place. A texel of alpha 0 gives the lanes' colour
// back, so the alpha test changes only the top byte of a pixel, which the caller settles.
__attribute__((always_inline)) inline void BlendLayerLanes(const Lanes128& l, const Layer128& y, R t, R* lo, R* hi) {
  R tlo = V::Lo8(t), thi = V::Hi8(t);
  if (y.Flags.Black && !y.Flags.AlphaChanges) {
    // Black: source × alpha is 0; only destination × (255 − alpha) is left.
    *lo = Mul255(l, *lo, V::Sub16(l.Full, V::AlphaWords(tlo)));
    *hi = Mul255(l, *hi, V::Sub16(l.Full, V::AlphaWords(thi)));
    return;
  }
  if (y.Flags.Any) {
    tlo = Mul255(l, tlo, y.Multipliers);
    thi = Mul255(l, thi, y.Multipliers);
  }
  R alo = V::AlphaWords(tlo), ahi = V::AlphaWords(thi);
  *lo = V::Add16(Mul255(l, tlo, alo), Mul255(l, *lo, V::Sub16(l.Full, alo)));
  *hi = V::Add16(Mul255(l, thi, ahi), Mul255(l, *hi, V::Sub16(l.Full, ahi)));
}

// The pixels a layer leaves alone under the alpha test: alpha 0 after the texture stage.
__attribute__((always_inline)) inline R DroppedByLayer(const Lanes128& l, const Layer128& y, R t, R transparent) {
  if (!y.Skip) return l.Zero;
  if (!y.Flags.AlphaChanges) return transparent;
  // The stage's alpha product is 0 exactly where texel alpha × vertex alpha rounds to 0.
  R product = Mul255(l, V::Srli32<24>(t), V::Set32(static_cast<uint32_t>(y.Flags.Alpha)));
  return V::Cmpeq32(product, l.Zero);
}

template <typename Access>
__attribute__((always_inline)) inline void PairGroup4(uint32_t* dst, const uint32_t* under, const uint32_t* over,
                                                      const Lanes128& l, const Layer128& u, const Layer128& o,
                                                      const Access& io) {
  R tu = io.Load(under), to = io.Load(over);
  R tau = V::And(tu, l.AlphaMask), tao = V::And(to, l.AlphaMask);
  if (V::AllEqual32(V::Or(tau, tao), l.Zero)) {
    if (!u.Skip || !o.Skip) io.Store(dst, V::And(io.Load(dst), l.ColourMask));
    return;
  }
  if (!o.Flags.AlphaChanges && V::AllEqual32(tao, l.AlphaMask)) {
    // The upper layer covers the group: its (tinted) texels.
    if (!o.Flags.Any) {
      io.Store(dst, V::And(to, l.ColourMask));
    } else {
      R tlo = Mul255(l, V::Lo8(to), o.Multipliers), thi = Mul255(l, V::Hi8(to), o.Multipliers);
      io.Store(dst, V::And(V::Pack16(tlo, thi), l.ColourMask));
    }
    return;
  }
  R d = io.Load(dst);
  R lo = V::Lo8(d), hi = V::Hi8(d);
  BlendLayerLanes(l, u, tu, &lo, &hi);
  BlendLayerLanes(l, o, to, &lo, &hi);
  R result = V::And(V::Pack16(lo, hi), l.ColourMask);
  // Pixels neither layer wrote keep their top byte.
  if (u.Skip && o.Skip) {
    R zu = V::Cmpeq32(tau, l.Zero), zo = V::Cmpeq32(tao, l.Zero);
    result = V::Select(V::And(DroppedByLayer(l, u, tu, zu), DroppedByLayer(l, o, to, zo)), d, result);
  }
  io.Store(dst, result);
}

void BlendRectPair128(uint8_t* dst, int dstPitch, const uint8_t* under, int underPitch, const uint8_t* over,
                      int overPitch, int width, int height, const SoftSpanBlend* underBlend,
                      const SoftSpanBlend* overBlend) {
  Layer128 u, o;
  u.Flags = MakeStage(underBlend);
  u.Skip = underBlend->SkipZeroAlpha != 0;
  o.Flags = MakeStage(overBlend);
  o.Skip = overBlend->SkipZeroAlpha != 0;
  const Lanes128 l = MakeLanes128(u.Flags);
  u.Multipliers = l.Stage;
  o.Multipliers = StageLanes(o.Flags);
  const Whole128 whole;
  const int full = width & ~3;
  for (int y = 0; y < height; ++y) {
    uint32_t* to = reinterpret_cast<uint32_t*>(dst + static_cast<ptrdiff_t>(y) * dstPitch);
    const uint32_t* fromUnder = reinterpret_cast<const uint32_t*>(under + static_cast<ptrdiff_t>(y) * underPitch);
    const uint32_t* fromOver = reinterpret_cast<const uint32_t*>(over + static_cast<ptrdiff_t>(y) * overPitch);
#if defined(ULMOX_LANES_X86)
    if (y + PrefetchRows < height) PrefetchRow(to, fromOver, dstPitch, overPitch, width);
#endif
    for (int x = 0; x < full; x += 4) PairGroup4(to + x, fromUnder + x, fromOver + x, l, u, o, whole);
    if (full == width) continue;
    if constexpr (V::HasMaskedRows) {
      PairGroup4(to + full, fromUnder + full, fromOver + full, l, u, o, V::RowEnd(width - full));
    } else {
      // Every pixel is independent: the lower layer's pixel, then the upper one's.
      for (int x = full; x < width; ++x) {
        BlendPixel(to + x, fromUnder[x], underBlend);
        BlendPixel(to + x, fromOver[x], overBlend);
      }
    }
  }
}

#endif

#if defined(ULMOX_LANES_X86)

// Eight pixels at a time; unpacking and packing work within each 128-bit half, so the pixel
// order comes out as it went in.
struct Lanes256 {
  __m256i Zero, Full, Round, Mul257, AlphaMask, ColourMask, Stage, AlphaWords;
  __m256i PackedAlphaLow, PackedAlphaHigh;  // alpha words straight from packed pixels
};

__attribute__((target("avx2"), always_inline)) inline __m256i Mul255(const Lanes256& l, __m256i x, __m256i y) {
  return _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_mullo_epi16(x, y), l.Round), l.Mul257);
}

// Loads and stores of a whole group, or of its first lanes only (the end of a row: the
// lanes beyond it read as zero, alpha 0, and are never written).
struct Whole256 {
  __attribute__((target("avx2"), always_inline)) __m256i Load(const uint32_t* at) const {
    return SoftOps256::Load(at);
  }
  __attribute__((target("avx2"), always_inline)) void Store(uint32_t* at, __m256i v) const {
    SoftOps256::Store(at, v);
  }
};

template <typename Access>
__attribute__((target("avx2"), always_inline)) inline void Group8(uint32_t* dst, const uint32_t* src,
                                                                   const Lanes256& l, const Stage& s, bool skip,
                                                                   const Access& io) {
  __m256i t = io.Load(src);
  __m256i ta = _mm256_and_si256(t, l.AlphaMask);
  __m256i transparent = _mm256_cmpeq_epi32(ta, l.Zero);
  if (_mm256_movemask_epi8(transparent) == -1) {
    if (!skip) io.Store(dst, _mm256_and_si256(io.Load(dst), l.ColourMask));
    return;
  }
  bool opaque = !s.AlphaChanges && _mm256_movemask_epi8(_mm256_cmpeq_epi32(ta, l.AlphaMask)) == -1;
  if (opaque && !s.Any) {
    io.Store(dst, _mm256_and_si256(t, l.ColourMask));
    return;
  }
  __m256i tlo = _mm256_unpacklo_epi8(t, l.Zero), thi = _mm256_unpackhi_epi8(t, l.Zero);
  if (s.Any) {
    tlo = Mul255(l, tlo, l.Stage);
    thi = Mul255(l, thi, l.Stage);
  }
  if (opaque) {
    io.Store(dst, _mm256_and_si256(_mm256_packus_epi16(tlo, thi), l.ColourMask));
    return;
  }
  __m256i d = io.Load(dst);
  __m256i dlo = _mm256_unpacklo_epi8(d, l.Zero), dhi = _mm256_unpackhi_epi8(d, l.Zero);
  // Each pixel's alpha word into all four of its lanes.
  __m256i alo = _mm256_shuffle_epi8(tlo, l.AlphaWords);
  __m256i ahi = _mm256_shuffle_epi8(thi, l.AlphaWords);
  __m256i rlo = _mm256_add_epi16(Mul255(l, tlo, alo), Mul255(l, dlo, _mm256_sub_epi16(l.Full, alo)));
  __m256i rhi = _mm256_add_epi16(Mul255(l, thi, ahi), Mul255(l, dhi, _mm256_sub_epi16(l.Full, ahi)));
  __m256i result = _mm256_and_si256(_mm256_packus_epi16(rlo, rhi), l.ColourMask);
  if (skip) {
    __m256i dropped = s.AlphaChanges ? _mm256_cmpeq_epi32(_mm256_packus_epi16(alo, ahi), l.Zero) : transparent;
    result = _mm256_blendv_epi8(result, d, dropped);
  }
  io.Store(dst, result);
}

__attribute__((target("avx2"))) Lanes256 MakeLanes256(const Stage& s) {
  Lanes256 l;
  l.Zero = _mm256_setzero_si256();
  l.Full = _mm256_set1_epi16(255);
  l.Round = _mm256_set1_epi16(128);
  l.Mul257 = _mm256_set1_epi16(257);
  l.AlphaMask = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  l.ColourMask = _mm256_set1_epi32(0x00FFFFFF);
  l.Stage = SoftOps256::Set16x4(s.Blue, s.Green, s.Red, s.Alpha);
  // Bytes 6 and 14 hold the alpha of the two pixels in each 128-bit half of unpacked lanes.
  l.AlphaWords = _mm256_setr_epi8(6, -1, 6, -1, 6, -1, 6, -1, 14, -1, 14, -1, 14, -1, 14, -1, 6, -1, 6, -1, 6, -1, 6,
                                  -1, 14, -1, 14, -1, 14, -1, 14, -1);
  // The same words in the order unpacking gives: pixels 0, 1 (low) and 2, 3 (high) of each half.
  l.PackedAlphaLow = _mm256_setr_epi8(3, -1, 3, -1, 3, -1, 3, -1, 7, -1, 7, -1, 7, -1, 7, -1, 3, -1, 3, -1, 3, -1, 3,
                                      -1, 7, -1, 7, -1, 7, -1, 7, -1);
  l.PackedAlphaHigh = _mm256_setr_epi8(11, -1, 11, -1, 11, -1, 11, -1, 15, -1, 15, -1, 15, -1, 15, -1, 11, -1, 11, -1,
                                       11, -1, 11, -1, 15, -1, 15, -1, 15, -1, 15, -1);
  return l;
}

__attribute__((target("avx2"))) void BlendRectAvx2(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch,
                                                    int width, int height, const SoftSpanBlend* b) {
  const Stage s = MakeStage(b);
  const Lanes256 l = MakeLanes256(s);
  const bool skip = b->SkipZeroAlpha != 0;
  const Whole256 whole;
  const SoftOps256::RowEnd rest(width & 7);
  int full = width & ~7;
  for (int y = 0; y < height; ++y) {
    uint32_t* to = reinterpret_cast<uint32_t*>(dst + static_cast<ptrdiff_t>(y) * dstPitch);
    const uint32_t* from = reinterpret_cast<const uint32_t*>(src + static_cast<ptrdiff_t>(y) * srcPitch);
    if (y + PrefetchRows < height) PrefetchRow(to, from, dstPitch, srcPitch, width);
    for (int x = 0; x < full; x += 8) Group8(to + x, from + x, l, s, skip, whole);
    if (full < width) Group8(to + full, from + full, l, s, skip, rest);
  }
}

// Two layers over the same pixels, the first under the second (an outline and the body of
// a glyph): one pass that keeps the pixels in 16-bit lanes between the two blends. Each
// blend gives channels of at most 255, so the lanes hold exactly what the first layer's
// written pixel would hold.
struct Layer256 {
  __m256i Multipliers;  // the texture stage's, in lanes
  Stage Flags;
  bool Skip;
};

// Blends a layer's texels over the lanes in place. A texel of alpha 0 gives the lanes' colour
// back, so the alpha test changes only the top byte of a pixel, which the caller settles.
__attribute__((target("avx2"), always_inline)) inline void BlendLayerLanes(const Lanes256& l, const Layer256& y,
                                                                           __m256i t, __m256i* lo, __m256i* hi) {
  if (y.Flags.Black && !y.Flags.AlphaChanges) {
    // Black: source × alpha is 0; only destination × (255 − alpha) is left.
    __m256i alo = _mm256_shuffle_epi8(t, l.PackedAlphaLow), ahi = _mm256_shuffle_epi8(t, l.PackedAlphaHigh);
    *lo = Mul255(l, *lo, _mm256_sub_epi16(l.Full, alo));
    *hi = Mul255(l, *hi, _mm256_sub_epi16(l.Full, ahi));
    return;
  }
  __m256i tlo = _mm256_unpacklo_epi8(t, l.Zero), thi = _mm256_unpackhi_epi8(t, l.Zero);
  if (y.Flags.Any) {
    tlo = Mul255(l, tlo, y.Multipliers);
    thi = Mul255(l, thi, y.Multipliers);
  }
  __m256i alo = _mm256_shuffle_epi8(tlo, l.AlphaWords);
  __m256i ahi = _mm256_shuffle_epi8(thi, l.AlphaWords);
  *lo = _mm256_add_epi16(Mul255(l, tlo, alo), Mul255(l, *lo, _mm256_sub_epi16(l.Full, alo)));
  *hi = _mm256_add_epi16(Mul255(l, thi, ahi), Mul255(l, *hi, _mm256_sub_epi16(l.Full, ahi)));
}

// The pixels a layer leaves alone under the alpha test: alpha 0 after the texture stage.
__attribute__((target("avx2"), always_inline)) inline __m256i DroppedByLayer(const Lanes256& l, const Layer256& y,
                                                                             __m256i t, __m256i transparent) {
  if (!y.Skip) return l.Zero;
  if (!y.Flags.AlphaChanges) return transparent;
  // The stage's alpha product is 0 exactly where texel alpha × vertex alpha rounds to 0.
  __m256i a = _mm256_srli_epi32(t, 24);
  __m256i product = Mul255(l, a, _mm256_set1_epi32(y.Flags.Alpha));
  return _mm256_cmpeq_epi32(product, l.Zero);
}

template <typename Access>
__attribute__((target("avx2"), always_inline)) inline void PairGroup8(uint32_t* dst, const uint32_t* under,
                                                                       const uint32_t* over, const Lanes256& l,
                                                                       const Layer256& u, const Layer256& o,
                                                                       const Access& io) {
  __m256i tu = io.Load(under), to = io.Load(over);
  __m256i zu = _mm256_cmpeq_epi32(_mm256_and_si256(tu, l.AlphaMask), l.Zero);
  __m256i tao = _mm256_and_si256(to, l.AlphaMask);
  __m256i zo = _mm256_cmpeq_epi32(tao, l.Zero);
  if (_mm256_movemask_epi8(_mm256_and_si256(zu, zo)) == -1) {
    if (!u.Skip || !o.Skip) io.Store(dst, _mm256_and_si256(io.Load(dst), l.ColourMask));
    return;
  }
  if (!o.Flags.AlphaChanges && _mm256_movemask_epi8(_mm256_cmpeq_epi32(tao, l.AlphaMask)) == -1) {
    // The upper layer covers the group: its (tinted) texels.
    if (!o.Flags.Any) {
      io.Store(dst, _mm256_and_si256(to, l.ColourMask));
    } else {
      __m256i tlo = Mul255(l, _mm256_unpacklo_epi8(to, l.Zero), o.Multipliers);
      __m256i thi = Mul255(l, _mm256_unpackhi_epi8(to, l.Zero), o.Multipliers);
      io.Store(dst, _mm256_and_si256(_mm256_packus_epi16(tlo, thi), l.ColourMask));
    }
    return;
  }
  __m256i d = io.Load(dst);
  __m256i lo = _mm256_unpacklo_epi8(d, l.Zero), hi = _mm256_unpackhi_epi8(d, l.Zero);
  BlendLayerLanes(l, u, tu, &lo, &hi);
  BlendLayerLanes(l, o, to, &lo, &hi);
  __m256i result = _mm256_and_si256(_mm256_packus_epi16(lo, hi), l.ColourMask);
  // Pixels neither layer wrote keep their top byte.
  if (u.Skip && o.Skip)
    result = _mm256_blendv_epi8(result, d,
                                _mm256_and_si256(DroppedByLayer(l, u, tu, zu), DroppedByLayer(l, o, to, zo)));
  io.Store(dst, result);
}

__attribute__((target("avx2"))) void BlendRectPairAvx2(uint8_t* dst, int dstPitch, const uint8_t* under,
                                                        int underPitch, const uint8_t* over, int overPitch, int width,
                                                        int height, const SoftSpanBlend* underBlend,
                                                        const SoftSpanBlend* overBlend) {
  Layer256 u, o;
  u.Flags = MakeStage(underBlend);
  u.Skip = underBlend->SkipZeroAlpha != 0;
  o.Flags = MakeStage(overBlend);
  o.Skip = overBlend->SkipZeroAlpha != 0;
  const Lanes256 l = MakeLanes256(u.Flags);
  u.Multipliers = l.Stage;
  o.Multipliers = SoftOps256::Set16x4(o.Flags.Blue, o.Flags.Green, o.Flags.Red, o.Flags.Alpha);
  const Whole256 whole;
  const SoftOps256::RowEnd rest(width & 7);
  int full = width & ~7;
  for (int y = 0; y < height; ++y) {
    uint32_t* to = reinterpret_cast<uint32_t*>(dst + static_cast<ptrdiff_t>(y) * dstPitch);
    const uint32_t* fromUnder = reinterpret_cast<const uint32_t*>(under + static_cast<ptrdiff_t>(y) * underPitch);
    const uint32_t* fromOver = reinterpret_cast<const uint32_t*>(over + static_cast<ptrdiff_t>(y) * overPitch);
    if (y + PrefetchRows < height) PrefetchRow(to, fromOver, dstPitch, overPitch, width);
    for (int x = 0; x < full; x += 8) PairGroup8(to + x, fromUnder + x, fromOver + x, l, u, o, whole);
    if (full < width) PairGroup8(to + full, fromUnder + full, fromOver + full, l, u, o, rest);
  }
}

void CopyRectSse2(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int width, int height,
                  uint32_t setBits, uint32_t keptBits) {
  const __m128i set = _mm_set1_epi32(static_cast<int>(setBits)), kept = _mm_set1_epi32(static_cast<int>(keptBits));
  for (int y = 0; y < height; ++y) {
    uint32_t* to = reinterpret_cast<uint32_t*>(dst + static_cast<ptrdiff_t>(y) * dstPitch);
    const uint32_t* from = reinterpret_cast<const uint32_t*>(src + static_cast<ptrdiff_t>(y) * srcPitch);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x + 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x), _mm_and_si128(_mm_or_si128(a, set), kept));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x + 4), _mm_and_si128(_mm_or_si128(b, set), kept));
    }
    for (; x < width; ++x) to[x] = (from[x] | setBits) & keptBits;
  }
}

#endif

void CopyRectPortable(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int width, int height,
                      uint32_t setBits, uint32_t keptBits) {
  for (int y = 0; y < height; ++y) {
    uint32_t* to = reinterpret_cast<uint32_t*>(dst + static_cast<ptrdiff_t>(y) * dstPitch);
    const uint32_t* from = reinterpret_cast<const uint32_t*>(src + static_cast<ptrdiff_t>(y) * srcPitch);
    for (int x = 0; x < width; ++x) to[x] = (from[x] | setBits) & keptBits;
  }
}

bool ProcessorRuns(int level) {
#if defined(ULMOX_LANES_X86)
  __builtin_cpu_init();  // may run before the constructors that set up the answers below
  if (level == SoftSpanLevel_Avx2) return __builtin_cpu_supports("avx2");
  if (level == SoftSpanLevel_Sse2) return __builtin_cpu_supports("sse2");
#elif defined(ULMOX_LANES_128)
  // A wasm module with vectors loads only where they run.
  if (level == SoftSpanLevel_Sse2) return true;
#endif
  return level == SoftSpanLevel_Portable;
}

RectFunction FunctionFor(int level) {
#if defined(ULMOX_LANES_X86)
  if (level == SoftSpanLevel_Avx2) return BlendRectAvx2;
#endif
#if defined(ULMOX_LANES_128)
  if (level == SoftSpanLevel_Sse2) return BlendRect128;
#endif
  return BlendRectPortable;
}

struct SpanState {
  int Level;
  RectFunction Blend;
};

SpanState MakeBestState() {
  int level = SoftBestSpanLevel();
  return SpanState{level, FunctionFor(level)};
}

SpanState Spans = MakeBestState();

}  // namespace

void SoftBlendRect(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int width, int height,
                   const SoftSpanBlend* blend) {
  if (width > 0 && height > 0) Spans.Blend(dst, dstPitch, src, srcPitch, width, height, blend);
}

void SoftBlendRectPair(uint8_t* dst, int dstPitch, const uint8_t* under, int underPitch, const uint8_t* over,
                       int overPitch, int width, int height, const SoftSpanBlend* underBlend,
                       const SoftSpanBlend* overBlend) {
  if (width <= 0 || height <= 0) return;
#if defined(ULMOX_LANES_X86)
  if (Spans.Level == SoftSpanLevel_Avx2) {
    BlendRectPairAvx2(dst, dstPitch, under, underPitch, over, overPitch, width, height, underBlend, overBlend);
    return;
  }
#endif
#if defined(ULMOX_LANES_128)
  if (Spans.Level == SoftSpanLevel_Sse2) {
    BlendRectPair128(dst, dstPitch, under, underPitch, over, overPitch, width, height, underBlend, overBlend);
    return;
  }
#endif
  // Every pixel is independent: the lower layer everywhere, then the upper one, is the same.
  Spans.Blend(dst, dstPitch, under, underPitch, width, height, underBlend);
  Spans.Blend(dst, dstPitch, over, overPitch, width, height, overBlend);
}

void SoftCopyRect(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int width, int height,
                  uint32_t setBits, uint32_t keptBits) {
  if (width <= 0 || height <= 0) return;
#if defined(ULMOX_LANES_X86)
  // A copy waits on memory, not on arithmetic: wider registers gain nothing.
  if (Spans.Level >= SoftSpanLevel_Sse2) {
    CopyRectSse2(dst, dstPitch, src, srcPitch, width, height, setBits, keptBits);
    return;
  }
#endif
  CopyRectPortable(dst, dstPitch, src, srcPitch, width, height, setBits, keptBits);
}

int SoftBestSpanLevel() {
  for (int level = SoftSpanLevel_Avx2; level > SoftSpanLevel_Portable; --level)
    if (ProcessorRuns(level)) return level;
  return SoftSpanLevel_Portable;
}

int SoftCurrentSpanLevel() { return Spans.Level; }

int SoftSelectSpanLevel(int level) {
  int best = SoftBestSpanLevel();
  if (level < 0 || level > best) level = best;
  while (level > SoftSpanLevel_Portable && !ProcessorRuns(level)) --level;
  Spans = SpanState{level, FunctionFor(level)};
  return level;
}
