// ----------------------------------------------------------------------------
// UmASyncLoad - the asynchronous loader and the file-access threads.
// Depends on: UmBaseFunc (threads, locks), UmMemory, UmLog, UmHandle (loader hooks),
// UmDiskFile (disk file objects), PlatformClock, PlatformEvent, PlatformFile,
// PlatformSystemInfo.
//
// The load lock guards the request table, the counters, the worker records and the
// main-thread queue; it is never held while a request's function runs.
// ----------------------------------------------------------------------------
#include "UmASyncLoad.h"

#include <cstdlib>
#include <cstring>

#include "PlatformClock.h"
#include "PlatformEvent.h"
#include "PlatformFile.h"
#include "PlatformSystemInfo.h"
#include "UmDiskFile.h"
#include "UmHandle.h"
#include "UmLog.h"
#include "UmMemory.h"

// ---------------------------------------------------------------- State

namespace {

// One thread of the pool together with what the others need to know about it. The flags are
// changed under the load lock, so a waker or the stop can decide from the record alone whether the
// thread may be resumed.
struct LoadWorker {
  EngineThread Thread;
  int Created;
  int Ended;
  int Working;         // holds a request
  int WaitingForMain;  // parked in RunOnMainThread
  // Set by the worker itself while it is still running, and cleared by whichever thread resumes
  // it. The thread may therefore still be awake for a moment while this is 1.
  int Suspended;
  uint32_t SuspendTime;
  LoadRequest* Request;
};

struct AsyncLoadState {
  TracedLock Lock;
  int UseAsync;
  int Started;
  LoadRequest* Requests[MaxLoadRequests];
  // Counts queued and running requests alike; a request leaves the count when its function has
  // returned or it is cancelled.
  int RequestCount;
  int EndIndex;  // one past the highest slot used
  LoadWorker Workers[LoadWorkerCount];
  int WorkerCount;
  int ActiveLimit = 1;
  // Workers not marked suspended. Whoever resumes a worker adds one, and the worker takes itself
  // off before it sleeps or ends, so the two must stay paired or the limit drifts.
  int ActiveCount;
  int EndRequested;
  uint32_t MainThreadId;
  // Served in order of arrival. One entry per worker is enough, because a worker sleeps until its
  // own entry has been answered.
  MainThreadRequest* MainQueue[LoadWorkerCount];
  int MainQueueCount;
};

AsyncLoadState Async;

inline uint32_t NowMs() { return PlatformMillisecondTicks(); }

// Resumes one suspended worker, if fewer than the limit (plus allowance) run; 1 if one was.
int WakeAsyncWorker(int allowance) {
  UM_LOCK(&Async.Lock);
  // With a limit of 7 and 7 active, an allowance of 0 wakes nobody, while 1 admits an eighth. The
  // allowance is for a caller that is about to sleep but is still counted as active.
  if (Async.ActiveCount >= Async.ActiveLimit + allowance) {
    UM_UNLOCK(&Async.Lock);
    return 0;
  }
  LoadWorker* chosen = nullptr;
  for (;;) {
    chosen = nullptr;
    // First a worker that holds a request (the oldest), else the one asleep the longest.
    for (int pass = 0; pass < 2 && chosen == nullptr; ++pass) {
      for (int i = 0; i < Async.WorkerCount; ++i) {
        LoadWorker* worker = &Async.Workers[i];
        // A worker parked in RunOnMainThread is passed over until its result is stored; waking it
        // earlier would make it return an unset Result.
        if (!worker->Created || worker->Ended || !worker->Suspended || worker->WaitingForMain) continue;
        if (pass == 0) {
          // A sleeping worker that still holds a request has had its main-thread work done and
          // needs just a turn to finish, so it goes ahead of idle ones.
          if (!worker->Working || worker->Request == nullptr) continue;
          if (chosen == nullptr || static_cast<int>(worker->Request->QueueTime - chosen->Request->QueueTime) < 0) chosen = worker;
        } else {
          // The signed difference survives the wrap of the 32-bit tick: 0x00000010 against
          // 0xFFFFFFF0 gives 32, so the first counts as later although its number is smaller.
          if (chosen == nullptr || static_cast<int32_t>(worker->SuspendTime - chosen->SuspendTime) < 0) chosen = worker;
        }
      }
    }
    if (chosen == nullptr) {
      UM_UNLOCK(&Async.Lock);
      return 0;
    }
    // A worker marks itself suspended just before it really suspends; until then the resume
    // finds it running, and it is asked again.
    if (ResumeEngineThread(&chosen->Thread) == 1) break;
    // The load lock stays held while this yields. That cannot block the chosen worker, which has
    // already released the lock and has just its suspend call left.
    SleepMs(0);
  }
  // Updated before the lock is released, so the next waker neither picks this worker again nor
  // sees a count that is too low.
  chosen->Suspended = 0;
  ++Async.ActiveCount;
  UM_UNLOCK(&Async.Lock);
  return 1;
}

// The queued request that waited longest (on equal times the higher slot); null if none.
LoadRequest* OldestWaitingRequest() {
  // The caller must hold the load lock, since the slots are read and the requests followed without
  // taking it here.
  LoadRequest* best = nullptr;
  for (int i = 0; i < Async.EndIndex; ++i) {
    LoadRequest* request = Async.Requests[i];
    if (request == nullptr || request->Running) continue;
    if (best == nullptr || static_cast<int>(request->QueueTime - best->QueueTime) <= 0) best = request;
  }
  return best;
}

// Body of each pool thread: it runs waiting requests one after another until none is left, then
// marks itself suspended and sleeps. When resumed it starts again at the loop test, so a wake-up
// without work merely leads back to sleep.
void WorkerMain(EngineThread*, void* argument) {
  LoadWorker* worker = static_cast<LoadWorker*>(argument);
  while (!__atomic_load_n(&Async.EndRequested, __ATOMIC_ACQUIRE)) {
    // A cheap look without the lock. EndIndex above 0 may also mean that every request is already
    // running, which the search under the lock then finds out.
    if (__atomic_load_n(&Async.EndIndex, __ATOMIC_ACQUIRE) > 0) {
      UM_LOCK(&Async.Lock);
      // The end is looked at again under the lock, here and before sleeping: once the stop
      // has looked at the workers, none takes a request or goes to sleep any more.
      if (__atomic_load_n(&Async.EndRequested, __ATOMIC_ACQUIRE)) {
        UM_UNLOCK(&Async.Lock);
        break;
      }
      LoadRequest* request = OldestWaitingRequest();
      if (request != nullptr) {
        // Marked before the lock is released, so that no other worker takes the same request and a
        // cancel with failIfRunning set is refused.
        request->Running = 1;
        worker->Working = 1;
        worker->Request = request;
        UM_UNLOCK(&Async.Lock);
        request->Function(request);
        UM_LOCK(&Async.Lock);
        // Removes and frees the finished request. The lock is taken a second time inside, so it
        // has to be re-entrant. Holding it until the worker's Request is cleared keeps
        // WakeAsyncWorker from reading the freed request's QueueTime.
        CancelAsyncRequest(request->SlotIndex, 0);
        worker->Working = 0;
        worker->Request = nullptr;
        UM_UNLOCK(&Async.Lock);
        continue;
      }
      UM_UNLOCK(&Async.Lock);
      // Let a parked worker that still holds a request go on while this one sleeps.
      WakeAsyncWorker(1);
    }
    UM_LOCK(&Async.Lock);
    if (__atomic_load_n(&Async.EndRequested, __ATOMIC_ACQUIRE)) {
      UM_UNLOCK(&Async.Lock);
      break;
    }
    // The mark, the time and the count change together under the lock, but the suspend itself must
    // come after the release; a thread sleeping with the load lock would stop the whole pool.
    worker->Suspended = 1;
    worker->SuspendTime = NowMs();
    --Async.ActiveCount;
    UM_UNLOCK(&Async.Lock);
    SuspendCurrentThread();
  }
  // Reached once for each worker that leaves its loop. Ended tells the stop and the wakers not to
  // resume this thread any more.
  UM_LOCK(&Async.Lock);
  __atomic_store_n(&worker->Ended, 1, __ATOMIC_RELEASE);
  --Async.ActiveCount;
  UM_UNLOCK(&Async.Lock);
}

int HookCancel(int requestIndex, int failIfRunning) { return CancelAsyncRequest(requestIndex, failIfRunning); }
int HookProcess() { return ProcessAsyncMainThreadRequests(); }

}  // namespace

