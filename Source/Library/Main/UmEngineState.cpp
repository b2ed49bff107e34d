// ----------------------------------------------------------------------------
// UmEngineState - the engine's life-cycle state, the public-call lock (ApiLock) and the
// subsystem calls of the window system with their do-nothing defaults.
// Depends on: UmBaseFunc (traced lock, thread ids, sleeping).
// ----------------------------------------------------------------------------
#include "UmEngineState.h"

#include <atomic>
#include <cstring>

#include "UmBaseFunc.h"

// Serialises calls such as InitializeEngine with a re-entrant lock and keeps the table of
// functions through which the window system reaches other subsystems. A thread that finds the lock
// held by another joins a queue and sleeps on an event. LeaveApiLock, at the outermost level,
// frees the lock and signals the head, which then removes itself from the queue and takes the
// lock. The first EnterApiLock creates the lock's objects; after DestroyApiLockObjects the next
// one creates them again.
EngineLifecycle EngineLife = {};

int NoSubsystemWork() { return 0; }
int NoSubsystemWorkWith(int) { return 0; }
void NoSubsystemNote(int, int, int) {}

namespace {

// A manual-reset event: set stays set until reset.
struct WaitEvent {
  std::atomic<int> Signalled;
};

struct ApiLockEntry {
  uint32_t ThreadId;
  WaitEvent* Event;
};

// The first Waiters entries of Queue are the sleeping threads in order of arrival. Queue's
// pointers stay a permutation of Events, so no two slots share an event. Owner is wider than a
// thread id so that -1 cannot equal one.
struct ApiLockState {
  TracedLock Guard;
  int Created;
  int Locked;
  int64_t Owner;  // -1 when free
  int Depth;
  int Waiters;
  ApiLockEntry Queue[ApiLockMaxWaiters];
  WaitEvent Events[ApiLockMaxWaiters];
};

ApiLockState ApiLock;
// Creation of the lock's objects must itself be safe when two threads arrive first.
std::atomic<int> ApiLockCreating{0};

constexpr EngineSubsystemHooks NoSubsystems = {NoSubsystemWork,     NoSubsystemWork,     NoSubsystemWorkWith,
                                               NoSubsystemWork,     NoSubsystemWorkWith, NoSubsystemWork,
                                               NoSubsystemWorkWith, NoSubsystemWorkWith, NoSubsystemNote,
                                               NoSubsystemWork};

// Constant-initialised, so the engine may fill it before main.
EngineSubsystemHooks Hooks = NoSubsystems;

void CreateApiLockObjects() {
  while (ApiLockCreating.exchange(1) != 0) SleepMs(0);
  // Tested again inside the flag: a thread that had to spin here finds the objects already made by
  // the other.
  if (!ApiLock.Created) {
    for (int i = 0; i < ApiLockMaxWaiters; ++i) {
      ApiLock.Events[i].Signalled.store(0);
      ApiLock.Queue[i] = ApiLockEntry{0, &ApiLock.Events[i]};
    }
    TracedLockInit(&ApiLock.Guard);
    ApiLock.Owner = -1;
    ApiLock.Locked = 0;
    ApiLock.Depth = 0;
    ApiLock.Waiters = 0;
    ApiLock.Created = 1;
  }
  ApiLockCreating.store(0);
}

}  // namespace

// ---------------------------------------------------------------- Subsystem calls

int SetEngineSubsystemHooks(const EngineSubsystemHooks* hooks) {
  // The table is copied, so the caller's need not outlive the call; null restores the defaults.
  // Single null entries are filled below, so callers can call through any entry without a test.
  Hooks = hooks != nullptr ? *hooks : NoSubsystems;
  if (Hooks.StartAsyncLoad == nullptr) Hooks.StartAsyncLoad = NoSubsystemWork;
  if (Hooks.StopAsyncLoad == nullptr) Hooks.StopAsyncLoad = NoSubsystemWork;
  if (Hooks.PauseMedia == nullptr) Hooks.PauseMedia = NoSubsystemWorkWith;
  if (Hooks.SoundPeriodicWork == nullptr) Hooks.SoundPeriodicWork = NoSubsystemWork;
  if (Hooks.ProcessAsyncMainThreadRequests == nullptr) Hooks.ProcessAsyncMainThreadRequests = NoSubsystemWorkWith;
  if (Hooks.ProcessMusicHandles == nullptr) Hooks.ProcessMusicHandles = NoSubsystemWork;
  if (Hooks.ProcessNetworkEvents == nullptr) Hooks.ProcessNetworkEvents = NoSubsystemWorkWith;
  if (Hooks.RefreshKeyboardState == nullptr) Hooks.RefreshKeyboardState = NoSubsystemWorkWith;
  if (Hooks.NoteMouseClick == nullptr) Hooks.NoteMouseClick = NoSubsystemNote;
  if (Hooks.ResetGraphicsMode == nullptr) Hooks.ResetGraphicsMode = NoSubsystemWork;
  // The constant result lets a namespace-scope constant run this call before main, as
  // SubsystemsInstalled does.
  return 0;
}

