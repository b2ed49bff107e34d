// ----------------------------------------------------------------------------
// UmSoundMixer - the software mixer behind the audio device.
//
// Per output run the voices are summed into 32-bit accumulators and clamped to 16 bits once.
// A voice of 16-bit samples at the output rate is a multiply-add over its samples, eight
// lanes at a time where the processor has SSE2. Any other rate steps through the samples in
// 32.32 fixed point with linear interpolation into a short run of 16-bit frames, which the
// same multiply-add then adds in.
// Depends on: nothing but the C library.
// ----------------------------------------------------------------------------
#include "UmSoundMixer.h"

#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define UM_MIXER_AVX2 1
#endif

namespace {

constexpr uint64_t OneFrame = 1ull << 32;

struct MixerState {
  int Wide;  // stereo runs eight frames at a time with AVX2: -1 not decided yet, 0 off, 1 on
};
MixerState Mixer = {-1};

#ifdef UM_MIXER_AVX2
// Eight stereo frames a step: the samples widened to 32 bits and multiplied there, which
// gives the exact products of the 16-bit path. Returns the frames done (a multiple of 8).
__attribute__((target("avx2"))) int AddStereo16Avx2(const int16_t* s, int gl, int gr, int32_t* acc, int count) {
  const __m256i gains = _mm256_set_epi32(gr, gl, gr, gl, gr, gl, gr, gl);
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    __m256i a = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i)));
    __m256i b = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i + 8)));
    a = _mm256_srai_epi32(_mm256_mullo_epi32(a, gains), MixGainBits);
    b = _mm256_srai_epi32(_mm256_mullo_epi32(b, gains), MixGainBits);
    __m256i* at = reinterpret_cast<__m256i*>(acc + 2 * i);
    _mm256_storeu_si256(at, _mm256_add_epi32(_mm256_loadu_si256(at), a));
    _mm256_storeu_si256(at + 1, _mm256_add_epi32(_mm256_loadu_si256(at + 1), b));
  }
  return i;
}
#endif

template <int Bits>
inline int SampleAt(const uint8_t* samples, int64_t index) {
  if constexpr (Bits == 8) {
    return (static_cast<int>(samples[index]) - 128) << 8;
  } else {
    return reinterpret_cast<const int16_t*>(samples)[index];
  }
}

uint64_t StepOf(const MixVoice* v, int outputRate) {
  int rate = v->Frequency > 0 ? v->Frequency : v->SourceRate;
  if (rate <= 0 || outputRate <= 0) return OneFrame;
  return (static_cast<uint64_t>(rate) << 32) / static_cast<uint64_t>(outputRate);
}

// Adds count stereo frames of 16-bit samples (mono: one sample per frame, to both sides)
// with the voice's gains into acc.
template <int Channels>
void AddFrames16(const int16_t* s, int gl, int gr, int32_t* acc, int count) {
  int i = 0;
#ifdef UM_MIXER_AVX2
  if (Channels == 2 && Mixer.Wide > 0) i = AddStereo16Avx2(s, gl, gr, acc, count);
#endif
#ifdef __SSE2__
  // Four frames, eight 16 x 16 products widened to 32 bits, shifted and added.
  const __m128i gains = _mm_set_epi16(static_cast<short>(gr), static_cast<short>(gl), static_cast<short>(gr),
                                      static_cast<short>(gl), static_cast<short>(gr), static_cast<short>(gl),
                                      static_cast<short>(gr), static_cast<short>(gl));
  for (; i + 4 <= count; i += 4) {
    __m128i x;
    if constexpr (Channels == 2) {
      x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i));
    } else {
      __m128i m = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i));
      x = _mm_unpacklo_epi16(m, m);
    }
    __m128i lo = _mm_mullo_epi16(x, gains), hi = _mm_mulhi_epi16(x, gains);
    __m128i p0 = _mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), MixGainBits);
    __m128i p1 = _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), MixGainBits);
    __m128i* a = reinterpret_cast<__m128i*>(acc + 2 * i);
    _mm_storeu_si128(a, _mm_add_epi32(_mm_loadu_si128(a), p0));
    _mm_storeu_si128(a + 1, _mm_add_epi32(_mm_loadu_si128(a + 1), p1));
  }
