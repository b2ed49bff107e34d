// ----------------------------------------------------------------------------
// UmWindow - the main window and its message pump.
// Depends on: the platform window and screen layers, UmEngineState (life-cycle flags, ApiLock,
// subsystem calls, the input module's and the graphics rebuild among them), UmGraphicsBase
// (screen size, repaint, the front screen's timer), UmBaseFunc, UmLog, UmSystem.
//
// Window messages from the platform are queued and dispatched here, at most five per pump
// call while the window is active. While it is inactive or minimised the pump keeps its
// caller until it is active again, the window closes, or the program must end.
// ----------------------------------------------------------------------------
#include "UmWindow.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "PlatformHost.h"
#include "PlatformScreen.h"
#include "UmBaseFunc.h"
#include "UmEngineState.h"
#include "UmGraphicsBase.h"
#include "UmLog.h"
#include "UmSystem.h"

namespace {

// Style, extended style by style mode.
constexpr uint32_t StyleTable[WindowStyleModeCount][2] = {
    {0x80CA0000u, 0x300}, {0x80080000u, 0x300}, {0x80080000u, 0},     {0x80CA0000u, 0x80},
    {0x80080000u, 0x80},  {0x80C80000u, 0x100}, {0x80CA0000u, 0x300}, {0x80CB0000u, 0x300},
    {0x81CB0000u, 0x300}, {0x80CA0000u, 0x100}, {0x81CB0000u, 0x100}, {0x80C00000u, 0x300},
};
// Both bits have to be set for a decorated window: 0x80CA0000 masked with this gives 0x00C00000,
// so mode 0 has a caption, while 0x80080000 (mode 1) gives 0 and has none.
constexpr uint32_t StyleCaption = 0x00C00000u;

// Made by the program before start-up; they survive the window system's restarts.
struct WindowSettings {
  char Title[256];
  int TitleSet;
  char ClassName[256];
  int ClassNameSet;
  int StyleMode;
  int Windowed;
  int WindowModeCalled;
  int AlwaysRun;
  int DoubleLaunchAllowed;
  int ModeSwitchAllowed;
  int Sizable;
  // Used only when both are above 0; see ComputeClientSize.
  int ExplicitWidth, ExplicitHeight;  // 0: computed
  int ExplicitPositionSet, ExplicitX, ExplicitY;
  double FactorX = 1.0, FactorY = 1.0;
  int StartHidden, StartMinimised;
  int NoPostQuit;
  // When set, a close message only records the request and leaves the window standing, unless the
  // engine is already shutting down.
  int CloseHandledByProgram;
  WindowCallback OnActivation;
  void* OnActivationData;
  WindowCallback OnModeSwitch;
  void* OnModeSwitchData;
};

// InitializeWindowSystem clears this whole block with memset, so its members must stay plain data.
// A value that has to outlive a restart belongs in WindowSettings or must be saved around that
// memset, as VideoStarted and the desktop figures are.
struct WindowSystemState {
  int VideoStarted;
  int HasWindow;
  int Started;  // from a successful start to the end of the window system
  int Windowless;  // started without a window, as the program asked
  uint32_t MainThread;
  int Active, Minimised, Closing, Destroyed, Quit;
  int InPump, Creating, InPaint, MenuLoop, PendingModeSwitch, Switching;
  int HoldsInstanceLock;
  int DesktopWidth, DesktopHeight, DesktopBits, DesktopRefresh;
  int ClientLeft, ClientTop, ClientRight, ClientBottom;
  // Raw wheel units summed since the last clear; 120 units make one notch.
  int WheelVertical, WheelHorizontal;
  int WaitStart;
  int Waited;
  int LastRepaint;
  // Window messages waiting for dispatch.
  WindowMessage Messages[WindowMessageQueueSize];
  // A ring without a write index: the next free slot is (MessageRead + MessageCount) modulo the
  // queue size, so the two must change together.
  int MessageRead, MessageCount;
  // Activation changes deferred while the pump dispatches.
  int64_t ActivationValue[ActivationQueueSize];
  int ActivationFromApp[ActivationQueueSize];
  // This ring keeps its own write index; the count tells a full ring from an empty one when both
  // indices are equal.
  int ActivationRead, ActivationWrite, ActivationCount;
};

WindowSettings Settings;
WindowSystemState Window;

// Goes to the body rather than to PumpWindowMessages, so a wait that pumps does not enter ApiLock
// here.
int PumpForWaits() { return PumpWindowMessagesBody(); }

// Takes the next message: what is queued first, else what the platform has.
int TakeMessage(WindowMessage* out) {
  // The platform is asked only once the queue is empty, which keeps messages posted by the engine
  // ahead of later platform ones. The loop tests for room before it takes a message, so one that
  // has left the platform always finds a slot.
  if (Window.MessageCount == 0) {
    WindowMessage incoming;
    while (Window.MessageCount < WindowMessageQueueSize && PlatformWindowTakeMessage(&incoming) == 1)
      PostWindowMessage(incoming.Kind, incoming.WParam, incoming.LParam);
  }
  if (Window.MessageCount == 0) return 0;
  *out = Window.Messages[Window.MessageRead];
  Window.MessageRead = (Window.MessageRead + 1) % WindowMessageQueueSize;
  --Window.MessageCount;
  return 1;
}

// An explicit size wins only when both sides are above 0. Otherwise the screen size is scaled and
// rounded to the nearest pixel: 640 with a factor of 1.5 gives 960. The result is at least 1 by 1.
void ComputeClientSize(int* width, int* height) {
  if (Settings.ExplicitWidth > 0 && Settings.ExplicitHeight > 0) {
    *width = Settings.ExplicitWidth;
    *height = Settings.ExplicitHeight;
    return;
  }
  double fx = Settings.FactorX > 0 ? Settings.FactorX : 1.0;
  double fy = Settings.FactorY > 0 ? Settings.FactorY : 1.0;
  *width = static_cast<int>(std::lround(GetScreenWidthSetting() * fx));
  *height = static_cast<int>(std::lround(GetScreenHeightSetting() * fy));
  if (*width < 1) *width = 1;
  if (*height < 1) *height = 1;
}

// Right and bottom are exclusive edges: a client area at x 100 that is 640 wide is stored as left
// 100, right 740.
void StoreClientRect() {
  int x = 0, y = 0, w = 0, h = 0;
  PlatformWindowGetClientPosition(&x, &y);
  PlatformWindowGetClientSize(&w, &h);
  Window.ClientLeft = x;
  Window.ClientTop = y;
  Window.ClientRight = x + w;
  Window.ClientBottom = y + h;
}

// Destroying the window sends the destroy message at once, as the close box expects.
void DestroyMainWindow() {
  // Makes a repeated call harmless, which matters because both the close message and
  // FinishWindowMessages come here.
  if (!Window.HasWindow) return;
  // Called directly instead of being queued, so Destroyed, Quit and EndRequested are set before
  // the platform window goes. The back buffer is then detached while the window still exists.
  MainWindowProc(WindowMessage_Destroy, 0, 0);
  DetachBackBufferFromWindow();
  PlatformWindowDestroy();
  Window.HasWindow = 0;
  PlatformScreenRelease();
  if (Window.HoldsInstanceLock) PlatformInstanceLockRelease();
  Window.HoldsInstanceLock = 0;
}

// Timer test: the fine counter is kept unless the millisecond clock changes more often.
void TestTimers() {
  WriteLogLine("タイマーの精度を検査します\n");
  int startMs = GetMillisecondCount();
  int lastMs = startMs;
  int64_t lastCounter = SystemLibraries.CounterTicks();
  int msChanges = 0, counterChanges = 0;
  // Polls both clocks until one has changed 60 times or a second has passed. A counter that
  // differs at every read ends the loop quickly.
  while (msChanges < 60 && counterChanges < 60) {
    int ms = GetMillisecondCount();
    int64_t counter = SystemLibraries.CounterTicks();
    if (ms != lastMs) ++msChanges;
    if (counter != lastCounter) ++counterChanges;
    lastMs = ms;
    lastCounter = counter;
    if (ms - startMs >= 1000) break;
  }
  WriteLogFormat("精度結果 更新回数 マルチメディアタイマー：%d  パフォーマンスカウンター：%d", msChanges, counterChanges);
  WriteLogFormat(" ");
  // A tie keeps the fine counter. With 60 millisecond changes against 12 counter changes, the
  // millisecond clock is chosen.
  if (counterChanges < msChanges) {
    WriteLogFormat("Multi Media Timer を使用します Timer 精度 : %d.00 ms ", 1);
    SetPerformanceCounterUsed(0);
  } else {
    WriteLogFormat("パフォーマンスカウンターを使用します タイマー精度 : %lf KHz ",
                   static_cast<double>(SystemLibraries.CounterFrequency()) / 1000.0);
  }
  WriteLogFormat(" ");
}

}  // namespace

