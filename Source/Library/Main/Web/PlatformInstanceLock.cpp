// ----------------------------------------------------------------------------
// The double-launch marker in a browser: every page is a program of its own with its own
// memory and files, so a second tab of the same game is no second instance of anything this
// one holds. The marker is always taken.
// ----------------------------------------------------------------------------
#include "../PlatformWindow.h"

int PlatformInstanceLockTake(const char*) { return 1; }

void PlatformInstanceLockRelease() {}
