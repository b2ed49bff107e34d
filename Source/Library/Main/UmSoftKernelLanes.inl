// ----------------------------------------------------------------------------
// UmSoftKernelLanes - the vector loops of the pixel kernels, written once for any register
// width. UmSoftKernel.cpp includes this file once per width, inside a namespace of the
// width's own, with V the width's operations, ULMOX_LANES the attributes of the inlined
// steps and ULMOX_LOOP those of the loops the table points to.
//
// Channels are 16-bit lanes, four per pixel. Each product is the portable loops' SoftMul255:
// x × y + 128 stays below 65536, and (t + (t >> 8)) >> 8 equals (t × 257) >> 16 there, one
// high-half multiply. Sums and differences of two such products fit a signed lane, and the
// saturating pack keeps them in 0..255 as the general path does.
// ----------------------------------------------------------------------------

using R = V::R;
constexpr int N = V::N;

// What a row's loop keeps in registers.
struct Consts {
  R Zero, Full, Round, Mul257, Opaque, Colour;
  R Stage;  // the texture stage's multipliers per channel; 255 keeps a channel
  bool StageOn;
  R Diffuse;
  bool TestOn;
  bool TestGreaterOnly;  // the usual test: alpha above the reference
  R TestRef, TestGreater, TestLess, TestEqual;  // which comparisons pass
};

ULMOX_LANES Consts MakeConsts(const SoftShade* s) {
  Consts k;
  k.Zero = V::Zero();
  k.Full = V::Set16(255);
  k.Round = V::Set16(128);
  k.Mul257 = V::Set16(257);
  k.Opaque = V::Set32(0xFF000000u);
  k.Colour = V::Set32(0x00FFFFFFu);
  uint32_t d = s->Diffuse;
  bool colour = s->ModulateColor && (d & 0xFFFFFFu) != 0xFFFFFFu;
  bool alpha = s->ModulateAlpha && (d >> 24) != 255;
  k.StageOn = colour || alpha;
  k.Stage = V::Set16x4(colour ? static_cast<int>(d & 255) : 255, colour ? static_cast<int>((d >> 8) & 255) : 255,
                       colour ? static_cast<int>((d >> 16) & 255) : 255, alpha ? static_cast<int>(d >> 24) : 255);
  k.Diffuse = V::Set32(d);
  int f = s->TestFunc;
  k.TestOn = f != 0 && f != SoftCompare_Always;
  k.TestGreaterOnly = f == SoftCompare_Greater;
  bool greater = f == SoftCompare_Greater || f == SoftCompare_NotEqual || f == SoftCompare_GreaterEqual;
  bool less = f == SoftCompare_Less || f == SoftCompare_NotEqual || f == SoftCompare_LessEqual;
  bool equal = f == SoftCompare_Equal || f == SoftCompare_LessEqual || f == SoftCompare_GreaterEqual;
  k.TestRef = V::Set32(s->TestRef);
  k.TestGreater = V::Set32(greater ? 0xFFFFFFFFu : 0);
  k.TestLess = V::Set32(less ? 0xFFFFFFFFu : 0);
  k.TestEqual = V::Set32(equal ? 0xFFFFFFFFu : 0);
  return k;
}

ULMOX_LANES R Mul255(const Consts& k, R x, R y) { return V::Times257High(V::Add16(V::Mullo16(x, y), k.Round), k.Mul257); }

// The pixels whose alpha passes the test.
ULMOX_LANES R Passing(const Consts& k, R c) {
  R a = V::template Srli32<24>(c);
  if (k.TestGreaterOnly) return V::Cmpgt32(a, k.TestRef);
  R greater = V::Cmpgt32(a, k.TestRef), less = V::Cmpgt32(k.TestRef, a), equal = V::Cmpeq32(a, k.TestRef);
  return V::Or(V::Or(V::And(greater, k.TestGreater), V::And(less, k.TestLess)), V::And(equal, k.TestEqual));
}

// Loads and stores of a whole group, or of its first lanes only (the end of a row: the lanes
// past it read as zero and are never written).
struct Whole {
  ULMOX_LANES R Load(const void* p) const { return V::Load(p); }
  ULMOX_LANES void Store(void* p, R v) const { V::Store(p, v); }
};
using Masked = typename V::RowEnd;

// ---------------------------------------------------------------- Target formats

template <int T>
struct Dest;

