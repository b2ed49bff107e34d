// ----------------------------------------------------------------------------
// UmHandle - the handle manager.
// Depends on: UmMemory (records and slot tables), UmLog (table-full messages), UmBaseFunc
// (per-type locks, sleeping).
//
// Validation takes no lock: it is a few comparisons and one indexed load, done on every
// call that takes a handle.
// ----------------------------------------------------------------------------
#include "UmHandle.h"

#include <cstring>

#include "UmBaseFunc.h"
#include "UmLog.h"
#include "UmMemory.h"

namespace {

// Hands out integer handles for typed records and checks them when they come back.
// RegisterHandleType fills one of these entries; CreateHandle puts a zeroed record into a free
// slot and packs check id, type and slot into the returned int; Validate unpacks that int for the
// lookups; ReleaseHandle takes the record out again. Creating and releasing change slots, list,
// counts and bounds under Lock, while lookups read Registered and the slot pointers without it.
// Loads are counted in the records, and a release waits for a running one.
struct HandleTypeState {
  int Registered;
  HandleHeader** Slots;
  HandleListNode Head;
  HandleListNode Tail;
  uint32_t TypeBits;
  int RecordSize;
  int MaxCount;
  int LiveCount;
  // Together with HighestUsed this bounds the occupied slots. Both are 0 when nothing is live, so
  // they mean something only when LiveCount is not 0.
  int LowestUsed;
  int HighestUsed;
  int CheckIdCounter;  // survives unregistering; only the program's start resets it
  TracedLock OwnLock;
  TracedLock* Lock;  // OwnLock, or one the type shares with its subsystem
  HandleCreateCallback OnCreate;
  HandleDeleteCallback OnDelete;
  const char* DisplayName;
};

struct HandleManagerState {
  // Indexed by the type number. The five type bits of a handle give 0 to 31, so no handle value
  // can point past the table; entry 0 stays unregistered because StateOf refuses it.
  HandleTypeState Types[HandleTypeCount];
  HandleLoaderHooks Loader = {};
};

HandleManagerState Handles;

inline int TypeIndex(HandleType type) { return static_cast<int>(type); }

inline HandleTypeState* StateOf(HandleType type) {
  int index = TypeIndex(type);
  if (index <= 0 || index >= HandleTypeCount) return nullptr;
  return &Handles.Types[index];
}

// The record of a valid handle, or null; takes no lock.
inline HandleHeader* Validate(int handle, HandleTypeState** stateOut) {
  uint32_t value = static_cast<uint32_t>(handle);
  HandleTypeState* state = &Handles.Types[(value & HandleTypeMask) >> HandleTypeShift];
  if (!state->Registered) return nullptr;
  // HandleTypeMask covers bits 26 to 30 and leaves out the sign bit, so a negative value can carry
  // a registered type and has to be refused here.
  if (handle < 0) return nullptr;
  if ((value & HandleTypeMask) != state->TypeBits) return nullptr;
  uint32_t index = value & HandleIndexMask;
  if (index >= static_cast<uint32_t>(state->MaxCount)) return nullptr;
  // Pairs with the release store in CreateHandle: a thread that sees the pointer also sees the
  // header fields written before it, CheckId included.
  HandleHeader* record = __atomic_load_n(&state->Slots[index], __ATOMIC_ACQUIRE);
  if (record == nullptr) return nullptr;
  // Tells a refilled slot from the handle that held it before. If 0x04010000 (type 1, check id 1,
  // slot 0) was released and slot 0 now holds check id 2, 0x20000 is compared with 0x10000 and the
  // old handle gives null.
  if ((static_cast<uint32_t>(record->CheckId) << HandleCheckShift) != (value & HandleCheckMask)) return nullptr;
  if (stateOut != nullptr) *stateOut = state;
  return record;
}

// Cancels the record's pending request; answers the loader's result (-2: running now).
int CancelPendingLoad(HandleHeader* record) {
  // With no loader plugged in, the answer 0 lets callers go on without waiting.
  if (Handles.Loader.CancelRequest == nullptr) return 0;
  return Handles.Loader.CancelRequest(record->LastRequest, 1);
}

inline HandleTypeState* StateOfHandle(int handle) {
  return &Handles.Types[(static_cast<uint32_t>(handle) & HandleTypeMask) >> HandleTypeShift];
}

// The acquire load pairs with the atomic subtraction that ends a load: whoever reads 0 also sees
// what the loading thread wrote before it.
inline int IsLoading(const HandleHeader* record) { return __atomic_load_n(&record->PendingLoads, __ATOMIC_ACQUIRE) != 0; }

// The record of a valid handle with its type's lock held; null (and no lock held) otherwise.
HandleHeader* LockRecord(int handle, HandleTypeState** stateOut) {
  HandleTypeState* state = StateOfHandle(handle);
  // Tested before locking, because a type's own lock is initialised only when the type is
  // registered.
  if (!state->Registered) return nullptr;
  UM_LOCK(state->Lock);
  // Checked under the lock, so no other thread's ReleaseHandle can free the record between this
  // check and the caller's use of it.
  HandleHeader* record = Validate(handle, nullptr);
  if (record == nullptr) {
    UM_UNLOCK(state->Lock);
    return nullptr;
  }
  *stateOut = state;
  return record;
}

}  // namespace

