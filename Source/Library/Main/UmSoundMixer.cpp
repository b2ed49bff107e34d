// ----------------------------------------------------------------------------
// UmSoundMixer - the software mixer behind the audio device.
//
// Per output run the voices are summed into 32-bit accumulators and clamped to 16 bits once.
// A voice at the output rate is a plain multiply-add over its samples; any other rate steps
// through the samples in 32.32 fixed point with linear interpolation.
// Depends on: nothing but the C library.
// ----------------------------------------------------------------------------
#include "UmSoundMixer.h"

#include <cmath>
#include <cstring>

namespace {

constexpr uint64_t OneFrame = 1ull << 32;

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

// Output rate: count frames from frame `first` of the voice, no end inside.
template <int Bits, int Channels>
void MixRun(const MixVoice* v, int32_t* acc, int64_t first, int count) {
  const int gl = v->GainLeft, gr = v->GainRight;
  const uint8_t* s = v->Samples;
  for (int i = 0; i < count; ++i) {
    int64_t at = (first + i) * Channels;
    int left = SampleAt<Bits>(s, at);
    int right = Channels == 2 ? SampleAt<Bits>(s, at + 1) : left;
    acc[2 * i] += (left * gl) >> 15;
    acc[2 * i + 1] += (right * gr) >> 15;
  }
}

// One interpolated output frame from frame `index` towards `next`.
template <int Bits, int Channels>
inline void MixInterpolated(const uint8_t* s, int64_t index, int64_t next, uint64_t pos, int gl, int gr, int32_t* acc) {
  int frac = static_cast<int>((pos >> 17) & 0x7FFF);
  int l0 = SampleAt<Bits>(s, index * Channels), l1 = SampleAt<Bits>(s, next * Channels);
  int left = l0 + (((l1 - l0) * frac) >> 15);
  int right = left;
  if constexpr (Channels == 2) {
    int r0 = SampleAt<Bits>(s, index * 2 + 1), r1 = SampleAt<Bits>(s, next * 2 + 1);
    right = r0 + (((r1 - r0) * frac) >> 15);
  }
  acc[0] += (left * gl) >> 15;
  acc[1] += (right * gr) >> 15;
}

// Any other rate: returns the output frames produced (fewer than count when the voice ends).
// Runs that stay before the last frame need no end checks; the last frame interpolates
// towards the first again when looping, else holds.
template <int Bits, int Channels>
int MixResampled(MixVoice* v, int32_t* acc, int count, uint64_t step) {
  const int gl = v->GainLeft, gr = v->GainRight;
  const uint8_t* s = v->Samples;
  const int64_t frames = v->Frames;
  const uint64_t end = static_cast<uint64_t>(frames) << 32;
  const uint64_t lastFrame = end - OneFrame;
  uint64_t pos = v->Position;
  int i = 0;
  while (i < count) {
    if (pos >= end) {
      if (!v->Looping) break;
      pos %= end;
    }
    if (pos < lastFrame) {
      uint64_t safe = (lastFrame - pos + step - 1) / step;
      int run = safe < static_cast<uint64_t>(count - i) ? static_cast<int>(safe) : count - i;
      for (int k = 0; k < run; ++k, ++i, pos += step) {
        int64_t index = static_cast<int64_t>(pos >> 32);
        MixInterpolated<Bits, Channels>(s, index, index + 1, pos, gl, gr, acc + 2 * i);
      }
    } else {
      int64_t index = frames - 1;
      MixInterpolated<Bits, Channels>(s, index, v->Looping ? 0 : index, pos, gl, gr, acc + 2 * i);
      ++i;
      pos += step;
    }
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
  int64_t left = static_cast<int64_t>(MixGainFromVolume(volumeLeft)) * panLeft >> 15;
  int64_t right = static_cast<int64_t>(MixGainFromVolume(voice->Channels == 2 ? volumeRight : volumeLeft)) * panRight >> 15;
  voice->GainLeft = static_cast<int>(left);
  voice->GainRight = static_cast<int>(right);
}

void MixVoices(MixVoice* const* voices, int count, int16_t* out, int frames, int outputRate) {
  int32_t acc[MixChunkFrames * 2];
  for (int start = 0; start < frames; start += MixChunkFrames) {
    int run = frames - start < MixChunkFrames ? frames - start : MixChunkFrames;
    memset(acc, 0, sizeof(int32_t) * 2 * static_cast<size_t>(run));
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