const EngineSubsystemHooks* GetEngineSubsystemHooks() { return &Hooks; }

// ---------------------------------------------------------------- ApiLock

// First come, first served: a free lock is not taken past threads that queued earlier.
int EnterApiLock() {
  if (!ApiLock.Created) CreateApiLockObjects();
  uint32_t self = GetCurrentEngineThreadId();
  for (;;) {
    UM_LOCK(&ApiLock.Guard);
    bool take = false;
    if (ApiLock.Locked) {
      // The owner enters again without queueing; it would otherwise wait for itself.
      take = ApiLock.Owner == static_cast<int64_t>(self);
    } else if (ApiLock.Waiters == 0 || ApiLock.Owner == static_cast<int64_t>(self)) {
      take = true;
    } else if (ApiLock.Queue[0].ThreadId == self) {
      WaitEvent* event = ApiLock.Queue[0].Event;
      memmove(&ApiLock.Queue[0], &ApiLock.Queue[1], sizeof(ApiLockEntry) * (ApiLockMaxWaiters - 1));
      // The head's event goes back to the vacated last slot. With events 0 and 1 queued, the head
      // leaves 1 in front and 0 at the end, ready for reuse.
      ApiLock.Queue[ApiLockMaxWaiters - 1] = ApiLockEntry{0, event};
      --ApiLock.Waiters;
      take = true;
    }
    if (take) {
      ++ApiLock.Depth;
      ApiLock.Locked = 1;
      ApiLock.Owner = self;
      UM_UNLOCK(&ApiLock.Guard);
      return 0;
    }
    // With no slot left the thread polls each millisecond, and has no place in the order until it
    // gets one.
    if (ApiLock.Waiters >= ApiLockMaxWaiters) {
      UM_UNLOCK(&ApiLock.Guard);
      SleepMs(1);
      continue;
    }
    ApiLockEntry* entry = &ApiLock.Queue[ApiLock.Waiters];
    entry->ThreadId = self;
    WaitEvent* event = entry->Event;
    ++ApiLock.Waiters;
    UM_UNLOCK(&ApiLock.Guard);
    // A signal sent between the unlock and this wait is not lost, because the event stays set.
    // After the reset the loop runs again and finds this thread at the head.
    event->Signalled.wait(0);
    event->Signalled.store(0);
  }
}

int LeaveApiLock() {
  if (!ApiLock.Created) return -1;
  UM_LOCK(&ApiLock.Guard);
  WaitEvent* wake = nullptr;
  // Only the outermost leave frees the lock: after two entries Depth goes 2 to 1 and the lock
  // stays held, then 1 to 0 and it is free.
  if (ApiLock.Depth == 1) {
    ApiLock.Locked = 0;
    ApiLock.Owner = -1;
    if (ApiLock.Waiters > 0) wake = ApiLock.Queue[0].Event;
  }
  if (ApiLock.Depth > 0) --ApiLock.Depth;
  UM_UNLOCK(&ApiLock.Guard);
  if (wake != nullptr) {
    // Signalled after the guard is released, so the woken thread does not run straight into it.
    wake->Signalled.store(1);
    wake->Signalled.notify_all();
    SleepMs(0);
  }
  return 0;
}

int GetApiLockDepth() {
  if (!ApiLock.Created) return 0;
  UM_LOCK(&ApiLock.Guard);
  // Another thread's hold counts as 0, so the result tells how deep the caller itself is.
  int depth = (ApiLock.Locked && ApiLock.Owner == static_cast<int64_t>(GetCurrentEngineThreadId())) ? ApiLock.Depth : 0;
  UM_UNLOCK(&ApiLock.Guard);
  return depth;
}

int GetApiLockWaiterCount() {
  if (!ApiLock.Created) return 0;
  UM_LOCK(&ApiLock.Guard);
  int waiters = ApiLock.Waiters;
  UM_UNLOCK(&ApiLock.Guard);
  return waiters;
}

// Never while a thread holds the lock or waits for it: its objects would vanish under it.
int DestroyApiLockObjects() {
  if (!ApiLock.Created || ApiLock.Locked || ApiLock.Waiters > 0) return -1;
  TracedLockDelete(&ApiLock.Guard);
  ApiLock.Created = 0;
  return 0;
}