// ---------------------------------------------------------------- Setting

int SetUseAsyncLoad(int flag) {
  // Stores the setting as 0 or 1; the worker pool is neither started nor stopped by it.
  Async.UseAsync = flag ? 1 : 0;
  return 0;
}

int IsAsyncLoadOn() { return Async.UseAsync; }

// ---------------------------------------------------------------- Start and stop

int StartAsyncLoadThreads(int logicalProcessors) {
  if (Async.Started) return -1;
  UM_LOCK(&Async.Lock);
  // Leaves one processor for the main thread but never goes below one worker: 8 processors give 7,
  // and 1 or 0 give 1.
  Async.ActiveLimit = logicalProcessors - 1 < 1 ? 1 : logicalProcessors - 1;
  Async.ActiveCount = 0;
  Async.EndRequested = 0;
  Async.WorkerCount = 0;
  Async.MainQueueCount = 0;
  UM_UNLOCK(&Async.Lock);
  for (int i = 0; i < LoadWorkerCount; ++i) {
    LoadWorker* worker = &Async.Workers[i];
    // Clears what an earlier run left, such as Ended, which would keep the new thread from being
    // woken.
    memset(static_cast<void*>(worker), 0, sizeof(*worker));
    if (CreateEngineThread(&worker->Thread, WorkerMain, worker) != 0) {
      // StopAsyncLoadThreads returns at once unless Started is set. WorkerCount covers just the
      // workers made so far: if the sixth fails it is 5, and those five are stopped.
      Async.Started = 1;
      StopAsyncLoadThreads();
      return -1;
    }
    SetEngineThreadPriority(&worker->Thread, EngineThreadPriority_Lowest);
    UM_LOCK(&Async.Lock);
    // The new thread is entered as suspended without being counted as active, so the first queued
    // request can wake it like any other sleeper.
    worker->Created = 1;
    worker->Suspended = 1;
    worker->SuspendTime = NowMs();
    Async.WorkerCount = i + 1;
    UM_UNLOCK(&Async.Lock);
  }
  Async.Started = 1;
  SleepMs(16);
  return 0;
}

