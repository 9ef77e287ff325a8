// The runtime primitives over the Windows kernel and the C runtime.
#include <windows.h>
#include <process.h>

#include <cstdlib>

#include "runtime/runtime.h"
#include "runtime/runtime_sys.h"

struct Lock {
    CRITICAL_SECTION section;
};

int32_t Lock_Create(Lock **lock)
{
    *lock = static_cast<Lock *>(std::malloc(sizeof(Lock)));
    if (*lock == nullptr)
        return RuntimeNoMemory;
    InitializeCriticalSection(&(*lock)->section);
    return RuntimeOk;
}

int32_t Lock_Destroy(Lock **lock)
{
    if (lock == nullptr || *lock == nullptr)
        return RuntimeMissing;
    DeleteCriticalSection(&(*lock)->section);
    std::free(*lock);
    *lock = nullptr;
    return RuntimeOk;
}

int32_t Lock_Enter(Lock *lock)
{
    EnterCriticalSection(&lock->section);
    return RuntimeOk;
}

int32_t Lock_Leave(Lock *lock)
{
    LeaveCriticalSection(&lock->section);
    return RuntimeOk;
}

int32_t Semaphore_Create(void **semaphore, uint32_t initialCount, uint32_t maximumCount)
{
    *semaphore = CreateSemaphoreA(nullptr, static_cast<LONG>(initialCount), static_cast<LONG>(maximumCount), nullptr);
    return *semaphore != nullptr ? RuntimeOk : RuntimeFailed;
}

int32_t Semaphore_Wait(void *semaphore, uint32_t milliseconds)
{
    return WaitForSingleObject(semaphore, milliseconds) == WAIT_OBJECT_0 ? RuntimeOk : RuntimeFailed;
}

int32_t Semaphore_Post(void *semaphore)
{
    return ReleaseSemaphore(semaphore, 1, nullptr) ? RuntimeOk : RuntimeFailed;
}

int32_t Handle_Close(void **handle)
{
    if (handle == nullptr)
        return RuntimeOk;
    CloseHandle(*handle);
    *handle = nullptr;
    return RuntimeOk;
}

int32_t Atomic_CompareExchange(volatile int32_t *target, int32_t exchange, int32_t comparand)
{
    static_assert(sizeof(LONG) == sizeof(int32_t), "LONG is 32 bits");
    return InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(target), exchange, comparand);
}

void Atomic_Store(volatile int32_t *target, int32_t value)
{
    InterlockedExchange(reinterpret_cast<volatile LONG *>(target), value);
}

// ---- Threads -------------------------------------------------------------

namespace {

// _beginthreadex wants a __stdcall start function; this record carries the
// layer's entry to it.
struct ThreadStart {
    ThreadEntry entry;
    void *argument;
};

unsigned __stdcall ThreadTrampoline(void *parameter)
{
    ThreadStart start = *static_cast<ThreadStart *>(parameter);
    std::free(parameter);
    uint32_t code = start.entry(start.argument);
    _endthreadex(code);
    return code;
}

}  // namespace

void *Thread_CreateSuspended(uint32_t stackSize, ThreadEntry entry, void *argument, uint32_t *threadId)
{
    ThreadStart *start = static_cast<ThreadStart *>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr)
        return nullptr;
    start->entry = entry;
    start->argument = argument;
    unsigned identifier = 0;
    uintptr_t handle = _beginthreadex(nullptr, stackSize, ThreadTrampoline, start, CREATE_SUSPENDED, &identifier);
    if (handle == 0) {
        std::free(start);
        return nullptr;
    }
    *threadId = identifier;
    return reinterpret_cast<void *>(handle);
}

int32_t Thread_SetPriority(void *handle, int32_t priority)
{
    return SetThreadPriority(handle, priority) ? RuntimeOk : RuntimeFailed;
}

void Thread_Resume(void *handle)
{
    ResumeThread(handle);
}

int32_t Thread_Wait(void *handle, uint32_t milliseconds)
{
    switch (WaitForSingleObject(handle, milliseconds)) {
    case WAIT_OBJECT_0:
        return ThreadEnded;
    case WAIT_TIMEOUT:
        return ThreadTimedOut;
    default:
        return ThreadWaitFailed;
    }
}

const bool Thread_EndsAnywhere = true;

// Termination is asynchronous: the thread may still run for a moment after
// TerminateThread returns, so its end is awaited (briefly, since nothing can
// hold a thread that is being terminated).
enum : DWORD { TerminatedWaitMs = 1000 };

void Thread_Terminate(void *handle)
{
    DWORD code = 0;
    GetExitCodeThread(handle, &code);
    if (TerminateThread(handle, code))
        WaitForSingleObject(handle, TerminatedWaitMs);
}

int32_t Thread_CurrentPriority(void)
{
    return GetThreadPriority(GetCurrentThread());
}

int32_t Thread_PriorityFor(int32_t priority, int32_t)
{
    return priority;
}

// Windows terminates a thread wherever it is, so the host's code needs no
// bracket for the forced stop. Only a forced stop of a thread by itself,
// from the host's code, which cannot terminate its caller, ends the thread
// when the host's code returns.
namespace {

thread_local bool endAfterHostCall = false;

}  // namespace

void Thread_EndAfterHostCall(void)
{
    endAfterHostCall = true;
}

void WorkerThread_BeginHostCall(void)
{
}

void WorkerThread_EndHostCall(void)
{
    if (!endAfterHostCall)
        return;
    endAfterHostCall = false;
    _endthreadex(0);
}

// ---- Clock ---------------------------------------------------------------

namespace {

int32_t QueryFrequency(int64_t *countsPerSecond)
{
    LARGE_INTEGER frequency;
    if (!QueryPerformanceFrequency(&frequency))
        return 0;
    *countsPerSecond = frequency.QuadPart;
    return 1;
}

void QueryCounter(int64_t *count)
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    *count = counter.QuadPart;
}

uint32_t TickCount(void)
{
    return GetTickCount();
}

}  // namespace

const ClockOps Clock_PlatformOps = {QueryFrequency, QueryCounter, TickCount};

void Sys_Sleep(uint32_t milliseconds)
{
    Sleep(milliseconds);
}
