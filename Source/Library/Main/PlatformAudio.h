// ----------------------------------------------------------------------------
// Platform interface: the audio output.
//
// An output is only a sink: opened at a rate, it calls the mix function from a thread of its
// own whenever it wants more 16-bit stereo frames, until it is closed. Voices, their samples,
// the mixer and the silent output all live on our side (UmSoundDevice); a back end fills
// this table and nothing more. A test may hand the core a table of its own.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

// Fills `frames` interleaved 16-bit stereo frames of out (native byte order).
typedef void (*AudioMixFunction)(void* context, int16_t* out, int frames);

struct AudioOutputFunctions {
  const char* Name;
  // Opens the output at the rate with a period of about periodFrames frames and starts it
  // paused; 0, or -1 when there is no device.
  int (*Open)(int rate, int periodFrames, AudioMixFunction mix, void* context);
  // 1 stops calling the mix function (the device plays silence), 0 starts it again.
  int (*Pause)(int pause);
  // Closes the output; a mix call in progress has ended when this returns. Also called after
  // an Open that failed, to release what that left behind (then -1).
  int (*Close)();
};

// The platform's output (SDL audio on Linux).
const AudioOutputFunctions* PlatformAudioOutput();