// ---------------------------------------------------------------- Settings

int SetMainWindowText(const char* title) {
  if (title == nullptr) return -1;
  StrCopyN(Settings.Title, title, static_cast<int>(sizeof(Settings.Title)) - 1);
  Settings.TitleSet = 1;
  // Without a window the title is just kept, and InitializeWindowSystem passes it to the new one.
  if (Window.HasWindow) PlatformWindowSetTitle(Settings.Title);
  return 0;
}

int SetMainWindowClassName(const char* className) {
  if (className == nullptr || className[0] == '\0') return -1;
  // The class name is also the name of the double-launch lock taken at start, so it cannot change
  // while the window stands.
  if (Window.HasWindow) return -1;
  StrCopyN(Settings.ClassName, className, static_cast<int>(sizeof(Settings.ClassName)) - 1);
  Settings.ClassNameSet = 1;
  return 0;
}

int SetWindowStyleMode(int mode) {
  if (mode < 0 || mode >= WindowStyleModeCount) return -1;
  Settings.StyleMode = mode;
  if (Window.HasWindow) ApplyWindowStyle();
  return 0;
}

// Whether the engine goes on while the window is inactive: as set, and always where the host
// delivers the events that would end a wait only while the program is not waiting.
static int RunsWhileInactive() { return Settings.AlwaysRun || PlatformHostPacesFrames(); }