// ---------------------------------------------------------------- Lists

void InitHandleList(HandleListNode* head, HandleListNode* tail) {
  // Both ends carry Handle -1 and a null Record, which sets them apart from real nodes. With both
  // in place, a node between them has two neighbours.
  head->Handle = -1;
  head->Record = nullptr;
  head->Prev = nullptr;
  head->Next = tail;
  tail->Handle = -1;
  tail->Record = nullptr;
  tail->Prev = head;
  tail->Next = nullptr;
}

// Links node directly behind after. The node takes over after->Next before that pointer is
// overwritten; the other way round the rest of the list would be lost.
void AddToHandleList(HandleListNode* after, HandleListNode* node, int handle, void* record) {
  node->Handle = handle;
  node->Record = record;
  node->Prev = after;
  node->Next = after->Next;
  if (after->Next != nullptr) after->Next->Prev = node;
  after->Next = node;
}

// Clearing the node's own links makes a second removal do nothing, since both neighbour tests then
// fail.
void RemoveFromHandleList(HandleListNode* node) {
  if (node->Prev != nullptr) node->Prev->Next = node->Next;
  if (node->Next != nullptr) node->Next->Prev = node->Prev;
  node->Prev = nullptr;
  node->Next = nullptr;
}

// For a node whose memory has moved: its own Prev and Next came along with the bytes, but the
// neighbours still point to the old address until they are set here.
void RelinkHandleListNode(HandleListNode* node, void* record) {
  node->Record = record;
  if (node->Prev != nullptr) node->Prev->Next = node;
  if (node->Next != nullptr) node->Next->Prev = node;
}

// Takes no lock itself; a caller that walks the list while other threads create or release holds
// LockHandleType around the walk.
HandleListNode* GetHandleListHead(HandleType type) {
  HandleTypeState* state = StateOf(type);
  return (state != nullptr && state->Registered) ? &state->Head : nullptr;
}

// ---------------------------------------------------------------- Types

int RegisterHandleType(HandleType type, int recordSize, int maxCount, HandleCreateCallback onCreate,
                       HandleDeleteCallback onDelete, const char* displayName) {
  HandleTypeState* state = StateOf(type);
  if (state == nullptr || state->Registered) return -1;
  // A record must at least hold its header, and the 16 index bits of a handle can name no more
  // than 0x10000 slots.
  if (recordSize < static_cast<int>(sizeof(HandleHeader)) || maxCount <= 0 || maxCount > 0x10000) return -1;
  // The counter goes on across registrations, so new handles do not start again with the check ids
  // of handles from the earlier one.
  int counter = state->CheckIdCounter;
  state->Slots = nullptr;
  state->LiveCount = 0;
  state->LowestUsed = 0;
  state->HighestUsed = 0;
  state->CheckIdCounter = counter;
  state->TypeBits = static_cast<uint32_t>(TypeIndex(type)) << HandleTypeShift;
  state->RecordSize = recordSize;
  state->MaxCount = maxCount;
  state->OnCreate = onCreate;
  state->OnDelete = onDelete;
  state->DisplayName = displayName != nullptr ? displayName : "";
  state->Slots = static_cast<HandleHeader**>(UM_CALLOC(sizeof(HandleHeader*) * static_cast<size_t>(maxCount)));
  if (state->Slots == nullptr) return -1;
  InitHandleList(&state->Head, &state->Tail);
  TracedLockInit(&state->OwnLock);
  state->Lock = &state->OwnLock;
  // Stored last: once Registered reads 1, the slot table, list and lock are ready. A failed
  // allocation above returns before this and leaves the type unregistered.
  __atomic_store_n(&state->Registered, 1, __ATOMIC_RELEASE);
  return 0;
}

