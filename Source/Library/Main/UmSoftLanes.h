// ----------------------------------------------------------------------------
// UmSoftLanes - the vector registers the software device's loops are written in, as
// operations on pixels in 32-bit lanes and their channels in 16-bit lanes.
// SoftOps128: four pixels in a 128-bit register (SSE2 on x86, which every x86-64 processor
// has; wasm's vector instructions in a browser). SoftOps256, on x86 only: eight pixels
// (AVX2, compiled for that target alone, so that callers choose it at run time).
// Depends on: nothing of the engine.
//
// Every operation gives the same lanes on every form for the inputs the loops give it;
// where a form's result depends on a range, the operation says so.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ULMOX_LANES_X86 1
#define ULMOX_LANES_128 1
#elif defined(__wasm_simd128__)
#include <wasm_simd128.h>
#define ULMOX_LANES_128 1
#endif

#define ULMOX_OPS __attribute__((always_inline)) inline
#define ULMOX_OPS_AVX2 __attribute__((target("avx2"), always_inline)) inline

#if defined(ULMOX_LANES_X86)

// 128-bit registers: four pixels (SSE2, which every x86-64 processor has).
struct SoftOps128 {
  using R = __m128i;
  static constexpr int N = 4;
  static constexpr uint32_t AllLanes = 0xFFFF;
  static ULMOX_OPS R Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static ULMOX_OPS void Store(void* p, R v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
  static ULMOX_OPS R LoadU16(const void* p) {
    return _mm_unpacklo_epi16(_mm_loadl_epi64(static_cast<const __m128i*>(p)), _mm_setzero_si128());
  }
  static ULMOX_OPS void StoreU16(void* p, R v) {
    R s = _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
    _mm_storel_epi64(static_cast<__m128i*>(p), _mm_packs_epi32(s, s));
  }
  static ULMOX_OPS R Zero() { return _mm_setzero_si128(); }
  static ULMOX_OPS R Set32(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
  static ULMOX_OPS R Set16(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
  static ULMOX_OPS R Set16x4(int b, int g, int r, int a) {
    return _mm_setr_epi16(static_cast<short>(b), static_cast<short>(g), static_cast<short>(r), static_cast<short>(a),
                          static_cast<short>(b), static_cast<short>(g), static_cast<short>(r), static_cast<short>(a));
  }
  static ULMOX_OPS R Ramp(int32_t step) { return _mm_setr_epi32(0, step, 2 * step, 3 * step); }
  static ULMOX_OPS R And(R a, R b) { return _mm_and_si128(a, b); }
  static ULMOX_OPS R Or(R a, R b) { return _mm_or_si128(a, b); }
  static ULMOX_OPS R Select(R m, R a, R b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
  static ULMOX_OPS uint32_t MoveMask(R v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }
  static ULMOX_OPS bool AllEqual32(R a, R b) { return MoveMask(_mm_cmpeq_epi32(a, b)) == AllLanes; }
  static ULMOX_OPS bool AnySet(R v) { return MoveMask(v) != 0; }
  template <int n>
  static ULMOX_OPS R Srli32(R v) { return _mm_srli_epi32(v, n); }
  template <int n>
  static ULMOX_OPS R Srai32(R v) { return _mm_srai_epi32(v, n); }
  template <int n>
  static ULMOX_OPS R Slli32(R v) { return _mm_slli_epi32(v, n); }
  static ULMOX_OPS R Add32(R a, R b) { return _mm_add_epi32(a, b); }
  static ULMOX_OPS R Sub32(R a, R b) { return _mm_sub_epi32(a, b); }
  static ULMOX_OPS R Cmpeq32(R a, R b) { return _mm_cmpeq_epi32(a, b); }
  static ULMOX_OPS R Cmpgt32(R a, R b) { return _mm_cmpgt_epi32(a, b); }
  static ULMOX_OPS R Clamp32(R v, R low, R high) {
    v = Select(_mm_cmpgt_epi32(low, v), low, v);
    return Select(_mm_cmpgt_epi32(v, high), high, v);
  }
  static ULMOX_OPS R Mullo32(R a, R b) {
    R even = _mm_mul_epu32(a, b);
    R odd = _mm_mul_epu32(_mm_srli_si128(a, 4), _mm_srli_si128(b, 4));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
  }
  static ULMOX_OPS R Gather(const uint32_t* base, R index) {
    alignas(16) int32_t at[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(at), index);
    return _mm_setr_epi32(static_cast<int>(base[at[0]]), static_cast<int>(base[at[1]]), static_cast<int>(base[at[2]]),
                          static_cast<int>(base[at[3]]));
  }
  static ULMOX_OPS R Lo8(R v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
  static ULMOX_OPS R Hi8(R v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }
  static ULMOX_OPS R Pack16(R lo, R hi) { return _mm_packus_epi16(lo, hi); }
  // A pixel's 32-bit value into the 16-bit lanes of its four channels, as Lo8 and Hi8 lay
  // pixels out.
  static ULMOX_OPS R SpreadLo(R v) {
    R twice = _mm_or_si128(v, _mm_slli_epi32(v, 16));
    return _mm_unpacklo_epi32(twice, twice);
  }
  static ULMOX_OPS R SpreadHi(R v) {
    R twice = _mm_or_si128(v, _mm_slli_epi32(v, 16));
    return _mm_unpackhi_epi32(twice, twice);
  }
  static ULMOX_OPS R Add16(R a, R b) { return _mm_add_epi16(a, b); }
  static ULMOX_OPS R Sub16(R a, R b) { return _mm_sub_epi16(a, b); }
  static ULMOX_OPS R Mullo16(R a, R b) { return _mm_mullo_epi16(a, b); }
  static ULMOX_OPS R Times257High(R t, R times257) { return _mm_mulhi_epu16(t, times257); }
  template <int n>
  static ULMOX_OPS R Srli16(R v) { return _mm_srli_epi16(v, n); }
  static ULMOX_OPS R AlphaWords(R v) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xFF), 0xFF); }
  static ULMOX_OPS R UnpackLo16(R a, R b) { return _mm_unpacklo_epi16(a, b); }
  static ULMOX_OPS R UnpackHi16(R a, R b) { return _mm_unpackhi_epi16(a, b); }
  // Signed 16-bit pairs multiplied and summed into 32-bit lanes; 32-bit lanes packed to 16
  // with signed saturation.
  static ULMOX_OPS R MaddPairs(R a, R b) { return _mm_madd_epi16(a, b); }
  static ULMOX_OPS R Packs32(R lo, R hi) { return _mm_packs_epi32(lo, hi); }
  // Row ends go through copies at this width.
  static constexpr bool HasMaskedRows = false;
  struct RowEnd {
    explicit RowEnd(int) {}
    ULMOX_OPS R Load(const void* p) const { return SoftOps128::Load(p); }
    ULMOX_OPS void Store(void* p, R v) const { SoftOps128::Store(p, v); }
  };
  // Texels of a row that a group reaches are gathered here (no permutes at this width).
  static constexpr bool HasWindow = false;
  // Texels index of a window already loaded as low and high halves (high marks the second).
  static ULMOX_OPS R Pick(R low, R high, R index, R) {
    alignas(16) uint32_t both[8];
    alignas(16) int32_t at[4];
    Store(both, low);
    Store(both + 4, high);
    Store(at, index);
    return _mm_setr_epi32(static_cast<int>(both[at[0]]), static_cast<int>(both[at[1]]), static_cast<int>(both[at[2]]),
                          static_cast<int>(both[at[3]]));
  }

};

// 256-bit registers: eight pixels. Unpacking and packing work within each 128-bit half, so
// pixels come out in the order they went in.
struct SoftOps256 {
  using R = __m256i;
  static constexpr int N = 8;
  static constexpr uint32_t AllLanes = 0xFFFFFFFFu;
  static ULMOX_OPS_AVX2 R Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static ULMOX_OPS_AVX2 void Store(void* p, R v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  static ULMOX_OPS_AVX2 R LoadU16(const void* p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(static_cast<const __m128i*>(p)));
  }
  static ULMOX_OPS_AVX2 void StoreU16(void* p, R v) {
    R s = _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
    R packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(s, s), 0x08);
    _mm_storeu_si128(static_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
  }
  static ULMOX_OPS_AVX2 R Zero() { return _mm256_setzero_si256(); }
  static ULMOX_OPS_AVX2 R Set32(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  static ULMOX_OPS_AVX2 R Set16(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
  static ULMOX_OPS_AVX2 R Set16x4(int b, int g, int r, int a) {
    return _mm256_broadcastsi128_si256(SoftOps128::Set16x4(b, g, r, a));
  }
  static ULMOX_OPS_AVX2 R Ramp(int32_t step) {
    return _mm256_setr_epi32(0, step, 2 * step, 3 * step, 4 * step, 5 * step, 6 * step, 7 * step);
  }
  static ULMOX_OPS_AVX2 R And(R a, R b) { return _mm256_and_si256(a, b); }
  static ULMOX_OPS_AVX2 R Or(R a, R b) { return _mm256_or_si256(a, b); }
  static ULMOX_OPS_AVX2 R Select(R m, R a, R b) { return _mm256_blendv_epi8(b, a, m); }
  static ULMOX_OPS_AVX2 uint32_t MoveMask(R v) { return static_cast<uint32_t>(_mm256_movemask_epi8(v)); }
  static ULMOX_OPS_AVX2 bool AllEqual32(R a, R b) { return MoveMask(_mm256_cmpeq_epi32(a, b)) == AllLanes; }
  static ULMOX_OPS_AVX2 bool AnySet(R v) { return MoveMask(v) != 0; }
  template <int n>
  static ULMOX_OPS_AVX2 R Srli32(R v) { return _mm256_srli_epi32(v, n); }
  template <int n>
  static ULMOX_OPS_AVX2 R Srai32(R v) { return _mm256_srai_epi32(v, n); }
  template <int n>
  static ULMOX_OPS_AVX2 R Slli32(R v) { return _mm256_slli_epi32(v, n); }
  static ULMOX_OPS_AVX2 R Add32(R a, R b) { return _mm256_add_epi32(a, b); }
  static ULMOX_OPS_AVX2 R Sub32(R a, R b) { return _mm256_sub_epi32(a, b); }
  static ULMOX_OPS_AVX2 R Cmpeq32(R a, R b) { return _mm256_cmpeq_epi32(a, b); }
  static ULMOX_OPS_AVX2 R Cmpgt32(R a, R b) { return _mm256_cmpgt_epi32(a, b); }
  static ULMOX_OPS_AVX2 R Clamp32(R v, R low, R high) { return _mm256_min_epi32(_mm256_max_epi32(v, low), high); }
  static ULMOX_OPS_AVX2 R Mullo32(R a, R b) { return _mm256_mullo_epi32(a, b); }
  static ULMOX_OPS_AVX2 R Gather(const uint32_t* base, R index) {
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), index, 4);
  }
  static ULMOX_OPS_AVX2 R Lo8(R v) { return _mm256_unpacklo_epi8(v, _mm256_setzero_si256()); }
  static ULMOX_OPS_AVX2 R Hi8(R v) { return _mm256_unpackhi_epi8(v, _mm256_setzero_si256()); }
  static ULMOX_OPS_AVX2 R Pack16(R lo, R hi) { return _mm256_packus_epi16(lo, hi); }
  static ULMOX_OPS_AVX2 R SpreadLo(R v) {
    R twice = _mm256_or_si256(v, _mm256_slli_epi32(v, 16));
    return _mm256_unpacklo_epi32(twice, twice);
  }
  static ULMOX_OPS_AVX2 R SpreadHi(R v) {
    R twice = _mm256_or_si256(v, _mm256_slli_epi32(v, 16));
    return _mm256_unpackhi_epi32(twice, twice);
  }
  static ULMOX_OPS_AVX2 R Add16(R a, R b) { return _mm256_add_epi16(a, b); }
  static ULMOX_OPS_AVX2 R Sub16(R a, R b) { return _mm256_sub_epi16(a, b); }
  static ULMOX_OPS_AVX2 R Mullo16(R a, R b) { return _mm256_mullo_epi16(a, b); }
  static ULMOX_OPS_AVX2 R Times257High(R t, R times257) { return _mm256_mulhi_epu16(t, times257); }
  template <int n>
  static ULMOX_OPS_AVX2 R Srli16(R v) { return _mm256_srli_epi16(v, n); }
  static ULMOX_OPS_AVX2 R AlphaWords(R v) { return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, 0xFF), 0xFF); }
  static ULMOX_OPS_AVX2 R UnpackLo16(R a, R b) { return _mm256_unpacklo_epi16(a, b); }
  static ULMOX_OPS_AVX2 R UnpackHi16(R a, R b) { return _mm256_unpackhi_epi16(a, b); }
  static ULMOX_OPS_AVX2 R MaddPairs(R a, R b) { return _mm256_madd_epi16(a, b); }
  static ULMOX_OPS_AVX2 R Packs32(R lo, R hi) { return _mm256_packs_epi32(lo, hi); }
  static constexpr bool HasMaskedRows = true;
  struct RowEnd {
    R Mask;
    explicit ULMOX_OPS_AVX2 RowEnd(int n)
        : Mask(_mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))) {}
    ULMOX_OPS_AVX2 R Load(const void* p) const { return _mm256_maskload_epi32(static_cast<const int*>(p), Mask); }
    ULMOX_OPS_AVX2 void Store(void* p, R v) const { _mm256_maskstore_epi32(static_cast<int*>(p), Mask, v); }
  };
  static constexpr bool HasWindow = true;
  static ULMOX_OPS_AVX2 R Pick(R low, R high, R index, R second) {
    return _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(low, index), _mm256_permutevar8x32_epi32(high, index), second);
  }

};