template <>
struct Dest<Target_X8> {
  static constexpr int Bytes = 4;
  template <class Access>
  static ULMOX_LANES R Load(const uint8_t* p, const Access& io) { return io.Load(p); }
  template <class Access>
  static ULMOX_LANES void Store(uint8_t* p, R v, const Access& io) { io.Store(p, v); }
  static ULMOX_LANES R ToArgb(const Consts& k, R raw) { return V::Or(raw, k.Opaque); }
  static ULMOX_LANES R FromArgb(const Consts& k, R c) { return V::And(c, k.Colour); }
};

template <>
struct Dest<Target_A8> {
  static constexpr int Bytes = 4;
  template <class Access>
  static ULMOX_LANES R Load(const uint8_t* p, const Access& io) { return io.Load(p); }
  template <class Access>
  static ULMOX_LANES void Store(uint8_t* p, R v, const Access& io) { io.Store(p, v); }
  static ULMOX_LANES R ToArgb(const Consts&, R raw) { return raw; }
  static ULMOX_LANES R FromArgb(const Consts&, R c) { return c; }
};

// Five bits widen to eight as (v << 3) | (v >> 2), six as (v << 2) | (v >> 4).
ULMOX_LANES R Widen5(R v) { return V::Or(V::template Slli32<3>(v), V::template Srli32<2>(v)); }
ULMOX_LANES R Widen6(R v) { return V::Or(V::template Slli32<2>(v), V::template Srli32<4>(v)); }

template <>
struct Dest<Target_R565> {
  static constexpr int Bytes = 2;
  // 16-bit rows end through a group of copies: their loads and stores are always whole.
  template <class Access>
  static ULMOX_LANES R Load(const uint8_t* p, const Access&) { return V::LoadU16(p); }
  template <class Access>
  static ULMOX_LANES void Store(uint8_t* p, R v, const Access&) { V::StoreU16(p, v); }
  static ULMOX_LANES R ToArgb(const Consts& k, R raw) {
    R r = Widen5(V::And(V::template Srli32<11>(raw), V::Set32(31)));
    R g = Widen6(V::And(V::template Srli32<5>(raw), V::Set32(63)));
    R b = Widen5(V::And(raw, V::Set32(31)));
    return V::Or(V::Or(k.Opaque, V::template Slli32<16>(r)), V::Or(V::template Slli32<8>(g), b));
  }
  static ULMOX_LANES R FromArgb(const Consts&, R c) {
    return V::Or(V::Or(V::And(V::template Srli32<8>(c), V::Set32(0xF800)), V::And(V::template Srli32<5>(c), V::Set32(0x07E0))),
                 V::And(V::template Srli32<3>(c), V::Set32(0x001F)));
  }
};

template <>
struct Dest<Target_X555> {
  static constexpr int Bytes = 2;
  // 16-bit rows end through a group of copies: their loads and stores are always whole.
  template <class Access>
  static ULMOX_LANES R Load(const uint8_t* p, const Access&) { return V::LoadU16(p); }
  template <class Access>
  static ULMOX_LANES void Store(uint8_t* p, R v, const Access&) { V::StoreU16(p, v); }
  static ULMOX_LANES R ToArgb(const Consts& k, R raw) {
    R r = Widen5(V::And(V::template Srli32<10>(raw), V::Set32(31)));
    R g = Widen5(V::And(V::template Srli32<5>(raw), V::Set32(31)));
    R b = Widen5(V::And(raw, V::Set32(31)));
    return V::Or(V::Or(k.Opaque, V::template Slli32<16>(r)), V::Or(V::template Slli32<8>(g), b));
  }
  static ULMOX_LANES R FromArgb(const Consts&, R c) {
    return V::Or(V::Or(V::And(V::template Srli32<9>(c), V::Set32(0x7C00)), V::And(V::template Srli32<6>(c), V::Set32(0x03E0))),
                 V::And(V::template Srli32<3>(c), V::Set32(0x001F)));
  }
};

// ---------------------------------------------------------------- Blends

template <int F>
ULMOX_LANES R Factor(const Consts& k, R s, R d) {
  if constexpr (F == SoftBlend_SrcColor) return s;
  else if constexpr (F == SoftBlend_InvSrcColor) return V::Sub16(k.Full, s);
  else if constexpr (F == SoftBlend_SrcAlpha) return V::AlphaWords(s);
  else if constexpr (F == SoftBlend_InvSrcAlpha) return V::Sub16(k.Full, V::AlphaWords(s));
  else if constexpr (F == SoftBlend_DestAlpha) return V::AlphaWords(d);
  else if constexpr (F == SoftBlend_InvDestAlpha) return V::Sub16(k.Full, V::AlphaWords(d));
  else if constexpr (F == SoftBlend_DestColor) return d;
  else return V::Sub16(k.Full, d);
}