int UnregisterHandleType(HandleType type) {
  HandleTypeState* state = StateOf(type);
  if (state == nullptr || !state->Registered) return -1;
  ReleaseHandlesOfType(type, nullptr);
  // Cleared before the table is freed, so that later calls stop at the Registered test and do not
  // index Slots.
  __atomic_store_n(&state->Registered, 0, __ATOMIC_RELEASE);
  UM_FREE(state->Slots);
  state->Slots = nullptr;
  // Only the type's own lock is deleted. A lock taken over through ShareHandleTypeLock still
  // belongs to its subsystem.
  TracedLockDelete(&state->OwnLock);
  state->Lock = &state->OwnLock;
  state->LiveCount = 0;
  state->LowestUsed = 0;
  state->HighestUsed = 0;
  state->OnCreate = nullptr;
  state->OnDelete = nullptr;
  return 0;
}

int IsHandleTypeRegistered(HandleType type) {
  HandleTypeState* state = StateOf(type);
  return state != nullptr && state->Registered ? 1 : 0;
}

// Answers -1 for an unregistered type, which differs from 0 for a registered one without handles.
int GetHandleCount(HandleType type) {
  HandleTypeState* state = StateOf(type);
  if (state == nullptr || !state->Registered) return -1;
  UM_LOCK_SCOPE(state->Lock);
  return state->LiveCount;
}

int LockHandleType(HandleType type) {
  HandleTypeState* state = StateOf(type);
  if (state == nullptr || !state->Registered) return -1;
  UM_LOCK(state->Lock);
  return 0;
}

// Each successful LockHandleType needs one call of this.
int UnlockHandleType(HandleType type) {
  HandleTypeState* state = StateOf(type);
  if (state == nullptr || !state->Registered) return -1;
  UM_UNLOCK(state->Lock);
  return 0;
}

int ShareHandleTypeLock(HandleType type, TracedLock* lock) {
  HandleTypeState* state = StateOf(type);
  if (state == nullptr || !state->Registered || lock == nullptr) return -1;
  UM_LOCK_SCOPE(state->Lock);
  // Changing the lock while handles live could leave two threads guarding the same records with
  // different locks, so it is refused then.
  if (state->LiveCount != 0) return -1;
  state->Lock = lock;
  return 0;
}

// ---------------------------------------------------------------- Handles

