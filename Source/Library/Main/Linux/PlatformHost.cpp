// ----------------------------------------------------------------------------
// The host on Linux: a desktop process, which paces its own frames and leaves its log in a
// file.
// ----------------------------------------------------------------------------
#include "../PlatformHost.h"

int PlatformHostPacesFrames() { return 0; }

void PlatformHostWaitFrame() {}

int PlatformHostLogsToConsole() { return 0; }
