// ----------------------------------------------------------------------------
// UmSoundDevice - the audio core: voices, their shared samples and the play list, mixed into
// a platform output or moved on by the silent output.
//
// The output's mix function mixes the voices on the play list under the audio lock; every
// voice operation takes the same lock, so a voice can be stopped or released while it plays.
// Nothing in the mix function allocates. The silent output moves the playing voices on by
// the frames that its clock says have passed, each time a voice is touched.
// Depends on: UmMemory, UmBaseFunc (TracedLock), UmSoundMixer, PlatformClock, PlatformAudio.
// ----------------------------------------------------------------------------
#include "UmSoundDevice.h"

#include <cstring>

#include "PlatformAudio.h"
#include "PlatformClock.h"
#include "UmBaseFunc.h"
#include "UmMemory.h"
#include "UmSoundMixer.h"

namespace {

// Held in common by a voice and its duplicates. The last voice released frees the record, and the
// bytes too when Owned is set. RefCount changes under the audio lock.
struct SharedSamples {
  int RefCount;
  int Bytes;
  int Owned;  // 0: the caller's memory, never freed here
  uint8_t* Data;
};

}  // namespace

// Allocated zeroed, so a new voice starts stopped, at frame 0, with volumes and pan at 0, which is
// the top of the volume range.
struct AudioVoice {
  MixVoice Mix;  // first, so that the play list of MixVoice pointers leads back here
  SharedSamples* Samples;
  AudioVoiceFormat Format;
  // Bytes in one frame: 16-bit stereo gives 2 * 16 / 8 = 4.
  int BlockAlign;
  int Volumes[AudioVoiceChannelVolumes];
  int Pan;
  // Stays 1 after a stop until the list is next compacted. It keeps a voice from being added
  // twice.
  int InPlayList;
  AudioVoice* Older;
  AudioVoice* Newer;
};

