// ----------------------------------------------------------------------------
// UmHandle - the handle manager.
//
// A handle is (CheckId << 16) | (type << 26) | slot. Per type there is a table of slots
// holding pointers to records; each record starts with a HandleHeader. Handles that come
// back from callers are untrusted: any 32-bit value is validated before use.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "../Ulmox.h"

struct TracedLock;

enum class HandleType : int {
  Graph = 1,
  SoftwareImage = 2,
  Sound = 3,
  SoftwareSound = 4,
  Music = 5,
  Movie = 6,
  Mask = 7,
  Font = 8,
  Network = 10,
  Shader = 12,
  ModelData = 13,
  Model = 14,
  VertexBuffer = 15,
  IndexBuffer = 16,
  File = 17,
  ShadowMap = 18,
};

constexpr int HandleTypeCount = 32;
constexpr uint32_t HandleTypeMask = 0x7C000000u;
constexpr uint32_t HandleCheckMask = 0x03FF0000u;
constexpr uint32_t HandleIndexMask = 0x0000FFFFu;
constexpr int HandleTypeShift = 26;
constexpr int HandleCheckShift = 16;

struct HandleListNode {
  int Handle;
  void* Record;
  HandleListNode* Prev;
  HandleListNode* Next;
};

struct HandleHeader {
  int CheckId;
  int Handle;
  int RecordSize;
  int* DeleteNotify;
  int PendingLoads;  // changed atomically (HandlePendingLoads...)
  int AsyncResult;
  int LastRequest;
  HandleListNode ListNode;
  int DeleteWaiting;  // a release waits for the running load: the loader leaves the record to it
};

typedef int (*HandleCreateCallback)(HandleHeader* record);
typedef int (*HandleDeleteCallback)(HandleHeader* record);  // 1 keeps the record alive
typedef int (*HandleKeepFilter)(HandleHeader* record);      // non-zero keeps it

int RegisterHandleType(HandleType type, int recordSize, int maxCount, HandleCreateCallback onCreate,
                       HandleDeleteCallback onDelete, const char* displayName);
int UnregisterHandleType(HandleType type);
int IsHandleTypeRegistered(HandleType type);
int CreateHandle(HandleType type, int requestedHandle);
int ReleaseHandle(int handle);
int ReleaseHandlesOfType(HandleType type, HandleKeepFilter keep);
int ResizeHandleRecord(int handle, int newSize);
HandleHeader* LookupHandle(int handle);
// IsHandleLoading and GetHandleLoadResult are declared in Ulmox.h.
int SetHandleLoadResult(int handle, int result);
int BeginHandleLoad(int handle, int requestIndex);
int EndHandleLoad(int handle);
// The loader's last word on a handle: stores the result, ends one pending load and, with
// release set, releases the handle, unless a release already waits for this load (it then
// frees the record itself). The loader must not touch the record afterwards.
int FinishHandleLoad(int handle, int result, int release);
int SetHandleDeleteNotify(int handle, int* notify);
int GetHandleCount(HandleType type);
// Holds the type's lock: no handle of the type is created or deleted until the unlock, so a
// walk over its records is safe from other threads. 0, or -1 for a type not registered.
int LockHandleType(HandleType type);
int UnlockHandleType(HandleType type);
// The type takes the given lock as its own (before any handle of it exists), for a
// subsystem whose state lock is also taken inside its callbacks: one lock, so no order
// between two to get wrong. Unregistering goes back to the type's own lock.
int ShareHandleTypeLock(HandleType type, TracedLock* lock);

// The record when the handle is valid and of the given type; null otherwise.
HandleHeader* LookupHandleOfType(int handle, HandleType type);
// As above, and only when no background load is pending for it.
HandleHeader* LookupReadyHandle(int handle, HandleType type);
// As above, and only while a background load is pending for it (deletions take such a
// handle too: its load is cancelled or waited for).
HandleHeader* LookupLoadingHandle(int handle, HandleType type);

template <typename Record>
inline Record* LookupRecord(int handle, HandleType type) {
  return reinterpret_cast<Record*>(LookupHandleOfType(handle, type));
}
template <typename Record>
inline Record* LookupReadyRecord(int handle, HandleType type) {
  return reinterpret_cast<Record*>(LookupReadyHandle(handle, type));
}

// Lists of records (also used by subsystems for lists of their own).
void InitHandleList(HandleListNode* head, HandleListNode* tail);
void AddToHandleList(HandleListNode* after, HandleListNode* node, int handle, void* record);
void RemoveFromHandleList(HandleListNode* node);
void RelinkHandleListNode(HandleListNode* node, void* record);
// First and sentinel of the list of live records of a type (newest first), for walks.
HandleListNode* GetHandleListHead(HandleType type);

// The asynchronous loader plugs in here when it starts; without it no handle is loading.
struct HandleLoaderHooks {
  // Cancels request index; with failIfRunning, answers -2 when it is running right now.
  int (*CancelRequest)(int requestIndex, int failIfRunning);
  // Runs the main-thread work that loading threads queued.
  int (*ProcessMainThreadRequests)();
};
void SetHandleLoaderHooks(const HandleLoaderHooks* hooks);
