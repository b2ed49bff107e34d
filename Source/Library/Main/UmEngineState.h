// ----------------------------------------------------------------------------
// UmEngineState - where the engine is in its life (starting, running, ending), the public-call
// lock (ApiLock), and the calls the window system makes into the subsystems above it.
//
// The window and graphics modules consult the state; the engine module, at the root of the
// modules, changes it and fills the subsystem calls. Keeping these here lets the window
// system sit below the loader, the sounds, the music, the network and the input without
// including them.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

// How far the engine is in ending.
enum EngineEnding : int {
  EngineNotEnding = 0,
  EngineShuttingDown = 1,    // the engine's shut-down runs
  EngineCloseRequested = 4,  // the main window was asked to close (the window module records it)
};

// Life-cycle state that the window and graphics code consult.
struct EngineLifecycle {
  int Initialised;
  int Starting;
  EngineEnding Terminating;
  int EndRequested;  // the program must end; presenting fails while set
  int NoWindow, NoGraphics, NoSound, NoInput;
  char SavedDirectory[260];
};
extern EngineLifecycle EngineLife;

// The subsystems the window system drives. A subsystem that is not there keeps its
// do-nothing default, so every slot can be called as it is.
struct EngineSubsystemHooks {
  int (*StartAsyncLoad)();                     // 0 or -1
  int (*StopAsyncLoad)();
  int (*PauseMedia)(int pause);                // movies, sounds and soft-sound players
  int (*SoundPeriodicWork)();                  // on one-processor machines
  int (*ProcessAsyncMainThreadRequests)(int milliseconds);
  int (*ProcessMusicHandles)();
  int (*ProcessNetworkEvents)(int flag);
  int (*RefreshKeyboardState)(int pumpFirst);  // after the messages, on every pump call
  void (*NoteMouseClick)(int button, int x, int y);  // a button press in client pixels
  int (*ResetGraphicsMode)();                  // after a window-mode change
};
// Empty slots (or a null table) get the do-nothing defaults.
int SetEngineSubsystemHooks(const EngineSubsystemHooks* hooks);
const EngineSubsystemHooks* GetEngineSubsystemHooks();

// The do-nothing defaults: each succeeds without doing anything.
int NoSubsystemWork();
int NoSubsystemWorkWith(int value);
void NoSubsystemNote(int a, int b, int c);

// ---------------------------------------------------------------- ApiLock
constexpr int ApiLockMaxWaiters = 4096;
int EnterApiLock();
int LeaveApiLock();
// Depth of the lock for the calling thread (0 when it does not hold it).
int GetApiLockDepth();
// Threads queued for the lock.
int GetApiLockWaiterCount();
// Frees the lock's objects; refused while a thread holds the lock or waits for it.
int DestroyApiLockObjects();
