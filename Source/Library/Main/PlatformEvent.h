// ----------------------------------------------------------------------------
// Platform interface: manual-reset events (a flag that threads wait for).
// ----------------------------------------------------------------------------
#pragma once

struct PlatformEvent;
// Starts signalled or not; null if the OS refuses.
PlatformEvent* PlatformEventCreate(int signalled);
void PlatformEventDestroy(PlatformEvent* event);
void PlatformEventSet(PlatformEvent* event);
void PlatformEventReset(PlatformEvent* event);
// Waits until signalled; timeoutMs < 0 waits without limit. 1 signalled, 0 timed out.
int PlatformEventWait(PlatformEvent* event, int timeoutMs);
int PlatformEventIsSet(PlatformEvent* event);