int SetAlwaysRunFlag(int flag) {
  Settings.AlwaysRun = flag != 0;
  return 0;
}
int SetDoubleLaunchAllowed(int flag) {
  Settings.DoubleLaunchAllowed = flag != 0;
  return 0;
}
int SetWindowModeSwitchAllowed(int flag) {
  Settings.ModeSwitchAllowed = flag != 0;
  return 0;
}
int SetWindowSizable(int flag) {
  Settings.Sizable = flag != 0;
  return 0;
}
int SetWindowSizeFactor(double x, double y) {
  // A factor of zero or less means unscaled. An explicit size still takes precedence over both
  // factors.
  Settings.FactorX = x > 0 ? x : 1.0;
  Settings.FactorY = y > 0 ? y : 1.0;
  if (Window.HasWindow) UpdateWindowRect();
  return 0;
}
int SetWindowExplicitSize(int width, int height) {
  if (width < 0 || height < 0) return -1;
  // A zero on either side brings back the computed size, because ComputeClientSize wants both
  // above 0.
  Settings.ExplicitWidth = width;
  Settings.ExplicitHeight = height;
  if (Window.HasWindow) UpdateWindowRect();
  return 0;
}
int SetWindowExplicitPosition(int x, int y) {
  // An existing window is not moved here. The position is used when the window is created, and
  // from then on the flag also stops UpdateWindowRect from asking for a centred window.
  Settings.ExplicitPositionSet = 1;
  Settings.ExplicitX = x;
  Settings.ExplicitY = y;
  return 0;
}
int SetWindowStartHidden(int flag) {
  Settings.StartHidden = flag != 0;
  return 0;
}
int SetWindowStartMinimised(int flag) {
  Settings.StartMinimised = flag != 0;
  return 0;
}
int SetNoPostQuitOnDestroy(int flag) {
  // Holds back only the queued quit message; the destroy handler sets Window.Quit and EndRequested
  // either way.
  Settings.NoPostQuit = flag != 0;
  return 0;
}
int SetCloseHandledByProgram(int flag) {
  Settings.CloseHandledByProgram = flag != 0;
  return 0;
}

int SetActivationCallback(WindowCallback callback, void* data) {
  Settings.OnActivation = callback;
  Settings.OnActivationData = data;
  return 0;
}
int SetWindowModeSwitchCallback(WindowCallback callback, void* data) {
  Settings.OnModeSwitch = callback;
  Settings.OnModeSwitchData = data;
  return 0;
}

int GetWindowModeFlag() { return Settings.Windowed; }
int GetWindowActiveFlag() { return Window.Active; }

int GetWaitedForActivity(int clear) {
  int waited = Window.Waited;
  // Only the value 1 clears the mark; another nonzero value just reads it.
  if (clear == 1) Window.Waited = 0;
  return waited;
}

int GetWindowCloseRequest(int reset) {
  int requested = EngineLife.Terminating == EngineCloseRequested ? 1 : 0;
  // The request can be withdrawn only where the program handles closing itself; otherwise the
  // close handler has already destroyed the window. A shutdown in progress is not reported as a
  // request.
  if (requested && reset == 1 && Settings.CloseHandledByProgram) EngineLife.Terminating = EngineNotEnding;
  return requested;
}

int GetMouseWheelTotals(int* vertical, int* horizontal, int clear) {
  if (vertical != nullptr) *vertical = Window.WheelVertical;
  if (horizontal != nullptr) *horizontal = Window.WheelHorizontal;
  if (clear) Window.WheelVertical = Window.WheelHorizontal = 0;
  return 0;
}

int TakeMouseWheelNotches(int horizontal, int keepRemainder) {
  int& total = horizontal ? Window.WheelHorizontal : Window.WheelVertical;
  // Division truncates towards zero, so both directions behave alike: 300 gives 2 notches and
  // leaves 60, -300 gives -2 and leaves -60. Without keepRemainder the leftover is dropped.
  int notches = total / 120;
  total = keepRemainder ? total - notches * 120 : 0;
  return notches;
}

float ReadMouseWheelNotches(int horizontal, int clear) {
  int& total = horizontal ? Window.WheelHorizontal : Window.WheelVertical;
  // Partial notches are kept in the result: a total of 180 reads as 1.5.
  float notches = static_cast<float>(total) / 120.0f;
  if (clear) total = 0;
  return notches;
}

// ---------------------------------------------------------------- Queries

int IsMainThread() { return Window.MainThread != 0 && Window.MainThread == GetCurrentEngineThreadId(); }
int HasMainWindow() { return Window.HasWindow; }
int IsWindowMinimised() { return Window.Minimised; }
int IsWindowClosing() { return Window.Closing || Window.Destroyed || Window.Quit; }
int IsWindowQuit() { return Window.Quit; }
int IsWindowInPaint() { return Window.InPaint; }
int GetDesktopColorDepth() { return Window.DesktopBits; }
int GetDesktopRefreshRate() { return Window.DesktopRefresh; }