// x times the factor F of source s and destination d.
template <int F>
ULMOX_LANES R Term(const Consts& k, R x, R s, R d) {
  if constexpr (F == SoftBlend_Zero) return k.Zero;
  else if constexpr (F == SoftBlend_One) return x;
  else return Mul255(k, x, Factor<F>(k, s, d));
}

template <int E>
ULMOX_LANES R Blend(const Consts& k, R s, R d) {
  constexpr EquationRule rule = Equations[E];
  R a = Term<rule.Src>(k, s, s, d), b = Term<rule.Dest>(k, d, s, d);
  if constexpr (rule.Op == SoftBlendOp_Subtract) return V::Sub16(a, b);
  else if constexpr (rule.Op == SoftBlendOp_RevSubtract) return V::Sub16(b, a);
  else return V::Add16(a, b);
}

// ---------------------------------------------------------------- Shading

// N pixels: each texel (or the vertex colour) through the stage, the test and the blend.
template <int E, int T, bool Textured, class Access>
ULMOX_LANES void Group(uint8_t* dst, const uint32_t* texels, const Consts& k, const Access& io) {
  R s = Textured ? io.Load(texels) : k.Diffuse;
  R slo = k.Zero, shi = k.Zero;
  if (Textured && k.StageOn) {
    slo = Mul255(k, V::Lo8(s), k.Stage);
    shi = Mul255(k, V::Hi8(s), k.Stage);
    s = V::Pack16(slo, shi);
  } else if (E != Eq_Write) {
    slo = V::Lo8(s);
    shi = V::Hi8(s);
  }
  R pass = k.Zero;
  bool tested = Textured && k.TestOn;
  if (tested) {
    pass = Passing(k, s);
    if (!V::AnySet(pass)) return;
  }
  R raw = Dest<T>::Load(dst, io);
  R out;
  if constexpr (E == Eq_Write) {
    out = s;
  } else if (E == Eq_Alpha && V::AllEqual32(V::And(s, k.Opaque), k.Opaque)) {
    // Alpha 255 everywhere: source × 255 + destination × 0 is the source itself.
    out = s;
  } else {
    R d = Dest<T>::ToArgb(k, raw);
    out = V::Pack16(Blend<E>(k, slo, V::Lo8(d)), Blend<E>(k, shi, V::Hi8(d)));
  }
  R result = Dest<T>::FromArgb(k, out);
  if (tested && V::MoveMask(pass) != V::AllLanes) result = V::Select(pass, result, raw);
  Dest<T>::Store(dst, result, io);
}

// The pixels of a row: whole groups in place, the rest through a group of copies.
template <int E, int T, bool Textured>
ULMOX_LANES void Shade(uint8_t* dst, const uint32_t* texels, int count, const Consts& k) {
  constexpr int bytes = Dest<T>::Bytes;
  int i = 0;
  const Whole whole;
  for (; i + N <= count; i += N) Group<E, T, Textured>(dst + static_cast<ptrdiff_t>(i) * bytes, texels + i, k, whole);
  int rest = count - i;
  if (rest > 0 && V::HasMaskedRows && bytes == 4) {
    // The last pixels of a 32-bit row in place, the lanes past the row neither read nor written.
    Group<E, T, Textured>(dst + static_cast<ptrdiff_t>(i) * bytes, texels + i, k, Masked(rest));
  } else if (rest > 0) {
    alignas(32) uint32_t tail[N] = {};
    alignas(32) uint8_t pixels[N * 4] = {};
    if (Textured) memcpy(tail, texels + i, static_cast<size_t>(rest) * 4);
    memcpy(pixels, dst + static_cast<ptrdiff_t>(i) * bytes, static_cast<size_t>(rest) * bytes);
    Group<E, T, Textured>(pixels, tail, k, whole);
    memcpy(dst + static_cast<ptrdiff_t>(i) * bytes, pixels, static_cast<size_t>(rest) * bytes);
  }
}

