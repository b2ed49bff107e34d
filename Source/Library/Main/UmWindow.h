// ----------------------------------------------------------------------------
// UmWindow - the main window, its message queue and pump, activation, and the window
// settings. The platform back end delivers window messages; this module is the only place
// that handles them.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "../Ulmox.h"
#include "PlatformWindow.h"

constexpr int WindowMessageQueueSize = 1024;
constexpr int ActivationQueueSize = 512;
constexpr int WindowStyleModeCount = 12;

int StartWindowingSystem();
int GetDesktopColorDepth();
int GetDesktopRefreshRate();
int InitializeWindowSystem();
int TerminateWindowSystem();
// Shut-down's last pass over the messages, then the window goes if it is still there.
int FinishWindowMessages();

// The pump without ApiLock, as the engine's own waits call it.
int PumpWindowMessagesBody();
int MainWindowProc(int kind, int64_t wParam, int64_t lParam);
int PostWindowMessage(int kind, int64_t wParam, int64_t lParam);

int HandleActivation(int64_t value, int fromApplication);
int DeferActivation(int64_t value, int fromApplication);
int WaitWhileInactive();
int ShouldWaitWhileInactive();
int ApplyWindowStyle();
int UpdateWindowRect();
int ForceForegroundWindow(int topMost);

int IsMainThread();
int HasMainWindow();
int IsWindowMinimised();
int IsWindowClosing();  // closing posted, destroyed, or quit
int IsWindowQuit();
int IsWindowInPaint();
// Whole notches (120 per notch) of the vertical or horizontal wheel total; the total keeps
// what is left of a notch with keepRemainder, else it is cleared.
int TakeMouseWheelNotches(int horizontal, int keepRemainder);
float ReadMouseWheelNotches(int horizontal, int clear);
// Client area size in pixels (0 when there is no window).
int GetClientAreaSize(int* width, int* height);
// The first window-style mode that has a caption (for the platform's decoration choice).
uint32_t GetWindowStyleBits(int mode);