int GetClientAreaSize(int* width, int* height) {
  int w = 0, h = 0;
  // With no window the outputs are set to 0 and the result is -1, so callers never see stale
  // sizes.
  if (Window.HasWindow) PlatformWindowGetClientSize(&w, &h);
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  return Window.HasWindow ? 0 : -1;
}

uint32_t GetWindowStyleBits(int mode) {
  if (mode < 0 || mode >= WindowStyleModeCount) return 0;
  return StyleTable[mode][0];
}

// ---------------------------------------------------------------- Start and end

int StartWindowingSystem() {
  // The platform side is started once, and VideoStarted survives the state reset. A later call
  // only reads the desktop figures again.
  if (!Window.VideoStarted) {
    if (PlatformWindowSystemStart() != 0) return -1;
    Window.VideoStarted = 1;
  }
  if (PlatformDesktopInfo(&Window.DesktopWidth, &Window.DesktopHeight, &Window.DesktopBits, &Window.DesktopRefresh) != 0)
    return -1;
  return 0;
}

namespace {

// The last step of the window system's start, with a window or without: the loading
// threads and the pump that waits use.
int StartWindowSystemWork() {
  if (GetEngineSubsystemHooks()->StartAsyncLoad() != 0) {
    // Setting both flags makes the next pump call answer -1, so the program's loop ends even if
    // this result is ignored.
    Window.Quit = 1;
    EngineLife.EndRequested = 1;
    return WriteLogLine("非同期読み込み処理を行うスレッドの立ち上げに失敗しました\n");
  }
  // Installed only after the loading threads are up; TerminateWindowSystem takes it out again.
  SetWaitPumpFunction(PumpForWaits);
  // The pump's windowless branch runs only once this is set.
  Window.Started = 1;
  return 0;
}

}  // namespace

int InitializeWindowSystem() {
  // StartWindowingSystem may have run before this call. Its results are carried over the memset;
  // if the flag were lost, the platform would be started a second time.
  int videoStarted = Window.VideoStarted;
  int desktop[4] = {Window.DesktopWidth, Window.DesktopHeight, Window.DesktopBits, Window.DesktopRefresh};
  memset(&Window, 0, sizeof(Window));
  Window.VideoStarted = videoStarted;
  Window.DesktopWidth = desktop[0];
  Window.DesktopHeight = desktop[1];
  Window.DesktopBits = desktop[2];
  Window.DesktopRefresh = desktop[3];
  Window.WaitStart = -1;
  // The calling thread becomes the one allowed to dispatch messages; the pump turns the others
  // away.
  Window.MainThread = GetCurrentEngineThreadId();

  // An unset class name follows the title, so programs with the same title share one double-launch
  // lock. ClassNameSet stays 0, and a later start derives the name afresh.
  if (!Settings.ClassNameSet) {
    StrCopyN(Settings.ClassName, Settings.TitleSet ? Settings.Title : "U123987M",
             static_cast<int>(sizeof(Settings.ClassName)) - 1);
  }

  const SystemInformation* info = GetSystemInformationRecord();
  WriteLogFormat("メモリ総量:%.2fMB  空きメモリ領域:%.2fMB ", static_cast<double>(info->TotalMemory) / 1048576.0,
                 static_cast<double>(info->AvailableMemory) / 1048576.0);

  // Without a window nothing of the display is touched: no window, no double-launch marker
  // (it stands for the window), no screen-saver change.
  Window.Windowless = EngineLife.NoWindow;
  // A display failure is not returned here. It is caught at the window creation below, where the
  // quit flags are set and the lock is given back.
  int haveDisplay = Window.Windowless ? 0 : StartWindowingSystem() == 0;

  // With no counter, or one that reports a frequency of 0, there is nothing to compare and the
  // timer choice is left as it was.
  if (SystemLibraries.CounterFrequency != nullptr && SystemLibraries.CounterFrequency() != 0) TestTimers();
  // The mask clears the sign bit, so the seed is never negative.
  SeedRandom(GetMillisecondCount() & 0x7FFFFFFF);
  if (haveDisplay) PlatformSetScreenSaverEnabled(0);
  // Applies only where no charset has been chosen yet; 932 is the Japanese Shift-JIS code page.
  if (GetEngineCharset() == EngineCharset_None) ChooseEngineCharsetFromCodePage(932);
  if (Window.Windowless) return StartWindowSystemWork();

  WriteLogLine("ソフトの二重起動検査... ");
  // 0 means another instance holds the lock and 1 that this one now does. Any other result lets
  // the program go on, but with nothing to release later.
  int lock = PlatformInstanceLockTake(Settings.ClassName);
  if (lock == 0) {
    if (!Settings.DoubleLaunchAllowed) {
      WriteLogLine("二重起動されています、ソフトを終了します\n");
      Window.Quit = 1;
      EngineLife.EndRequested = 1;
      return -1;
    }
    WriteLogLine("二重起動されていますが続行します\n");
  } else {
    WriteLogLine("二重起動はされていませんでした\n");
    Window.HoldsInstanceLock = lock == 1;
  }

  if (!Settings.TitleSet) {
    StrCopyN(Settings.Title, "Ulmox", static_cast<int>(sizeof(Settings.Title)) - 1);
  }

  // While this is set, activation messages only update Active, without touching media or graphics,
  // and maximise or Alt+Enter cannot ask for a mode switch.
  Window.Creating = 1;
  PlatformWindowParams params = {};
  params.Title = Settings.Title;
  params.Hidden = Settings.StartHidden;
  params.Minimised = Settings.StartMinimised;
  if (Settings.Windowed) {
    WriteLogLine("ウインドウモード起動用のウインドウを作成します\n");
    ComputeClientSize(&params.Width, &params.Height);
    params.Centred = !Settings.ExplicitPositionSet;
    params.X = Settings.ExplicitX;
    params.Y = Settings.ExplicitY;
    params.Decorated = (StyleTable[Settings.StyleMode][0] & StyleCaption) == StyleCaption;
    params.Sizable = Settings.Sizable;
  } else {
    WriteLogLine("フルスクリーンモード用のウインドウを作成します\n");
    params.FullScreen = 1;
    // Full screen takes the plain screen size; factors and explicit sizes count only in windowed
    // mode.
    params.Width = GetScreenWidthSetting();
    params.Height = GetScreenHeightSetting();
  }
  if (!haveDisplay || PlatformWindowCreate(&params) != 0) {
    Window.Creating = 0;
    Window.Quit = 1;
    EngineLife.EndRequested = 1;
    // The lock stands for the window, so it must not stay held when there is none.
    if (Window.HoldsInstanceLock) PlatformInstanceLockRelease();
    Window.HoldsInstanceLock = 0;
    return WriteLogLine("ウインドウの作成に失敗しました\n");
  }
  Window.HasWindow = 1;
  WriteLogLine("ウインドウの作成に成功しました\n");
  if (!Settings.StartHidden && !Settings.StartMinimised) WriteLogLine("ウインドウを表示します\n");
  Window.Closing = 0;
  Window.Destroyed = 0;
  Window.Active = 1;
  Window.Minimised = Settings.StartMinimised;

  if (!Settings.Windowed) {
    WriteLogLine("カーソルを不可視にしました\n");
    PlatformWindowShowCursor(0);
  }
  if (!Settings.StartMinimised) {
    WriteLogLine("ＩＭＥを無効にしました\n");
    PlatformWindowSetTextInput(0);
  }
  if (Settings.Windowed) {
    StoreClientRect();
    PlatformWindowShowCursor(1);
  }
  // Drops a close request left from an earlier window, which would otherwise be reported for the
  // new one.
  EngineLife.Terminating = EngineNotEnding;
  if (!Settings.StartHidden && !Settings.StartMinimised) PlatformWindowRaise();
  Window.Creating = 0;
  return StartWindowSystemWork();
}

