// ----------------------------------------------------------------------------
// Platform interface: the main window, its events and the double-launch marker.
//
// The back end turns the windowing system's events into the engine's window messages; the
// window module queues them and its pump is the only place that handles them.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

// The engine's window messages. WParam and LParam carry what each kind says.
enum WindowMessageKind {
  WindowMessage_None = 0,
  WindowMessage_Create,        // the window was made
  WindowMessage_Close,         // a close request (close box, window manager, engine)
  WindowMessage_Destroy,       // the window is being destroyed
  WindowMessage_Activate,      // WParam: low word 1 active / 0 inactive, high word 1 when minimised
  WindowMessage_ActivateApp,   // WParam: 1 the application became active, 0 inactive
  WindowMessage_Size,          // WParam: WindowSize_*; LParam: width | height << 16
  WindowMessage_Move,          // LParam: x | y << 16 of the client area
  WindowMessage_Paint,         // the client area must be redrawn
  WindowMessage_MouseButton,   // WParam: 1 left, 2 right, 4 middle; LParam: x | y << 16; sign of WParam: up
  WindowMessage_MouseWheel,    // WParam: vertical delta (120 per notch)
  WindowMessage_MouseHWheel,   // WParam: horizontal delta (120 per notch)
  WindowMessage_KeyDown,       // WParam: key code
  WindowMessage_KeyUp,         // WParam: key code
  WindowMessage_Quit,          // the program must end
  WindowMessage_AltEnter,      // Alt+Enter was pressed (the window-mode toggle)
};

enum WindowSizeKind {
  WindowSize_Restored = 0,
  WindowSize_Minimised = 1,
  WindowSize_Maximised = 2,
};

struct WindowMessage {
  int Kind;
  int64_t WParam;
  int64_t LParam;
};

struct PlatformWindowParams {
  const char* Title;   // engine character set
  int X, Y;            // top-left of the client area; centred when Centred is set
  int Centred;
  int Width, Height;   // client size
  int FullScreen;      // desktop full screen
  int Decorated;       // title bar and frame
  int Sizable;
  int Hidden;
  int Minimised;
};

// Starts the windowing system; -1 when there is no display.
int PlatformWindowSystemStart();
void PlatformWindowSystemEnd();
// Desktop size, bits per pixel of its format (32 for 8-8-8 pixels in 32-bit words, 16 for
// 5-6-5, 15 for 5-5-5) and its
// refresh rate in Hz (0 when unknown). -1 without a display.
int PlatformDesktopInfo(int* width, int* height, int* bitsPerPixel, int* refreshHz);

int PlatformWindowCreate(const PlatformWindowParams* params);
void PlatformWindowDestroy();
int PlatformWindowExists();
int PlatformWindowSetTitle(const char* title);
int PlatformWindowSetFullScreen(int fullScreen);
int PlatformWindowSetClientSize(int width, int height, int centred);
int PlatformWindowGetClientSize(int* width, int* height);
int PlatformWindowGetClientPosition(int* x, int* y);
int PlatformWindowRaise();
int PlatformWindowShowCursor(int show);

// Lets the windowing system take in what has arrived. The keyboard and mouse back ends
// follow it at once; the messages wait until they are taken.
void PlatformWindowPumpEvents();
// Takes the next window message from the windowing system; 1 when one was taken, 0 when
// none is pending.
int PlatformWindowTakeMessage(WindowMessage* out);
// Asks the windowing system to deliver a close request, as the close box does.
int PlatformWindowRequestClose();

// A key or mouse event as the windowing system receives it, for the program's event queue.
struct PlatformInputEvent {
  int Kind;       // an InputEventKind
  int KeyCode;    // key events; 0 for a key without a code
  int Repeat;     // key down: the key is held and repeats
  int Button;     // mouse buttons: PlatformMouseButtonBits
  int X, Y;       // mouse events: client pixels
  int WheelX, WheelY;  // wheel notches: right, and away from the user
};
// The sink gets every key and mouse event at once, in order, on the thread that lets the
// windowing system take in its events; null stops that.
void PlatformWindowSetInputSink(void (*sink)(const PlatformInputEvent* event));

int PlatformSetScreenSaverEnabled(int enabled);
// Text input (and with it the input method) on or off.
int PlatformWindowSetTextInput(int enabled);

// Double-launch marker: an advisory lock named after the window class. 1 taken, 0 held by
// another process, -1 when the marker cannot be made.
int PlatformInstanceLockTake(const char* className);
void PlatformInstanceLockRelease();