#endif
  for (; i < count; ++i) {
    int left = s[i * Channels];
    int right = Channels == 2 ? s[i * Channels + 1] : left;
    acc[2 * i] += (left * gl) >> MixGainBits;
    acc[2 * i + 1] += (right * gr) >> MixGainBits;
  }
}

// Output rate: count frames from frame `first` of the voice, no end inside.
template <int Bits, int Channels>
void MixRun(const MixVoice* v, int32_t* acc, int64_t first, int count) {
  const int gl = v->GainLeft, gr = v->GainRight;
  if constexpr (Bits == 16) {
    AddFrames16<Channels>(reinterpret_cast<const int16_t*>(v->Samples) + first * Channels, gl, gr, acc, count);
  } else {
    const uint8_t* s = v->Samples;
    for (int i = 0; i < count; ++i) {
      int64_t at = (first + i) * Channels;
      int left = SampleAt<Bits>(s, at);
      int right = Channels == 2 ? SampleAt<Bits>(s, at + 1) : left;
      acc[2 * i] += (left * gl) >> MixGainBits;
      acc[2 * i + 1] += (right * gr) >> MixGainBits;
    }
  }
}

// The interpolation weight of the next frame: 14 bits of the position's fraction.
constexpr int MixFractionBits = 14;
inline int FractionOf(uint64_t pos) { return static_cast<int>((pos >> (32 - MixFractionBits)) & ((1 << MixFractionBits) - 1)); }

// One interpolated frame from frame `index` towards `next`, into out (stereo).
template <int Bits, int Channels>
inline void Interpolate(const uint8_t* s, int64_t index, int64_t next, uint64_t pos, int16_t* out) {
  int frac = FractionOf(pos);
  int l0 = SampleAt<Bits>(s, index * Channels), l1 = SampleAt<Bits>(s, next * Channels);
  int left = l0 + (((l1 - l0) * frac) >> MixFractionBits);
  int right = left;
  if constexpr (Channels == 2) {
    int r0 = SampleAt<Bits>(s, index * 2 + 1), r1 = SampleAt<Bits>(s, next * 2 + 1);
    right = r0 + (((r1 - r0) * frac) >> MixFractionBits);
  }
  out[0] = static_cast<int16_t>(left);
  out[1] = static_cast<int16_t>(right);
}

// n interpolated frames, none of them the voice's last (so frame index + 1 is always there).
template <int Bits, int Channels>
inline uint64_t InterpolateRun(const uint8_t* s, uint64_t pos, uint64_t step, int n, int16_t* out) {
  int k = 0;
#ifdef __SSE2__
  if constexpr (Bits == 16) {
    // Two frames per register: each frame's sample and its successor side by side, weighed
    // by (1 - f, f) in one multiply-add, the sums packed back to 16 bits.
    const int16_t* p = reinterpret_cast<const int16_t*>(s);
    // The fractions of four frames at once from the low 32 bits of their positions.
    const uint32_t stepLow = static_cast<uint32_t>(step);
    __m128i low = _mm_set_epi32(static_cast<int>(static_cast<uint32_t>(pos) + 3 * stepLow),
                                static_cast<int>(static_cast<uint32_t>(pos) + 2 * stepLow),
                                static_cast<int>(static_cast<uint32_t>(pos) + stepLow), static_cast<int>(pos));
    const __m128i lowStep = _mm_set1_epi32(static_cast<int>(4 * stepLow));
    const __m128i one = _mm_set1_epi16(1 << MixFractionBits);
    for (; k + 4 <= n; k += 4) {
      __m128i f = _mm_srli_epi32(low, 32 - MixFractionBits);
      f = _mm_packs_epi32(f, f);
      __m128i w = _mm_unpacklo_epi16(_mm_sub_epi16(one, f), f);  // (1 - f, f) for frames 0..3
      __m128i weights[2] = {_mm_unpacklo_epi32(w, w), _mm_unpackhi_epi32(w, w)};
      low = _mm_add_epi32(low, lowStep);
      __m128i sums[2];
      for (int half = 0; half < 2; ++half) {
        int64_t i0 = static_cast<int64_t>(pos >> 32);
        pos += step;
        int64_t i1 = static_cast<int64_t>(pos >> 32);
        pos += step;
        __m128i pairs;
        if constexpr (Channels == 2) {
          // l0 r0 l1 r1 of each frame, reordered to l0 l1 r0 r1.
          __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * i0));
          __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * i1));
          pairs = _mm_shufflehi_epi16(_mm_shufflelo_epi16(_mm_unpacklo_epi64(a, b), _MM_SHUFFLE(3, 1, 2, 0)),
                                      _MM_SHUFFLE(3, 1, 2, 0));
        } else {
          // s0 s1 of each frame, twice (left and right are the same).
          int32_t a, b;
          memcpy(&a, p + i0, 4);
          memcpy(&b, p + i1, 4);
          pairs = _mm_set_epi32(b, b, a, a);
        }
        sums[half] = _mm_srai_epi32(_mm_madd_epi16(pairs, weights[half]), MixFractionBits);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k), _mm_packs_epi32(sums[0], sums[1]));
    }
  }
