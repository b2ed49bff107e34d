// ----------------------------------------------------------------------------
// UmSoftKernel - the pixel kernels and their table.
// Depends on: UmSoftPixel, UmSoftSetup (the fixed point of texture coordinates), UmSoftSpan
// (the loop level: portable, SSE2, AVX2).
//
// A kernel is made for every blend the engine's blend kinds set (blending off, alpha,
// additive, inverted destination, multiply, kept destination, premultiplied alpha, the
// subtractions, one plus one) and every format a target can have (X8R8G8B8, A8R8G8B8,
// R5G6B5, X1R5G5B5): the portable loops below, and the vector loops of
// UmSoftKernelLanes.inl, compiled once for 128-bit and once for 256-bit registers.
// ----------------------------------------------------------------------------
#include "UmSoftKernel.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "UmSoftSetup.h"  // the texture coordinates' fixed point
#include "UmSoftSpan.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ULMOX_KERNEL_X86 1
#endif

namespace {

// ---------------------------------------------------------------- What a kernel does

// The blends that have kernels, with their factors; blending off writes the source, as
// source × one + destination × zero does.
enum Equation {
  Eq_Write,
  Eq_Alpha,
  Eq_Add,
  Eq_InvertDest,
  Eq_Multiply,
  Eq_KeepDest,
  Eq_Premultiplied,
  Eq_SubtractAlpha,
  Eq_AddOne,
  Eq_SubtractOne,
  Eq_Count,
};
struct EquationRule {
  int Src, Dest, Op;
};
constexpr EquationRule Equations[Eq_Count] = {
    {SoftBlend_One, SoftBlend_Zero, SoftBlendOp_Add},
    {SoftBlend_SrcAlpha, SoftBlend_InvSrcAlpha, SoftBlendOp_Add},
    {SoftBlend_SrcAlpha, SoftBlend_One, SoftBlendOp_Add},
    {SoftBlend_InvDestColor, SoftBlend_Zero, SoftBlendOp_Add},
    {SoftBlend_Zero, SoftBlend_SrcColor, SoftBlendOp_Add},
    {SoftBlend_Zero, SoftBlend_One, SoftBlendOp_Add},
    {SoftBlend_One, SoftBlend_InvSrcAlpha, SoftBlendOp_Add},
    {SoftBlend_SrcAlpha, SoftBlend_One, SoftBlendOp_RevSubtract},
    {SoftBlend_One, SoftBlend_One, SoftBlendOp_Add},
    {SoftBlend_One, SoftBlend_One, SoftBlendOp_RevSubtract},
};

enum TargetKind { Target_X8, Target_A8, Target_R565, Target_X555, Target_Count };
constexpr int TargetFormats[Target_Count] = {DeviceFormat_X8R8G8B8, DeviceFormat_A8R8G8B8, DeviceFormat_R5G6B5,
                                             DeviceFormat_X1R5G5B5};
constexpr int TargetBytes[Target_Count] = {4, 4, 2, 2};

int EquationOf(int alphaBlend, int src, int dest, int op) {
  if (!alphaBlend) return Eq_Write;
  for (int e = 0; e < Eq_Count; ++e)
    if (Equations[e].Src == src && Equations[e].Dest == dest && Equations[e].Op == op) return e;
  return -1;
}

int TargetOf(int format) {
  for (int t = 0; t < Target_Count; ++t)
    if (TargetFormats[t] == format) return t;
  return -1;
}

// ---------------------------------------------------------------- Portable loops

// One pixel after the texture stage and the alpha test: the general path's steps with this
// kernel's blend and format.
template <int E, int T>
inline void ShadeOne(uint8_t* at, uint32_t c) {
  if (E != Eq_Write)
    c = SoftBlendArgb(Equations[E].Src, Equations[E].Dest, Equations[E].Op, c, SoftReadArgb(TargetFormats[T], at));
  SoftWriteArgb(TargetFormats[T], at, c);
}

inline uint8_t* SpanPixels(const SoftPixels* target, const SoftSpan& span, int bytes) {
  return target->Pixels + static_cast<ptrdiff_t>(span.Y) * target->Pitch + static_cast<ptrdiff_t>(span.X) * bytes;
}

// One untextured pixel: the vertex colour through the blend. Blending off stores a value
// made once.
template <int E, int T>
struct Plot {
  uint32_t Colour, Stored;
  explicit Plot(const SoftShade* s) : Colour(s->Diffuse), Stored(0) {
    uint8_t pixel[4] = {};
    SoftWriteArgb(TargetFormats[T], pixel, Colour);
    memcpy(&Stored, pixel, 4);
  }
  void operator()(uint8_t* at) const {
    if constexpr (E == Eq_Write) memcpy(at, &Stored, TargetBytes[T]);
    else ShadeOne<E, T>(at, Colour);
  }
};

// Points: a pixel here and there, the same at every level.
template <int E, int T>
void FillDots(uint8_t* const* pixels, int count, const SoftShade* s) {
  const Plot<E, T> plot(s);
  for (int i = 0; i < count; ++i) plot(pixels[i]);
}

// -1 where value >= limit, else 0 (both far inside 64 bits).
inline int64_t ReachedMask(int64_t value, int64_t limit) { return (limit - 1 - value) >> 63; }

inline int64_t Abs(int64_t v) { return v < 0 ? -v : v; }

// Lines, the same at every level. The walk's carry chains from pixel to pixel, so four
// walkers each take every fourth pixel: their chains run side by side, and the stores (a
// line's pixels are in no row together for long) are what is left to wait on. Carries are
// masks, not branches: they come and go with the slope.
template <int E, int T>
void FillLinePortable(const SoftLinePixels* line, const SoftShade* s) {
  constexpr int Walkers = 4;
  const Plot<E, T> plot(s);
  uint8_t* const first = line->First;
  const int64_t count = line->Count, divisor = line->Divisor, increment = line->Increment;
  const ptrdiff_t major = line->Major, minor = line->Minor;
  // The first pixel of each walker, one step after the other; offsets from the line's first
  // pixel, since walkers step past its last.
  ptrdiff_t at[Walkers];
  int64_t remainder[Walkers];
  ptrdiff_t offset = 0;
  int64_t r = line->Remainder;
  for (int j = 0; j < Walkers; ++j) {
    at[j] = offset;
    remainder[j] = r;
    r += increment;
    int64_t carry = ReachedMask(r, divisor);
    r -= divisor & carry;
    offset += major + (minor & carry);
  }
  // Walkers steps at once: whole carries (Increment <= Divisor: at most Walkers of them) and
  // what is left over.
  int64_t rest = Walkers * increment, carries = 0;
  for (int c = 1; c <= Walkers; ++c) carries -= ReachedMask(rest, c * divisor);
  rest -= carries * divisor;
  const ptrdiff_t step = Walkers * major + carries * minor;
  int64_t k = 0;
  for (; k + Walkers <= count; k += Walkers)
    for (int j = 0; j < Walkers; ++j) {
      plot(first + at[j]);
      int64_t next = remainder[j] + rest;
      int64_t carry = ReachedMask(next, divisor);
      remainder[j] = next - (divisor & carry);
      at[j] += step + (minor & carry);
    }
  for (int j = 0; k + j < count; ++j) plot(first + at[j]);
}

struct Portable {
  template <int E, int T>
  static void FillLine(const SoftLinePixels* line, const SoftShade* s) {
    FillLinePortable<E, T>(line, s);
  }
  template <int E, int T>
  static void ShadeSpans(const SoftPixels* target, const SoftSpan* spans, int count, const SoftShade* s) {
    for (int k = 0; k < count; ++k) {
      uint8_t* dst = SpanPixels(target, spans[k], TargetBytes[T]);
      const uint32_t* texels = spans[k].Texels;
      for (int i = 0; i < spans[k].Count; ++i) {
        uint32_t c = SoftTextureStage(texels[i], s->Diffuse, s->ModulateColor, s->ModulateAlpha);
        if (SoftAlphaPasses(s->TestFunc, c >> 24, s->TestRef)) ShadeOne<E, T>(dst + static_cast<ptrdiff_t>(i) * TargetBytes[T], c);
      }
    }
  }
  template <int E, int T>
  static void FillSpans(const SoftPixels* target, const SoftSpan* spans, int count, const SoftShade* s) {
    for (int k = 0; k < count; ++k) {
      uint8_t* dst = SpanPixels(target, spans[k], TargetBytes[T]);
      for (int i = 0; i < spans[k].Count; ++i) ShadeOne<E, T>(dst + static_cast<ptrdiff_t>(i) * TargetBytes[T], s->Diffuse);
    }
  }
};

inline int ClampTexel(int64_t v, int high) { return v < 0 ? 0 : v > high ? high : static_cast<int>(v); }

inline uint32_t TexelAt(const SoftTexels* t, int x, int y, int bytes) {
  return SoftReadArgb(t->Format, t->Pixels + static_cast<size_t>(y) * t->Pitch + static_cast<size_t>(x) * bytes);
}

// A row of 32-bit texels one per pixel, wholly inside the texture: where they start.
const uint32_t* RowOfTexels(const SoftTexels* t, int64_t u, int64_t v, int64_t du, int64_t dv, int count) {
  if (SoftFormatBytes(t->Format) != 4 || du != SoftTexelOne || dv != 0) return nullptr;
  int64_t x = u >> 16, y = v >> 16;
  if (x < 0 || y < 0 || y >= t->Height || x > t->Width - count) return nullptr;
  return reinterpret_cast<const uint32_t*>(t->Pixels + static_cast<size_t>(y) * t->Pitch + static_cast<size_t>(x) * 4);
}

// A fetching loop for one span, and the same over a list of spans.
using RowFetch = const uint32_t* (*)(const SoftTexels* t, int64_t u, int64_t v, int64_t du, int64_t dv, int count,
                                     uint32_t* out);
template <RowFetch Row>
void FetchSpans(const SoftTexels* t, SoftSpan* spans, int count, int64_t du, int64_t dv, uint32_t* out) {
  for (int k = 0; k < count; ++k) {
    spans[k].Texels = Row(t, spans[k].U, spans[k].V, du, dv, spans[k].Count, out);
    out += SoftFetchRoom(spans[k].Count);
  }
}

const uint32_t* FetchNearestPortable(const SoftTexels* t, int64_t u, int64_t v, int64_t du, int64_t dv, int count,
                                     uint32_t* out) {
  if (const uint32_t* row = RowOfTexels(t, u, v, du, dv, count)) {
    if (t->Format == DeviceFormat_A8R8G8B8) return row;
    for (int k = 0; k < count; ++k) out[k] = row[k] | 0xFF000000u;
    return out;
  }
  int bytes = SoftFormatBytes(t->Format);
  for (int k = 0; k < count; ++k, u += du, v += dv)
    out[k] = TexelAt(t, ClampTexel(u >> 16, t->Width - 1), ClampTexel(v >> 16, t->Height - 1), bytes);
  return out;
}

const uint32_t* FetchBilinearPortable(const SoftTexels* t, int64_t u, int64_t v, int64_t du, int64_t dv, int count,
                                      uint32_t* out) {
  int bytes = SoftFormatBytes(t->Format);
  const int64_t half = SoftTexelOne / 2;
  for (int k = 0; k < count; ++k, u += du, v += dv) {
    int64_t px = u - half, py = v - half;
    int64_t x0 = px >> 16, y0 = py >> 16;
    uint32_t wx = static_cast<uint32_t>((px >> 8) & 255), wy = static_cast<uint32_t>((py >> 8) & 255);
    int xa = ClampTexel(x0, t->Width - 1), xb = ClampTexel(x0 + 1, t->Width - 1);
    int ya = ClampTexel(y0, t->Height - 1), yb = ClampTexel(y0 + 1, t->Height - 1);
    out[k] = SoftBilinear(TexelAt(t, xa, ya, bytes), TexelAt(t, xb, ya, bytes), TexelAt(t, xa, yb, bytes),
                          TexelAt(t, xb, yb, bytes), wx, wy);
  }
  return out;
}

// ---------------------------------------------------------------- Vector loops

#if defined(ULMOX_KERNEL_X86)

#define ULMOX_LANES __attribute__((always_inline)) inline

// 128-bit registers: four pixels (SSE2, which every x86-64 processor has).
struct Ops128 {
  using R = __m128i;
  static constexpr int N = 4;
  static constexpr uint32_t AllLanes = 0xFFFF;
  static ULMOX_LANES R Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static ULMOX_LANES void Store(void* p, R v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
  static ULMOX_LANES R LoadU16(const void* p) {
    return _mm_unpacklo_epi16(_mm_loadl_epi64(static_cast<const __m128i*>(p)), _mm_setzero_si128());
  }
  static ULMOX_LANES void StoreU16(void* p, R v) {
    R s = _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
    _mm_storel_epi64(static_cast<__m128i*>(p), _mm_packs_epi32(s, s));
  }
  static ULMOX_LANES R Zero() { return _mm_setzero_si128(); }
  static ULMOX_LANES R Set32(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
  static ULMOX_LANES R Set16(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
  static ULMOX_LANES R Set16x4(int b, int g, int r, int a) {
    return _mm_setr_epi16(static_cast<short>(b), static_cast<short>(g), static_cast<short>(r), static_cast<short>(a),
                          static_cast<short>(b), static_cast<short>(g), static_cast<short>(r), static_cast<short>(a));
  }
  static ULMOX_LANES R Ramp(int32_t step) { return _mm_setr_epi32(0, step, 2 * step, 3 * step); }
  static ULMOX_LANES R And(R a, R b) { return _mm_and_si128(a, b); }
  static ULMOX_LANES R Or(R a, R b) { return _mm_or_si128(a, b); }
  static ULMOX_LANES R Select(R m, R a, R b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
  static ULMOX_LANES uint32_t MoveMask(R v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }
  template <int n>
  static ULMOX_LANES R Srli32(R v) { return _mm_srli_epi32(v, n); }
  template <int n>
  static ULMOX_LANES R Srai32(R v) { return _mm_srai_epi32(v, n); }
  template <int n>
  static ULMOX_LANES R Slli32(R v) { return _mm_slli_epi32(v, n); }
  static ULMOX_LANES R Add32(R a, R b) { return _mm_add_epi32(a, b); }
  static ULMOX_LANES R Sub32(R a, R b) { return _mm_sub_epi32(a, b); }
  static ULMOX_LANES R Cmpeq32(R a, R b) { return _mm_cmpeq_epi32(a, b); }
  static ULMOX_LANES R Cmpgt32(R a, R b) { return _mm_cmpgt_epi32(a, b); }
  static ULMOX_LANES R Clamp32(R v, R low, R high) {
    v = Select(_mm_cmpgt_epi32(low, v), low, v);
    return Select(_mm_cmpgt_epi32(v, high), high, v);
  }
  static ULMOX_LANES R Mullo32(R a, R b) {
    R even = _mm_mul_epu32(a, b);
    R odd = _mm_mul_epu32(_mm_srli_si128(a, 4), _mm_srli_si128(b, 4));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
  }
  static ULMOX_LANES R Gather(const uint32_t* base, R index) {
    alignas(16) int32_t at[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(at), index);
    return _mm_setr_epi32(static_cast<int>(base[at[0]]), static_cast<int>(base[at[1]]), static_cast<int>(base[at[2]]),
                          static_cast<int>(base[at[3]]));
  }
  static ULMOX_LANES R Lo8(R v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
  static ULMOX_LANES R Hi8(R v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }
  static ULMOX_LANES R Pack16(R lo, R hi) { return _mm_packus_epi16(lo, hi); }
  // A pixel's 32-bit value into the 16-bit lanes of its four channels, as Lo8 and Hi8 lay
  // pixels out.
  static ULMOX_LANES R SpreadLo(R v) {
    R twice = _mm_or_si128(v, _mm_slli_epi32(v, 16));
    return _mm_unpacklo_epi32(twice, twice);
  }
  static ULMOX_LANES R SpreadHi(R v) {
    R twice = _mm_or_si128(v, _mm_slli_epi32(v, 16));
    return _mm_unpackhi_epi32(twice, twice);
  }
  static ULMOX_LANES R Add16(R a, R b) { return _mm_add_epi16(a, b); }
  static ULMOX_LANES R Sub16(R a, R b) { return _mm_sub_epi16(a, b); }
  static ULMOX_LANES R Mullo16(R a, R b) { return _mm_mullo_epi16(a, b); }
  static ULMOX_LANES R Mulhi16(R a, R b) { return _mm_mulhi_epu16(a, b); }
  template <int n>
  static ULMOX_LANES R Srli16(R v) { return _mm_srli_epi16(v, n); }
  static ULMOX_LANES R AlphaWords(R v) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xFF), 0xFF); }
  static ULMOX_LANES R UnpackLo16(R a, R b) { return _mm_unpacklo_epi16(a, b); }
  static ULMOX_LANES R UnpackHi16(R a, R b) { return _mm_unpackhi_epi16(a, b); }
  // Signed 16-bit pairs multiplied and summed into 32-bit lanes; 32-bit lanes packed to 16
  // with signed saturation.
  static ULMOX_LANES R MaddPairs(R a, R b) { return _mm_madd_epi16(a, b); }
  static ULMOX_LANES R Packs32(R lo, R hi) { return _mm_packs_epi32(lo, hi); }
  // Row ends go through copies at this width.
  static constexpr bool HasMaskedRows = false;
  static ULMOX_LANES R RowMask(int) { return Zero(); }
  static ULMOX_LANES R MaskLoad(const void* p, R) { return Load(p); }
  static ULMOX_LANES void MaskStore(void* p, R, R v) { Store(p, v); }
  // Texels of a row that a group reaches are gathered here (no permutes at this width).
  static constexpr bool HasWindow = false;
  // Texels index of a window already loaded as low and high halves (high marks the second).
  static ULMOX_LANES R Pick(R low, R high, R index, R) {
    alignas(16) uint32_t both[8];
    alignas(16) int32_t at[4];
    Store(both, low);
    Store(both + 4, high);
    Store(at, index);
    return _mm_setr_epi32(static_cast<int>(both[at[0]]), static_cast<int>(both[at[1]]), static_cast<int>(both[at[2]]),
                          static_cast<int>(both[at[3]]));
  }

};

#undef ULMOX_LANES
#define ULMOX_LANES __attribute__((target("avx2"), always_inline)) inline

// 256-bit registers: eight pixels. Unpacking and packing work within each 128-bit half, so
// pixels come out in the order they went in.
struct Ops256 {
  using R = __m256i;
  static constexpr int N = 8;
  static constexpr uint32_t AllLanes = 0xFFFFFFFFu;
  static ULMOX_LANES R Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static ULMOX_LANES void Store(void* p, R v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  static ULMOX_LANES R LoadU16(const void* p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(static_cast<const __m128i*>(p)));
  }
  static ULMOX_LANES void StoreU16(void* p, R v) {
    R s = _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
    R packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(s, s), 0x08);
    _mm_storeu_si128(static_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
  }
  static ULMOX_LANES R Zero() { return _mm256_setzero_si256(); }
  static ULMOX_LANES R Set32(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  static ULMOX_LANES R Set16(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
  static ULMOX_LANES R Set16x4(int b, int g, int r, int a) {
    return _mm256_broadcastsi128_si256(Ops128::Set16x4(b, g, r, a));
  }
  static ULMOX_LANES R Ramp(int32_t step) {
    return _mm256_setr_epi32(0, step, 2 * step, 3 * step, 4 * step, 5 * step, 6 * step, 7 * step);
  }
  static ULMOX_LANES R And(R a, R b) { return _mm256_and_si256(a, b); }
  static ULMOX_LANES R Or(R a, R b) { return _mm256_or_si256(a, b); }
  static ULMOX_LANES R Select(R m, R a, R b) { return _mm256_blendv_epi8(b, a, m); }
  static ULMOX_LANES uint32_t MoveMask(R v) { return static_cast<uint32_t>(_mm256_movemask_epi8(v)); }
  template <int n>
  static ULMOX_LANES R Srli32(R v) { return _mm256_srli_epi32(v, n); }
  template <int n>
  static ULMOX_LANES R Srai32(R v) { return _mm256_srai_epi32(v, n); }
  template <int n>
  static ULMOX_LANES R Slli32(R v) { return _mm256_slli_epi32(v, n); }
  static ULMOX_LANES R Add32(R a, R b) { return _mm256_add_epi32(a, b); }
  static ULMOX_LANES R Sub32(R a, R b) { return _mm256_sub_epi32(a, b); }
  static ULMOX_LANES R Cmpeq32(R a, R b) { return _mm256_cmpeq_epi32(a, b); }
  static ULMOX_LANES R Cmpgt32(R a, R b) { return _mm256_cmpgt_epi32(a, b); }
  static ULMOX_LANES R Clamp32(R v, R low, R high) { return _mm256_min_epi32(_mm256_max_epi32(v, low), high); }
  static ULMOX_LANES R Mullo32(R a, R b) { return _mm256_mullo_epi32(a, b); }
  static ULMOX_LANES R Gather(const uint32_t* base, R index) {
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), index, 4);
  }
  static ULMOX_LANES R Lo8(R v) { return _mm256_unpacklo_epi8(v, _mm256_setzero_si256()); }
  static ULMOX_LANES R Hi8(R v) { return _mm256_unpackhi_epi8(v, _mm256_setzero_si256()); }
  static ULMOX_LANES R Pack16(R lo, R hi) { return _mm256_packus_epi16(lo, hi); }
  static ULMOX_LANES R SpreadLo(R v) {
    R twice = _mm256_or_si256(v, _mm256_slli_epi32(v, 16));
    return _mm256_unpacklo_epi32(twice, twice);
  }
  static ULMOX_LANES R SpreadHi(R v) {
    R twice = _mm256_or_si256(v, _mm256_slli_epi32(v, 16));
    return _mm256_unpackhi_epi32(twice, twice);
  }
  static ULMOX_LANES R Add16(R a, R b) { return _mm256_add_epi16(a, b); }
  static ULMOX_LANES R Sub16(R a, R b) { return _mm256_sub_epi16(a, b); }
  static ULMOX_LANES R Mullo16(R a, R b) { return _mm256_mullo_epi16(a, b); }
  static ULMOX_LANES R Mulhi16(R a, R b) { return _mm256_mulhi_epu16(a, b); }
  template <int n>
  static ULMOX_LANES R Srli16(R v) { return _mm256_srli_epi16(v, n); }
  static ULMOX_LANES R AlphaWords(R v) { return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, 0xFF), 0xFF); }
  static ULMOX_LANES R UnpackLo16(R a, R b) { return _mm256_unpacklo_epi16(a, b); }
  static ULMOX_LANES R UnpackHi16(R a, R b) { return _mm256_unpackhi_epi16(a, b); }
  static ULMOX_LANES R MaddPairs(R a, R b) { return _mm256_madd_epi16(a, b); }
  static ULMOX_LANES R Packs32(R lo, R hi) { return _mm256_packs_epi32(lo, hi); }
  static constexpr bool HasMaskedRows = true;
  static ULMOX_LANES R RowMask(int n) { return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)); }
  static ULMOX_LANES R MaskLoad(const void* p, R mask) { return _mm256_maskload_epi32(static_cast<const int*>(p), mask); }
  static ULMOX_LANES void MaskStore(void* p, R mask, R v) { _mm256_maskstore_epi32(static_cast<int*>(p), mask, v); }
  static constexpr bool HasWindow = true;
  static ULMOX_LANES R Pick(R low, R high, R index, R second) {
    return _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(low, index), _mm256_permutevar8x32_epi32(high, index), second);
  }

};