int CreateHandle(HandleType type, int requestedHandle) {
  HandleTypeState* state = StateOf(type);
  if (state == nullptr || !state->Registered) return -1;
  UM_LOCK(state->Lock);
  // A full table is reported after unlocking, and the caller gets the log call's own return value.
  if (state->LiveCount == state->MaxCount) {
    UM_UNLOCK(state->Lock);
    return WriteLogFormat("%sハンドルの数が限界数( %d )に達していて新たなハンドルを作成できません", state->DisplayName,
                          state->MaxCount);
  }

  int index;
  int requestedIndex = requestedHandle != -1 ? static_cast<int>(static_cast<uint32_t>(requestedHandle) & HandleIndexMask) : -1;
  // The requested slot is taken if it is in range and free; otherwise the normal search picks
  // another one, and only the requested check id is kept.
  if (requestedIndex >= 0 && requestedIndex < state->MaxCount && state->Slots[requestedIndex] == nullptr) {
    index = requestedIndex;
  } else if (state->LiveCount == 0) {
    index = 0;
  } else if (state->HighestUsed + 1 < state->MaxCount) {
    // The neighbours of the used range are tried first, as they are free by definition. With 4
    // slots and 0, 1 and 3 in use, neither neighbour exists and the scan below finds 2.
    index = state->HighestUsed + 1;
  } else if (state->LowestUsed > 0) {
    index = state->LowestUsed - 1;
  } else {
    index = 0;
    while (state->Slots[index] != nullptr) ++index;  // the live count says one is free
  }

  HandleHeader* record = static_cast<HandleHeader*>(UM_CALLOC(static_cast<size_t>(state->RecordSize)));
  if (record == nullptr) {
    UM_UNLOCK(state->Lock);
    return WriteLogFormat("%sハンドルのデータを格納するメモリ領域の確保に失敗しました", state->DisplayName);
  }

  int checkId;
  if (requestedHandle != -1) {
    checkId = static_cast<int>((static_cast<uint32_t>(requestedHandle) & HandleCheckMask) >> HandleCheckShift);
  } else {
    // Check ids run from 0 to 1022 and then start over. The first one after the program's start is
    // 1.
    if (++state->CheckIdCounter >= 1023) state->CheckIdCounter = 0;
    checkId = state->CheckIdCounter;
  }
  record->CheckId = checkId;
  record->RecordSize = state->RecordSize;
  // Type 1 with check id 1 and slot 0 gives 0x10000 | 0x04000000 | 0 = 0x04010000.
  record->Handle = static_cast<int>((static_cast<uint32_t>(checkId) << HandleCheckShift) | state->TypeBits |
                                    static_cast<uint32_t>(index));

  if (++state->LiveCount == 1) {
    state->LowestUsed = index;
    state->HighestUsed = index;
  } else {
    if (index < state->LowestUsed) state->LowestUsed = index;
    if (index > state->HighestUsed) state->HighestUsed = index;
  }
  AddToHandleList(&state->Head, &record->ListNode, record->Handle, record);
  __atomic_store_n(&state->Slots[index], record, __ATOMIC_RELEASE);
  // Runs under the type's lock with the record already in its slot and list; its return value is
  // not used.
  if (state->OnCreate != nullptr) state->OnCreate(record);
  int handle = record->Handle;
  UM_UNLOCK(state->Lock);
  return handle;
}

// Must not be called with the type's lock already held while a load is running: the single unlock
// in the wait loop would then not let the worker in.
int ReleaseHandle(int handle) {
  HandleTypeState* state = nullptr;
  HandleHeader* record = LockRecord(handle, &state);
  if (record == nullptr) return -1;
  // Written before OnDelete is asked, so the watched variable becomes -1 even when the callback
  // keeps the record.
  if (record->DeleteNotify != nullptr) *record->DeleteNotify = -1;

  if (IsLoading(record) && CancelPendingLoad(record) == -2) {
    // The request is running: its worker ends the load under our lock, so we give the lock
    // up while we wait. The mark tells the worker that this release frees the record, even
    // when the load fails; the record is only read under the lock, looked up afresh, since
    // another release may have come first.
    record->DeleteWaiting = 1;
    do {
      UM_UNLOCK(state->Lock);
      // The running load may have queued work for the main thread; without running it here, the
      // pending count might never fall.
      if (Handles.Loader.ProcessMainThreadRequests != nullptr) Handles.Loader.ProcessMainThreadRequests();
      SleepMs(0);
      UM_LOCK(state->Lock);
      if (Validate(handle, nullptr) != record) {
        UM_UNLOCK(state->Lock);
        return 0;
      }
    } while (IsLoading(record));
  }

  // The callback may keep the record: the handle stays valid, the call still returns 0, and the
  // mark is taken back so that a later FinishHandleLoad may release the record itself.
  if (state->OnDelete != nullptr && state->OnDelete(record) == 1) {
    record->DeleteWaiting = 0;
    UM_UNLOCK(state->Lock);
    return 0;
  }

  int index = static_cast<int>(static_cast<uint32_t>(handle) & HandleIndexMask);
  // List and slot let go of the record before it is freed, so no later lookup or walk can reach
  // the freed memory.
  RemoveFromHandleList(&record->ListNode);
  __atomic_store_n(&state->Slots[index], static_cast<HandleHeader*>(nullptr), __ATOMIC_RELEASE);
  UM_FREE(record);
  if (--state->LiveCount == 0) {
    state->LowestUsed = 0;
    // With slots 2, 5 and 9 in use, releasing 9 walks HighestUsed down to 5, while releasing 2
    // walks LowestUsed up to 5. Releasing 5 leaves both as they are.
    state->HighestUsed = 0;
  } else if (index == state->HighestUsed) {
    while (state->HighestUsed > 0 && state->Slots[state->HighestUsed] == nullptr) --state->HighestUsed;
  } else if (index == state->LowestUsed) {
    while (state->LowestUsed < state->MaxCount - 1 && state->Slots[state->LowestUsed] == nullptr) ++state->LowestUsed;
  }
  UM_UNLOCK(state->Lock);
  return 0;
}

