// ----------------------------------------------------------------------------
// The host in a browser: the page's script runs inside the browser's event loop. The frame
// wait hands control back until the next animation frame, through Asyncify: the program's
// stack is put aside, the browser paints, delivers input and plays sound, then the stack is
// put back and PlatformHostWaitFrame returns. Only the functions on the way to this wait are
// instrumented for that (the link's ASYNCIFY_IMPORTS names it), so drawing runs at full speed.
// The log goes to the console: a page leaves no Log.txt that anyone could open.
// ----------------------------------------------------------------------------
#include "../PlatformHost.h"

#include <emscripten.h>
#include <emscripten/threading.h>

// A hidden page gets no animation frames: the program then waits, as a desktop engine waits
// while its window is minimised, until the page is shown again.
EM_JS(void, UlmoxWaitAnimationFrame, (), {
  Asyncify.handleSleep(function(wakeUp) { requestAnimationFrame(function() { wakeUp(); }); });
});

int PlatformHostPacesFrames() { return 1; }

void PlatformHostWaitFrame() {
  // Only the browser's own thread has animation frames; a worker's present just goes on.
  if (emscripten_is_main_browser_thread()) UlmoxWaitAnimationFrame();
}

int PlatformHostLogsToConsole() { return 1; }