// Spans one after the other, with the constants of their primitive made once.
struct Level {
  template <int E, int T>
  static ULMOX_LOOP void ShadeSpans(const SoftPixels* target, const SoftSpan* spans, int count, const SoftShade* s) {
    const Consts k = MakeConsts(s);
    for (int i = 0; i < count; ++i)
      Shade<E, T, true>(SpanPixels(target, spans[i], Dest<T>::Bytes), spans[i].Texels, spans[i].Count, k);
  }
  template <int E, int T>
  static ULMOX_LOOP void FillSpans(const SoftPixels* target, const SoftSpan* spans, int count, const SoftShade* s) {
    const Consts k = MakeConsts(s);
    for (int i = 0; i < count; ++i)
      Shade<E, T, false>(SpanPixels(target, spans[i], Dest<T>::Bytes), nullptr, spans[i].Count, k);
  }
  // Lines: N walkers side by side in the lanes, each taking every N-th pixel, so that no
  // carry waits on the one before; the pixels' offsets then go to the stores one by one.
  // Offsets and remainders fit 32-bit lanes for every line a target holds; others take the
  // portable walk.
  template <int E, int T>
  static ULMOX_LOOP void FillLine(const SoftLinePixels* line, const SoftShade* s) {
    const int64_t count = line->Count;
    const int64_t reach = (count + N) * (Abs(line->Major) + Abs(line->Minor));
    if (reach >= (int64_t{1} << 31) || line->Divisor >= (int64_t{1} << 27)) {
      Portable::FillLine<E, T>(line, s);
      return;
    }
    const Plot<E, T> plot(s);
    uint8_t* const first = line->First;
    const uint32_t divisor = static_cast<uint32_t>(line->Divisor), increment = static_cast<uint32_t>(line->Increment);
    const R whole = V::Set32(divisor), minor = V::Set32(static_cast<uint32_t>(line->Minor));
    // Lane j starts at pixel j: Remainder + j Increment is below (j + 1) Divisor, so it
    // carried once for every multiple of Divisor it reached, j times at the most.
    R remainder = V::Add32(V::Set32(static_cast<uint32_t>(line->Remainder)), V::Ramp(static_cast<int32_t>(increment)));
    R carries = V::Zero();
    for (int c = 1; c < N; ++c)
      carries = V::Sub32(carries, V::Cmpgt32(remainder, V::Set32(static_cast<uint32_t>(c) * divisor - 1)));
    remainder = V::Sub32(remainder, V::Mullo32(carries, whole));
    R at = V::Add32(V::Ramp(static_cast<int32_t>(line->Major)), V::Mullo32(carries, minor));
    // N steps at once: whole carries, at most N of them, and what is left over.
    const uint32_t steps = N * increment, stepCarries = steps / divisor;
    const R gain = V::Set32(steps - stepCarries * divisor), last = V::Set32(divisor - 1);
    const R step = V::Set32(static_cast<uint32_t>(N * line->Major + stepCarries * line->Minor));
    alignas(32) int32_t offsets[N];
    int64_t k = 0;
    for (; k + N <= count; k += N) {
      V::Store(offsets, at);
      for (int j = 0; j < N; ++j) plot(first + offsets[j]);
      remainder = V::Add32(remainder, gain);
      R carry = V::Cmpgt32(remainder, last);
      remainder = V::Sub32(remainder, V::And(carry, whole));
      at = V::Add32(at, V::Add32(step, V::And(carry, minor)));
    }
    V::Store(offsets, at);
    for (int j = 0; k + j < count; ++j) plot(first + offsets[j]);
  }
};

// ---------------------------------------------------------------- Fetching

// Whether u + k du for every k of the row, and of the last group's spare lanes, stays
// inside 32-bit lanes with room for the bilinear half texel.
ULMOX_LANES bool FitsLanes(int64_t u, int64_t du, int count) {
  const int64_t limit = int64_t{1} << 30;
  int64_t last = u + du * (count + N);
  return u > -limit && u < limit && last > -limit && last < limit && du * N > -limit && du * N < limit;
}

// What the spans of a primitive share when sampled lane by lane: the steps from lane to lane
// and from group to group, the texture's bounds.
struct Sampling {
  R RampU, RampV, StepU, StepV, MaxX, MaxY, Pitch;
  R Opaque;  // or-ed into every texel: alpha 255 for X8R8G8B8
};

ULMOX_LANES Sampling MakeSampling(const SoftTexels* t, int64_t du, int64_t dv) {
  Sampling s;
  s.RampU = V::Ramp(static_cast<int32_t>(du));
  s.RampV = V::Ramp(static_cast<int32_t>(dv));
  s.StepU = V::Set32(static_cast<uint32_t>(du * N));
  s.StepV = V::Set32(static_cast<uint32_t>(dv * N));
  s.MaxX = V::Set32(static_cast<uint32_t>(t->Width - 1));
  s.MaxY = V::Set32(static_cast<uint32_t>(t->Height - 1));
  s.Pitch = V::Set32(static_cast<uint32_t>(t->Pitch / 4));
  s.Opaque = V::Set32(t->Format == DeviceFormat_X8R8G8B8 ? 0xFF000000u : 0);
  return s;
}

