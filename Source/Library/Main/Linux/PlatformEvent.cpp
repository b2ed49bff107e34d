// ----------------------------------------------------------------------------
// Manual-reset events over a POSIX mutex and a condition variable on the monotonic clock,
// so that a change of the wall clock does not stretch a timed wait.
// ----------------------------------------------------------------------------
#include "../PlatformEvent.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <new>

// Keeps a flag that threads can set, clear, test or wait for, with each access after creation made
// under the event's mutex. Setting it wakes the waiters through the condition variable, and the
// flag stays set until a reset, so a later wait returns at once. Destroy needs an event that no
// thread is still using.
struct PlatformEvent {
  pthread_mutex_t Mutex;
  pthread_cond_t Changed;
  int Signalled;
};

PlatformEvent* PlatformEventCreate(int signalled) {
  PlatformEvent* event = new (std::nothrow) PlatformEvent();
  if (event == nullptr) return nullptr;
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  if (pthread_mutex_init(&event->Mutex, nullptr) != 0) {
    pthread_condattr_destroy(&attributes);
    delete event;
    return nullptr;
  }
  if (pthread_cond_init(&event->Changed, &attributes) != 0) {
    pthread_condattr_destroy(&attributes);
    pthread_mutex_destroy(&event->Mutex);
    delete event;
    return nullptr;
  }
  pthread_condattr_destroy(&attributes);
  event->Signalled = signalled ? 1 : 0;
  return event;
}

void PlatformEventDestroy(PlatformEvent* event) {
  if (event == nullptr) return;
  pthread_cond_destroy(&event->Changed);
  pthread_mutex_destroy(&event->Mutex);
  delete event;
}

void PlatformEventSet(PlatformEvent* event) {
  pthread_mutex_lock(&event->Mutex);
  event->Signalled = 1;
  // Broadcast, not signal, because one set must release all the threads waiting at that moment.
  pthread_cond_broadcast(&event->Changed);
  pthread_mutex_unlock(&event->Mutex);
}

void PlatformEventReset(PlatformEvent* event) {
  pthread_mutex_lock(&event->Mutex);
  event->Signalled = 0;
  pthread_mutex_unlock(&event->Mutex);
}

int PlatformEventWait(PlatformEvent* event, int timeoutMs) {
  pthread_mutex_lock(&event->Mutex);
  if (timeoutMs < 0) {
    while (!event->Signalled) pthread_cond_wait(&event->Changed, &event->Mutex);
  } else {
    // The deadline is absolute, so waking early and waiting again does not lengthen the timeout.
    // For 1500 ms from a tv_nsec of 700000000, the sum is 1200000000, which carries into one more
    // second and leaves 200000000.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    // Condition variables can wake without cause, so the flag decides, not the wake-up.
    while (!event->Signalled) {
      if (pthread_cond_timedwait(&event->Changed, &event->Mutex, &deadline) == ETIMEDOUT) break;
    }
  }
  // The flag is read after a timeout too, so a set that arrives just at the deadline is still
  // reported.
  int signalled = event->Signalled;
  pthread_mutex_unlock(&event->Mutex);
  return signalled;
}

int PlatformEventIsSet(PlatformEvent* event) {
  pthread_mutex_lock(&event->Mutex);
  int signalled = event->Signalled;
  pthread_mutex_unlock(&event->Mutex);
  return signalled;
}
