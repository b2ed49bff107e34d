// What the X server says about a window, read through a connection of the test's own as a
// window manager would. Xlib's names clash with the engine's (KeyCode, Window), so its
// headers stay inside XWindowProbe.cpp and windows are plain numbers here.
#pragma once

#include <string>

struct XWindowProbe;

// A connection to the display that also hears the requests clients send to the window
// manager (iconify); null when the display cannot be opened.
XWindowProbe* OpenXWindowProbe(const char* display);
void CloseXWindowProbe(XWindowProbe* probe);
// The engine's main window on the X server, or 0.
unsigned long EngineXWindow();
// Waits until the server has handled every request sent so far on the probe's connection.
void SyncXWindowProbe(XWindowProbe* probe);

// The window manager's close box: the delete-window protocol message.
bool SendCloseBox(XWindowProbe* probe, unsigned long window);
// The UTF-8 title (_NET_WM_NAME), empty when there is none.
std::string WindowTitle(XWindowProbe* probe, unsigned long window);
// The window's position on the screen and its size.
bool WindowGeometry(XWindowProbe* probe, unsigned long window, int* x, int* y, int* width, int* height);
bool WindowMapped(XWindowProbe* probe, unsigned long window);
// The size hints: 1 with the smallest and largest sizes both given, 0 without them, -1 when
// the window has no hints.
int WindowSizeLimits(XWindowProbe* probe, unsigned long window, int* minWidth, int* minHeight, int* maxWidth,
                     int* maxHeight);
// Whether the window asked the window manager to iconify it (since the probe opened).
bool WindowAskedToIconify(XWindowProbe* probe, unsigned long window);
// The pointer moved into the window, and whether the cursor shown there has any visible
// pixel: 1 or 0, -1 without the XFIXES extension.
void MovePointerInto(XWindowProbe* probe, unsigned long window, int x, int y);
int CursorHasInk(XWindowProbe* probe);
