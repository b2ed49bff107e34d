// ----------------------------------------------------------------------------
// UmEngine - start-up and shut-down of the whole engine, the public-call lock and the
// report of the machine written at start-up.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "../Ulmox.h"

// Life-cycle state that the window and graphics code consult.
struct EngineLifecycle {
  int Initialised;
  int Starting;
  int Terminating;   // 1 while shutting down; 4 records a close request (window module)
  int EndRequested;  // the program must end; presenting fails while set
  int NoWindow, NoGraphics, NoSound, NoInput;
  int ComStarted;
  char SavedDirectory[260];
};
extern EngineLifecycle EngineLife;

// Subsystems that other modules bring. An empty slot is skipped: nothing is claimed for a
// subsystem that is not there.
struct EngineSubsystemHooks {
  int (*BuildMovieTables)();
  int (*StartArchiveReader)();
  int (*InstallDefaultFileAccess)();
  int (*GetCurrentDir)(char* out, int size);   // else the process's directory is read directly
  int (*SetCurrentDir)(const char* path);
  int (*EndArchiveReader)();
  int (*StartCom)();                           // 0 started, -1 failed
  int (*EndCom)();
  int (*StartSoundConversion)();
  int (*StartSoundSystem)();
  int (*StopSoundSystem)();
  int (*StopSoundConversion)();
  int (*StartSoftImageTypes)();
  int (*EndSoftImageTypes)();
  int (*DeleteAllSoftImages)();
  int (*StartTextInput)();
  int (*EndTextInput)();
  int (*StartModelTypes)();
  int (*EndModelSystem)();
  int (*StopNetwork)();
  int (*StopPlayedMusic)();
  // Window-system neighbours.
  int (*StartAsyncLoad)();                     // 0 or -1
  int (*StopAsyncLoad)();
  int (*PauseMedia)(int pause);                // movies, sounds and soft-sound players
  int (*SoundPeriodicWork)();                  // on one-processor machines
  int (*ProcessAsyncMainThreadRequests)(int milliseconds);
  int (*ProcessMusicHandles)();
  int (*ProcessNetworkEvents)(int flag);
};
int SetEngineSubsystemHooks(const EngineSubsystemHooks* hooks);
const EngineSubsystemHooks* GetEngineSubsystemHooks();

#define UM_HOOK(name, ...) (GetEngineSubsystemHooks()->name != nullptr ? GetEngineSubsystemHooks()->name(__VA_ARGS__) : 0)

// ---------------------------------------------------------------- ApiLock
constexpr int ApiLockMaxWaiters = 4096;
int EnterApiLock();
int LeaveApiLock();
// Depth of the lock for the calling thread (0 when it does not hold it).
int GetApiLockDepth();
// Threads queued for the lock.
int GetApiLockWaiterCount();

// ---------------------------------------------------------------- Start-up pieces
int LogSystemInformation();
