// ----------------------------------------------------------------------------
// PlatformAudio (Linux) - the audio output over an SDL2 audio device.
//
// The device asks for 16-bit stereo at the engine's rate; SDL converts when the hardware
// wants something else. The SDL callback hands its buffer straight to the engine's mix
// function.
// Depends on: SDL2, SdlAudioMessages (the sound library's messages while the device opens).
// ----------------------------------------------------------------------------
#include "../PlatformAudio.h"

#include <SDL.h>

#include "SdlShared.h"

namespace {

struct SdlOutputState {
  SDL_AudioDeviceID Device;
  AudioMixFunction Mix;
  void* Context;
  int LibraryUp;  // the audio subsystem is started, with or without a device
};
SdlOutputState SdlOutput;

void SDLCALL Callback(void*, Uint8* stream, int length) {
  SdlOutput.Mix(SdlOutput.Context, reinterpret_cast<int16_t*>(stream), length / 4);
}

int Open(int rate, int periodFrames, AudioMixFunction mix, void* context) {
  if (SdlOutput.Device != 0 || mix == nullptr) return -1;
  SdlAudioMessagesBegin();
  if (!SdlOutput.LibraryUp) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return SdlAudioMessagesEnd(-1);
    SdlOutput.LibraryUp = 1;
  }
  SdlOutput.Mix = mix;
  SdlOutput.Context = context;
  SDL_AudioSpec want, have;
  SDL_zero(want);
  want.freq = rate;
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = static_cast<Uint16>(periodFrames);
  want.callback = Callback;
  SdlOutput.Device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  // Without a device the audio library stays up until Close: ending it waits for its
  // device-watching thread, which sleeps 100 ms at a time, and start-up should not.
  if (SdlOutput.Device == 0) return SdlAudioMessagesEnd(-1);
  return SdlAudioMessagesEnd(0);
}

int Pause(int pause) {
  if (SdlOutput.Device == 0) return -1;
  SDL_PauseAudioDevice(SdlOutput.Device, pause ? 1 : 0);
  return 0;
}

int Close() {
  int result = -1;
  if (SdlOutput.Device != 0) {
    SDL_CloseAudioDevice(SdlOutput.Device);  // waits for a callback in progress
    SdlOutput.Device = 0;
    result = 0;
  }
  if (SdlOutput.LibraryUp) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  SdlOutput.LibraryUp = 0;
  return result;
}

const AudioOutputFunctions SdlAudioOutput = {"SDL", Open, Pause, Close};

}  // namespace

const AudioOutputFunctions* PlatformAudioOutput() { return &SdlAudioOutput; }
