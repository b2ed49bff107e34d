// ----------------------------------------------------------------------------
// UmSoundDevice - the audio core: the output, voices and the play list.
//
// A voice is one sound buffer: PCM samples (8-bit unsigned or 16-bit signed, mono or
// stereo) that the engine writes through lock and unlock, played once or looping at its own
// frequency, volume and pan, mixed with the other voices into the output by our own mixer.
// The output is a platform back end (PlatformAudio.h) or the silent output of this module:
// nothing is heard, but play positions advance with a clock (real time, or one that a test
// moves), so sounds still end, loops still wrap and streams are still refilled. The silent
// output is used when asked for, and when no device opens.
//
// Positions and sizes are in bytes of the voice's data; volumes and pan are in hundredths of
// a decibel (volume -10000..0, pan -10000 left .. 10000 right). Every voice operation is
// safe while the output mixes on its own thread.
// Depends on: UmMemory, UmBaseFunc (TracedLock), UmSoundMixer, PlatformClock, PlatformAudio.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

struct AudioVoice;
struct AudioOutputFunctions;

struct AudioVoiceFormat {
  int Channels;       // 1 or 2
  int SamplesPerSec;  // 100 .. 200000
  int BitsPerSample;  // 8 or 16
};

constexpr int AudioVoiceMinFrequency = 100;
constexpr int AudioVoiceMaxFrequency = 200000;
constexpr int AudioVoiceChannelVolumes = 8;
// Frames the output mixes per call (about 23 ms at 44100 Hz).
constexpr int AudioOutputPeriodFrames = 1024;

// ---------------------------------------------------------------- The output
// Opens the output at the rate (0 = 44100): 0 with a device, 1 with the silent output
// (asked for with silent = 1, or no device opened), -1 when already open.
int AudioOutputOpen(int outputRate, int silent);
// Releases every voice still alive and closes the output.
int AudioOutputClose();
int AudioOutputIsOpen();
int AudioOutputIsSilent();
int AudioOutputRate();
// The back end tried by AudioOutputOpen; null restores the platform's.
void SetAudioOutputBackEnd(const AudioOutputFunctions* functions);
// The silent output's clock in microseconds (null: the monotonic clock).
void SetSilentOutputClock(int64_t (*microseconds)());
// With a sink, the silent output mixes what it plays and hands the frames over (16-bit
// stereo), so that its sound can be checked; null stops that.
void SetSilentOutputCapture(void (*sink)(void* context, const int16_t* frames, int count), void* context);
// Brings the silent output up to its clock (every voice operation does it too).
void AudioOutputCatchUp();
// Voices alive (for leak checks).
int AudioVoiceCount();

// ---------------------------------------------------------------- Voices
// A new stopped voice of `bytes` bytes of silence (whole sample frames); null on failure.
AudioVoice* AudioVoiceCreate(const AudioVoiceFormat* format, int bytes);
// A voice over samples that the caller owns and keeps until this voice and its duplicates
// are released; null on failure.
AudioVoice* AudioVoiceCreateOver(const AudioVoiceFormat* format, void* samples, int bytes);
// A second voice over the same samples with its own play state; null on failure.
AudioVoice* AudioVoiceDuplicate(AudioVoice* source);
// Stops and frees the voice; the samples go with the last voice that shares them.
int AudioVoiceRelease(AudioVoice* voice);

int AudioVoicePlay(AudioVoice* voice, int loop);
int AudioVoiceStop(AudioVoice* voice);
// 1 playing, 0 stopped, -1 for a null voice.
int AudioVoiceIsPlaying(AudioVoice* voice);
// The loop flag of the last play (0 or 1), -1 for a null voice.
int AudioVoiceIsLooping(AudioVoice* voice);

// Writable regions for `bytes` bytes from `offset` (wrapping at the end, so the second
// region may be empty); bytes 0 means the whole buffer. -1 when the range does not fit.
int AudioVoiceLock(AudioVoice* voice, int offset, int bytes, void** first, int* firstBytes, void** second,
                   int* secondBytes);
int AudioVoiceUnlock(AudioVoice* voice, void* first, int firstBytes, void* second, int secondBytes);
// Copies `bytes` into the samples from `offset` on (wrapping at the end) with the mixer kept
// out meanwhile: for writing where a playing voice may be reading. 0, or -1 when the range
// does not fit.
int AudioVoiceWrite(AudioVoice* voice, int offset, const void* data, int bytes);

// Playback rate in Hz; 0 means the data's own rate. -1 outside the limits above.
int AudioVoiceSetFrequency(AudioVoice* voice, int hertz);
int AudioVoiceGetFrequency(AudioVoice* voice);
// The play cursor, in bytes (whole frames). Setting it beyond the end is -1.
int AudioVoiceSetPosition(AudioVoice* voice, int byteOffset);
// The play cursor and the write cursor. The mixer reads samples only as it mixes them, so
// nothing ahead of the play cursor is committed: the write cursor equals the play cursor.
int AudioVoiceGetPosition(AudioVoice* voice, int* playCursor, int* writeCursor);
// All channels at once, or channel 0..7 (channel 0 is left, 1 right; others are kept only).
int AudioVoiceSetVolume(AudioVoice* voice, int hundredths);
int AudioVoiceSetChannelVolume(AudioVoice* voice, int channel, int hundredths);
int AudioVoiceSetPan(AudioVoice* voice, int pan);
int AudioVoiceGetFormat(AudioVoice* voice, AudioVoiceFormat* format, int* bytes);