namespace {

constexpr int DefaultOutputRate = 44100;

struct AudioCoreState {
  int Open;
  int Silent;
  int Rate;
  const AudioOutputFunctions* BackEnd;  // the one opened, null for the silent output
  const AudioOutputFunctions* Chosen;   // null: the platform's
  const AudioOutputFunctions* Refused;  // tried and failed to open: closed with the output
  AudioVoice* Newest;
  int VoiceCount;
  MixVoice** PlayList;  // voices that may be playing; the mixer drops those that stopped
  int PlayCount;
  int PlayCapacity;
  int64_t (*SilentClock)();
  int64_t SilentStart;
  // Frames already accounted for since SilentStart. The difference from the clock's total is what
  // remains to be played.
  int64_t SilentFramesDone;
  void (*CaptureSink)(void* context, const int16_t* frames, int count);
  void* CaptureContext;
};

AudioCoreState Audio;
TracedLock AudioLock;

// The product is taken in 128 bits because ticks * 1000000 outgrows 64 bits: with a counter of
// 1,000,000,000 ticks per second that would happen after about two and a half hours.
int64_t MonotonicMicroseconds() {
  int64_t ticks = PlatformCounterTicks();
  int64_t frequency = PlatformCounterFrequency();
  return frequency > 0 ? static_cast<int64_t>(static_cast<__int128>(ticks) * 1000000 / frequency) : 0;
}

int64_t SilentNow() { return Audio.SilentClock != nullptr ? Audio.SilentClock() : MonotonicMicroseconds(); }

// Drops the voices that are no longer playing from the play list (no allocation).
void CompactPlayList() {
  // Compacts in place and keeps the order. Call with the audio lock held, since both the mixing
  // thread and the voice functions use the list.
  int kept = 0;
  for (int i = 0; i < Audio.PlayCount; ++i) {
    MixVoice* mix = Audio.PlayList[i];
    if (mix->Playing) {
      Audio.PlayList[kept++] = mix;
    } else {
      // The cast is valid only while Mix is the first member of AudioVoice. Clearing the flag lets
      // a later play add the voice again.
      reinterpret_cast<AudioVoice*>(mix)->InPlayList = 0;
    }
  }
  Audio.PlayCount = kept;
}

// Under the lock: the silent output catches up with its clock. With a capture sink the
// frames are really mixed, else the voices are only moved on.
void CatchUpSilentOutput() {
  if (!Audio.Open || !Audio.Silent) return;
  int64_t elapsed = SilentNow() - Audio.SilentStart;
  if (elapsed < 0) return;
  // The target comes from the whole elapsed time, not from the last step, so rounding never
  // accumulates. At 44100 Hz, 15 microseconds give 0 frames and leave the count alone; at 30
  // microseconds the total is 1.32, so one frame is due.
  int64_t target = static_cast<int64_t>(static_cast<__int128>(elapsed) * Audio.Rate / 1000000);
  int64_t frames = target - Audio.SilentFramesDone;
  if (frames <= 0) return;
  Audio.SilentFramesDone = target;
  if (Audio.CaptureSink != nullptr) {
    int16_t out[AudioOutputPeriodFrames * 2];
    while (frames > 0) {
      // Long gaps are mixed in pieces of at most one period, the size of the stack buffer. The
      // sink is called with the audio lock held.
      int run = frames < AudioOutputPeriodFrames ? static_cast<int>(frames) : AudioOutputPeriodFrames;
      MixVoices(Audio.PlayList, Audio.PlayCount, out, run, Audio.Rate);
      Audio.CaptureSink(Audio.CaptureContext, out, run);
      frames -= run;
    }
  } else {
    for (int i = 0; i < Audio.PlayCount; ++i) AdvanceMixVoice(Audio.PlayList[i], frames, Audio.Rate);
  }
  CompactPlayList();
}

// The back end's mix function: runs on the output's thread.
void MixForOutput(void*, int16_t* out, int frames) {
  // The lock is held for the whole block, so a voice cannot be released between being mixed and
  // being dropped from the list.
  UM_LOCK(&AudioLock);
  MixVoices(Audio.PlayList, Audio.PlayCount, out, frames, Audio.Rate);
  CompactPlayList();
  UM_UNLOCK(&AudioLock);
}

// Call under the lock and after UnlinkVoice, or the lists would keep a pointer to freed memory.
// The sample bytes go before the record that points to them.
void FreeVoice(AudioVoice* voice) {
  if (voice->Samples != nullptr && --voice->Samples->RefCount == 0) {
    if (voice->Samples->Owned) UM_FREE(voice->Samples->Data);
    UM_FREE(voice->Samples);
  }
  UM_FREE(voice);
}

// Under the lock: unlinks the voice from the voice list and the play list.
void UnlinkVoice(AudioVoice* voice) {
  // The play list has to lose the voice at once here, because its memory is about to be freed.
  // Waiting for the next compaction would leave a dangling entry.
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
  // When the newest voice goes, the next older one takes its place, or null when it was the last.
  if (Audio.Newest == voice) Audio.Newest = voice->Older;
  --Audio.VoiceCount;
}

// Call under the lock. Both links are overwritten, so a voice copied from another may be passed in
// with stale ones.
void LinkVoice(AudioVoice* voice) {
  voice->Older = Audio.Newest;
  voice->Newer = nullptr;
  if (Audio.Newest != nullptr) Audio.Newest->Newer = voice;
  Audio.Newest = voice;
  ++Audio.VoiceCount;
}

// Only the first two channel volumes reach the gains. Call it after each change of Volumes or Pan,
// since the mixer works from the computed gains.
void UpdateGains(AudioVoice* voice) { MixComputeGains(&voice->Mix, voice->Volumes[0], voice->Volumes[1], voice->Pan); }

// Every voice operation starts here: the lock, and the silent output brought up to date.
int EnterVoice(AudioVoice* voice) {
  // A null voice returns before the lock is taken, so a caller that gets -1 must return without
  // LeaveVoice.
  if (voice == nullptr) return -1;
  UM_LOCK(&AudioLock);
  CatchUpSilentOutput();
  return 0;
}

// The argument is evaluated before the call, so an expression reading the voice's fields is still
// read under the lock.
int LeaveVoice(int result) {
  UM_UNLOCK(&AudioLock);
  return result;
}

// The accepted formats give a block align of 1, 2 or 4, so the divisions by it elsewhere cannot
// meet a zero.
int ValidFormat(const AudioVoiceFormat* format) {
  return format != nullptr && (format->Channels == 1 || format->Channels == 2) &&
         (format->BitsPerSample == 8 || format->BitsPerSample == 16) &&
         format->SamplesPerSec >= AudioVoiceMinFrequency && format->SamplesPerSec <= AudioVoiceMaxFrequency;
}

// A voice over the samples record, linked into the voice list.
AudioVoice* MakeVoice(const AudioVoiceFormat* format, SharedSamples* samples) {
  AudioVoice* voice = static_cast<AudioVoice*>(UM_CALLOC(sizeof(AudioVoice)));
  // On failure the samples record is untouched and still belongs to the caller, which frees it.
  if (voice == nullptr) return nullptr;
  voice->Samples = samples;
  voice->Format = *format;
  voice->BlockAlign = format->Channels * format->BitsPerSample / 8;
  voice->Mix.Samples = samples->Data;
  voice->Mix.Frames = samples->Bytes / voice->BlockAlign;
  voice->Mix.Channels = format->Channels;
  voice->Mix.Bits = format->BitsPerSample;
  voice->Mix.SourceRate = format->SamplesPerSec;
  // Done before linking and without the lock, as no other thread can reach the voice yet.
  UpdateGains(voice);
  UM_LOCK(&AudioLock);
  LinkVoice(voice);
  UM_UNLOCK(&AudioLock);
  return voice;
}

}  // namespace

