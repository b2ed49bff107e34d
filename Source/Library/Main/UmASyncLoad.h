// ----------------------------------------------------------------------------
// UmASyncLoad - background loading on a pool of worker threads, work handed from the workers
// to the main thread, and the file-access threads that serve read-cached or asynchronous
// disk files.
//
// A load operation packs its parameters into a LoadRequest, queues it and returns its
// handle at once; a worker runs the request's function later. Workers are kept suspended
// and resumed one at a time, at most the active limit of them running at once.
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>

#include "../Ulmox.h"
#include "UmBaseFunc.h"

constexpr int MaxLoadRequests = 0x8000;
constexpr int LoadWorkerCount = 32;
constexpr int MainThreadBudgetMs = 2;

struct LoadRequest;
typedef void (*LoadRequestFunction)(LoadRequest* request);

// One queued piece of work, followed by its packed parameters.
struct LoadRequest {
  int SlotIndex;
  int Running;     // 1 once a worker has taken it
  int QueueTime;   // millisecond tick when queued
  LoadRequestFunction Function;
  int ParameterSize;
  int ReadPosition;  // where the next Read... call reads
  unsigned char* Parameters() { return reinterpret_cast<unsigned char*>(this + 1); }
};

// The setting (SetUseAsyncLoad, IsAsyncLoadOn), GetAsyncRequestCount and WaitForAllAsyncLoads
// are declared in Ulmox.h.

// ---------------------------------------------------------------- Start and stop
// The load lock with the calling thread as the main thread, then the pool (all workers
// suspended), and the handle manager's loader hooks. 0, or -1 when a worker cannot start
// (the caller writes the start-up failure line).
int StartAsyncLoad();
// Stops the pool (draining main-thread work so no worker stays blocked), unplugs the hooks.
int StopAsyncLoad();
// The pool alone, for a given number of logical processors.
int StartAsyncLoadThreads(int logicalProcessors);
int StopAsyncLoadThreads();
int GetAsyncActiveLimit();
int IsAsyncLoadStarted();

// ---------------------------------------------------------------- Parameter packing
// Each writer takes a null request to only count the bytes (first pass) and answers the
// bytes it adds; with a request it writes them at the request's write position.
struct LoadRequestWriter {
  LoadRequest* Request;  // null: counting pass
  int Size;              // bytes counted or written so far
  int Failed;            // a block or text too long for its 16-bit length
};
int PackInt(LoadRequestWriter* writer, int value);
int PackPointer(LoadRequestWriter* writer, const void* value);
int PackFloat(LoadRequestWriter* writer, float value);
int PackInt64(LoadRequestWriter* writer, int64_t value);
int PackByte(LoadRequestWriter* writer, unsigned char value);
int PackBlock(LoadRequestWriter* writer, const void* data, int size);
int PackText(LoadRequestWriter* writer, const char* text);

// Readers, in the order the parameters were packed. A read past the packed bytes gives 0 or
// null instead of reading outside the request.
int UnpackInt(LoadRequest* request);
void* UnpackPointer(LoadRequest* request);
float UnpackFloat(LoadRequest* request);
int64_t UnpackInt64(LoadRequest* request);
unsigned char UnpackByte(LoadRequest* request);
// Points at the block inside the request; *size gets its length.
const void* UnpackBlock(LoadRequest* request, int* size);
const char* UnpackText(LoadRequest* request);  // null when a null text was packed

// ---------------------------------------------------------------- Requests
// A request with room for parameterSize bytes; null (with a log line) on failure.
LoadRequest* CreateLoadRequest(int parameterSize, LoadRequestFunction function);
// Queues it; answers its slot index (0 and up). The request belongs to the queue from here.
int QueueLoadRequest(LoadRequest* request);
// 0 removed, -1 no such request, -2 running and failIfRunning set.
int CancelAsyncRequest(int slotIndex, int failIfRunning);
// Work on a handle's record: packs the parameters in two passes (count, then write), queues
// the request and counts a pending load on the handle, so that a worker finishing at once
// cannot end the load first; the handle remembers the request for cancelling. 0 or -1.
typedef void (*LoadPackFunction)(LoadRequestWriter* writer, const void* context);
int QueueHandleLoad(int handle, LoadRequestFunction function, LoadPackFunction pack, const void* context);

// ---------------------------------------------------------------- Main-thread work
struct MainThreadRequest;
typedef int (*MainThreadFunction)(MainThreadRequest* request);
struct MainThreadRequest {
  MainThreadFunction Function;
  int WorkerIndex;
  int Result;
  void* Arguments[8];
};
// Runs the request on the main thread and answers its result; only workers may call it.
int RunOnMainThread(MainThreadRequest* request);
// 0, or -1 when called from another thread than the main thread.
int ProcessAsyncMainThreadRequests();
// 1 on one of the pool's workers.
int IsOnAsyncWorker();

// ---------------------------------------------------------------- File-access threads
struct DiskFile;
constexpr int FileReadCacheSize = 0x20000;
// Sets up the thread that serves an opened DiskFile (its size already known); 0 or -1.
int StartFileAccessThread(DiskFile* file, const char* path);
int StopFileAccessThread(DiskFile* file);
// Reads length bytes at position through the thread; waits unless the file is asynchronous.
int FileAccessThreadRead(DiskFile* file, void* buffer, int64_t position, size_t length);
int FileAccessThreadSeek(DiskFile* file, int64_t position);
int IsFileAccessThreadIdle(DiskFile* file);