int StopAsyncLoadThreads() {
  if (!Async.Started) return -1;
  // Set before the workers are looked at: one that is resumed below finds the flag at its next
  // loop test and leaves instead of taking another request.
  __atomic_store_n(&Async.EndRequested, 1, __ATOMIC_RELEASE);
  uint32_t self = GetCurrentEngineThreadId();
  // Every sleeping worker is woken at once and leaves its loop as it sees the end. Only a
  // worker that still holds a request is waited for (serving what it hands to the main
  // thread meanwhile), and one that marked itself asleep without being so yet is woken
  // again once it is.
  for (;;) {
    // A worker parked in RunOnMainThread can finish its request only after this has answered it.
    // Called on another thread than the main thread, it does nothing.
    ProcessAsyncMainThreadRequests();
    int waitFor = 0;
    UM_LOCK(&Async.Lock);
    for (int i = 0; i < Async.WorkerCount; ++i) {
      LoadWorker* worker = &Async.Workers[i];
      // A worker ending the program (a fatal error) cannot wait for itself.
      if (!worker->Created || worker->Ended || worker->Thread.ThreadId == self) continue;
      if (worker->Working) waitFor = 1;
      // A worker waiting for the main thread is left asleep in this round. It still counts as
      // working, so the loop comes round again after its work has been served.
      if (!worker->Suspended || worker->WaitingForMain) continue;
      if (ResumeEngineThread(&worker->Thread) == 1) {
        worker->Suspended = 0;
        ++Async.ActiveCount;
      } else {
        waitFor = 1;
      }
    }
    UM_UNLOCK(&Async.Lock);
    if (!waitFor) break;
    SleepMs(0);
  }
  for (int i = 0; i < Async.WorkerCount; ++i) {
    LoadWorker* worker = &Async.Workers[i];
    if (!worker->Created || worker->Thread.ThreadId == self) continue;
    // Called without the load lock, because the ending worker takes that lock to set Ended and
    // waiting for it while holding the lock would never finish.
    CloseEngineThread(&worker->Thread);  // it ends without the main thread now
    // Under the lock: the workers not stopped yet still look at the others when they wake one.
    UM_LOCK(&Async.Lock);
    worker->Created = 0;
    UM_UNLOCK(&Async.Lock);
  }
  UM_LOCK(&Async.Lock);
  Async.WorkerCount = 0;
  Async.ActiveCount = 0;
  Async.Started = 0;
  UM_UNLOCK(&Async.Lock);
  return 0;
}

int StartAsyncLoad() {
  // The lock must exist before the pool starts, and the calling thread is recorded as the main
  // thread, the one thread ProcessAsyncMainThreadRequests accepts.
  TracedLockInit(&Async.Lock);
  Async.MainThreadId = GetCurrentEngineThreadId();
  // The window system writes the start-up failure line.
  if (StartAsyncLoadThreads(PlatformLogicalProcessorCount()) != 0) return -1;
  HandleLoaderHooks hooks = {HookCancel, HookProcess};
  SetHandleLoaderHooks(&hooks);
  return 0;
}

int StopAsyncLoad() {
  // Unplugged before the pool goes down, so that the handle manager no longer calls into the
  // loader while it is being taken apart.
  SetHandleLoaderHooks(nullptr);
  StopAsyncLoadThreads();
  // Requests nobody ran any more are dropped with the pool.
  UM_LOCK(&Async.Lock);
  for (int i = 0; i < Async.EndIndex; ++i) {
    if (Async.Requests[i] != nullptr) {
      UM_FREE(Async.Requests[i]);
      Async.Requests[i] = nullptr;
    }
  }
  Async.RequestCount = 0;
  Async.EndIndex = 0;
  UM_UNLOCK(&Async.Lock);
  return 0;
}

int GetAsyncActiveLimit() { return Async.ActiveLimit; }
int IsAsyncLoadStarted() { return Async.Started; }

// ---------------------------------------------------------------- Parameter packing