#endif
  for (; k < n; ++k, pos += step) {
    int64_t index = static_cast<int64_t>(pos >> 32);
    Interpolate<Bits, Channels>(s, index, index + 1, pos, out + 2 * k);
  }
  return pos;
}

// Any other rate: returns the output frames produced (fewer than count when the voice ends).
// The frames are interpolated into a short stereo run first and added with the gains after.
// Runs that stay before the last frame need no end checks; the last frame interpolates
// towards the first again when looping, else holds.
template <int Bits, int Channels>
int MixResampled(MixVoice* v, int32_t* acc, int count, uint64_t step) {
  const uint8_t* s = v->Samples;
  const int64_t frames = v->Frames;
  const uint64_t end = static_cast<uint64_t>(frames) << 32;
  const uint64_t lastFrame = end - OneFrame;
  int16_t run[MixChunkFrames * 2];
  uint64_t pos = v->Position;
  int i = 0;
  while (i < count) {
    if (pos >= end) {
      if (!v->Looping) break;
      pos %= end;
    }
    int made = 0;
    if (pos < lastFrame) {
      uint64_t safe = (lastFrame - pos + step - 1) / step;
      int n = safe < static_cast<uint64_t>(count - i) ? static_cast<int>(safe) : count - i;
      if (n > MixChunkFrames) n = MixChunkFrames;
      pos = InterpolateRun<Bits, Channels>(s, pos, step, n, run);
      made = n;
    } else {
      Interpolate<Bits, Channels>(s, frames - 1, v->Looping ? 0 : frames - 1, pos, run);
      pos += step;
      made = 1;
    }
    AddFrames16<2>(run, v->GainLeft, v->GainRight, acc + 2 * i, made);
    i += made;
  }
  v->Position = pos;
  return i;
}

template <int Bits, int Channels>
void MixVoiceInto(MixVoice* v, int32_t* acc, int frames, int outputRate) {
  uint64_t step = StepOf(v, outputRate);
  const uint64_t end = static_cast<uint64_t>(v->Frames) << 32;
  int done = 0;
  while (done < frames && v->Playing) {
    if (v->Position >= end) {
      if (!v->Looping || end == 0) {
        v->Playing = 0;
        v->Position = 0;
        break;
      }
      v->Position %= end;
    }
    if (step == OneFrame && (v->Position & (OneFrame - 1)) == 0) {
      int64_t index = static_cast<int64_t>(v->Position >> 32);
      int64_t left = v->Frames - index;
      int count = frames - done < left ? frames - done : static_cast<int>(left);
      MixRun<Bits, Channels>(v, acc + 2 * done, index, count);
      v->Position += static_cast<uint64_t>(count) << 32;
      done += count;
    } else {
      done += MixResampled<Bits, Channels>(v, acc + 2 * done, frames - done, step);
    }
    // A voice that has just played its last sample stops now, not at the next run.
    if (v->Position >= end && !v->Looping) {
      v->Playing = 0;
      v->Position = 0;
    }
  }
}

// Asks the cache for the samples that the voice's next `frames` output frames read.
void PrefetchRun(const MixVoice* v, int frames, int outputRate) {
  if (v->Samples == nullptr || v->Frames <= 0) return;
  const int blockAlign = v->Channels * v->Bits / 8;
  int64_t first = static_cast<int64_t>(v->Position >> 32);
  int64_t count = static_cast<int64_t>((static_cast<unsigned __int128>(StepOf(v, outputRate)) * static_cast<uint64_t>(frames)) >> 32) + 2;
  if (first + count > v->Frames) count = v->Frames - first;
  const uint8_t* p = v->Samples + first * blockAlign;
  for (int64_t at = 0; at < count * blockAlign; at += 64) __builtin_prefetch(p + at);
}