#undef ULMOX_LANES

namespace sse2 {
using V = Ops128;
#define ULMOX_LANES __attribute__((always_inline)) inline
#define ULMOX_LOOP
#include "UmSoftKernelLanes.inl"
#undef ULMOX_LANES
#undef ULMOX_LOOP
}  // namespace sse2

namespace avx2 {
using V = Ops256;
#define ULMOX_LANES __attribute__((target("avx2"), always_inline)) inline
#define ULMOX_LOOP __attribute__((target("avx2")))
#include "UmSoftKernelLanes.inl"
#undef ULMOX_LANES
#undef ULMOX_LOOP
}  // namespace avx2

#endif

// ---------------------------------------------------------------- The table

constexpr int KernelCount = static_cast<int>(Eq_Count) * static_cast<int>(Target_Count);

// Every blend and format of a level, blend by blend.
template <class Level, size_t... I>
const SoftShadeKernels* LevelTable(std::index_sequence<I...>) {
  static const SoftShadeKernels all[] = {{Level::template ShadeSpans<I / Target_Count, I % Target_Count>,
                                          Level::template FillSpans<I / Target_Count, I % Target_Count>,
                                          FillDots<I / Target_Count, I % Target_Count>,
                                          Level::template FillLine<I / Target_Count, I % Target_Count>}...};
  return all;
}