// Closes the window through its own message, so that the normal close handling runs, then stops
// loading and removes the wait pump. Releasing the platform is left to FinishWindowMessages.
int TerminateWindowSystem() {
  if (Window.HasWindow) {
    PlatformSetScreenSaverEnabled(1);
    PlatformWindowSetTextInput(1);
    PlatformWindowShowCursor(1);
    if (!Window.Closing) {
      // Set before pumping: it keeps the pump from waiting on an inactive window and makes it skip
      // deferred activation changes. It also prevents a second close message.
      Window.Closing = 1;
      PostWindowMessage(WindowMessage_Close, 0, 0);
    }
    // Bounded: a pump round ends after at most five messages.
    for (int round = 0; round < WindowMessageQueueSize && !Window.Destroyed; ++round)
      if (PumpWindowMessagesBody() != 0) break;
  }
  GetEngineSubsystemHooks()->StopAsyncLoad();
  SetWaitPumpFunction(nullptr);
  Window.Started = 0;
  return 0;
}

// Dispatches what is still queued, destroys the window if it is still there, and shuts the
// platform down last, since destroying the window needs it.
int FinishWindowMessages() {
  for (int round = 0; round < WindowMessageQueueSize && Window.HasWindow && !Window.Quit && !Window.Destroyed; ++round)
    if (PumpWindowMessagesBody() != 0) break;
  DestroyMainWindow();
  // DestroyMainWindow returns early when there is no window, so a lock still held is released
  // here. Clearing the flag prevents a double release.
  if (Window.HoldsInstanceLock) PlatformInstanceLockRelease();
  Window.HoldsInstanceLock = 0;
  if (Window.VideoStarted) PlatformWindowSystemEnd();
  Window.VideoStarted = 0;
  // Throws away leftovers, such as the quit message posted by the destroy handler just above.
  Window.MessageCount = 0;
  Window.MessageRead = 0;
  return 0;
}

// ---------------------------------------------------------------- Messages