namespace {

// Appends bytes at the writer's position (or only counts them).
int PackBytes(LoadRequestWriter* writer, const void* data, int size) {
  // A failure sticks: later calls add nothing, so a pack function can make all its calls and have
  // Failed tested once at the end.
  if (writer->Failed) return 0;
  if (writer->Request != nullptr) {
    // Compares with the room left. With 12 parameter bytes and 8 written, 4 more fit and 5 set
    // Failed, and nothing is copied then.
    if (size > writer->Request->ParameterSize - writer->Size) {
      writer->Failed = 1;
      return 0;
    }
    if (size > 0) memcpy(writer->Request->Parameters() + writer->Size, data, static_cast<size_t>(size));
  }
  // Advances in both passes, so the size found by counting is the size the writing pass needs.
  writer->Size += size;
  return size;
}

int PackLength16(LoadRequestWriter* writer, int value) {
  if (value < 0 || value > 0xFFFF) {
    writer->Failed = 1;
    return 0;
  }
  // Low byte first whatever the machine's byte order: 300 (0x012C) becomes 0x2C, 0x01, as
  // UnpackBlock and UnpackText put it together again.
  unsigned char bytes[2] = {static_cast<unsigned char>(value & 0xFF), static_cast<unsigned char>(value >> 8)};
  return PackBytes(writer, bytes, 2);
}

// Takes size bytes from the request, or null when fewer are left.
const unsigned char* TakeBytes(LoadRequest* request, int size) {
  // A negative size can come from a length field below 2 and is refused like one that is too
  // large; the read position then stays where it was.
  if (request == nullptr || size < 0 || size > request->ParameterSize - request->ReadPosition) return nullptr;
  const unsigned char* at = request->Parameters() + request->ReadPosition;
  request->ReadPosition += size;
  return at;
}

}  // namespace

// The values are stored as raw bytes without a type mark or padding, so the readers must be called
// with the same types in the same order.
int PackInt(LoadRequestWriter* writer, int value) { return PackBytes(writer, &value, 4); }
// Stores the address itself, not what it points at; the target has to stay alive until the worker
// has used it.
int PackPointer(LoadRequestWriter* writer, const void* value) { return PackBytes(writer, &value, sizeof(value)); }
int PackFloat(LoadRequestWriter* writer, float value) { return PackBytes(writer, &value, 4); }
int PackInt64(LoadRequestWriter* writer, int64_t value) { return PackBytes(writer, &value, 8); }
int PackByte(LoadRequestWriter* writer, unsigned char value) { return PackBytes(writer, &value, 1); }

int PackBlock(LoadRequestWriter* writer, const void* data, int size) {
  if (size < 0 || (data == nullptr && size > 0)) {
    writer->Failed = 1;
    return 0;
  }
  // The length field counts its own two bytes: a block of 10 stores 12 and adds 12 bytes in all.
  // The largest block is therefore 65533 bytes.
  return PackLength16(writer, size + 2) + PackBytes(writer, data, size);
}

int PackText(LoadRequestWriter* writer, const char* text) {
  // A null text is a bare length of 2. An empty text stores 3, because its terminator is packed
  // too, so the reader can tell them apart.
  if (text == nullptr) return PackLength16(writer, 2);
  size_t length = strlen(text);
  // Keeps the length within int before the cast below; PackLength16 applies the exact limit, which
  // leaves room for 65532 characters.
  if (length > 0xFFFF) {
    writer->Failed = 1;
    return 0;
  }
  return PackLength16(writer, static_cast<int>(length) + 1 + 2) + PackBytes(writer, text, static_cast<int>(length) + 1);
}

int UnpackInt(LoadRequest* request) {
  int value = 0;
  // Copied byte by byte because packed values follow each other without alignment, so the address
  // may not suit a direct int read.
  if (const unsigned char* at = TakeBytes(request, 4)) memcpy(&value, at, 4);
  return value;
}

void* UnpackPointer(LoadRequest* request) {
  void* value = nullptr;
  if (const unsigned char* at = TakeBytes(request, sizeof(value))) memcpy(&value, at, sizeof(value));
  return value;
}

float UnpackFloat(LoadRequest* request) {
  float value = 0;
  if (const unsigned char* at = TakeBytes(request, 4)) memcpy(&value, at, 4);
  return value;
}

int64_t UnpackInt64(LoadRequest* request) {
  int64_t value = 0;
  if (const unsigned char* at = TakeBytes(request, 8)) memcpy(&value, at, 8);
  return value;
}

unsigned char UnpackByte(LoadRequest* request) {
  const unsigned char* at = TakeBytes(request, 1);
  return at != nullptr ? *at : 0;
}

const void* UnpackBlock(LoadRequest* request, int* size) {
  if (size != nullptr) *size = 0;
  const unsigned char* header = TakeBytes(request, 2);
  if (header == nullptr) return nullptr;
  int length = (header[0] | (header[1] << 8)) - 2;
  // An empty block gives a valid pointer with size 0, and a damaged one gives null. The pointer
  // leads into the request, which is freed after its function returns, so data needed longer must
  // be copied.
  const unsigned char* data = TakeBytes(request, length);
  if (data == nullptr) return nullptr;
  if (size != nullptr) *size = length;
  return data;
}

const char* UnpackText(LoadRequest* request) {
  const unsigned char* header = TakeBytes(request, 2);
  if (header == nullptr) return nullptr;
  int length = (header[0] | (header[1] << 8)) - 2;
  if (length <= 0) return nullptr;
  const unsigned char* text = TakeBytes(request, length);
  // The packed text carries its terminator; refuse one that does not.
  if (text == nullptr || text[length - 1] != 0) return nullptr;
  return reinterpret_cast<const char*>(text);
}

// ---------------------------------------------------------------- Requests