// ---------------------------------------------------------------- The output

int AudioOutputOpen(int outputRate, int silent) {
  UM_LOCK(&AudioLock);
  if (Audio.Open) return LeaveVoice(-1);
  // The device may call back as soon as it is open: the state is set up before.
  Audio.Rate = outputRate > 0 ? outputRate : DefaultOutputRate;
  Audio.Open = 1;
  Audio.Silent = 0;
  Audio.BackEnd = nullptr;
  Audio.Refused = nullptr;
  // The lock is released before the back end opens, because its callback takes the same lock and
  // may run straight away.
  UM_UNLOCK(&AudioLock);
  const AudioOutputFunctions* backEnd = Audio.Chosen != nullptr ? Audio.Chosen : PlatformAudioOutput();
  if (!silent && backEnd != nullptr && backEnd->Open(Audio.Rate, AudioOutputPeriodFrames, MixForOutput, nullptr) == 0) {
    Audio.BackEnd = backEnd;
    backEnd->Pause(0);
    return 0;
  }
  // A back end that failed to open is remembered so that AudioOutputClose can still close it.
  // Asking for silence leaves this null.
  if (!silent) Audio.Refused = backEnd;
  UM_LOCK(&AudioLock);
  Audio.Silent = 1;
  Audio.SilentStart = SilentNow();
  Audio.SilentFramesDone = 0;
  UM_UNLOCK(&AudioLock);
  // Result 0 means a device is playing, 1 the silent output took over, -1 the output was already
  // open.
  return 1;
}

// The back end is paused and closed before the lock is taken, since a mix call in progress may be
// waiting for that lock. The voices left are then freed, so their pointers are invalid afterwards.
// The chosen back end, silent clock and capture sink stay set for the next open.
int AudioOutputClose() {
  if (!Audio.Open) return -1;
  if (Audio.BackEnd != nullptr) {
    Audio.BackEnd->Pause(1);
    Audio.BackEnd->Close();
  } else if (Audio.Refused != nullptr) {
    Audio.Refused->Close();
    Audio.Refused = nullptr;
  }
  UM_LOCK(&AudioLock);
  Audio.BackEnd = nullptr;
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
  Audio.Silent = 0;
  UM_UNLOCK(&AudioLock);
  return 0;
}