int PostWindowMessage(int kind, int64_t wParam, int64_t lParam) {
  // A full queue refuses the new message and keeps the older ones.
  if (Window.MessageCount >= WindowMessageQueueSize) return -1;
  // The modulo wraps the slot: with the read index on the last slot and one message waiting, the
  // new one goes to slot 0.
  int slot = (Window.MessageRead + Window.MessageCount) % WindowMessageQueueSize;
  Window.Messages[slot] = WindowMessage{kind, wParam, lParam};
  ++Window.MessageCount;
  return 0;
}

// Called by the pump for queued messages and directly by DestroyMainWindow. Handlers that would
// change activation or window mode mostly just note it, and the pump acts on it outside the
// dispatch.
int MainWindowProc(int kind, int64_t wParam, int64_t lParam) {
  switch (kind) {
    case WindowMessage_Destroy:
      WriteLogLine("ウインドウが破棄されようとしています\n");
      Window.Destroyed = 1;
      if (!Settings.NoPostQuit) PostWindowMessage(WindowMessage_Quit, 0, 0);
      Window.Quit = 1;
      EngineLife.EndRequested = 1;
      WriteLogLine("ソフトを終了する準備が整いました\n");
      return 0;
    case WindowMessage_Close:
      // A close message that arrives after the window has gone is ignored.
      if (!Window.HasWindow) return 0;
      WriteLogLine("ウインドウを閉じようとしています\n");
      if (!Settings.CloseHandledByProgram || EngineLife.Terminating == EngineShuttingDown) DestroyMainWindow();
      // Only the idle state moves to a close request, so a shutdown already under way is not
      // overwritten.
      if (EngineLife.Terminating == EngineNotEnding) EngineLife.Terminating = EngineCloseRequested;
      return 0;
    case WindowMessage_Move:
      // Moves caused by a mode switch are ignored; UpdateWindowRect stores the rectangle itself
      // when it has finished.
      if (Settings.Windowed && !Window.Switching && Window.HasWindow) StoreClientRect();
      return 0;
    case WindowMessage_Size:
      // Every other size kind clears the flag, which is how a restored window stops counting as
      // minimised. The rectangle of a minimised window is not stored, so the last real one is
      // kept.
      Window.Minimised = wParam == WindowSize_Minimised;
      if (Window.HasWindow && !Window.Minimised) StoreClientRect();
      // Maximising stands for a request to go full screen. It is only flagged here; a later pump
      // call performs the switch.
      if (wParam == WindowSize_Maximised && Settings.ModeSwitchAllowed && Settings.Windowed && !Window.Switching &&
          !Window.Creating)
        Window.PendingModeSwitch = 1;
      return 0;
    case WindowMessage_Paint:
      if (!Settings.Windowed) return 0;
      // While this is set, ShouldWaitWhileInactive answers 0, so repainting an inactive window
      // cannot start a wait.
      Window.InPaint = 1;
      // There is no pause picture: active or not, the window shows the last frame again.
      // The platform reports no update area, so the whole client area is redrawn at once.
      if (!EngineLife.Starting && IsBackBufferDrawTarget()) {
        RepaintWindowFromBackBuffer();
        Window.LastRepaint = GetMillisecondCount();
      }
      Window.InPaint = 0;
      return 0;
    case WindowMessage_AltEnter:
      if (Settings.ModeSwitchAllowed && !Window.Switching && !Window.Creating) Window.PendingModeSwitch = 1;
      return 0;
    case WindowMessage_Activate:
      DeferActivation(wParam, 0);
      return 0;
    case WindowMessage_ActivateApp:
      // Only the loss of activation is passed on; a gain reaches Window.Active through the pump
      // itself in windowed mode.
      if (wParam == 0) DeferActivation(wParam, 1);
      return 0;
    case WindowMessage_MouseWheel:
      Window.WheelVertical += static_cast<int>(wParam);
      return 0;
    case WindowMessage_MouseHWheel:
      Window.WheelHorizontal += static_cast<int>(wParam);
      return 0;
    case WindowMessage_MouseButton:
      // The position is packed as x in the low 16 bits and y in the next 16, both signed: 0xFFFF
      // becomes -1, a point just left of or above the client area.
      if (wParam > 0) GetEngineSubsystemHooks()->NoteMouseClick(static_cast<int>(wParam), static_cast<int16_t>(lParam & 0xFFFF), static_cast<int16_t>((lParam >> 16) & 0xFFFF));
      return 0;
    default:
      // Key messages are read through the keyboard module.
      return 0;
  }
}

// ---------------------------------------------------------------- Activation

int DeferActivation(int64_t value, int fromApplication) {
  // Inside the pump the change is queued, so graphics and media are not switched in the middle of
  // dispatching. Outside it, during window creation or when the queue is full, it is handled at
  // once rather than lost.
  if (Window.InPump && !Window.Creating && Window.ActivationCount < ActivationQueueSize) {
    Window.ActivationValue[Window.ActivationWrite] = value;
    Window.ActivationFromApp[Window.ActivationWrite] = fromApplication;
    Window.ActivationWrite = (Window.ActivationWrite + 1) % ActivationQueueSize;
    ++Window.ActivationCount;
    return 0;
  }
  return HandleActivation(value, fromApplication);
}