LoadRequest* CreateLoadRequest(int parameterSize, LoadRequestFunction function) {
  if (parameterSize < 0 || function == nullptr) return nullptr;
  // Header and parameters share one allocation, so a single free releases both. The parameter
  // bytes start out undefined, as just the header is cleared below.
  size_t total = sizeof(LoadRequest) + static_cast<size_t>(parameterSize) + 4;
  LoadRequest* request = static_cast<LoadRequest*>(UM_ALLOC(total));
  if (request == nullptr) {
    WriteLogFormat("非同期読み込みデータを格納するメモリ領域 %dByte の確保に失敗しました", static_cast<int>(total));
    return nullptr;
  }
  memset(request, 0, sizeof(LoadRequest));
  // Not in the queue yet; QueueLoadRequest puts the real slot here. Until then the request is the
  // caller's to free.
  request->SlotIndex = -1;
  request->Function = function;
  request->ParameterSize = parameterSize;
  return request;
}

int QueueLoadRequest(LoadRequest* request) {
  if (request == nullptr) return -1;
  UM_LOCK(&Async.Lock);
  if (Async.RequestCount >= MaxLoadRequests) {
    // Released first because ending the program may stop the pool, and its workers need this lock
    // to leave their loops.
    UM_UNLOCK(&Async.Lock);
    FatalError("非同期読み込みデータの数が許容量を越えました終了します");
  }
  int slot;
  // New requests go behind the last used slot even when earlier ones are free. With slots 0 and 2
  // taken the next gets 3; gaps are filled only once the end has reached the table's limit.
  if (Async.EndIndex < MaxLoadRequests) {
    slot = Async.EndIndex;
  } else {
    slot = 0;
    while (Async.Requests[slot] != nullptr) ++slot;  // the count says one is free
  }
  request->SlotIndex = slot;
  request->Running = 0;
  request->QueueTime = static_cast<int>(NowMs());
  request->ReadPosition = 0;
  Async.Requests[slot] = request;
  if (slot >= Async.EndIndex) __atomic_store_n(&Async.EndIndex, slot + 1, __ATOMIC_RELEASE);
  __atomic_add_fetch(&Async.RequestCount, 1, __ATOMIC_RELEASE);
  UM_UNLOCK(&Async.Lock);
  // Without an allowance: when the limit is already reached, the request waits until a running
  // worker comes back for more.
  WakeAsyncWorker(0);
  // The local copy is used because a worker may already have run and freed the request. The slot
  // may even belong to a newer one by now.
  return slot;
}

int CancelAsyncRequest(int slotIndex, int failIfRunning) {
  if (slotIndex < 0 || slotIndex >= MaxLoadRequests) return -1;
  UM_LOCK(&Async.Lock);
  LoadRequest* request = Async.Requests[slotIndex];
  if (request == nullptr) {
    UM_UNLOCK(&Async.Lock);
    return -1;
  }
  // Without failIfRunning a running request is removed as well, which is how WorkerMain retires
  // the one it has just finished.
  if (request->Running && failIfRunning) {
    UM_UNLOCK(&Async.Lock);
    return -2;
  }
  // Released, so that a thread that sees the count drop also sees the request's work done.
  __atomic_sub_fetch(&Async.RequestCount, 1, __ATOMIC_RELEASE);
  Async.Requests[slotIndex] = nullptr;
  if (Async.RequestCount == 0) {
    __atomic_store_n(&Async.EndIndex, 0, __ATOMIC_RELEASE);
  } else if (slotIndex == Async.EndIndex - 1) {
    // Moves the end back over free slots. With slots 0 and 3 taken, removing 3 walks from 3 down
    // to 1, so searches then look at slot 0 alone.
    int end = slotIndex;
    while (end > 0 && Async.Requests[end - 1] == nullptr) --end;
    __atomic_store_n(&Async.EndIndex, end, __ATOMIC_RELEASE);
  }
  UM_UNLOCK(&Async.Lock);
  UM_FREE(request);
  return 0;
}

int GetAsyncRequestCount() { return __atomic_load_n(&Async.RequestCount, __ATOMIC_ACQUIRE); }

int WaitForAllAsyncLoads() {
  int pause = PlatformLogicalProcessorCount() <= 1 ? 2 : 0;
  // Without workers nothing would ever run what is queued.
  if (!Async.Started) return GetAsyncRequestCount() > 0 ? -1 : 0;
  while (GetAsyncRequestCount() > 0) {
    // Waiting alone could hang, since a worker parked in RunOnMainThread keeps its request counted
    // until it is answered here. With requests pending, any thread but the main one gets -1.
    if (ProcessAsyncMainThreadRequests() != 0) return -1;
    SleepMs(pause);
  }
  return 0;
}

// ---------------------------------------------------------------- Main-thread work

int IsOnAsyncWorker() {
  uint32_t self = GetCurrentEngineThreadId();
  for (int i = 0; i < Async.WorkerCount; ++i) {
    // Created is tested too, so that the thread id left in a closed record does not match.
    if (Async.Workers[i].Created && Async.Workers[i].Thread.ThreadId == self) return 1;
  }
  return 0;
}