// Works in two passes: first it cancels the loads that have not started, then it releases handle
// by handle. The filter runs under the lock and may be asked about a record in both passes.
int ReleaseHandlesOfType(HandleType type, HandleKeepFilter keep) {
  HandleTypeState* state = StateOf(type);
  if (state == nullptr || !state->Registered) return -1;

  UM_LOCK(state->Lock);
  if (state->LiveCount > 0) {
    for (int i = state->LowestUsed; i <= state->HighestUsed; ++i) {
      HandleHeader* record = state->Slots[i];
      if (record == nullptr || (keep != nullptr && keep(record) != 0)) continue;
      // A cancelled load will not end itself, so its count is cleared here; a running one keeps
      // its count and ReleaseHandle waits for it.
      if (IsLoading(record) && CancelPendingLoad(record) != -2) __atomic_store_n(&record->PendingLoads, 0, __ATOMIC_RELEASE);
    }
  }
  UM_UNLOCK(state->Lock);

  // Other threads create and release handles of the type meanwhile (the sound worker
  // retires finished sounds, a loader makes a font's cache graph): each step reads the
  // bounds and the slot under the lock and keeps only the handle value, which
  // ReleaseHandle checks again. The lock is not held across the release, which may wait
  // for a running load whose worker needs it.
  for (int i = 0;; ++i) {
    int handle = -1;
    UM_LOCK(state->Lock);
    if (i < state->LowestUsed) i = state->LowestUsed;
    // With nothing live both bounds are 0 and i = 0 would not be past them, hence the separate
    // test of LiveCount. Since i only grows, a record that OnDelete keeps does not hold up the
    // loop.
    bool done = state->LiveCount == 0 || i > state->HighestUsed;
    if (!done) {
      HandleHeader* record = state->Slots[i];
      if (record != nullptr && (keep == nullptr || keep(record) == 0)) handle = record->Handle;
    }
    UM_UNLOCK(state->Lock);
    if (done) break;
    if (handle != -1) ReleaseHandle(handle);
  }
  return 0;
}

int ResizeHandleRecord(int handle, int newSize) {
  HandleTypeState* state = nullptr;
  HandleHeader* record = Validate(handle, &state);
  if (record == nullptr || newSize < static_cast<int>(sizeof(HandleHeader))) return -1;
  if (newSize == record->RecordSize) return 0;
  UM_LOCK(state->Lock);
  // The record may move, so pointers from earlier lookups are void after this call and the handle
  // has to be looked up again.
  HandleHeader* moved = static_cast<HandleHeader*>(UM_REALLOC(record, static_cast<size_t>(newSize)));
  if (moved == nullptr) {
    UM_UNLOCK(state->Lock);
    return -1;
  }
  if (moved != record) {
    // The slot and the list neighbours both hold the old address and have to follow the move.
    __atomic_store_n(&state->Slots[static_cast<uint32_t>(handle) & HandleIndexMask], moved, __ATOMIC_RELEASE);
    RelinkHandleListNode(&moved->ListNode, moved);
  }
  UM_UNLOCK(state->Lock);
  return 0;
}

