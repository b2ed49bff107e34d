// ----------------------------------------------------------------------------
// UmSoftSpan - the alpha-blend span loops of the software device.
// Depends on: UmSoftDevice (SoftMul255).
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

#include "UmSoftDevice.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ULMOX_SPAN_X86 1
#endif

namespace {

using RectFunction = void (*)(uint8_t*, int, const uint8_t*, int, int, int, const SoftSpanBlend*);

// One pixel, the way the general path shades it.
inline void BlendPixel(uint32_t* dst, uint32_t texel, const SoftSpanBlend* b) {
  uint32_t c = texel;
  if (b->ModulateColor)
    c = (c & 0xFF000000u) | SoftMul255((c >> 16) & 255, (b->Diffuse >> 16) & 255) << 16 |
        SoftMul255((c >> 8) & 255, (b->Diffuse >> 8) & 255) << 8 | SoftMul255(c & 255, b->Diffuse & 255);
  uint32_t a = c >> 24;
  if (b->ModulateAlpha) a = SoftMul255(a, b->Diffuse >> 24);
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
  return s;
}

#if defined(ULMOX_SPAN_X86)

// Four pixels in 128-bit registers. Inlined into the AVX2 loop as well, where it handles
// the rest of a row and is encoded for that processor.
struct Lanes128 {
  __m128i Zero, Full, Round, Mul257, AlphaMask, ColourMask, Stage;
};

inline Lanes128 MakeLanes128(const Stage& s) {
  Lanes128 l;
  l.Zero = _mm_setzero_si128();
  l.Full = _mm_set1_epi16(255);
  l.Round = _mm_set1_epi16(128);
  l.Mul257 = _mm_set1_epi16(257);
  l.AlphaMask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  l.ColourMask = _mm_set1_epi32(0x00FFFFFF);
  l.Stage = _mm_set_epi16(s.Alpha, s.Red, s.Green, s.Blue, s.Alpha, s.Red, s.Green, s.Blue);
  return l;
}

__attribute__((always_inline)) inline __m128i Mul255(const Lanes128& l, __m128i x, __m128i y) {
  return _mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(x, y), l.Round), l.Mul257);
}

__attribute__((always_inline)) inline void Group4(uint32_t* dst, const uint32_t* src, const Lanes128& l,
                                                  const Stage& s, bool skip) {
  __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  __m128i ta = _mm_and_si128(t, l.AlphaMask);
  __m128i transparent = _mm_cmpeq_epi32(ta, l.Zero);
  if (_mm_movemask_epi8(transparent) == 0xFFFF) {
    // Alpha 0 everywhere: the blend gives the destination's colour back.
    if (!skip) {
      __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_and_si128(d, l.ColourMask));
    }
    return;
  }
  bool opaque = !s.AlphaChanges && _mm_movemask_epi8(_mm_cmpeq_epi32(ta, l.AlphaMask)) == 0xFFFF;
  if (opaque && !s.Any) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_and_si128(t, l.ColourMask));
    return;
  }
  __m128i tlo = _mm_unpacklo_epi8(t, l.Zero), thi = _mm_unpackhi_epi8(t, l.Zero);
  if (s.Any) {
    tlo = Mul255(l, tlo, l.Stage);
    thi = Mul255(l, thi, l.Stage);
  }
  if (opaque) {
    // Alpha 255 everywhere: the tinted texels themselves.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_and_si128(_mm_packus_epi16(tlo, thi), l.ColourMask));
    return;
  }
  __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
  __m128i dlo = _mm_unpacklo_epi8(d, l.Zero), dhi = _mm_unpackhi_epi8(d, l.Zero);
  __m128i alo = _mm_shufflehi_epi16(_mm_shufflelo_epi16(tlo, 0xFF), 0xFF);
  __m128i ahi = _mm_shufflehi_epi16(_mm_shufflelo_epi16(thi, 0xFF), 0xFF);
  __m128i rlo = _mm_add_epi16(Mul255(l, tlo, alo), Mul255(l, dlo, _mm_sub_epi16(l.Full, alo)));
  __m128i rhi = _mm_add_epi16(Mul255(l, thi, ahi), Mul255(l, dhi, _mm_sub_epi16(l.Full, ahi)));
  __m128i result = _mm_and_si128(_mm_packus_epi16(rlo, rhi), l.ColourMask);
  if (skip) {
    // Dropped texels keep the pixel whole, its top byte included.
    __m128i dropped = s.AlphaChanges ? _mm_cmpeq_epi32(_mm_packus_epi16(alo, ahi), l.Zero) : transparent;
    result = _mm_or_si128(_mm_and_si128(dropped, d), _mm_andnot_si128(dropped, result));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), result);
}

void BlendRectSse2(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int width, int height,
                   const SoftSpanBlend* b) {
  const Stage s = MakeStage(b);
  const Lanes128 l = MakeLanes128(s);
  const bool skip = b->SkipZeroAlpha != 0;
  for (int y = 0; y < height; ++y) {
    uint32_t* to = reinterpret_cast<uint32_t*>(dst + static_cast<ptrdiff_t>(y) * dstPitch);
    const uint32_t* from = reinterpret_cast<const uint32_t*>(src + static_cast<ptrdiff_t>(y) * srcPitch);
    int x = 0;
    for (; x + 4 <= width; x += 4) Group4(to + x, from + x, l, s, skip);
    for (; x < width; ++x) BlendPixel(to + x, from[x], b);
  }
}