#elif defined(ULMOX_LANES_128)

// 128-bit registers: four pixels, in wasm's own vector instructions (the x86 forms above
// would be emulated, some of them by several instructions each).
struct SoftOps128 {
  using R = v128_t;
  static constexpr int N = 4;
  static constexpr uint32_t AllLanes = 0xFFFF;
  static ULMOX_OPS R Load(const void* p) { return wasm_v128_load(p); }
  static ULMOX_OPS void Store(void* p, R v) { wasm_v128_store(p, v); }
  static ULMOX_OPS R LoadU16(const void* p) { return wasm_u32x4_load16x4(p); }
  // The low halves of the 32-bit lanes.
  static ULMOX_OPS void StoreU16(void* p, R v) {
    wasm_v128_store64_lane(p, wasm_i16x8_shuffle(v, v, 0, 2, 4, 6, 0, 2, 4, 6), 0);
  }
  static ULMOX_OPS R Zero() { return wasm_i32x4_splat(0); }
  static ULMOX_OPS R Set32(uint32_t v) { return wasm_i32x4_splat(static_cast<int32_t>(v)); }
  static ULMOX_OPS R Set16(int v) { return wasm_i16x8_splat(static_cast<int16_t>(v)); }
  static ULMOX_OPS R Set16x4(int b, int g, int r, int a) {
    return wasm_i16x8_make(static_cast<int16_t>(b), static_cast<int16_t>(g), static_cast<int16_t>(r),
                           static_cast<int16_t>(a), static_cast<int16_t>(b), static_cast<int16_t>(g),
                           static_cast<int16_t>(r), static_cast<int16_t>(a));
  }
  static ULMOX_OPS R Ramp(int32_t step) { return wasm_i32x4_make(0, step, 2 * step, 3 * step); }
  static ULMOX_OPS R And(R a, R b) { return wasm_v128_and(a, b); }
  static ULMOX_OPS R Or(R a, R b) { return wasm_v128_or(a, b); }
  static ULMOX_OPS R Select(R m, R a, R b) { return wasm_v128_bitselect(a, b, m); }
  static ULMOX_OPS uint32_t MoveMask(R v) { return static_cast<uint32_t>(wasm_i8x16_bitmask(v)); }
  // Tests of a whole register, one instruction each where the processor has one (the
  // compiler would otherwise turn some compares into unsigned ones, which take several).
  static ULMOX_OPS bool AllEqual32(R a, R b) { return !wasm_v128_any_true(wasm_v128_xor(a, b)); }
  static ULMOX_OPS bool AnySet(R v) { return wasm_v128_any_true(v); }
  template <int n>
  static ULMOX_OPS R Srli32(R v) { return wasm_u32x4_shr(v, n); }
  template <int n>
  static ULMOX_OPS R Srai32(R v) { return wasm_i32x4_shr(v, n); }
  template <int n>
  static ULMOX_OPS R Slli32(R v) { return wasm_i32x4_shl(v, n); }
  static ULMOX_OPS R Add32(R a, R b) { return wasm_i32x4_add(a, b); }
  static ULMOX_OPS R Sub32(R a, R b) { return wasm_i32x4_sub(a, b); }
  static ULMOX_OPS R Cmpeq32(R a, R b) { return wasm_i32x4_eq(a, b); }
  static ULMOX_OPS R Cmpgt32(R a, R b) { return wasm_i32x4_gt(a, b); }
  static ULMOX_OPS R Clamp32(R v, R low, R high) { return wasm_i32x4_min(wasm_i32x4_max(v, low), high); }
  static ULMOX_OPS R Mullo32(R a, R b) { return wasm_i32x4_mul(a, b); }
  static ULMOX_OPS R Gather(const uint32_t* base, R index) {
    return wasm_u32x4_make(base[wasm_i32x4_extract_lane(index, 0)], base[wasm_i32x4_extract_lane(index, 1)],
                           base[wasm_i32x4_extract_lane(index, 2)], base[wasm_i32x4_extract_lane(index, 3)]);
  }
  static ULMOX_OPS R Lo8(R v) { return wasm_u16x8_extend_low_u8x16(v); }
  static ULMOX_OPS R Hi8(R v) { return wasm_u16x8_extend_high_u8x16(v); }
  static ULMOX_OPS R Pack16(R lo, R hi) { return wasm_u8x16_narrow_i16x8(lo, hi); }
  // For lanes below 65536, as the x86 forms' results are then.
  static ULMOX_OPS R SpreadLo(R v) { return wasm_i16x8_shuffle(v, v, 0, 0, 0, 0, 2, 2, 2, 2); }
  static ULMOX_OPS R SpreadHi(R v) { return wasm_i16x8_shuffle(v, v, 4, 4, 4, 4, 6, 6, 6, 6); }
  static ULMOX_OPS R Add16(R a, R b) { return wasm_i16x8_add(a, b); }
  static ULMOX_OPS R Sub16(R a, R b) { return wasm_i16x8_sub(a, b); }
  static ULMOX_OPS R Mullo16(R a, R b) { return wasm_i16x8_mul(a, b); }
  // wasm has no high-half multiply: for t < 65281, (t × 257) >> 16 is (t + (t >> 8)) >> 8.
  static ULMOX_OPS R Times257High(R t, R) { return wasm_u16x8_shr(wasm_i16x8_add(t, wasm_u16x8_shr(t, 8)), 8); }
  template <int n>
  static ULMOX_OPS R Srli16(R v) { return wasm_u16x8_shr(v, n); }
  static ULMOX_OPS R AlphaWords(R v) { return wasm_i16x8_shuffle(v, v, 3, 3, 3, 3, 7, 7, 7, 7); }
  static ULMOX_OPS R UnpackLo16(R a, R b) { return wasm_i16x8_shuffle(a, b, 0, 8, 1, 9, 2, 10, 3, 11); }
  static ULMOX_OPS R UnpackHi16(R a, R b) { return wasm_i16x8_shuffle(a, b, 4, 12, 5, 13, 6, 14, 7, 15); }
  static ULMOX_OPS R MaddPairs(R a, R b) { return wasm_i32x4_dot_i16x8(a, b); }
  static ULMOX_OPS R Packs32(R lo, R hi) { return wasm_i16x8_narrow_i32x4(lo, hi); }
  // Row ends in place: the lanes past the row read as zero and are never written.
  static constexpr bool HasMaskedRows = true;
  struct RowEnd {
    int Count;  // 1 to 3
    explicit RowEnd(int n) : Count(n) {}
    ULMOX_OPS R Load(const void* p) const {
      if (Count == 1) return wasm_v128_load32_zero(p);
      R v = wasm_v128_load64_zero(p);
      return Count == 3 ? wasm_v128_load32_lane(static_cast<const uint32_t*>(p) + 2, v, 2) : v;
    }
    ULMOX_OPS void Store(void* p, R v) const {
      if (Count == 1) {
        wasm_v128_store32_lane(p, v, 0);
        return;
      }
      wasm_v128_store64_lane(p, v, 0);
      if (Count == 3) wasm_v128_store32_lane(static_cast<uint32_t*>(p) + 2, v, 2);
    }
  };
  // A window of 2N texels is picked from by byte shuffles of its two halves.
  static constexpr bool HasWindow = true;
  static ULMOX_OPS R Pick(R low, R high, R index, R) {
    // Byte 4i + j of lane i's texel; indices of 16 and past pick nothing from a half.
    R quad = wasm_i32x4_shl(index, 2);
    R bytes = wasm_i8x16_add(wasm_i8x16_shuffle(quad, quad, 0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12),
                             wasm_i32x4_splat(0x03020100));
    R inHigh = wasm_i8x16_sub(bytes, wasm_i8x16_splat(16));
    return wasm_v128_or(wasm_i8x16_swizzle(low, bytes), wasm_i8x16_swizzle(high, inHigh));
  }
};

#endif

#undef ULMOX_OPS
#undef ULMOX_OPS_AVX2
