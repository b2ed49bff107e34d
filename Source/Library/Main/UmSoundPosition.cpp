// ----------------------------------------------------------------------------
// UmSoundPosition - a sound's length and play position, in milliseconds and in the sound's
// own samples (sample frames of its decoded data), and seeking.
//
// A static sound's position is that of the buffer played last: the one the next StartSound
// with top-position flag 0 takes its position from. A stream's is what its ring plays now
// (UmSoundStream). Positions count the data, so they do not depend on the playback
// frequency.
// Depends on: UmSound, UmSoundDevice.
// ----------------------------------------------------------------------------
#include "../Ulmox.h"
#include "UmSound.h"
#include "UmSoundDevice.h"

namespace {

// Samples in all; -1 for a bad handle or a length that is not known.
int TotalSamplesOf(SoundHandleData* s) {
  int block = s->Format.nBlockAlign;
  if (block == 0) return -1;
  if (!s->IsStream) return s->BufferCount > 0 ? s->PcmSize / block : -1;
  // A renderer that cannot say its length counts as the largest total.
  return s->EntryCount > 0 && s->TotalSamples > 0 && s->TotalSamples < 0x7FFFFFFF ? s->TotalSamples : -1;
}

AudioVoice* LastPlayedVoice(SoundHandleData* s) {
  return s->BufferCount > 0 ? s->Buffers[s->CurrentBuffer].Voice : nullptr;
}

int SamplesToMs(SoundHandleData* s, int64_t samples) {
  return samples < 0 ? -1 : static_cast<int>(samples * 1000 / s->Format.nSamplesPerSec);
}

}  // namespace

int GetSoundTotalSamples(int handle) {
  SoundHandleData* s = LookupSound(handle);
  return s != nullptr ? TotalSamplesOf(s) : -1;
}

int GetSoundCurrentSample(int handle) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr || s->Format.nBlockAlign == 0) return -1;
  if (s->IsStream) return GetStreamPosition(s);
  int cursor = 0;
  if (AudioVoiceGetPosition(LastPlayedVoice(s), &cursor, nullptr) != 0) return -1;
  return cursor / s->Format.nBlockAlign;
}

int SetSoundCurrentSample(int sample, int handle) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr) return -1;
  int total = TotalSamplesOf(s);
  if (total < 0 || sample < 0 || sample >= total) return -1;
  if (s->IsStream) return SeekStream(s, sample);
  return AudioVoiceSetPosition(LastPlayedVoice(s), sample * s->Format.nBlockAlign);
}

int GetSoundTotalTime(int handle) {
  SoundHandleData* s = LookupSound(handle);
  return s != nullptr && s->Format.nSamplesPerSec > 0 ? SamplesToMs(s, TotalSamplesOf(s)) : -1;
}

int GetSoundCurrentTime(int handle) {
  SoundHandleData* s = LookupSound(handle);
  return s != nullptr && s->Format.nSamplesPerSec > 0 ? SamplesToMs(s, GetSoundCurrentSample(handle)) : -1;
}

int SetSoundCurrentTime(int ms, int handle) {
  SoundHandleData* s = LookupSound(handle);
  if (s == nullptr || ms < 0 || s->Format.nSamplesPerSec == 0) return -1;
  int64_t sample = static_cast<int64_t>(ms) * s->Format.nSamplesPerSec / 1000;
  if (sample > 0x7FFFFFFF) return -1;
  return SetSoundCurrentSample(static_cast<int>(sample), handle);
}
