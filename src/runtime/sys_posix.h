// What the POSIX files of the runtime layer share (Linux): the header that
// lets Handle_Close close a semaphore or a thread, and time limits on
// CLOCK_MONOTONIC, so that a change of the wall clock neither shortens nor
// stretches a wait. Only the *_posix.cpp files of runtime/ include it.
#ifndef VARNHOLT_RUNTIME_SYS_POSIX_H
#define VARNHOLT_RUNTIME_SYS_POSIX_H

#include <pthread.h>
#include <time.h>

#include <cstdint>

// Semaphores and threads are handles; each begins with this header.
struct HandleHeader {
    void (*close)(HandleHeader *handle);
};

timespec Posix_MonotonicNow();
timespec Posix_DeadlineAfter(uint32_t milliseconds);
// A condition variable whose timed waits run on the monotonic clock; 0 or -1.
int Posix_InitMonotonicCondition(pthread_cond_t *condition);
// Waits on the condition until the deadline; false when it has passed.
// A spurious wake-up returns true; callers test their condition again.
bool Posix_WaitUntil(pthread_cond_t *condition, pthread_mutex_t *mutex, const timespec *deadline);

#endif