// Called from inside a load request's function: it queues the work, puts the calling worker to
// sleep and returns the result once the main thread has stored it. The request may live on the
// caller's stack, because the caller does not go on before that.
int RunOnMainThread(MainThreadRequest* request) {
  UM_LOCK(&Async.Lock);
  if (Async.MainQueueCount >= LoadWorkerCount) {
    UM_UNLOCK(&Async.Lock);
    FatalError("非同期読み込みスレッドからメインスレッドへの処理依頼数が許容量を越えました終了します");
  }
  uint32_t self = GetCurrentEngineThreadId();
  int index = -1;
  for (int i = 0; i < Async.WorkerCount; ++i) {
    if (Async.Workers[i].Created && Async.Workers[i].Thread.ThreadId == self) {
      index = i;
      break;
    }
  }
  if (index < 0) {
    UM_UNLOCK(&Async.Lock);
    FatalError("非同期読み込みスレッド以外からメインスレッドへの処理依頼が行われました");
  }
  LoadWorker* worker = &Async.Workers[index];
  request->WorkerIndex = index;
  Async.MainQueue[Async.MainQueueCount++] = request;
  worker->WaitingForMain = 1;
  // This worker still counts as active, hence the allowance of one. With a limit of 7 and 7
  // active, an eighth is woken and the decrement below brings the count back to 7.
  WakeAsyncWorker(1);
  worker->Suspended = 1;
  worker->SuspendTime = NowMs();
  --Async.ActiveCount;
  UM_UNLOCK(&Async.Lock);
  // WakeAsyncWorker resumes it after WaitingForMain has been cleared. If the main thread gets that
  // far before this call, the waker repeats its resume until the thread really sleeps.
  SuspendCurrentThread();
  return request->Result;
}

int ProcessAsyncMainThreadRequests() {
  if (GetCurrentEngineThreadId() != Async.MainThreadId) return -1;
  int64_t frequency = PlatformCounterFrequency();
  int64_t start = PlatformCounterTicks();
  UM_LOCK(&Async.Lock);
  int done = 0;
  while (done < Async.MainQueueCount) {
    MainThreadRequest* request = Async.MainQueue[done++];
    // Runs with the load lock held, so workers that need the lock wait meanwhile. The result must
    // be stored before WaitingForMain is cleared, as the worker may go on from then.
    request->Result = request->Function(request);
    Async.Workers[request->WorkerIndex].WaitingForMain = 0;
    WakeAsyncWorker(0);
    // Tested after the work, so at least one request is served per call. At 1000000 ticks a second
    // the loop ends once more than 2000 ticks, or 2 ms, have passed.
    if ((PlatformCounterTicks() - start) * 1000 > frequency * MainThreadBudgetMs) break;
  }
  if (done > 0) {
    // What the time budget left over moves to the front in its old order for the next call.
    memmove(Async.MainQueue, Async.MainQueue + done, sizeof(Async.MainQueue[0]) * static_cast<size_t>(Async.MainQueueCount - done));
    Async.MainQueueCount -= done;
  }
  // Makes up for wake-ups that were turned down at the limit. A limit of 7 aims for 6 active
  // workers, or for 2 when just 2 requests exist; a limit of 1 still aims for 1.
  int wanted = Async.ActiveLimit == 1 ? 1 : Async.ActiveLimit - 1;
  if (wanted > Async.RequestCount) wanted = Async.RequestCount;
  while (Async.ActiveCount < wanted) {
    if (WakeAsyncWorker(0) == 0) break;
  }
  UM_UNLOCK(&Async.Lock);
  return 0;
}

// ---------------------------------------------------------------- File-access threads

enum FileCommand { FileCommand_Open = 0, FileCommand_Close = 1, FileCommand_Read = 2, FileCommand_Seek = 3, FileCommand_Exit = 4 };

// Shared by the file's user and its own thread without a lock. The two events pass it back and
// forth: the sender writes the command while Done is set, and the thread uses it between Request
// and the next Done.
struct FileAccessThread {
  EngineThread Thread;
  PlatformEvent* Request;  // manual reset, set when a command waits
  PlatformEvent* Done;     // manual reset, set when the last command finished
  PlatformFile* File;
  char Path[1024];
  int OpenFailed;
  int Exited;
  // The command.
  int Command;
  void* Destination;
  int64_t Position;
  size_t Length;
  // The read-ahead cache: CacheBytes bytes of the file from CachePosition on.
  unsigned char* Cache;
  int64_t CachePosition;
  size_t CacheBytes;
  // Taken from the DiskFile when the thread starts; it is where reading ahead stops.
  int64_t FileSize;
};