// The texel coordinates of a group's lanes from those of its first pixel.
ULMOX_LANES R StartLanes(int64_t u, R ramp) { return V::Add32(V::Set32(static_cast<uint32_t>(u)), ramp); }

ULMOX_LANES const uint32_t* FetchNearest32(const SoftTexels* t, const Sampling& s, int64_t u, int64_t v, int64_t du,
                                           int64_t dv, int count, uint32_t* out) {
  if (const uint32_t* row = RowOfTexels(t, u, v, du, dv, count)) {
    // One texel a pixel: the row itself, or, without alpha, the row made opaque.
    if (t->Format == DeviceFormat_A8R8G8B8) return row;
    const R opaque = V::Set32(0xFF000000u);
    int i = 0;
    for (; i + N <= count; i += N) V::Store(out + i, V::Or(V::Load(row + i), opaque));
    for (; i < count; ++i) out[i] = row[i] | 0xFF000000u;
    return out;
  }
  if (!FitsLanes(u, du, count) || !FitsLanes(v, dv, count)) return FetchNearestPortable(t, u, v, du, dv, count, out);
  const R zero = V::Zero();
  const uint32_t* base = reinterpret_cast<const uint32_t*>(t->Pixels);
  R lanesU = StartLanes(u, s.RampU), lanesV = StartLanes(v, s.RampV);
  for (int i = 0; i < count; i += N) {
    R x = V::Clamp32(V::template Srai32<16>(lanesU), zero, s.MaxX);
    R y = V::Clamp32(V::template Srai32<16>(lanesV), zero, s.MaxY);
    V::Store(out + i, V::Or(V::Gather(base, V::Add32(V::Mullo32(y, s.Pitch), x)), s.Opaque));
    lanesU = V::Add32(lanesU, s.StepU);
    lanesV = V::Add32(lanesV, s.StepV);
  }
  return out;
}

// One channel pair of the vertical blend: (top (256 - wy) + bottom wy + 32768) >> 16, done
// in 16-bit lanes by splitting top and bottom into their high and low bytes, so that every
// partial sum stays below 65536.
ULMOX_LANES R BlendRows(R top, R bottom, R wy, R iwy, R lowByte, R round) {
  R high = V::Add16(V::Mullo16(V::template Srli16<8>(top), iwy), V::Mullo16(V::template Srli16<8>(bottom), wy));
  R low = V::Add16(V::Mullo16(V::And(top, lowByte), iwy), V::Mullo16(V::And(bottom, lowByte), wy));
  return V::template Srli16<8>(V::Add16(V::Add16(high, V::template Srli16<8>(low)), round));
}

ULMOX_LANES const uint32_t* FetchBilinear32(const SoftTexels* t, const Sampling& s, int64_t u, int64_t v, int64_t du,
                                            int64_t dv, int count, uint32_t* out) {
  const int64_t half = SoftTexelOne / 2;
  if (!FitsLanes(u - half, du, count) || !FitsLanes(v - half, dv, count))
    return FetchBilinearPortable(t, u, v, du, dv, count, out);
  R lanesU = StartLanes(u - half, s.RampU), lanesV = StartLanes(v - half, s.RampV);
  const R zero = V::Zero(), one = V::Set32(1), byte = V::Set32(255), w256 = V::Set16(256);
  const R lowByte = V::Set16(255), round = V::Set16(128);
  const uint32_t* base = reinterpret_cast<const uint32_t*>(t->Pixels);
  for (int i = 0; i < count; i += N) {
    R x0 = V::template Srai32<16>(lanesU), y0 = V::template Srai32<16>(lanesV);
    R wx = V::And(V::template Srli32<8>(lanesU), byte), wy = V::And(V::template Srli32<8>(lanesV), byte);
    R xa = V::Clamp32(x0, zero, s.MaxX), xb = V::Clamp32(V::Add32(x0, one), zero, s.MaxX);
    R ya = V::Mullo32(V::Clamp32(y0, zero, s.MaxY), s.Pitch);
    R yb = V::Mullo32(V::Clamp32(V::Add32(y0, one), zero, s.MaxY), s.Pitch);
    R c00 = V::Or(V::Gather(base, V::Add32(ya, xa)), s.Opaque), c10 = V::Or(V::Gather(base, V::Add32(ya, xb)), s.Opaque);
    R c01 = V::Or(V::Gather(base, V::Add32(yb, xa)), s.Opaque), c11 = V::Or(V::Gather(base, V::Add32(yb, xb)), s.Opaque);
    R wxLo = V::SpreadLo(wx), wxHi = V::SpreadHi(wx), wyLo = V::SpreadLo(wy), wyHi = V::SpreadHi(wy);
    R iwxLo = V::Sub16(w256, wxLo), iwxHi = V::Sub16(w256, wxHi), iwyLo = V::Sub16(w256, wyLo), iwyHi = V::Sub16(w256, wyHi);
    R topLo = V::Add16(V::Mullo16(V::Lo8(c00), iwxLo), V::Mullo16(V::Lo8(c10), wxLo));
    R topHi = V::Add16(V::Mullo16(V::Hi8(c00), iwxHi), V::Mullo16(V::Hi8(c10), wxHi));
    R bottomLo = V::Add16(V::Mullo16(V::Lo8(c01), iwxLo), V::Mullo16(V::Lo8(c11), wxLo));
    R bottomHi = V::Add16(V::Mullo16(V::Hi8(c01), iwxHi), V::Mullo16(V::Hi8(c11), wxHi));
    V::Store(out + i, V::Pack16(BlendRows(topLo, bottomLo, wyLo, iwyLo, lowByte, round),
                                BlendRows(topHi, bottomHi, wyHi, iwyHi, lowByte, round)));
    lanesU = V::Add32(lanesU, s.StepU);
    lanesV = V::Add32(lanesV, s.StepV);
  }
  return out;
}

