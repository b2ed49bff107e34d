// ----------------------------------------------------------------------------
// PlatformAudio (Linux) - voices mixed by our own mixer into an SDL2 audio device.
//
// The SDL callback mixes the voices on the play list under the audio lock; every voice
// operation takes the same lock, so a voice can be stopped or released while it plays.
// Nothing in the callback allocates. Without a device the null output moves the playing
// voices on by the frames that the clock says have passed, each time a voice is touched.
// Depends on: UmMemory, UmBaseFunc (TracedLock), UmSoundMixer, PlatformClock, SDL2.
// ----------------------------------------------------------------------------
#include "../PlatformAudio.h"

#include <SDL.h>

#include <cstring>

#include "../PlatformClock.h"
#include "../UmBaseFunc.h"
#include "../UmMemory.h"
#include "../UmSoundMixer.h"
#include "SdlShared.h"

namespace {

struct SharedSamples {
  int RefCount;
  int Bytes;
  uint8_t* Data;
};

}  // namespace

struct AudioVoice {
  MixVoice Mix;  // first, so that the play list of MixVoice pointers leads back here
  SharedSamples* Samples;
  AudioVoiceFormat Format;
  int BlockAlign;
  int Volumes[AudioVoiceChannelVolumes];
  int Pan;
  int InPlayList;
  AudioVoice* Older;
  AudioVoice* Newer;
};

namespace {

constexpr int DefaultOutputRate = 44100;
constexpr int DeviceBufferFrames = 1024;

struct PlatformAudioState {
  int Open;
  int NullOutput;
  int Rate;
  int SdlStarted;
  SDL_AudioDeviceID Device;
  AudioVoice* Newest;
  int VoiceCount;
  MixVoice** PlayList;  // voices that may be playing; the mixer drops those that stopped
  int PlayCount;
  int PlayCapacity;
  int64_t (*NullClock)();
  int64_t NullStart;
  int64_t NullFramesDone;
};

PlatformAudioState Audio;
TracedLock AudioLock;

int64_t MonotonicMicroseconds() {
  int64_t ticks = PlatformCounterTicks();
  int64_t frequency = PlatformCounterFrequency();
  return frequency > 0 ? static_cast<int64_t>(static_cast<__int128>(ticks) * 1000000 / frequency) : 0;
}

int64_t NullNow() { return Audio.NullClock != nullptr ? Audio.NullClock() : MonotonicMicroseconds(); }

// Drops the voices that are no longer playing from the play list (no allocation).
void CompactPlayList() {
  int kept = 0;
  for (int i = 0; i < Audio.PlayCount; ++i) {
    MixVoice* mix = Audio.PlayList[i];
    if (mix->Playing) {
      Audio.PlayList[kept++] = mix;
    } else {
      reinterpret_cast<AudioVoice*>(mix)->InPlayList = 0;
    }
  }
  Audio.PlayCount = kept;
}

// Under the lock: the null output catches up with the clock.
void CatchUpNullOutput() {
  if (!Audio.Open || !Audio.NullOutput) return;
  int64_t elapsed = NullNow() - Audio.NullStart;
  if (elapsed < 0) return;
  int64_t target = static_cast<int64_t>(static_cast<__int128>(elapsed) * Audio.Rate / 1000000);
  int64_t frames = target - Audio.NullFramesDone;
  if (frames <= 0) return;
  Audio.NullFramesDone = target;
  for (int i = 0; i < Audio.PlayCount; ++i) AdvanceMixVoice(Audio.PlayList[i], frames, Audio.Rate);
  CompactPlayList();
}

void SDLCALL MixCallback(void*, Uint8* stream, int length) {
  UM_LOCK(&AudioLock);
  MixVoices(Audio.PlayList, Audio.PlayCount, reinterpret_cast<int16_t*>(stream), length / 4, Audio.Rate);
  CompactPlayList();
  UM_UNLOCK(&AudioLock);
}

// Opens the SDL device; 0, or -1 (the null output takes over).
int OpenDevice(int rate) {
  SdlAudioMessagesBegin();
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return SdlAudioMessagesEnd(-1);
  Audio.SdlStarted = 1;
  SDL_AudioSpec want, have;
  SDL_zero(want);
  want.freq = rate;
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = DeviceBufferFrames;
  want.callback = MixCallback;
  Audio.Device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  // Without a device the audio library stays up until the output closes: ending it waits
  // for its device-watching thread, which sleeps 100 ms at a time, and start-up should not.
  if (Audio.Device == 0) return SdlAudioMessagesEnd(-1);
  return SdlAudioMessagesEnd(0);
}

void FreeVoice(AudioVoice* voice) {
  if (voice->Samples != nullptr && --voice->Samples->RefCount == 0) {
    UM_FREE(voice->Samples->Data);
    UM_FREE(voice->Samples);
  }
  UM_FREE(voice);
}

// Under the lock: unlinks the voice from the voice list and the play list.
void UnlinkVoice(AudioVoice* voice) {
  if (voice->InPlayList) {
    int kept = 0;
    for (int i = 0; i < Audio.PlayCount; ++i) {
      if (Audio.PlayList[i] != &voice->Mix) Audio.PlayList[kept++] = Audio.PlayList[i];
    }
    Audio.PlayCount = kept;
    voice->InPlayList = 0;
  }
  if (voice->Older != nullptr) voice->Older->Newer = voice->Newer;
  if (voice->Newer != nullptr) voice->Newer->Older = voice->Older;
  if (Audio.Newest == voice) Audio.Newest = voice->Older;
  --Audio.VoiceCount;
}

void LinkVoice(AudioVoice* voice) {
  voice->Older = Audio.Newest;
  voice->Newer = nullptr;
  if (Audio.Newest != nullptr) Audio.Newest->Newer = voice;
  Audio.Newest = voice;
  ++Audio.VoiceCount;
}

void UpdateGains(AudioVoice* voice) { MixComputeGains(&voice->Mix, voice->Volumes[0], voice->Volumes[1], voice->Pan); }

// Every voice operation starts here: the lock, and the null output brought up to date.
int EnterVoice(AudioVoice* voice) {
  if (voice == nullptr) return -1;
  UM_LOCK(&AudioLock);
  CatchUpNullOutput();
  return 0;
}

int LeaveVoice(int result) {
  UM_UNLOCK(&AudioLock);
  return result;
}

}  // namespace

