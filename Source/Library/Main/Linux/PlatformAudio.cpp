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

// Whether the running audio library has the driver the program asks for (SDL_AUDIODRIVER,
// a list of names; none asked for means any).
bool RunsWantedDriver() {
  const char* wanted = SDL_GetHint(SDL_HINT_AUDIODRIVER);
  const char* current = SDL_GetCurrentAudioDriver();
  if (wanted == nullptr || wanted[0] == '\0') return true;
  if (current == nullptr) return false;
  size_t length = SDL_strlen(current);
  for (const char* name = wanted; *name != '\0';) {
    const char* end = SDL_strchr(name, ',');
    size_t size = end != nullptr ? static_cast<size_t>(end - name) : SDL_strlen(name);
    if (size == length && SDL_strncasecmp(name, current, length) == 0) return true;
    if (end == nullptr) break;
    name = end + 1;
  }
  return false;
}

void SDLCALL Callback(void*, Uint8* stream, int length) {
  SdlOutput.Mix(SdlOutput.Context, reinterpret_cast<int16_t*>(stream), length / 4);
}

int Open(int rate, int periodFrames, AudioMixFunction mix, void* context) {
  if (SdlOutput.Device != 0 || mix == nullptr) return -1;
  SdlAudioMessagesBegin();
  // The library is kept from one sound system to the next (see Close); only another
  // driver asked for starts it afresh.
  if (SdlOutput.LibraryUp && !RunsWantedDriver()) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    SdlOutput.LibraryUp = 0;
  }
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
  if (SdlOutput.Device == 0) return SdlAudioMessagesEnd(-1);
  return SdlAudioMessagesEnd(0);
}

int Pause(int pause) {
  if (SdlOutput.Device == 0) return -1;
  SDL_PauseAudioDevice(SdlOutput.Device, pause ? 1 : 0);
  return 0;
}

// Closes the device; the audio library stays up for the next sound system of the process.
// Ending it would wait for its device-watching thread, which sleeps 100 ms at a time (the
// ALSA driver's, with or without a device), and a shut-down has nothing to wait for.
int Close() {
  if (SdlOutput.Device == 0) return -1;
  SDL_CloseAudioDevice(SdlOutput.Device);  // waits for a callback in progress
  SdlOutput.Device = 0;
  return 0;
}

const AudioOutputFunctions SdlAudioOutput = {"SDL", Open, Pause, Close};

}  // namespace

const AudioOutputFunctions* PlatformAudioOutput() { return &SdlAudioOutput; }