// ---------------------------------------------------------------- Columns of rectangles

// The spans of an axis-aligned rectangle run along texture rows and share their columns:
// which texels a group of pixels takes from a row, and with what weights, is worked out once
// for all rows. A group that steps at most two texels a pixel reaches 2N texels or fewer:
// where they lie inside the row, they are loaded and shuffled into place instead of
// gathered.

// What every texture row shares along a group of columns: where the texel at or left of
// each sample is (A) and the one right of it (B), in a window of 2N texels from Low or as
// columns to gather, and the bilinear weights between them.
struct ColumnGroup {
  R IndexA, IndexB, HighA, HighB;  // window positions (or texel columns), and which half
  R WeightLo, WeightHi, InverseLo, InverseHi;
  int Low, Window;
};

struct SpanColumns {
  int Count;  // columns
  ColumnGroup Groups[SoftSpanMax / N + 1];
};

// The column groups of count pixels from u stepping du (for bilinear samples, u less ½ texel).
ULMOX_LANES void MakeColumnGroups(SpanColumns* columns, const SoftTexels* t, int64_t u, int64_t du, int count) {
  R position = V::Add32(V::Set32(static_cast<uint32_t>(u)), V::Ramp(static_cast<int32_t>(du)));
  const R step = V::Set32(static_cast<uint32_t>(du * N)), zero = V::Zero(), one = V::Set32(1);
  const R lastLow = V::Set32(N - 1);  // the last texel of a window's low half
  const R maxX = V::Set32(static_cast<uint32_t>(t->Width - 1)), byte = V::Set32(255), w256 = V::Set16(256);
  // At most two texels a pixel: a group's left texels and its right ones lie within 2N.
  bool window = V::HasWindow && du <= 2 * SoftTexelOne && du >= -2 * SoftTexelOne;
  columns->Count = count;
  for (int i = 0, g = 0; i < count; i += N, ++g) {
    ColumnGroup& c = columns->Groups[g];
    R x0 = V::template Srai32<16>(position);
    R wx = V::And(V::template Srli32<8>(position), byte);
    R xa = V::Clamp32(x0, zero, maxX), xb = V::Clamp32(V::Add32(x0, one), zero, maxX);
    int64_t first = u + du * i, last = first + du * (N - 1);
    int a = ClampTexel(first >> 16, t->Width - 1), b = ClampTexel(last >> 16, t->Width - 1);
    // Near the texture's right edge the window moves left: every texel lies before the edge.
    c.Low = a < b ? a : b;
    if (c.Low > t->Width - 2 * N) c.Low = t->Width - 2 * N;
    c.Window = window && c.Low >= 0;
    if (c.Window) {
      const R low = V::Set32(static_cast<uint32_t>(c.Low));
      xa = V::Sub32(xa, low);
      xb = V::Sub32(xb, low);
    }
    c.IndexA = xa;
    c.IndexB = xb;
    c.HighA = V::Cmpgt32(xa, lastLow);
    c.HighB = V::Cmpgt32(xb, lastLow);
    c.WeightLo = V::SpreadLo(wx);
    c.WeightHi = V::SpreadHi(wx);
    c.InverseLo = V::Sub16(w256, c.WeightLo);
    c.InverseHi = V::Sub16(w256, c.WeightHi);
    position = V::Add32(position, step);
  }
}

