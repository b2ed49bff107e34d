// ----------------------------------------------------------------------------
// Platform interface: the audio device and its voices.
//
// A voice is one sound buffer: PCM samples (8-bit unsigned or 16-bit signed, mono or
// stereo) that the engine writes through lock and unlock, played once or looping at its own
// frequency, volume and pan, mixed with the other voices into the device's output. When no
// device can be opened a null output takes its place: nothing is heard, but play positions
// advance in real time, so sounds still end and loops still wrap.
//
// Positions and sizes are in bytes of the voice's data; volumes and pan are in hundredths of
// a decibel (volume -10000..0, pan -10000 left .. 10000 right). Every voice operation is
// safe while the device mixes on its own thread.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

struct AudioVoice;

struct AudioVoiceFormat {
  int Channels;       // 1 or 2
  int SamplesPerSec;  // 100 .. 200000
  int BitsPerSample;  // 8 or 16
};

constexpr int AudioVoiceMinFrequency = 100;
constexpr int AudioVoiceMaxFrequency = 200000;
constexpr int AudioVoiceChannelVolumes = 8;

// Opens the output at the rate (0 = 44100): 0 with a device, 1 with the null output, -1
// when already open.
int PlatformAudioOpen(int outputRate);
// Releases every voice still alive and closes the output.
int PlatformAudioClose();
int PlatformAudioIsOpen();
int PlatformAudioUsesNullOutput();
int PlatformAudioOutputRate();
// The clock of the null output in microseconds (null: the monotonic clock); tests drive it.
void PlatformAudioSetNullClock(int64_t (*microseconds)());
// Voices alive (for leak checks).
int PlatformAudioVoiceCount();

// A new stopped voice of `bytes` bytes of silence (whole sample frames); null on failure.
AudioVoice* PlatformVoiceCreate(const AudioVoiceFormat* format, int bytes);
// A second voice over the same samples with its own play state; null on failure.
AudioVoice* PlatformVoiceDuplicate(AudioVoice* source);
// Stops and frees the voice; the samples go with the last voice that shares them.
int PlatformVoiceRelease(AudioVoice* voice);

int PlatformVoicePlay(AudioVoice* voice, int loop);
int PlatformVoiceStop(AudioVoice* voice);
// 1 playing, 0 stopped, -1 for a null voice.
int PlatformVoiceIsPlaying(AudioVoice* voice);

// Writable regions for `bytes` bytes from `offset` (wrapping at the end, so the second
// region may be empty); bytes 0 means the whole buffer. -1 when the range does not fit.
int PlatformVoiceLock(AudioVoice* voice, int offset, int bytes, void** first, int* firstBytes, void** second,
                      int* secondBytes);
int PlatformVoiceUnlock(AudioVoice* voice, void* first, int firstBytes, void* second, int secondBytes);

// Playback rate in Hz; 0 means the data's own rate. -1 outside the limits above.
int PlatformVoiceSetFrequency(AudioVoice* voice, int hertz);
int PlatformVoiceGetFrequency(AudioVoice* voice);
// The play cursor, in bytes (whole frames). Setting it beyond the end is -1.
int PlatformVoiceSetPosition(AudioVoice* voice, int byteOffset);
// The play cursor and the write cursor. The mixer reads samples only as it mixes them, so
// nothing ahead of the play cursor is committed: the write cursor equals the play cursor.
int PlatformVoiceGetPosition(AudioVoice* voice, int* playCursor, int* writeCursor);
// All channels at once, or channel 0..7 (channel 0 is left, 1 right; others are kept only).
int PlatformVoiceSetVolume(AudioVoice* voice, int hundredths);
int PlatformVoiceSetChannelVolume(AudioVoice* voice, int channel, int hundredths);
int PlatformVoiceSetPan(AudioVoice* voice, int pan);
int PlatformVoiceGetFormat(AudioVoice* voice, AudioVoiceFormat* format, int* bytes);