// ---------------------------------------------------------------- The output

int PlatformAudioOpen(int outputRate) {
  UM_LOCK(&AudioLock);
  if (Audio.Open) return LeaveVoice(-1);
  UM_UNLOCK(&AudioLock);
  int rate = outputRate > 0 ? outputRate : DefaultOutputRate;
  // The device may call back as soon as it is open: the state is set up before.
  UM_LOCK(&AudioLock);
  Audio.Rate = rate;
  Audio.Open = 1;
  Audio.NullOutput = 0;
  UM_UNLOCK(&AudioLock);
  if (OpenDevice(rate) != 0) {
    UM_LOCK(&AudioLock);
    Audio.NullOutput = 1;
    Audio.NullStart = NullNow();
    Audio.NullFramesDone = 0;
    UM_UNLOCK(&AudioLock);
    return 1;
  }
  SDL_PauseAudioDevice(Audio.Device, 0);
  return 0;
}

int PlatformAudioClose() {
  if (!Audio.Open) return -1;
  // Closing the device waits for a callback in progress.
  if (Audio.Device != 0) SDL_CloseAudioDevice(Audio.Device);
  Audio.Device = 0;
  if (Audio.SdlStarted) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  Audio.SdlStarted = 0;
  UM_LOCK(&AudioLock);
  while (Audio.Newest != nullptr) {
    AudioVoice* voice = Audio.Newest;
    UnlinkVoice(voice);
    FreeVoice(voice);
  }
  if (Audio.PlayList != nullptr) UM_FREE(Audio.PlayList);
  Audio.PlayList = nullptr;
  Audio.PlayCount = 0;
  Audio.PlayCapacity = 0;
  Audio.Open = 0;
  Audio.NullOutput = 0;
  UM_UNLOCK(&AudioLock);
  return 0;
}

int PlatformAudioIsOpen() { return Audio.Open; }
int PlatformAudioUsesNullOutput() { return Audio.Open && Audio.NullOutput; }
int PlatformAudioOutputRate() { return Audio.Open ? Audio.Rate : 0; }

void PlatformAudioSetNullClock(int64_t (*microseconds)()) {
  UM_LOCK(&AudioLock);
  CatchUpNullOutput();
  Audio.NullClock = microseconds;
  // The new clock counts from now on.
  Audio.NullStart = NullNow();
  Audio.NullFramesDone = 0;
  UM_UNLOCK(&AudioLock);
}