int AudioOutputIsOpen() { return Audio.Open; }
int AudioOutputIsSilent() { return Audio.Open && Audio.Silent; }
int AudioOutputRate() { return Audio.Open ? Audio.Rate : 0; }

// Takes effect at the next AudioOutputOpen; null goes back to the platform's output.
void SetAudioOutputBackEnd(const AudioOutputFunctions* functions) { Audio.Chosen = functions; }

void SetSilentOutputClock(int64_t (*microseconds)()) {
  UM_LOCK(&AudioLock);
  // Time passed on the old clock is played out first. The two clocks may have unrelated origins,
  // so the start and the frame count are then reset together.
  CatchUpSilentOutput();
  Audio.SilentClock = microseconds;
  // The new clock counts from now on.
  Audio.SilentStart = SilentNow();
  Audio.SilentFramesDone = 0;
  UM_UNLOCK(&AudioLock);
}

void SetSilentOutputCapture(void (*sink)(void* context, const int16_t* frames, int count), void* context) {
  UM_LOCK(&AudioLock);
  // Frames due up to now go to the old sink, or just move the voices on if there was none; the new
  // sink gets only later ones.
  CatchUpSilentOutput();
  Audio.CaptureSink = sink;
  Audio.CaptureContext = context;
  UM_UNLOCK(&AudioLock);
}

void AudioOutputCatchUp() {
  UM_LOCK(&AudioLock);
  CatchUpSilentOutput();
  UM_UNLOCK(&AudioLock);
}

int AudioVoiceCount() {
  UM_LOCK(&AudioLock);
  int count = Audio.VoiceCount;
  UM_UNLOCK(&AudioLock);
  return count;
}

// ---------------------------------------------------------------- Voices

AudioVoice* AudioVoiceCreate(const AudioVoiceFormat* format, int bytes) {
  if (!Audio.Open || !ValidFormat(format)) return nullptr;
  int blockAlign = format->Channels * format->BitsPerSample / 8;
  // Cut down to whole frames: 10 bytes of 16-bit stereo become 8. Zero, negative or less than one
  // frame is refused below.
  bytes -= bytes % blockAlign;
  if (bytes <= 0) return nullptr;
  SharedSamples* samples = static_cast<SharedSamples*>(UM_CALLOC(sizeof(SharedSamples)));
  uint8_t* data = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(bytes)));
  if (samples == nullptr || data == nullptr) {
    if (samples != nullptr) UM_FREE(samples);
    if (data != nullptr) UM_FREE(data);
    return nullptr;
  }
  // Silence: the middle value for unsigned 8-bit samples.
  memset(data, format->BitsPerSample == 8 ? 0x80 : 0, static_cast<size_t>(bytes));
  *samples = SharedSamples{1, bytes, 1, data};
  AudioVoice* voice = MakeVoice(format, samples);
  if (voice == nullptr) {
    UM_FREE(data);
    UM_FREE(samples);
  }
  return voice;
}

// The samples stay in the caller's memory, which must outlive this voice and all its duplicates.
AudioVoice* AudioVoiceCreateOver(const AudioVoiceFormat* format, void* data, int bytes) {
  if (!Audio.Open || !ValidFormat(format) || data == nullptr) return nullptr;
  int blockAlign = format->Channels * format->BitsPerSample / 8;
  bytes -= bytes % blockAlign;
  if (bytes <= 0) return nullptr;
  SharedSamples* samples = static_cast<SharedSamples*>(UM_CALLOC(sizeof(SharedSamples)));
  if (samples == nullptr) return nullptr;
  *samples = SharedSamples{1, bytes, 0, static_cast<uint8_t*>(data)};
  AudioVoice* voice = MakeVoice(format, samples);
  if (voice == nullptr) UM_FREE(samples);
  return voice;
}

