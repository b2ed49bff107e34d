// ----------------------------------------------------------------------------
// The sound library's messages while the audio device opens.
//
// SDL's ALSA back end lets ALSA look for the default device, and where there is no sound
// card ALSA writes every failed step of that search to stderr ("ALSA lib ... Unknown PCM
// default"), eight lines on each start. While the device opens, ALSA's messages are kept
// here instead. If the open fails, the last one about the opening (not about SDL's device
// watcher, which runs on a thread of its own) and SDL's own reason go to the log,
// next to the engine's line about the silent output; once the open is over, ALSA reports to
// stderr as it always does, so an error while playing stays visible.
// Depends on: UmLog, UmBaseFunc (thread ids), SDL2; libasound when installed, found at run
// time (SDL loads it the same way, so both share its error handler).
// ----------------------------------------------------------------------------
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

#include "../UmBaseFunc.h"
#include "../UmLog.h"
#include "SdlShared.h"

namespace {

// ALSA's error handler: source file, line, function, error number, printf format.
typedef void (*AlsaErrorHandler)(const char* file, int line, const char* function, int error, const char* format, ...);
typedef int (*AlsaSetErrorHandler)(AlsaErrorHandler handler);

struct AudioMessageState {
  void* Library;  // our reference to libasound while the device opens, or null
  AlsaSetErrorHandler SetHandler;
  uint32_t OpeningThread;  // SDL's device watcher reports from a thread of its own
  char LastMessage[256];
};

AudioMessageState Messages;

// Only the opening thread keeps its message, and the same thread reads it at the end: the
// message needs no lock.
void KeepAlsaMessage(const char* file, int line, const char* function, int error, const char* format, ...) {
  if (GetCurrentEngineThreadId() != Messages.OpeningThread) return;
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(Messages.LastMessage, sizeof(Messages.LastMessage), format, arguments);
  va_end(arguments);
}

}  // namespace

void SdlAudioMessagesBegin() {
  Messages.LastMessage[0] = '\0';
  Messages.OpeningThread = GetCurrentEngineThreadId();
  Messages.Library = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (Messages.Library == nullptr) return;  // no ALSA: nothing to quieten
  Messages.SetHandler = reinterpret_cast<AlsaSetErrorHandler>(dlsym(Messages.Library, "snd_lib_error_set_handler"));
  if (Messages.SetHandler != nullptr) Messages.SetHandler(KeepAlsaMessage);
}

int SdlAudioMessagesEnd(int result) {
  if (result != 0) {
    const char* reason = SDL_GetError();
    if (reason != nullptr && reason[0] != '\0') WriteLogFormat("SDL: %s", reason);
    if (Messages.LastMessage[0] != '\0') WriteLogFormat("ALSA: %s", Messages.LastMessage);
  }
  if (Messages.SetHandler != nullptr) Messages.SetHandler(nullptr);  // ALSA's own, to stderr
  Messages.SetHandler = nullptr;
  if (Messages.Library != nullptr) dlclose(Messages.Library);
  Messages.Library = nullptr;
  return result;
}