int PlatformAudioVoiceCount() {
  UM_LOCK(&AudioLock);
  int count = Audio.VoiceCount;
  UM_UNLOCK(&AudioLock);
  return count;
}

// ---------------------------------------------------------------- Voices

AudioVoice* PlatformVoiceCreate(const AudioVoiceFormat* format, int bytes) {
  if (!Audio.Open || format == nullptr) return nullptr;
  if ((format->Channels != 1 && format->Channels != 2) || (format->BitsPerSample != 8 && format->BitsPerSample != 16) ||
      format->SamplesPerSec < AudioVoiceMinFrequency || format->SamplesPerSec > AudioVoiceMaxFrequency)
    return nullptr;
  int blockAlign = format->Channels * format->BitsPerSample / 8;
  bytes -= bytes % blockAlign;
  if (bytes <= 0) return nullptr;
  AudioVoice* voice = static_cast<AudioVoice*>(UM_CALLOC(sizeof(AudioVoice)));
  SharedSamples* samples = static_cast<SharedSamples*>(UM_CALLOC(sizeof(SharedSamples)));
  uint8_t* data = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(bytes)));
  if (voice == nullptr || samples == nullptr || data == nullptr) {
    if (voice != nullptr) UM_FREE(voice);
    if (samples != nullptr) UM_FREE(samples);
    if (data != nullptr) UM_FREE(data);
    return nullptr;
  }
  // Silence: the middle value for unsigned 8-bit samples.
  memset(data, format->BitsPerSample == 8 ? 0x80 : 0, static_cast<size_t>(bytes));
  samples->RefCount = 1;
  samples->Bytes = bytes;
  samples->Data = data;
  voice->Samples = samples;
  voice->Format = *format;
  voice->BlockAlign = blockAlign;
  voice->Mix.Samples = data;
  voice->Mix.Frames = bytes / blockAlign;
  voice->Mix.Channels = format->Channels;
  voice->Mix.Bits = format->BitsPerSample;
  voice->Mix.SourceRate = format->SamplesPerSec;
  UpdateGains(voice);
  UM_LOCK(&AudioLock);
  LinkVoice(voice);
  UM_UNLOCK(&AudioLock);
  return voice;
}

AudioVoice* PlatformVoiceDuplicate(AudioVoice* source) {
  if (source == nullptr) return nullptr;
  AudioVoice* voice = static_cast<AudioVoice*>(UM_CALLOC(sizeof(AudioVoice)));
  if (voice == nullptr) return nullptr;
  UM_LOCK(&AudioLock);
  *voice = *source;
  voice->Mix.Playing = 0;
  voice->Mix.Looping = 0;
  voice->Mix.Position = 0;
  voice->InPlayList = 0;
  ++voice->Samples->RefCount;
  LinkVoice(voice);
  UM_UNLOCK(&AudioLock);
  return voice;
}

int PlatformVoiceRelease(AudioVoice* voice) {
  if (EnterVoice(voice) != 0) return -1;
  voice->Mix.Playing = 0;
  UnlinkVoice(voice);
  UM_UNLOCK(&AudioLock);
  FreeVoice(voice);
  return 0;
}

int PlatformVoicePlay(AudioVoice* voice, int loop) {
  if (EnterVoice(voice) != 0) return -1;
  if (!voice->InPlayList) {
    if (Audio.PlayCount == Audio.PlayCapacity) {
      int capacity = Audio.PlayCapacity > 0 ? Audio.PlayCapacity * 2 : 64;
      void* grown = UM_REALLOC(Audio.PlayList, sizeof(MixVoice*) * static_cast<size_t>(capacity));
      if (grown == nullptr) return LeaveVoice(-1);
      Audio.PlayList = static_cast<MixVoice**>(grown);
      Audio.PlayCapacity = capacity;
    }
    Audio.PlayList[Audio.PlayCount++] = &voice->Mix;
    voice->InPlayList = 1;
  }
  voice->Mix.Looping = loop ? 1 : 0;
  voice->Mix.Playing = 1;
  return LeaveVoice(0);
}

int PlatformVoiceStop(AudioVoice* voice) {
  if (EnterVoice(voice) != 0) return -1;
  voice->Mix.Playing = 0;
  return LeaveVoice(0);
}

int PlatformVoiceIsPlaying(AudioVoice* voice) {
  if (EnterVoice(voice) != 0) return -1;
  return LeaveVoice(voice->Mix.Playing ? 1 : 0);
}