// The copy shares the samples and keeps format, volumes, pan and frequency, but starts stopped at
// frame 0.
AudioVoice* AudioVoiceDuplicate(AudioVoice* source) {
  if (source == nullptr) return nullptr;
  AudioVoice* voice = static_cast<AudioVoice*>(UM_CALLOC(sizeof(AudioVoice)));
  if (voice == nullptr) return nullptr;
  UM_LOCK(&AudioLock);
  *voice = *source;
  voice->Mix.Playing = 0;
  voice->Mix.Looping = 0;
  voice->Mix.Position = 0;
  // The source may be on the play list, but the copy is not. With the copied flag left at 1,
  // playing it would never add it to the list.
  voice->InPlayList = 0;
  ++voice->Samples->RefCount;
  LinkVoice(voice);
  UM_UNLOCK(&AudioLock);
  return voice;
}

int AudioVoiceRelease(AudioVoice* voice) {
  if (EnterVoice(voice) != 0) return -1;
  voice->Mix.Playing = 0;
  UnlinkVoice(voice);
  FreeVoice(voice);
  return LeaveVoice(0);
}

// Starts from the current position without rewinding. On a voice already playing it only changes
// the looping flag.
int AudioVoicePlay(AudioVoice* voice, int loop) {
  if (EnterVoice(voice) != 0) return -1;
  if (!voice->InPlayList) {
    // The list grows here, 64 entries and then doubling, so that mixing never has to allocate. If
    // growing fails, the old list stays in use and the voice is not started.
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

// Keeps the position, so a later play resumes there. The play list drops the voice at its next
// compaction.
int AudioVoiceStop(AudioVoice* voice) {
  if (EnterVoice(voice) != 0) return -1;
  voice->Mix.Playing = 0;
  return LeaveVoice(0);
}

int AudioVoiceIsPlaying(AudioVoice* voice) {
  if (EnterVoice(voice) != 0) return -1;
  return LeaveVoice(voice->Mix.Playing ? 1 : 0);
}

int AudioVoiceIsLooping(AudioVoice* voice) {
  if (EnterVoice(voice) != 0) return -1;
  return LeaveVoice(voice->Mix.Looping ? 1 : 0);
}

// Treats the samples as a ring and hands out direct pointers. With 1000 bytes, offset 900 and 300
// bytes asked, the first region is 100 bytes at 900 and the second 200 bytes at 0. Asking for 0
// bytes means the whole buffer, whatever the offset.
int AudioVoiceLock(AudioVoice* voice, int offset, int bytes, void** first, int* firstBytes, void** second,
                   int* secondBytes) {
  if (voice == nullptr || first == nullptr || firstBytes == nullptr) return -1;
  int size = voice->Samples->Bytes;
  if (bytes == 0) {
    offset = 0;
    bytes = size;
  }
  if (offset < 0 || offset >= size || bytes < 0 || bytes > size) return -1;
  int head = size - offset < bytes ? size - offset : bytes;
  // A request that wraps needs somewhere to put the second region; it is refused before any output
  // is written.
  if (bytes > head && (second == nullptr || secondBytes == nullptr)) return -1;
  *first = voice->Samples->Data + offset;
  *firstBytes = head;
  if (second != nullptr) *second = bytes > head ? voice->Samples->Data : nullptr;
  if (secondBytes != nullptr) *secondBytes = bytes - head;
  return 0;
}

// Nothing is copied back, since the regions point into the samples themselves. Only the bounds are
// checked, and a null region is accepted.
int AudioVoiceUnlock(AudioVoice* voice, void* first, int firstBytes, void* second, int secondBytes) {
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

int AudioVoiceWrite(AudioVoice* voice, int offset, const void* data, int bytes) {
  if (voice == nullptr || data == nullptr) return -1;
  int size = voice->Samples->Bytes;
  if (offset < 0 || offset >= size || bytes < 0 || bytes > size) return -1;
  int head = size - offset < bytes ? size - offset : bytes;
  const uint8_t* from = static_cast<const uint8_t*>(data);
  // Copying under the lock keeps the mixer from playing a half-written region. The part past the
  // end wraps to the start, as in AudioVoiceLock.
  EnterVoice(voice);
  memcpy(voice->Samples->Data + offset, from, static_cast<size_t>(head));
  if (bytes > head) memcpy(voice->Samples->Data, from + head, static_cast<size_t>(bytes - head));
  return LeaveVoice(0);
}

// Zero returns the voice to the rate of its format, which AudioVoiceGetFrequency then reports.
int AudioVoiceSetFrequency(AudioVoice* voice, int hertz) {
  if (hertz != 0 && (hertz < AudioVoiceMinFrequency || hertz > AudioVoiceMaxFrequency)) return -1;
  if (EnterVoice(voice) != 0) return -1;
  voice->Mix.Frequency = hertz;
  return LeaveVoice(0);
}

int AudioVoiceGetFrequency(AudioVoice* voice) {
  if (voice == nullptr) return -1;
  return voice->Mix.Frequency > 0 ? voice->Mix.Frequency : voice->Mix.SourceRate;
}

int AudioVoiceSetPosition(AudioVoice* voice, int byteOffset) {
  if (voice == nullptr || byteOffset < 0 || byteOffset >= voice->Samples->Bytes) return -1;
  if (EnterVoice(voice) != 0) return -1;
  // The position is a frame index in the upper 32 bits and a fraction in the lower. Byte 10 of
  // 16-bit stereo rounds down to frame 2, stored as 2 << 32.
  voice->Mix.Position = static_cast<uint64_t>(byteOffset / voice->BlockAlign) << 32;
  return LeaveVoice(0);
}

int AudioVoiceGetPosition(AudioVoice* voice, int* playCursor, int* writeCursor) {
  if (EnterVoice(voice) != 0) return -1;
  int play = static_cast<int>(voice->Mix.Position >> 32) * voice->BlockAlign;
  // A position at or past the end reads as 0. Both cursors get the same value.
  if (play >= voice->Samples->Bytes) play = 0;
  if (playCursor != nullptr) *playCursor = play;
  if (writeCursor != nullptr) *writeCursor = play;
  return LeaveVoice(0);
}

int AudioVoiceSetVolume(AudioVoice* voice, int hundredths) {
  if (hundredths < -10000 || hundredths > 0) return -1;
  if (EnterVoice(voice) != 0) return -1;
  // Replaces whatever AudioVoiceSetChannelVolume had set for single channels.
  for (int& volume : voice->Volumes) volume = hundredths;
  UpdateGains(voice);
  return LeaveVoice(0);
}

int AudioVoiceSetChannelVolume(AudioVoice* voice, int channel, int hundredths) {
  if (channel < 0 || channel >= AudioVoiceChannelVolumes || hundredths < -10000 || hundredths > 0) return -1;
  if (EnterVoice(voice) != 0) return -1;
  voice->Volumes[channel] = hundredths;
  UpdateGains(voice);
  return LeaveVoice(0);
}

int AudioVoiceSetPan(AudioVoice* voice, int pan) {
  if (pan < -10000 || pan > 10000) return -1;
  if (EnterVoice(voice) != 0) return -1;
  voice->Pan = pan;
  UpdateGains(voice);
  return LeaveVoice(0);
}

// Needs no lock: format and size are fixed when the voice is made.
int AudioVoiceGetFormat(AudioVoice* voice, AudioVoiceFormat* format, int* bytes) {
  if (voice == nullptr) return -1;
  if (format != nullptr) *format = voice->Format;
  if (bytes != nullptr) *bytes = voice->Samples->Bytes;
  return 0;
}
