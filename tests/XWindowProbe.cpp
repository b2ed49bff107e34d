// The X server's view of windows for the end-to-end suites (see XWindowProbe.h).
#include "XWindowProbe.h"

#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include "Linux/SdlShared.h"

// Asks the X server about windows over a separate connection that OpenXWindowProbe makes and
// CloseXWindowProbe ends. EngineXWindow alone goes through SDL instead, and its number is what the
// other calls take as the window. Most queries are one round trip that keeps nothing. Iconify
// requests arrive as events, so the probe stores them until WindowAskedToIconify is called.
struct XWindowProbe {
  Display* X = nullptr;
  unsigned long Iconified[16] = {};
  int IconifiedCount = 0;
};

XWindowProbe* OpenXWindowProbe(const char* display) {
  Display* x = XOpenDisplay(display);
  if (x == nullptr) return nullptr;
  // Requests to the window manager are sent to the root's substructure listeners.
  XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
  // The server has the event selection in place before the probe is returned, so iconify requests
  // made after that reach it.
  XSync(x, False);
  XWindowProbe* probe = new XWindowProbe;
  probe->X = x;
  return probe;
}

void CloseXWindowProbe(XWindowProbe* probe) {
  if (probe == nullptr) return;
  XCloseDisplay(probe->X);
  delete probe;
}

unsigned long EngineXWindow() {
  SDL_SysWMinfo info;
  // SDL fills the info only when the caller has stated the version it was compiled with.
  SDL_VERSION(&info.version);
  if (SdlMainWindow() == nullptr || !SDL_GetWindowWMInfo(SdlMainWindow(), &info) || info.subsystem != SDL_SYSWM_X11)
    return 0;
  return info.info.x11.window;
}

void SyncXWindowProbe(XWindowProbe* probe) { XSync(probe->X, False); }

bool SendCloseBox(XWindowProbe* probe, unsigned long window) {
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(probe->X, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(probe->X, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers to the client that created the window. A nonzero
  // result says the request was encoded, not that the client acted on it.
  Status sent = XSendEvent(probe->X, window, False, NoEventMask, &event);
  XFlush(probe->X);
  return sent != 0;
}

std::string WindowTitle(XWindowProbe* probe, unsigned long window) {
  Atom name = XInternAtom(probe->X, "_NET_WM_NAME", False), utf8 = XInternAtom(probe->X, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  // The length counts 32-bit units: 1024 of them read at most 4096 bytes of title.
  if (XGetWindowProperty(probe->X, window, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

bool WindowGeometry(XWindowProbe* probe, unsigned long window, int* x, int* y, int* width, int* height) {
  XWindowAttributes a = {};
  if (XGetWindowAttributes(probe->X, window, &a) == 0) return false;
  Window child;
  // The attributes' x and y are relative to the parent, which may be a window manager's frame, so
  // the window's own corner is translated to root coordinates.
  XTranslateCoordinates(probe->X, window, DefaultRootWindow(probe->X), 0, 0, x, y, &child);
  *width = a.width;
  *height = a.height;
  return true;
}

bool WindowMapped(XWindowProbe* probe, unsigned long window) {
  XWindowAttributes a = {};
  // A mapped window under an unmapped ancestor (IsUnviewable) counts as mapped.
  return XGetWindowAttributes(probe->X, window, &a) != 0 && a.map_state != IsUnmapped;
}

int WindowSizeLimits(XWindowProbe* probe, unsigned long window, int* minWidth, int* minHeight, int* maxWidth,
                     int* maxHeight) {
  XSizeHints hints = {};
  long supplied = 0;
  if (!XGetWMNormalHints(probe->X, window, &hints, &supplied)) return -1;
  // Both limits are needed; on 0 or -1 the outputs stay untouched.
  if (!(hints.flags & PMinSize) || !(hints.flags & PMaxSize)) return 0;
  *minWidth = hints.min_width;
  *minHeight = hints.min_height;
  *maxWidth = hints.max_width;
  *maxHeight = hints.max_height;
  return 1;
}

bool WindowAskedToIconify(XWindowProbe* probe, unsigned long window) {
  Atom change = XInternAtom(probe->X, "WM_CHANGE_STATE", False);
  // Takes what has arrived without waiting; a request still on its way is found by a later call.
  while (XPending(probe->X) > 0) {
    XEvent event;
    XNextEvent(probe->X, &event);
    // Requests for every window are kept, since draining the queue would lose them for later
    // questions. Repeats take a slot each, and past 16 they are dropped.
    if (event.type == ClientMessage && event.xclient.message_type == change && event.xclient.data.l[0] == IconicState &&
        probe->IconifiedCount < 16)
      probe->Iconified[probe->IconifiedCount++] = event.xclient.window;
  }
  for (int i = 0; i < probe->IconifiedCount; ++i)
    if (probe->Iconified[i] == window) return true;
  return false;
}

void MovePointerInto(XWindowProbe* probe, unsigned long window, int x, int y) {
  XWarpPointer(probe->X, None, window, 0, 0, 0, 0, x, y);
  XSync(probe->X, False);
}

int CursorHasInk(XWindowProbe* probe) {
  int eventBase = 0, errorBase = 0;
  if (!XFixesQueryExtension(probe->X, &eventBase, &errorBase)) return -1;
  // This is the cursor on display wherever the pointer is, hence MovePointerInto first.
  XFixesCursorImage* image = XFixesGetCursorImage(probe->X);
  if (image == nullptr) return -1;
  int inked = 0;
  // Alpha is the top byte: opaque black 0xFF000000 gives 255 and counts as ink, 0 does not.
  for (int i = 0; i < image->width * image->height; ++i) inked = inked || (image->pixels[i] >> 24) != 0;
  XFree(image);
  return inked;
}
