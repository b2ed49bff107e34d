// ----------------------------------------------------------------------------
// Threads over POSIX threads. Each thread owns a semaphore: suspending is waiting on it,
// resuming is posting it. Priorities map to nice values, since an unprivileged process
// may lower its threads' priority but not raise it above normal. Sleeping is in
// PlatformSleep.cpp.
// ----------------------------------------------------------------------------
#include "../PlatformThread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <new>

struct PlatformThread {
  pthread_t Thread;
  sem_t Wake;
  std::atomic<int> Suspended;
  std::atomic<int> EverResumed;
  std::atomic<int> Cancelled;
  std::atomic<uint32_t> Tid;
  PlatformThreadEntry Entry;
  void* Argument;
};

static thread_local PlatformThread* CurrentPlatformThread = nullptr;

static void* ThreadMain(void* argument) {
  PlatformThread* thread = static_cast<PlatformThread*>(argument);
  CurrentPlatformThread = thread;
  thread->Tid.store(static_cast<uint32_t>(gettid()));
  // Created suspended: Suspended is already 1, so only wait.
  while (sem_wait(&thread->Wake) != 0 && errno == EINTR) {
  }
  if (!thread->Cancelled.load()) thread->Entry(thread->Argument);
  return nullptr;
}

PlatformThread* PlatformThreadCreate(PlatformThreadEntry entry, void* argument) {
  PlatformThread* thread = new (std::nothrow) PlatformThread();
  if (thread == nullptr) return nullptr;
  thread->Entry = entry;
  thread->Argument = argument;
  // Counted as suspended from the start, so a resume that races the thread's first act wins.
  thread->Suspended.store(1);
  if (sem_init(&thread->Wake, 0, 0) != 0) {
    delete thread;
    return nullptr;
  }
  if (pthread_create(&thread->Thread, nullptr, ThreadMain, thread) != 0) {
    sem_destroy(&thread->Wake);
    delete thread;
    return nullptr;
  }
  return thread;
}

int PlatformThreadResume(PlatformThread* thread) {
  if (thread == nullptr) return 1;
  thread->EverResumed.store(1);
  if (thread->Suspended.exchange(0) == 0) return 0;
  sem_post(&thread->Wake);
  return 1;
}

int PlatformThreadSuspendSelf() {
  PlatformThread* thread = CurrentPlatformThread;
  if (thread == nullptr) return -1;
  thread->Suspended.store(1);
  // A resume between the store above and the wait posts the semaphore first; the wait then
  // returns at once. A resume that finds Suspended already 0 posts nothing.
  while (sem_wait(&thread->Wake) != 0 && errno == EINTR) {
  }
  return 0;
}

int PlatformThreadSetPriority(PlatformThread* thread, int level) {
  static const int NiceForLevel[4] = {19, 5, 0, -5};
  if (thread == nullptr || level < 0 || level > 3) return -1;
  // The id is known once the thread has started; wait for that (it is its first act).
  while (thread->Tid.load() == 0) sched_yield();
  if (setpriority(PRIO_PROCESS, thread->Tid.load(), NiceForLevel[level]) != 0) {
    // Raising needs a privilege; settle for normal.
    if (NiceForLevel[level] < 0) setpriority(PRIO_PROCESS, thread->Tid.load(), 0);
  }
  return 0;
}

uint32_t PlatformThreadId(PlatformThread* thread) {
  if (thread == nullptr) return 0;
  while (thread->Tid.load() == 0) sched_yield();
  return thread->Tid.load();
}

void PlatformThreadJoin(PlatformThread* thread) {
  if (thread == nullptr) return;
  if (!thread->EverResumed.load()) {
    thread->Cancelled.store(1);
    PlatformThreadResume(thread);
  }
  pthread_join(thread->Thread, nullptr);
  sem_destroy(&thread->Wake);
  delete thread;
}

uint32_t PlatformCurrentThreadId() {
  // Cached: the id is asked for on every lock entry.
  static thread_local uint32_t id = 0;
  if (id == 0) [[unlikely]] id = static_cast<uint32_t>(gettid());
  return id;
}
