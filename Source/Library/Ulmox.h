// ----------------------------------------------------------------------------
// Ulmox.h - the public interface of the Ulmox engine.
//
// Everything a game may call. Results are ints: 0, a handle or a count on success and
// -1 on failure; nothing is thrown. Narrow texts are in the engine's multi-byte character
// set (Shift-JIS unless the program chooses another).
// ----------------------------------------------------------------------------
#ifndef ULMOX_H
#define ULMOX_H

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- Random numbers
int SeedRandom(int seed);
int RandomUpTo(int max);

// ---------------------------------------------------------------- Clocks and waits
int GetMillisecondCount();
int64_t GetMicrosecondCount();
int WaitMilliseconds(int ms);

struct LocalDateTime {
  int Year;
  int Month;
  int Day;
  int Hour;
  int Minute;
  int Second;
};
int GetLocalDateTime(LocalDateTime* out);

// ---------------------------------------------------------------- Version and system information
// Any output may be null. Texts are copied into buffers of at least 256 bytes.
int GetEngineVersion(int* versionCode, int* directXVersion, int* osCode);
int GetSystemInformation(char* osText, char* secondText, char* processorText, int* processorMhz,
                         double* freeMemoryMb, double* totalMemoryMb, char* thirdText,
                         char* fourthText, double* thirdMemoryMb, double* fourthMemoryMb);
int IsPerformanceCounterUsed();
int IsMmxUsable();
int IsSseUsable();
int IsSse2Usable();

// ---------------------------------------------------------------- Log
int WriteLogLine(const char* text);
int WriteLogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
int WriteLogFormatRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));
int WriteLogLineWide(const char16_t* text);
int LogIndentIn();
int LogIndentOut();
int SetLogOutput(int flag);
int SetLogTimeStamp(int flag);
int SetLogDateName(int flag);
int SetLogFolder(const char* path);
int SetLogDebugOutput(int flag);  // 1 copies every log text, as UTF-8, to stderr

// ---------------------------------------------------------------- Tracked memory reports
int DumpTrackedAllocations();
int CheckTrackedAllocations();
int PrintTrackedAllocTotals();
int GetTrackedAllocTotal();
int GetTrackedAllocCount();
int SetAllocTraceSize(int size);
int SetAllocTraceAll(int flag);
int SetAllocPrintTotals(int flag);
int SetAllocCheckEach(int flag);

// ================================================================ Engine, window, screen and keyboard
// ---------------------------------------------------------------- Start-up and shut-down
// Both take the public-call lock. InitializeEngine on a running engine and TerminateEngine
// on a stopped one return 0 and do nothing.
int InitializeEngine();
int TerminateEngine();
int IsEngineInitialised();
// Start-up options, before InitializeEngine (-1 afterwards).
int SetRunWithoutWindow(int flag);
int SetRunWithoutGraphics(int flag);
int SetRunWithoutSound(int flag);
int SetRunWithoutInput(int flag);

// ---------------------------------------------------------------- The window
// 1 windowed, 0 full screen (the default until the program chooses).
int ChangeWindowMode(int windowed);
// Once per frame: 0 to go on, -1 when the program must end (window closed).
int PumpWindowMessages();
int SetMainWindowText(const char* title);
int SetMainWindowClassName(const char* className);  // also the double-launch marker
int SetWindowStyleMode(int mode);                   // 0..11
int SetAlwaysRunFlag(int flag);                     // 1: keep running while inactive
int SetDoubleLaunchAllowed(int flag);
int SetWindowModeSwitchAllowed(int flag);
int SetWindowSizable(int flag);
int SetWindowSizeFactor(double x, double y);        // client size = screen size x factor
int SetWindowExplicitSize(int width, int height);   // client size; 0, 0: computed
int SetWindowExplicitPosition(int x, int y);
int SetWindowStartHidden(int flag);
int SetWindowStartMinimised(int flag);
int SetNoPostQuitOnDestroy(int flag);
int SetCloseHandledByProgram(int flag);             // 1: closing only records the request
// Called with (1 active / 0 inactive, data) on each activation change, and with (windowed
// flag, data) after each Alt+Enter or maximise-button mode switch.
typedef void (*WindowCallback)(int value, void* data);
int SetActivationCallback(WindowCallback callback, void* data);
int SetWindowModeSwitchCallback(WindowCallback callback, void* data);
int GetWindowModeFlag();
int GetWindowActiveFlag();
int GetWaitedForActivity(int clear);
int GetWindowCloseRequest(int reset);               // 1 after a close request
int GetMouseWheelTotals(int* vertical, int* horizontal, int clear);

// ---------------------------------------------------------------- The screen
struct ScreenRect {
  int Left;
  int Top;
  int Right;
  int Bottom;
};
typedef void (*GraphicsRebuildCallback)();

// Before start-up: back-buffer size (0, 0: 640 x 480), colour depth (16 or 32; windowed
// mode follows the desktop) and full-screen refresh rate. -1 once the device exists.
int SetScreenSize(int width, int height);
int SetScreenColorDepth(int depth);
int SetFullScreenRefreshRate(int hz);
int GetScreenColorDepth();
// -2 (also -3, -5) the back buffer, -4 the front screen, or a graph made as a draw target.
int SelectDrawTarget(int target);
int GetDrawTarget();
int GetDrawTargetClip(int* left, int* top, int* right, int* bottom);
int SetDrawTargetClip(int left, int top, int right, int bottom);
// Null, or a rectangle with a negative left or top, clears the whole target.
int ClearDrawTarget(const ScreenRect* rect);
// Shows the frame and, with WaitVSync 1, waits for the next vertical blank. -1 once the
// window is closing or the engine is not running.
int PresentScreen();
int SetClearColor(int red, int green, int blue);
int SetWaitVSync(int flag);
int SetGraphicsRebuildCallbacks(GraphicsRebuildCallback before, GraphicsRebuildCallback after);
// The current frame as it stands: size, bytes per pixel and device format, then the rows.
int GetScreenPixelInfo(int* width, int* height, int* bytesPerPixel, int* format);
int ReadScreenPixels(void* out, int pitch);

// ---------------------------------------------------------------- The keyboard
// Key codes: Escape 1, Back 14, W 17, Enter 28, A 30, S 31, D 32, F 33 ...
// Fills 256 bytes: 1 for each key that is down, 0 otherwise.
int ReadAllKeyStates(unsigned char* states);
int IsKeyDown(int keyCode);

#endif  // ULMOX_H
