// ----------------------------------------------------------------------------
// The sound library's messages while the audio device opens, in a browser: SDL's Web Audio
// output has no sound library below it whose messages would need keeping, so only SDL's
// reason for a failed open goes to the log.
// Depends on: UmLog, SDL2.
// ----------------------------------------------------------------------------
#include "../UmLog.h"
#include "../Linux/SdlShared.h"

void SdlAudioMessagesBegin() {}

int SdlAudioMessagesEnd(int result) {
  if (result != 0) {
    const char* reason = SDL_GetError();
    if (reason != nullptr && reason[0] != '\0') WriteLogFormat("SDL: %s", reason);
  }
  return result;
}
