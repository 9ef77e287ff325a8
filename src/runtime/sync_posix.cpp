// Locks and counting semaphores over POSIX threads (Linux), the closing of
// handles, and the monotonic time limits that every POSIX wait of this
// layer takes.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <time.h>

#include <cstdlib>

#include "runtime/runtime.h"
#include "runtime/runtime_sys.h"
#include "runtime/sys_posix.h"

// Builds locks on pthread mutexes, and counting semaphores on a mutex, a condition variable and a
// count. A semaphore travels as an opaque pointer to a heap block that begins with its close
// function, which is how Handle_Close frees it. Timed waits turn their milliseconds into one
// absolute deadline, and the condition variables they use must be made on the same clock that
// deadline is read from.
timespec Posix_MonotonicNow()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec Posix_DeadlineAfter(uint32_t milliseconds)
{
    timespec deadline = Posix_MonotonicNow();
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // Both parts are below one second, so a single carry is enough: 1500 ms added to 700000000 ns
    // gives 1 s and 1200000000 ns, stored as 2 s and 200000000 ns. Without the carry
    // pthread_cond_timedwait would reject the deadline as invalid.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

int Posix_InitMonotonicCondition(pthread_cond_t *condition)
{
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0)
        return -1;
    // A condition variable measures deadlines on the wall clock by default, which would make a
    // monotonic deadline meaningless.
    int failed = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (failed == 0)
        failed = pthread_cond_init(condition, &attributes);
    pthread_condattr_destroy(&attributes);
    return failed == 0 ? 0 : -1;
}

// Only a time-out gives false. A true result does not prove that the condition holds, so callers
// keep the mutex and test again.
bool Posix_WaitUntil(pthread_cond_t *condition, pthread_mutex_t *mutex, const timespec *deadline)
{
    return pthread_cond_timedwait(condition, mutex, deadline) != ETIMEDOUT;
}

// ---- Lock ----------------------------------------------------------------

struct Lock {
    pthread_mutex_t mutex;
};

RuntimeResult Lock_Create(Lock **lock)
{
    *lock = static_cast<Lock *>(std::malloc(sizeof(Lock)));
    if (*lock == nullptr)
        return RuntimeNoMemory;
    pthread_mutex_init(&(*lock)->mutex, nullptr);
    return RuntimeOk;
}

// No thread may hold the lock or wait for it here, since destroying a mutex in use is undefined.
RuntimeResult Lock_Destroy(Lock **lock)
{
    if (lock == nullptr || *lock == nullptr)
        return RuntimeMissing;
    pthread_mutex_destroy(&(*lock)->mutex);
    std::free(*lock);
    *lock = nullptr;
    return RuntimeOk;
}

// The copy of a mutex that a thread of the parent held at the fork stays
// locked, and destroying a condition that one of them waited on waits for
// that waiter for good: only the memory is freed.
void Lock_Abandon(Lock **lock)
{
    if (lock == nullptr || *lock == nullptr)
        return;
    std::free(*lock);
    *lock = nullptr;
}

RuntimeResult Lock_Enter(Lock *lock)
{
    pthread_mutex_lock(&lock->mutex);
    return RuntimeOk;
}

RuntimeResult Lock_Leave(Lock *lock)
{
    pthread_mutex_unlock(&lock->mutex);
    return RuntimeOk;
}

// ---- Semaphore -----------------------------------------------------------

namespace {

struct CountingSemaphore {
    // Must stay the first member: CloseSemaphore and Handle_Close cast between the header's
    // address and the whole block's.
    HandleHeader header;
    pthread_mutex_t mutex;
    pthread_cond_t available;
    uint32_t count;
    uint32_t maximum;
};

void CloseSemaphore(HandleHeader *handle)
{
    CountingSemaphore *semaphore = reinterpret_cast<CountingSemaphore *>(handle);
    pthread_cond_destroy(&semaphore->available);
    pthread_mutex_destroy(&semaphore->mutex);
    std::free(semaphore);
}

}  // namespace

RuntimeResult Semaphore_Create(void **semaphore, uint32_t initialCount, uint32_t maximumCount)
{
    *semaphore = nullptr;
    // The counts are signed 32-bit values where semaphores were first made
    // for this layer; the same ones are refused here.
    if (maximumCount == 0 || maximumCount > INT32_MAX || initialCount > maximumCount)
        return RuntimeFailed;
    CountingSemaphore *made = static_cast<CountingSemaphore *>(std::calloc(1, sizeof(CountingSemaphore)));
    if (made == nullptr)
        return RuntimeFailed;
    if (Posix_InitMonotonicCondition(&made->available) != 0) {
        std::free(made);
        return RuntimeFailed;
    }
    pthread_mutex_init(&made->mutex, nullptr);
    made->header.close = CloseSemaphore;
    made->count = initialCount;
    made->maximum = maximumCount;
    *semaphore = made;
    return RuntimeOk;
}

RuntimeResult Semaphore_Wait(void *handle, uint32_t milliseconds)
{
    CountingSemaphore *semaphore = static_cast<CountingSemaphore *>(handle);
    // Taken once before the loop, so repeated wake-ups use up the same limit instead of restarting
    // it. The two special values, 0 and WaitForever, never look at it.
    timespec deadline = Posix_DeadlineAfter(milliseconds);
    pthread_mutex_lock(&semaphore->mutex);
    // Tested again after each wake-up, because another waiter may have taken the count first.
    while (semaphore->count == 0) {
        if (milliseconds == 0)
            break;
        if (milliseconds == WaitForever)
            pthread_cond_wait(&semaphore->available, &semaphore->mutex);
        else if (!Posix_WaitUntil(&semaphore->available, &semaphore->mutex, &deadline))
            break;
    }
    // Decided by the count and not by how the loop ended, so a post that arrives just as the
    // deadline passes is still taken.
    bool taken = semaphore->count > 0;
    if (taken)
        semaphore->count -= 1;
    pthread_mutex_unlock(&semaphore->mutex);
    return taken ? RuntimeOk : RuntimeFailed;
}

RuntimeResult Semaphore_Post(void *handle)
{
    CountingSemaphore *semaphore = static_cast<CountingSemaphore *>(handle);
    pthread_mutex_lock(&semaphore->mutex);
    // At the maximum the count stays as it is and the caller gets -1.
    bool posted = semaphore->count < semaphore->maximum;
    if (posted)
        semaphore->count += 1;
    pthread_mutex_unlock(&semaphore->mutex);
    // One post adds one count, so waking one waiter is enough.
    if (posted)
        pthread_cond_signal(&semaphore->available);
    return posted ? RuntimeOk : RuntimeFailed;
}

RuntimeResult Handle_Close(void **handle)
{
    if (handle == nullptr)
        return RuntimeOk;
    if (*handle != nullptr) {
        HandleHeader *header = static_cast<HandleHeader *>(*handle);
        header->close(header);
    }
    *handle = nullptr;
    return RuntimeOk;
}

// Every handle of this layer is one block from the allocator.
void Handle_Abandon(void **handle)
{
    if (handle == nullptr)
        return;
    std::free(*handle);
    *handle = nullptr;
}
