// ----------------------------------------------------------------------------
// Platform interface: the host the program runs in.
//
// A desktop process owns its thread: it may sleep, and it wakes when it likes. A browser page
// runs inside the browser's event loop instead: the page's input, its frames and its sound
// arrive only while the program has handed control back to the browser, and a file the
// program writes is seen by no one. The engine asks here which kind of host it has.
// ----------------------------------------------------------------------------
#pragma once

// 1 when the host shows a frame and delivers events only while the program waits for its
// next frame (a browser page). The present then always waits through PlatformHostWaitFrame,
// and the engine never waits for its window to become active again, since nothing could
// arrive to end that wait.
int PlatformHostPacesFrames();
// Hands control to the host until its next frame (a browser's animation frame); returns at
// once where the host does not pace frames.
void PlatformHostWaitFrame();
// 1 when the host's console is where the log is read (a page has no file a user opens):
// every log text then goes to the debugger output too.
int PlatformHostLogsToConsole();