void MixOne(MixVoice* v, int32_t* acc, int frames, int outputRate) {
  if (v->Samples == nullptr || v->Frames <= 0) {
    v->Playing = 0;
    v->Position = 0;
    return;
  }
  if (v->Bits == 8) {
    if (v->Channels == 2) MixVoiceInto<8, 2>(v, acc, frames, outputRate);
    else MixVoiceInto<8, 1>(v, acc, frames, outputRate);
  } else {
    if (v->Channels == 2) MixVoiceInto<16, 2>(v, acc, frames, outputRate);
    else MixVoiceInto<16, 1>(v, acc, frames, outputRate);
  }
}

}  // namespace

int MixGainFromVolume(int hundredths) {
  if (hundredths <= -10000) return 0;
  if (hundredths >= 0) return MixUnityGain;
  return static_cast<int>(std::lround(std::pow(10.0, hundredths / 2000.0) * MixUnityGain));
}

void MixPanGains(int pan, int* left, int* right) {
  *left = MixUnityGain;
  *right = MixUnityGain;
  if (pan > 0) *left = MixGainFromVolume(-pan);
  if (pan < 0) *right = MixGainFromVolume(pan);
}

void MixComputeGains(MixVoice* voice, int volumeLeft, int volumeRight, int pan) {
  int panLeft, panRight;
  MixPanGains(pan, &panLeft, &panRight);
  int64_t left = static_cast<int64_t>(MixGainFromVolume(volumeLeft)) * panLeft >> MixGainBits;
  int64_t right =
      static_cast<int64_t>(MixGainFromVolume(voice->Channels == 2 ? volumeRight : volumeLeft)) * panRight >> MixGainBits;
  voice->GainLeft = static_cast<int>(left);
  voice->GainRight = static_cast<int>(right);
}

void MixVoices(MixVoice* const* voices, int count, int16_t* out, int frames, int outputRate) {
  if (Mixer.Wide < 0) SetMixerWideVectors(1);
  int32_t acc[MixChunkFrames * 2];
  for (int start = 0; start < frames; start += MixChunkFrames) {
    int run = frames - start < MixChunkFrames ? frames - start : MixChunkFrames;
    memset(acc, 0, sizeof(int32_t) * 2 * static_cast<size_t>(run));
    // Every voice's samples are asked for first, so that their fetches from memory overlap
    // instead of each voice stalling on its own.
    for (int i = 0; i < count; ++i) {
      if (voices[i] != nullptr && voices[i]->Playing) PrefetchRun(voices[i], run, outputRate);
    }
    for (int i = 0; i < count; ++i) {
      if (voices[i] != nullptr && voices[i]->Playing) MixOne(voices[i], acc, run, outputRate);
    }
    int16_t* dest = out + 2 * start;
    for (int i = 0; i < run * 2; ++i) {
      int32_t v = acc[i];
      dest[i] = static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
    }
  }
}

void AdvanceMixVoice(MixVoice* voice, int64_t frames, int outputRate) {
  if (!voice->Playing || frames <= 0) return;
  const uint64_t end = static_cast<uint64_t>(voice->Frames) << 32;
  unsigned __int128 pos = static_cast<unsigned __int128>(voice->Position) +
                          static_cast<unsigned __int128>(StepOf(voice, outputRate)) * static_cast<uint64_t>(frames);
  if (pos < end) {
    voice->Position = static_cast<uint64_t>(pos);
  } else if (voice->Looping && end > 0) {
    voice->Position = static_cast<uint64_t>(pos % end);
  } else {
    voice->Playing = 0;
    voice->Position = 0;
  }
}

int SetMixerWideVectors(int on) {
  int was = Mixer.Wide > 0;
#ifdef UM_MIXER_AVX2
  Mixer.Wide = on && __builtin_cpu_supports("avx2") ? 1 : 0;
#else
  (void)on;
  Mixer.Wide = 0;
#endif
  return was;
}