// Nearest texels of rectangles: each span is its texture row taken at the shared columns; a
// span of the row the span before took (a rectangle scaled up) shows the same texels.
ULMOX_LANES void FetchRowNearest(const SpanColumns* columns, const SoftTexels* t, int y, uint32_t* out) {
  const uint32_t* row = reinterpret_cast<const uint32_t*>(t->Pixels) + static_cast<size_t>(y) * (t->Pitch / 4);
  const R opaque = V::Set32(t->Format == DeviceFormat_X8R8G8B8 ? 0xFF000000u : 0);
  for (int i = 0, g = 0; i < columns->Count; i += N, ++g) {
    const ColumnGroup& c = columns->Groups[g];
    R texels = c.Window ? V::Pick(V::Load(row + c.Low), V::Load(row + c.Low + N), c.IndexA, c.HighA)
                        : V::Gather(row, c.IndexA);
    V::Store(out + i, V::Or(texels, opaque));
  }
}

ULMOX_LOOP void FetchNearestSpans32(const SoftTexels* t, SoftSpan* spans, int count, int64_t du, int64_t dv,
                                    uint32_t* out) {
  const Sampling sampling = MakeSampling(t, du, dv);
  SpanColumns columns;
  const SoftSpan* columnsOf = nullptr;  // the span whose columns are made
  int lastRow = -1;                     // the texture row of the span before, at those columns
  const uint32_t* lastTexels = nullptr;
  for (int k = 0; k < count; ++k) {
    SoftSpan& span = spans[k];
    bool alongRows = dv == 0 && RowOfTexels(t, span.U, span.V, du, dv, span.Count) == nullptr &&
                     FitsLanes(span.U, du, span.Count) && FitsLanes(span.V, 0, span.Count);
    if (!alongRows) {
      span.Texels = FetchNearest32(t, sampling, span.U, span.V, du, dv, span.Count, out);
    } else {
      if (columnsOf == nullptr || columnsOf->U != span.U || columnsOf->Count != span.Count) {
        MakeColumnGroups(&columns, t, span.U, du, span.Count);
        columnsOf = &span;
        lastRow = -1;
      }
      int y = ClampTexel(span.V >> 16, t->Height - 1);
      if (y != lastRow) {
        FetchRowNearest(&columns, t, y, out);
        lastRow = y;
        lastTexels = out;
      }
      span.Texels = lastTexels;
    }
    out += SoftFetchRoom(span.Count);
  }
}

// ---------------------------------------------------------------- Bilinear rectangles

// Bilinear spans blend the same texels along each texture row: column k holds texel xa_k ×
// (256 - wx_k) + texel xb_k × wx_k per channel, exact in 16 bits. Two such rows are kept, so
// that each texture row is blended along once however many of the rectangle's rows use it;
// each span is then the vertical blend of two kept rows. A kept row holds each group's
// columns as Lo8 and Hi8 lay them out; packing the vertical blends of the two halves puts
// the pixels back in order. Kept columns are held less 32768, so that they are signed 16-bit
// values: the vertical blend of a channel is then one multiply-add of the pair (top,
// bottom) by (256 - wy, wy), which gives top (256 - wy) + bottom wy - 32768 × 256 exactly.
struct KeptRows {
  int Row[2];  // the texture rows held, -1 for none
  alignas(32) uint64_t Columns[2][SoftSpanMax + 8];
  SpanColumns Along;
};