namespace {

// Drops the cached bytes but keeps the buffer, so the next read-ahead begins at the given
// position.
void RestartCache(FileAccessThread* thread, int64_t position) {
  thread->CachePosition = position;
  thread->CacheBytes = 0;
}

void PerformRead(FileAccessThread* thread) {
  unsigned char* destination = static_cast<unsigned char*>(thread->Destination);
  int64_t position = thread->Position;
  size_t length = thread->Length;
  // The cache helps only a read that starts exactly where it starts. For 500 bytes at 1000 with
  // 300 cached there, 300 are copied, 200 are read from 1300 and the cache restarts at 1500.
  if (thread->Cache != nullptr && thread->CacheBytes > 0 && thread->CachePosition == position) {
    size_t take = thread->CacheBytes < length ? thread->CacheBytes : length;
    memcpy(destination, thread->Cache, take);
    destination += take;
    position += static_cast<int64_t>(take);
    length -= take;
    thread->CacheBytes -= take;
    // Unused bytes move to the front, so that the buffer's first byte stays the one at
    // CachePosition.
    memmove(thread->Cache, thread->Cache + take, thread->CacheBytes);
    thread->CachePosition = position;
  }
  if (length > 0) {
    int64_t got = PlatformFileReadAt(thread->File, destination, length, position);
    // A short or failed read leaves no old data in the buffer: 120 of 200 bytes zeroes the last
    // 80, and an error zeroes the whole part. The caller is not told.
    if (got < static_cast<int64_t>(length)) memset(destination + (got > 0 ? got : 0), 0, length - static_cast<size_t>(got > 0 ? got : 0));
    RestartCache(thread, position + static_cast<int64_t>(length));
  }
}

void ReadAhead(FileAccessThread* thread) {
  // Nothing is read without an open file or with a full cache. With 31072 bytes held, up to 100000
  // more are appended to reach the 131072 of FileReadCacheSize.
  if (thread->File == nullptr || thread->CacheBytes >= static_cast<size_t>(FileReadCacheSize)) return;
  int64_t from = thread->CachePosition + static_cast<int64_t>(thread->CacheBytes);
  if (from >= thread->FileSize) return;
  int64_t got = PlatformFileReadAt(thread->File, thread->Cache + thread->CacheBytes, FileReadCacheSize - thread->CacheBytes, from);
  if (got > 0) thread->CacheBytes += static_cast<size_t>(got);
}

void FileThreadMain(EngineThread*, void* argument) {
  FileAccessThread* thread = static_cast<FileAccessThread*>(argument);
  for (;;) {
    if (thread->Cache != nullptr) {
      // After 100 ms without a command the idle time goes into filling the cache. A command that
      // arrives during the read is not lost, since the event stays set until it is reset below.
      if (PlatformEventWait(thread->Request, 100) == 0) {
        ReadAhead(thread);
        continue;
      }
    } else {
      PlatformEventWait(thread->Request, -1);
    }
    PlatformEventReset(thread->Request);
    PlatformEventReset(thread->Done);
    switch (thread->Command) {
      case FileCommand_Open:
        thread->File = PlatformFileOpen(thread->Path, PlatformFileMode_Read);
        if (thread->File == nullptr) {
          thread->OpenFailed = 1;
          __atomic_store_n(&thread->Exited, 1, __ATOMIC_RELEASE);
          // Set although the open failed, because StartFileAccessThread is waiting for it; it then
          // finds OpenFailed and cleans up.
          PlatformEventSet(thread->Done);
          return;
        }
        RestartCache(thread, 0);
        break;
      case FileCommand_Close:
        PlatformFileClose(thread->File);
        thread->File = nullptr;
        break;
      case FileCommand_Read: PerformRead(thread); break;
      case FileCommand_Seek: RestartCache(thread, thread->Position); break;
      case FileCommand_Exit:
      default:
        if (thread->File != nullptr) PlatformFileClose(thread->File);
        thread->File = nullptr;
        __atomic_store_n(&thread->Exited, 1, __ATOMIC_RELEASE);
        PlatformEventSet(thread->Done);
        return;
    }
    PlatformEventSet(thread->Done);
  }
}

// Waits for the previous command, stores this one and signals it; with wait, also waits
// for it to finish.
void SendFileCommand(FileAccessThread* thread, int command, void* destination, int64_t position, size_t length, int wait) {
  // At most one command is outstanding, so a new one cannot overwrite the fields of one still
  // being carried out. This relies on a single sender at a time.
  PlatformEventWait(thread->Done, -1);
  thread->Command = command;
  thread->Destination = destination;
  thread->Position = position;
  thread->Length = length;
  // Done is cleared here, before the thread is woken. Otherwise the wait below, or an idle query,
  // could still see the previous command's signal and take this one as finished.
  PlatformEventReset(thread->Done);
  PlatformEventSet(thread->Request);
  if (wait) PlatformEventWait(thread->Done, -1);
}

// Also takes a half-built record, since the zeroed allocation leaves null for what was not made. A
// started thread must have been closed before, as it still uses the events.
void FreeFileThread(FileAccessThread* thread) {
  if (thread->Request != nullptr) PlatformEventDestroy(thread->Request);
  if (thread->Done != nullptr) PlatformEventDestroy(thread->Done);
  if (thread->Cache != nullptr) UM_FREE(thread->Cache);
  UM_FREE(thread);
}

}  // namespace