int HandleActivation(int64_t value, int fromApplication) {
  // The low word is the activation state and the high word the minimised flag. 0x00010001 is
  // activated but minimised and so counts as inactive.
  int low = static_cast<int>(value & 0xFFFF);
  int high = static_cast<int>((value >> 16) & 0xFFFF);
  if (Window.Creating) {
    Window.Active = low != 0;
    return 0;
  }
  int active = (low != 0 && high == 0) ? 1 : 0;
  // A repeated state does nothing, so media and callback react once per real change.
  if (active == Window.Active) return 0;
  Window.Active = active;
  if (active) {
    // The graphics are restored before media resumes. In windowed mode nothing was lost, and media
    // is resumed only if the matching deactivation would have paused it.
    if (!Settings.Windowed && EngineLife.Initialised) {
      RestoreGraphicsAfterActivation();
      GetEngineSubsystemHooks()->PauseMedia(0);
    } else if (!RunsWhileInactive()) {
      GetEngineSubsystemHooks()->PauseMedia(0);
    }
  } else {
    if (Settings.Windowed) {
      if (!RunsWhileInactive()) GetEngineSubsystemHooks()->PauseMedia(1);
    } else {
      // Full screen pauses media even when the engine is set to run while inactive.
      PrepareGraphicsForDeactivation();
      GetEngineSubsystemHooks()->PauseMedia(1);
    }
  }
  if (!fromApplication && Settings.OnActivation != nullptr) Settings.OnActivation(active, Settings.OnActivationData);
  return 0;
}

// Answers 1 only for an existing window that is inactive or minimised, with an engine that does
// not run in that state. During a present or a repaint it answers 0, so neither is held up.
int ShouldWaitWhileInactive() {
  if (IsPresentRunning() || Window.InPaint) return 0;
  if (Window.Active && !Window.Minimised) return 0;
  if (!Window.HasWindow || RunsWhileInactive()) return 0;
  return 1;
}

int WaitWhileInactive() {
  if (ShouldWaitWhileInactive() != 1 || Window.Quit || !Window.HasWindow) return 0;
  Window.WaitStart = GetMillisecondCount();
  Window.Waited = 1;
  // The sleeping happens inside the pump body. The loop ends when the body reports the end of the
  // program or the window is active and not minimised.
  while (PumpWindowMessagesBody() == 0) {
    if (Window.Active && !Window.Minimised) break;
  }
  return 0;
}

// ---------------------------------------------------------------- The pump

namespace {

// What every pump call does after the messages, with a window or without.
void RunPumpBackgroundWork() {
  GetEngineSubsystemHooks()->SoundPeriodicWork();  // does the worker's pass when no worker thread runs
  // Once the program is ending, no more loading requests are completed.
  if (!Window.Quit) GetEngineSubsystemHooks()->ProcessAsyncMainThreadRequests(2);
  GetEngineSubsystemHooks()->ProcessMusicHandles();
  GetEngineSubsystemHooks()->RefreshKeyboardState(0);
  GetEngineSubsystemHooks()->ProcessNetworkEvents(1);
  ProcessFrontScreenTimer(Window.Minimised);
}

}  // namespace