// Eight pixels at a time; unpacking and packing work within each 128-bit half, so the pixel
// order comes out as it went in.
struct Lanes256 {
  __m256i Zero, Full, Round, Mul257, AlphaMask, ColourMask, Stage;
};

__attribute__((target("avx2"), always_inline)) inline __m256i Mul255(const Lanes256& l, __m256i x, __m256i y) {
  return _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_mullo_epi16(x, y), l.Round), l.Mul257);
}

__attribute__((target("avx2"), always_inline)) inline void Group8(uint32_t* dst, const uint32_t* src,
                                                                   const Lanes256& l, const Stage& s, bool skip) {
  __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  __m256i ta = _mm256_and_si256(t, l.AlphaMask);
  __m256i transparent = _mm256_cmpeq_epi32(ta, l.Zero);
  if (_mm256_movemask_epi8(transparent) == -1) {
    if (!skip) {
      __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_and_si256(d, l.ColourMask));
    }
    return;
  }
  bool opaque = !s.AlphaChanges && _mm256_movemask_epi8(_mm256_cmpeq_epi32(ta, l.AlphaMask)) == -1;
  if (opaque && !s.Any) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_and_si256(t, l.ColourMask));
    return;
  }
  __m256i tlo = _mm256_unpacklo_epi8(t, l.Zero), thi = _mm256_unpackhi_epi8(t, l.Zero);
  if (s.Any) {
    tlo = Mul255(l, tlo, l.Stage);
    thi = Mul255(l, thi, l.Stage);
  }
  if (opaque) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                        _mm256_and_si256(_mm256_packus_epi16(tlo, thi), l.ColourMask));
    return;
  }
  __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst));
  __m256i dlo = _mm256_unpacklo_epi8(d, l.Zero), dhi = _mm256_unpackhi_epi8(d, l.Zero);
  __m256i alo = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(tlo, 0xFF), 0xFF);
  __m256i ahi = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(thi, 0xFF), 0xFF);
  __m256i rlo = _mm256_add_epi16(Mul255(l, tlo, alo), Mul255(l, dlo, _mm256_sub_epi16(l.Full, alo)));
  __m256i rhi = _mm256_add_epi16(Mul255(l, thi, ahi), Mul255(l, dhi, _mm256_sub_epi16(l.Full, ahi)));
  __m256i result = _mm256_and_si256(_mm256_packus_epi16(rlo, rhi), l.ColourMask);
  if (skip) {
    __m256i dropped = s.AlphaChanges ? _mm256_cmpeq_epi32(_mm256_packus_epi16(alo, ahi), l.Zero) : transparent;
    result = _mm256_blendv_epi8(result, d, dropped);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), result);
}

__attribute__((target("avx2"))) void BlendRectAvx2(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch,
                                                    int width, int height, const SoftSpanBlend* b) {
  const Stage s = MakeStage(b);
  const Lanes128 l4 = MakeLanes128(s);
  Lanes256 l;
  l.Zero = _mm256_setzero_si256();
  l.Full = _mm256_set1_epi16(255);
  l.Round = _mm256_set1_epi16(128);
  l.Mul257 = _mm256_set1_epi16(257);
  l.AlphaMask = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  l.ColourMask = _mm256_set1_epi32(0x00FFFFFF);
  l.Stage = _mm256_broadcastsi128_si256(l4.Stage);
  const bool skip = b->SkipZeroAlpha != 0;
  for (int y = 0; y < height; ++y) {
    uint32_t* to = reinterpret_cast<uint32_t*>(dst + static_cast<ptrdiff_t>(y) * dstPitch);
    const uint32_t* from = reinterpret_cast<const uint32_t*>(src + static_cast<ptrdiff_t>(y) * srcPitch);
    int x = 0;
    for (; x + 8 <= width; x += 8) Group8(to + x, from + x, l, s, skip);
    if (x + 4 <= width) {
      Group4(to + x, from + x, l4, s, skip);
      x += 4;
    }
    for (; x < width; ++x) BlendPixel(to + x, from[x], b);
  }
}

#endif

bool ProcessorRuns(int level) {
#if defined(ULMOX_SPAN_X86)
  __builtin_cpu_init();  // may run before the constructors that set up the answers below
  if (level == SoftSpanLevel_Avx2) return __builtin_cpu_supports("avx2");
  if (level == SoftSpanLevel_Sse2) return __builtin_cpu_supports("sse2");
#endif
  return level == SoftSpanLevel_Portable;
}

RectFunction FunctionFor(int level) {
#if defined(ULMOX_SPAN_X86)
  if (level == SoftSpanLevel_Avx2) return BlendRectAvx2;
  if (level == SoftSpanLevel_Sse2) return BlendRectSse2;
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

int SoftBestSpanLevel() {
  for (int level = SoftSpanLevel_Avx2; level > SoftSpanLevel_Portable; --level)
    if (ProcessorRuns(level)) return level;
  return SoftSpanLevel_Portable;
}

int SoftSelectSpanLevel(int level) {
  int best = SoftBestSpanLevel();
  if (level < 0 || level > best) level = best;
  while (level > SoftSpanLevel_Portable && !ProcessorRuns(level)) --level;
  Spans = SpanState{level, FunctionFor(level)};
  return level;
}