template <class Level>
SoftShadeKernels KernelOf(int equation, int target) {
  return LevelTable<Level>(std::make_index_sequence<KernelCount>())[equation * Target_Count + target];
}

}  // namespace

bool SoftChooseShade(int alphaBlend, int srcBlend, int destBlend, int blendOp, int targetFormat,
                     SoftShadeKernels* out) {
  int equation = EquationOf(alphaBlend, srcBlend, destBlend, blendOp), target = TargetOf(targetFormat);
  if (equation < 0 || target < 0) return false;
#if defined(ULMOX_KERNEL_X86)
  int level = SoftCurrentSpanLevel();
  if (level >= SoftSpanLevel_Avx2) {
    *out = KernelOf<avx2::Level>(equation, target);
    return true;
  }
  if (level >= SoftSpanLevel_Sse2) {
    *out = KernelOf<sse2::Level>(equation, target);
    return true;
  }
#endif
  *out = KernelOf<Portable>(equation, target);
  return true;
}

SoftFetchSpans SoftChooseFetch(int format, int linear) {
  if (SoftFormatBytes(format) == 0) return nullptr;
#if defined(ULMOX_KERNEL_X86)
  int level = SoftCurrentSpanLevel();
  bool wide = format == DeviceFormat_A8R8G8B8 || format == DeviceFormat_X8R8G8B8;
  if (wide && level >= SoftSpanLevel_Avx2)
    return linear ? avx2::FetchBilinearSpans32 : avx2::FetchNearestSpans32;
  if (wide && level >= SoftSpanLevel_Sse2)
    return linear ? sse2::FetchBilinearSpans32 : sse2::FetchNearestSpans32;
#endif
  return linear ? FetchSpans<FetchBilinearPortable> : FetchSpans<FetchNearestPortable>;
}