int StartFileAccessThread(DiskFile* file, const char* path) {
  // Path has room for 1023 characters and the terminator; a longer path is refused rather than
  // cut.
  if (file == nullptr || path == nullptr || strlen(path) >= sizeof(FileAccessThread::Path)) return -1;
  FileAccessThread* thread = static_cast<FileAccessThread*>(UM_CALLOC(sizeof(FileAccessThread)));
  if (thread == nullptr) return -1;
  thread->FileSize = file->Size;
  strcpy(thread->Path, path);
  if (file->ReadCache) {
    thread->Cache = static_cast<unsigned char*>(UM_ALLOC(FileReadCacheSize));
    if (thread->Cache == nullptr) {
      FreeFileThread(thread);
      return WriteLogLine("ファイル読み込みキャッシュ用メモリの確保に失敗しました\n");
    }
  }
  thread->Request = PlatformEventCreate(0);
  // Created already set, as if a command had just finished; the first SendFileCommand would
  // otherwise wait forever.
  thread->Done = PlatformEventCreate(1);
  if (thread->Request == nullptr || thread->Done == nullptr ||
      CreateEngineThread(&thread->Thread, FileThreadMain, thread) != 0) {
    FreeFileThread(thread);
    return WriteLogLine("ファイルアクセス専用スレッドの作成に失敗しました\n");
  }
  SetEngineThreadPriority(&thread->Thread, EngineThreadPriority_Lowest);
  ResumeEngineThread(&thread->Thread);
  // Waits for the result, so that OpenFailed is valid on the next line.
  SendFileCommand(thread, FileCommand_Open, nullptr, 0, 0, 1);
  if (thread->OpenFailed) {
    CloseEngineThread(&thread->Thread);
    FreeFileThread(thread);
    return WriteLogLine("ファイルのオープンに失敗しました\n");
  }
  // Attached last, so a failed start leaves the file without a thread record.
  file->Thread = thread;
  return 0;
}

int StopFileAccessThread(DiskFile* file) {
  FileAccessThread* thread = file != nullptr ? file->Thread : nullptr;
  if (thread == nullptr) return -1;
  // Waits for a read still under way before the exit is sent, so an asynchronous read's buffer is
  // no longer written to after the stop.
  SendFileCommand(thread, FileCommand_Exit, nullptr, 0, 0, 1);
  CloseEngineThread(&thread->Thread);  // waits until the thread has ended
  FreeFileThread(thread);
  file->Thread = nullptr;
  return 0;
}

int FileAccessThreadRead(DiskFile* file, void* buffer, int64_t position, size_t length) {
  if (file == nullptr || file->Thread == nullptr) return -1;
  // For an asynchronous file this returns once the command is handed over. The buffer must stay
  // valid until IsFileAccessThreadIdle gives 1.
  SendFileCommand(file->Thread, FileCommand_Read, buffer, position, length, file->Async ? 0 : 1);
  return 0;
}

int FileAccessThreadSeek(DiskFile* file, int64_t position) {
  if (file == nullptr || file->Thread == nullptr) return -1;
  // Does not wait; a read that follows waits for it in SendFileCommand. Cached bytes are dropped
  // even when the position is the one the cache starts at.
  SendFileCommand(file->Thread, FileCommand_Seek, nullptr, position, 0, 0);
  return 0;
}

int IsFileAccessThreadIdle(DiskFile* file) {
  if (file == nullptr || file->Thread == nullptr) return -1;
  // Reading ahead does not count as busy, because it leaves Done set.
  return PlatformEventIsSet(file->Thread->Done) ? 1 : 0;
}

int QueueHandleLoad(int handle, LoadRequestFunction function, LoadPackFunction pack, const void* context) {
  LoadRequestWriter counter = {nullptr, 0, 0};
  // The pack function runs twice with the same context and must produce the same bytes each time;
  // more in the second pass than was counted sets Failed.
  pack(&counter, context);
  if (counter.Failed) return -1;
  LoadRequest* request = CreateLoadRequest(counter.Size, function);
  if (request == nullptr) return -1;
  LoadRequestWriter writer = {request, 0, 0};
  pack(&writer, context);
  if (writer.Failed) {
    UM_FREE(request);
    return -1;
  }
  // Counted and queued under the handle type's lock, and the request noted on the record
  // before a worker can end it: a load that fails at once releases the handle, and that
  // needs the lock.
  HandleType type = static_cast<HandleType>((static_cast<uint32_t>(handle) & HandleTypeMask) >> HandleTypeShift);
  if (LockHandleType(type) != 0) {
    UM_FREE(request);
    return -1;
  }
  // Looked up under the type's lock, so the record cannot go away between here and the note of its
  // request. A handle deleted meanwhile gives -1, and the request, not queued yet, is freed here.
  HandleHeader* header = LookupHandle(handle);
  if (header == nullptr) {
    UnlockHandleType(type);
    UM_FREE(request);
    return -1;
  }
  BeginHandleLoad(handle, -1);
  int slot = QueueLoadRequest(request);
  if (slot < 0) {
    EndHandleLoad(handle);
    UnlockHandleType(type);
    return -1;
  }
  header->LastRequest = slot;
  UnlockHandleType(type);
  return 0;
}
