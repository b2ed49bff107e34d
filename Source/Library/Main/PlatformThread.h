// ----------------------------------------------------------------------------
// Platform interface: threads and sleeping.
//
// A platform thread starts suspended on its own semaphore and only runs its entry once
// resumed; suspending is always the thread's own act (it waits on that semaphore).
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

struct PlatformThread;
typedef void (*PlatformThreadEntry)(void* argument);

// Starts a thread that waits to be resumed before calling entry; null if the OS refuses.
PlatformThread* PlatformThreadCreate(PlatformThreadEntry entry, void* argument);
// Wakes the thread; returns 1 if it was suspended, 0 if it was running.
int PlatformThreadResume(PlatformThread* thread);
// Suspends the calling platform thread until resumed; returns -1 on a thread it did not create.
int PlatformThreadSuspendSelf();
// 0 lowest, 1 below normal, 2 normal, 3 highest; mapped onto what an unprivileged process may set.
int PlatformThreadSetPriority(PlatformThread* thread, int level);
uint32_t PlatformThreadId(PlatformThread* thread);
// Waits for the thread to end and frees it. A thread that was never resumed ends without
// running its entry.
void PlatformThreadJoin(PlatformThread* thread);
uint32_t PlatformCurrentThreadId();
void PlatformSleepMs(int milliseconds);
void PlatformYield();