int PumpWindowMessagesBody() {
  // The window's events belong to the thread that made it; other threads only learn
  // whether the program must end.
  if (!IsMainThread()) return Window.Quit ? -1 : 0;
  // Running without a window there are no messages, only the background work below.
  if (Window.Windowless && Window.Started) {
    Window.InPump = 1;
    RunPumpBackgroundWork();
    Window.InPump = 0;
    return Window.Quit ? -1 : 0;
  }
  // Reached before the window is made or after it is destroyed; callers still learn about the end.
  if (!Window.HasWindow) return Window.Quit ? -1 : 0;
  Window.InPump = 1;
  // Key and mouse state come in with the platform's events, whatever the queue holds.
  PlatformWindowPumpEvents();
  // The switch is made before dispatching starts, so no message handler is running on the old
  // mode. The flag is cleared first, so one request switches once, and the callback receives the
  // new mode.
  if (Window.PendingModeSwitch && Settings.ModeSwitchAllowed && IsMainThread()) {
    Window.PendingModeSwitch = 0;
    ChangeWindowMode(Settings.Windowed ? 0 : 1);
    if (Settings.OnModeSwitch != nullptr) Settings.OnModeSwitch(Settings.Windowed, Settings.OnModeSwitchData);
  }

  int dispatched = 0;
  int rounds = 0;
  // Set when a round found nothing or the batch of five is full. With three messages the first
  // round dispatches them and clears it, the second finds none, and the loop ends. With seven,
  // five are dispatched and two stay for the next call.
  int done = 0;
  int leave = 0;
  while (!leave) {
    // Worked out afresh each round, because a message may change any part of it. A deferred
    // activation also ends the wait, since it is applied only after this loop.
    int noWait = Window.Closing || Window.ActivationCount > 0 || RunsWhileInactive() ||
                 (Window.Active && !Window.Minimised);
    if (noWait && (done || Window.Quit)) break;
    done = 1;
    if (!noWait) {
      if (rounds == 0) {
        Window.WaitStart = GetMillisecondCount();
        Window.Waited = 1;
      }
      SleepMs(1);
    }
    WindowMessage message;
    while (TakeMessage(&message)) {
      // A gain of activation is not deferred by the window procedure, so this line is what lets a
      // waiting pump notice it in the next round.
      if (message.Kind == WindowMessage_ActivateApp && Settings.Windowed)
        Window.Active = (message.WParam & 0xFFFF) != 0;
      // After the end has been decided, the message just taken is dropped and the rest stay
      // undispatched.
      if (Window.Quit) {
        leave = 1;
        break;
      }
      if (message.Kind == WindowMessage_Quit) {
        Window.Quit = 1;
        EngineLife.EndRequested = 1;
      } else {
        MainWindowProc(message.Kind, message.WParam, message.LParam);
      }
      if (++dispatched == 5) {
        dispatched = 0;
        done = 1;
        break;
      }
      done = 0;
    }
    if (leave) break;
    // Network, sound and loading keep running while the caller is held. With the 1 ms above, a
    // waiting round sleeps about 25 ms, which keeps the processor load low.
    if (!noWait) {
      GetEngineSubsystemHooks()->ProcessNetworkEvents(1);
      GetEngineSubsystemHooks()->SoundPeriodicWork();  // does the worker's pass when no worker thread runs
      GetEngineSubsystemHooks()->ProcessAsyncMainThreadRequests(2);
      SleepMs(24);
    }
    if (Window.Quit || !IsMainThread()) break;
    ++rounds;
    // Keeps a shutdown from hanging on an inactive window: ten waiting rounds, roughly a quarter
    // of a second, and the pump returns.
    if (EngineLife.Terminating == EngineShuttingDown && rounds >= 10) break;
  }

  if (!Window.Closing) {
    // The entry is removed before it is handled. A change raised meanwhile is queued, as InPump is
    // still set, and this same loop picks it up in order.
    while (Window.ActivationCount > 0) {
      int64_t value = Window.ActivationValue[Window.ActivationRead];
      int fromApp = Window.ActivationFromApp[Window.ActivationRead];
      Window.ActivationRead = (Window.ActivationRead + 1) % ActivationQueueSize;
      --Window.ActivationCount;
      HandleActivation(value, fromApp);
    }
  }

  RunPumpBackgroundWork();

  Window.InPump = 0;
  return Window.Quit ? -1 : 0;
}

int PumpWindowMessages() {
  // The entry for callers that do not hold ApiLock; engine code in this module uses the body
  // directly.
  EnterApiLock();
  int result = PumpWindowMessagesBody();
  LeaveApiLock();
  return result;
}

// ---------------------------------------------------------------- Window mode and placement

int ApplyWindowStyle() {
  if (!Window.HasWindow) return 0;
  if (Settings.Windowed) {
    WriteLogLine("ウインドウスタイルをウインドウモード用に変更します... ");
    // The back buffer lets go of the window before its mode changes. The size is set only after
    // full screen has been left, so it applies to the windowed client area.
    DetachBackBufferFromWindow();
    PlatformWindowSetFullScreen(0);
    UpdateWindowRect();
    PlatformWindowShowCursor(1);
  } else {
    WriteLogLine("ウインドウスタイルをフルスクリーンモード用に変更します... ");
    DetachBackBufferFromWindow();
    PlatformWindowSetFullScreen(1);
    PlatformWindowShowCursor(0);
  }
  WriteLogLine("完了\n");
  return 0;
}

int UpdateWindowRect() {
  // A full-screen window has no size of its own to update; changed settings take effect when
  // ApplyWindowStyle returns to windowed mode.
  if (!Window.HasWindow || !Settings.Windowed) return 0;
  int width = 0, height = 0;
  ComputeClientSize(&width, &height);
  DetachBackBufferFromWindow();
  PlatformWindowSetClientSize(width, height, !Settings.ExplicitPositionSet);
  StoreClientRect();
  return 0;
}

int ForceForegroundWindow(int topMost) {
  if (!Window.HasWindow) return -1;
  return PlatformWindowRaise();
}

int ChangeWindowMode(int windowed) {
  WriteLogLine("ChangeWindowMode実行 \n");
  int flag = windowed != 0 ? 1 : 0;
  if (flag == Settings.Windowed) return 0;
  Settings.WindowModeCalled = 1;
  Settings.Windowed = flag;
  WriteLogLine(flag ? "ウインドウモードフラグが立てられました\n" : "ウインドウモードフラグが倒されました\n");
  // Before start-up only the flag is recorded, and InitializeWindowSystem creates the window in
  // that mode.
  if (!Window.HasWindow) return 0;
  // The switch itself can raise move, maximise or Alt+Enter messages. While this is set they
  // neither store a half-changed rectangle nor request another switch.
  Window.Switching = 1;
  ApplyWindowStyle();
  // The graphics are rebuilt only after the window has its new form, and their result becomes the
  // result of the whole call.
  int result = GetEngineSubsystemHooks()->ResetGraphicsMode();
  Window.Switching = 0;
  return result;
}