int PlatformVoiceLock(AudioVoice* voice, int offset, int bytes, void** first, int* firstBytes, void** second,
                      int* secondBytes) {
  if (voice == nullptr || first == nullptr || firstBytes == nullptr) return -1;
  int size = voice->Samples->Bytes;
  if (bytes == 0) {
    offset = 0;
    bytes = size;
  }
  if (offset < 0 || offset >= size || bytes < 0 || bytes > size) return -1;
  int head = size - offset < bytes ? size - offset : bytes;
  *first = voice->Samples->Data + offset;
  *firstBytes = head;
  if (bytes > head && (second == nullptr || secondBytes == nullptr)) return -1;
  if (second != nullptr) *second = bytes > head ? voice->Samples->Data : nullptr;
  if (secondBytes != nullptr) *secondBytes = bytes - head;
  return 0;
}

int PlatformVoiceUnlock(AudioVoice* voice, void* first, int firstBytes, void* second, int secondBytes) {
  if (voice == nullptr) return -1;
  // The regions must be ones that Lock handed out: inside the samples.
  const uint8_t* begin = voice->Samples->Data;
  const uint8_t* end = begin + voice->Samples->Bytes;
  const uint8_t* a = static_cast<const uint8_t*>(first);
  if (a != nullptr && (a < begin || firstBytes < 0 || firstBytes > end - a)) return -1;
  const uint8_t* b = static_cast<const uint8_t*>(second);
  if (b != nullptr && (b < begin || secondBytes < 0 || secondBytes > end - b)) return -1;
  return 0;
}

int PlatformVoiceSetFrequency(AudioVoice* voice, int hertz) {
  if (hertz != 0 && (hertz < AudioVoiceMinFrequency || hertz > AudioVoiceMaxFrequency)) return -1;
  if (EnterVoice(voice) != 0) return -1;
  voice->Mix.Frequency = hertz;
  return LeaveVoice(0);
}

int PlatformVoiceGetFrequency(AudioVoice* voice) {
  if (voice == nullptr) return -1;
  return voice->Mix.Frequency > 0 ? voice->Mix.Frequency : voice->Mix.SourceRate;
}

int PlatformVoiceSetPosition(AudioVoice* voice, int byteOffset) {
  if (voice == nullptr || byteOffset < 0 || byteOffset >= voice->Samples->Bytes) return -1;
  if (EnterVoice(voice) != 0) return -1;
  voice->Mix.Position = static_cast<uint64_t>(byteOffset / voice->BlockAlign) << 32;
  return LeaveVoice(0);
}

int PlatformVoiceGetPosition(AudioVoice* voice, int* playCursor, int* writeCursor) {
  if (EnterVoice(voice) != 0) return -1;
  int play = static_cast<int>(voice->Mix.Position >> 32) * voice->BlockAlign;
  if (play >= voice->Samples->Bytes) play = 0;
  if (playCursor != nullptr) *playCursor = play;
  if (writeCursor != nullptr) *writeCursor = play;
  return LeaveVoice(0);
}

int PlatformVoiceSetVolume(AudioVoice* voice, int hundredths) {
  if (hundredths < -10000 || hundredths > 0) return -1;
  if (EnterVoice(voice) != 0) return -1;
  for (int& volume : voice->Volumes) volume = hundredths;
  UpdateGains(voice);
  return LeaveVoice(0);
}

int PlatformVoiceSetChannelVolume(AudioVoice* voice, int channel, int hundredths) {
  if (channel < 0 || channel >= AudioVoiceChannelVolumes || hundredths < -10000 || hundredths > 0) return -1;
  if (EnterVoice(voice) != 0) return -1;
  voice->Volumes[channel] = hundredths;
  UpdateGains(voice);
  return LeaveVoice(0);
}

int PlatformVoiceSetPan(AudioVoice* voice, int pan) {
  if (pan < -10000 || pan > 10000) return -1;
  if (EnterVoice(voice) != 0) return -1;
  voice->Pan = pan;
  UpdateGains(voice);
  return LeaveVoice(0);
}

int PlatformVoiceGetFormat(AudioVoice* voice, AudioVoiceFormat* format, int* bytes) {
  if (voice == nullptr) return -1;
  if (format != nullptr) *format = voice->Format;
  if (bytes != nullptr) *bytes = voice->Samples->Bytes;
  return 0;
}
