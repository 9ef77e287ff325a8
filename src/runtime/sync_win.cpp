// Locks, counting semaphores and handles over the Windows kernel.
#include <windows.h>

#include <cstdlib>

#include "runtime/runtime.h"
#include "runtime/runtime_sys.h"

// Wraps critical sections and kernel semaphores behind pointers and result codes. A lock stays at
// one heap address from create to destroy, since a critical section must not be moved.
struct Lock {
    CRITICAL_SECTION section;
};

RuntimeResult Lock_Create(Lock **lock)
{
    *lock = static_cast<Lock *>(std::malloc(sizeof(Lock)));
    if (*lock == nullptr)
        return RuntimeNoMemory;
    InitializeCriticalSection(&(*lock)->section);
    return RuntimeOk;
}

RuntimeResult Lock_Destroy(Lock **lock)
{
    if (lock == nullptr || *lock == nullptr)
        return RuntimeMissing;
    DeleteCriticalSection(&(*lock)->section);
    std::free(*lock);
    *lock = nullptr;
    return RuntimeOk;
}

void Lock_Abandon(Lock **lock)
{
    if (lock != nullptr)
        Lock_Destroy(lock);
}

RuntimeResult Lock_Enter(Lock *lock)
{
    // The owning thread may enter again without blocking, but must then leave once per entry.
    EnterCriticalSection(&lock->section);
    return RuntimeOk;
}

RuntimeResult Lock_Leave(Lock *lock)
{
    LeaveCriticalSection(&lock->section);
    return RuntimeOk;
}

RuntimeResult Semaphore_Create(void **semaphore, uint32_t initialCount, uint32_t maximumCount)
{
    *semaphore = CreateSemaphoreA(nullptr, static_cast<LONG>(initialCount), static_cast<LONG>(maximumCount), nullptr);
    // Counts above 2147483647 turn negative as LONG and are refused, as is an initial count above
    // the maximum.
    return *semaphore != nullptr ? RuntimeOk : RuntimeFailed;
}

RuntimeResult Semaphore_Wait(void *semaphore, uint32_t milliseconds)
{
    // A time-out and a failed wait both give RuntimeFailed; 0 milliseconds only polls.
    return WaitForSingleObject(semaphore, milliseconds) == WAIT_OBJECT_0 ? RuntimeOk : RuntimeFailed;
}

RuntimeResult Semaphore_Post(void *semaphore)
{
    // At the maximum the release fails and the count is unchanged.
    return ReleaseSemaphore(semaphore, 1, nullptr) ? RuntimeOk : RuntimeFailed;
}

RuntimeResult Handle_Close(void **handle)
{
    if (handle == nullptr)
        return RuntimeOk;
    // The outcome is ignored, so a null *handle also yields RuntimeOk.
    CloseHandle(*handle);
    *handle = nullptr;
    return RuntimeOk;
}

void Handle_Abandon(void **handle)
{
    Handle_Close(handle);
}
