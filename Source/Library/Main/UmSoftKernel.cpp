// ----------------------------------------------------------------------------
// UmSoftKernel - the pixel kernels and their table.
// Depends on: UmSoftPixel, UmSoftLanes (the vector registers), UmSoftSetup (the fixed point
// of texture coordinates), UmSoftSpan (the loop level: portable, 128-bit, AVX2).
//
// A kernel is made for every blend the engine's blend kinds set (blending off, alpha,
// additive, inverted destination, multiply, kept destination, premultiplied alpha, the
// subtractions, one plus one) and every format a target can have (X8R8G8B8, A8R8G8B8,
// R5G6B5, X1R5G5B5): the portable loops below, and the vector loops of
// UmSoftKernelLanes.inl, compiled once for 128-bit registers (SSE2, or wasm's vectors in a
// browser) and, on x86, once for 256-bit ones.
// ----------------------------------------------------------------------------
#include "UmSoftKernel.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "UmSoftLanes.h"
#include "UmSoftSetup.h"  // the texture coordinates' fixed point
#include "UmSoftSpan.h"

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

#if defined(ULMOX_LANES_128)

// The 128-bit level: SSE2 on x86, wasm's vectors in a browser.
namespace sse2 {
using V = SoftOps128;
#define ULMOX_LANES __attribute__((always_inline)) inline
#define ULMOX_LOOP
#include "UmSoftKernelLanes.inl"
#undef ULMOX_LANES
#undef ULMOX_LOOP
}  // namespace sse2

#endif

#if defined(ULMOX_LANES_X86)

namespace avx2 {
using V = SoftOps256;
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
  [[maybe_unused]] int level = SoftCurrentSpanLevel();
#if defined(ULMOX_LANES_X86)
  if (level >= SoftSpanLevel_Avx2) {
    *out = KernelOf<avx2::Level>(equation, target);
    return true;
  }
#endif
#if defined(ULMOX_LANES_128)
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
  [[maybe_unused]] int level = SoftCurrentSpanLevel();
  [[maybe_unused]] bool wide = format == DeviceFormat_A8R8G8B8 || format == DeviceFormat_X8R8G8B8;
#if defined(ULMOX_LANES_X86)
  if (wide && level >= SoftSpanLevel_Avx2)
    return linear ? avx2::FetchBilinearSpans32 : avx2::FetchNearestSpans32;
#endif
#if defined(ULMOX_LANES_128)
  if (wide && level >= SoftSpanLevel_Sse2)
    return linear ? sse2::FetchBilinearSpans32 : sse2::FetchNearestSpans32;
#endif
  return linear ? FetchSpans<FetchBilinearPortable> : FetchSpans<FetchNearestPortable>;
}