// Texture row y blended along the kept columns.
ULMOX_LANES void BlendAlongRow(const KeptRows* kept, const SoftTexels* t, int y, uint64_t* columns) {
  const uint32_t* row = reinterpret_cast<const uint32_t*>(t->Pixels) + static_cast<size_t>(y) * (t->Pitch / 4);
  const R opaque = V::Set32(t->Format == DeviceFormat_X8R8G8B8 ? 0xFF000000u : 0), bias = V::Set16(0x8000);
  for (int i = 0, g = 0; i < kept->Along.Count; i += N, ++g) {
    const ColumnGroup& c = kept->Along.Groups[g];
    R c0, c1;
    if (c.Window) {
      R low = V::Load(row + c.Low), high = V::Load(row + c.Low + N);
      c0 = V::Pick(low, high, c.IndexA, c.HighA);
      c1 = V::Pick(low, high, c.IndexB, c.HighB);
    } else {
      c0 = V::Gather(row, c.IndexA);
      c1 = V::Gather(row, c.IndexB);
    }
    c0 = V::Or(c0, opaque);
    c1 = V::Or(c1, opaque);
    R lo = V::Add16(V::Mullo16(V::Lo8(c0), c.InverseLo), V::Mullo16(V::Lo8(c1), c.WeightLo));
    R hi = V::Add16(V::Mullo16(V::Hi8(c0), c.InverseHi), V::Mullo16(V::Hi8(c1), c.WeightHi));
    V::Store(columns + i, V::Sub16(lo, bias));
    V::Store(columns + i + N / 2, V::Sub16(hi, bias));
  }
}

// The kept row of texture row y, blending it along first when it is not kept; keep marks the
// slot the caller still needs.
ULMOX_LANES const uint64_t* KeptRow(KeptRows* kept, const SoftTexels* t, int y, int keep) {
  for (int slot = 0; slot < 2; ++slot)
    if (kept->Row[slot] == y) return kept->Columns[slot];
  int slot = keep == 0 ? 1 : 0;
  BlendAlongRow(kept, t, y, kept->Columns[slot]);
  kept->Row[slot] = y;
  return kept->Columns[slot];
}

// The channels of two kept rows blended: (top (256 - wy) + bottom wy + 32768) >> 16, each at
// most 255, in the order of the rows' lanes.
ULMOX_LANES R VerticalBlend(R top, R bottom, R weights, R round) {
  R lo = V::template Srli32<16>(V::Add32(V::MaddPairs(V::UnpackLo16(top, bottom), weights), round));
  R hi = V::template Srli32<16>(V::Add32(V::MaddPairs(V::UnpackHi16(top, bottom), weights), round));
  return V::Packs32(lo, hi);
}

// One span from the kept rows of its two texture rows.
ULMOX_LANES void BlendKeptRows(KeptRows* kept, const SoftTexels* t, const SoftSpan& span, uint32_t* out) {
  int64_t v = span.V - SoftTexelOne / 2;
  int y0 = static_cast<int>(v >> 16);
  uint32_t wy = static_cast<uint32_t>((v >> 8) & 255);
  const uint64_t* top = KeptRow(kept, t, ClampTexel(y0, t->Height - 1), -1);
  const uint64_t* bottom = KeptRow(kept, t, ClampTexel(int64_t{y0} + 1, t->Height - 1), top == kept->Columns[0] ? 0 : 1);
  // The pairs' weights, and the rounding with the bias of both rows taken back.
  const R weights = V::Set32((256 - wy) | wy << 16), round = V::Set32(32768u * 256 + 32768);
  for (int i = 0; i < span.Count; i += N) {
    R r0 = VerticalBlend(V::Load(top + i), V::Load(bottom + i), weights, round);
    R r1 = VerticalBlend(V::Load(top + i + N / 2), V::Load(bottom + i + N / 2), weights, round);
    V::Store(out + i, V::Pack16(r0, r1));
  }
}

ULMOX_LOOP void FetchBilinearSpans32(const SoftTexels* t, SoftSpan* spans, int count, int64_t du, int64_t dv,
                                     uint32_t* out) {
  const int64_t half = SoftTexelOne / 2;
  const Sampling sampling = MakeSampling(t, du, dv);
  KeptRows kept;
  kept.Row[0] = kept.Row[1] = -1;
  const SoftSpan* columnsOf = nullptr;  // the span whose columns the kept rows blend
  for (int k = 0; k < count; ++k) {
    SoftSpan& span = spans[k];
    bool alongRows = dv == 0 && FitsLanes(span.U - half, du, span.Count) && FitsLanes(span.V - half, 0, span.Count);
    if (!alongRows) {
      span.Texels = FetchBilinear32(t, sampling, span.U, span.V, du, dv, span.Count, out);
    } else {
      if (columnsOf == nullptr || columnsOf->U != span.U || columnsOf->Count != span.Count) {
        kept.Row[0] = kept.Row[1] = -1;
        MakeColumnGroups(&kept.Along, t, span.U - half, du, span.Count);
        columnsOf = &span;
      }
      BlendKeptRows(&kept, t, span, out);
      span.Texels = out;
    }
    out += SoftFetchRoom(span.Count);
  }
}