// The pointer is good only until the handle is released or resized; no lock keeps the record in
// place.
HandleHeader* LookupHandle(int handle) { return Validate(handle, nullptr); }

// Compares the type bits first, so a valid handle of another type is refused: 0x04010000 is type 1
// and gives null when Sound (3) is asked for.
HandleHeader* LookupHandleOfType(int handle, HandleType type) {
  if (((static_cast<uint32_t>(handle) & HandleTypeMask) >> HandleTypeShift) != static_cast<uint32_t>(TypeIndex(type)))
    return nullptr;
  return Validate(handle, nullptr);
}

// Null means either an invalid handle or one still loading; IsHandleLoading tells the two apart.
HandleHeader* LookupReadyHandle(int handle, HandleType type) {
  HandleHeader* record = LookupHandleOfType(handle, type);
  return record != nullptr && !IsLoading(record) ? record : nullptr;
}

HandleHeader* LookupLoadingHandle(int handle, HandleType type) {
  HandleHeader* record = LookupHandleOfType(handle, type);
  return record != nullptr && IsLoading(record) ? record : nullptr;
}

int IsHandleLoading(int handle) {
  HandleHeader* record = Validate(handle, nullptr);
  if (record == nullptr) return -1;
  return IsLoading(record) ? 1 : 0;
}

// An invalid handle also gives -1, just like a load whose stored result is -1.
int GetHandleLoadResult(int handle) {
  HandleHeader* record = Validate(handle, nullptr);
  return record != nullptr ? record->AsyncResult : -1;
}

int SetHandleLoadResult(int handle, int result) {
  HandleHeader* record = Validate(handle, nullptr);
  if (record == nullptr) return -1;
  record->AsyncResult = result;
  return 0;
}

// Loads are counted, so several may be pending on one handle, but only the newest request index is
// kept; that is the one CancelPendingLoad passes on.
int BeginHandleLoad(int handle, int requestIndex) {
  HandleHeader* record = Validate(handle, nullptr);
  if (record == nullptr) return -1;
  __atomic_add_fetch(&record->PendingLoads, 1, __ATOMIC_ACQ_REL);
  record->LastRequest = requestIndex;
  return 0;
}

// Undoes one BeginHandleLoad and nothing more: it stores no result and releases nothing, unlike
// FinishHandleLoad.
int EndHandleLoad(int handle) {
  HandleHeader* record = Validate(handle, nullptr);
  if (record == nullptr) return -1;
  __atomic_sub_fetch(&record->PendingLoads, 1, __ATOMIC_ACQ_REL);
  return 0;
}

int FinishHandleLoad(int handle, int result, int release) {
  HandleTypeState* state = nullptr;
  // The release further down locks the type again while this call still holds it, so the lock has
  // to allow nested locking by its holder.
  HandleHeader* record = LockRecord(handle, &state);
  if (record == nullptr) return -1;
  // Stored before the count falls, so a thread that finds the load finished also finds its result.
  record->AsyncResult = result;
  // A release that waits for this load frees the record once the count is down.
  if (record->DeleteWaiting) release = 0;
  int left = __atomic_sub_fetch(&record->PendingLoads, 1, __ATOMIC_ACQ_REL);
  // Released under the lock, so that nobody releases it in between; with nothing pending
  // the release does not wait.
  if (release && left == 0) ReleaseHandle(handle);
  UM_UNLOCK(state->Lock);
  // With other loads still pending the release waits for them, so not under the lock their
  // workers need; it looks the handle up again.
  if (release && left != 0) ReleaseHandle(handle);
  return 0;
}

// ReleaseHandle writes -1 through this pointer, so the variable must live as long as the handle;
// null ends the notification.
int SetHandleDeleteNotify(int handle, int* notify) {
  HandleHeader* record = Validate(handle, nullptr);
  if (record == nullptr) return -1;
  record->DeleteNotify = notify;
  return 0;
}

// The hooks are copied, so the caller's struct need not stay alive. Null clears both pointers,
// which puts CancelPendingLoad back to answering 0.
void SetHandleLoaderHooks(const HandleLoaderHooks* hooks) {
  Handles.Loader = hooks != nullptr ? *hooks : HandleLoaderHooks{};
}
