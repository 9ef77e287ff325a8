// Threads over the Windows kernel and the C runtime, their pause and the
// brackets of the host's code.
#include <windows.h>
#include <process.h>

#include <cstdlib>

#include "runtime/runtime.h"
#include "runtime/runtime_sys.h"

// ---- Threads -------------------------------------------------------------

namespace {

// The handle that this layer hands out: the kernel's thread handle and what
// a forced stop from another thread of this layer needs to know of the
// thread (whether it runs the host's code) and to ask of it (to end when
// that code returns). Shared by the owner and the thread; each drops its
// reference when done, and the owner frees it at once when the thread has
// ended (a terminated thread never drops its own).
struct ThreadBlock {
    HANDLE handle;
    ThreadEntry entry;
    void *argument;
    volatile LONG references;
    volatile LONG inHostCall;
    volatile LONG endRequested;
    volatile LONG start;  // StartState
};

// Whether the thread has reached this layer's code. Before that it is in
// the system's start of a thread (the loader's DLL notifications, the C
// runtime's set-up), which holds process-wide locks: a thread terminated
// there takes them with it, and every later thread start or exit of the
// process waits for them for good. Such a thread is asked to end instead,
// which it does on arrival.
enum StartState : LONG { NotArrived = 0, Arrived = 1, EndOnArrival = 2 };

thread_local ThreadBlock *currentThread = nullptr;

void DropReference(ThreadBlock *block)
{
    if (InterlockedDecrement(&block->references) == 0)
        std::free(block);
}

// Ends the calling thread of this layer, doing nothing more.
void EndHere(ThreadBlock *block)
{
    currentThread = nullptr;
    DropReference(block);
    _endthreadex(0);
}

unsigned __stdcall ThreadTrampoline(void *parameter)
{
    ThreadBlock *block = static_cast<ThreadBlock *>(parameter);
    if (InterlockedCompareExchange(&block->start, Arrived, NotArrived) == EndOnArrival) {
        DropReference(block);
        _endthreadex(0);
        return 0;
    }
    currentThread = block;
    uint32_t code = block->entry(block->argument);
    currentThread = nullptr;
    DropReference(block);
    _endthreadex(code);
    return code;
}

bool HasEnded(const ThreadBlock *block)
{
    return WaitForSingleObject(block->handle, 0) == WAIT_OBJECT_0;
}

}  // namespace

void *Thread_CreateSuspended(uint32_t stackSize, ThreadEntry entry, void *argument, uint32_t *threadId)
{
    ThreadBlock *block = static_cast<ThreadBlock *>(std::calloc(1, sizeof(ThreadBlock)));
    if (block == nullptr)
        return nullptr;
    block->entry = entry;
    block->argument = argument;
    block->references = 2;  // the owner's handle and the thread
    unsigned identifier = 0;
    uintptr_t handle = _beginthreadex(nullptr, stackSize, ThreadTrampoline, block, CREATE_SUSPENDED, &identifier);
    if (handle == 0) {
        std::free(block);
        return nullptr;
    }
    block->handle = reinterpret_cast<HANDLE>(handle);
    *threadId = identifier;
    return block;
}

void Thread_Close(void **handle)
{
    if (handle == nullptr || *handle == nullptr)
        return;
    ThreadBlock *block = static_cast<ThreadBlock *>(*handle);
    *handle = nullptr;
    bool ended = HasEnded(block);
    CloseHandle(block->handle);
    if (ended)
        std::free(block);
    else
        DropReference(block);
}

void Thread_Abandon(void **handle)
{
    Thread_Close(handle);
}

uint32_t Sys_ProcessId(void)
{
    return static_cast<uint32_t>(GetCurrentProcessId());
}

RuntimeResult Thread_SetPriority(void *handle, int32_t priority)
{
    return SetThreadPriority(static_cast<ThreadBlock *>(handle)->handle, priority) ? RuntimeOk : RuntimeFailed;
}

void Thread_Resume(void *handle)
{
    ResumeThread(static_cast<ThreadBlock *>(handle)->handle);
}

ThreadWaitResult Thread_Wait(void *handle, uint32_t milliseconds)
{
    switch (WaitForSingleObject(static_cast<ThreadBlock *>(handle)->handle, milliseconds)) {
    case WAIT_OBJECT_0:
        return ThreadEnded;
    case WAIT_TIMEOUT:
        return ThreadTimedOut;
    default:
        return ThreadWaitFailed;
    }
}

namespace {

// How often a wait that must notice the host's code looks for it.
enum : DWORD { HostCallPollMs = 5 };

}  // namespace

ThreadWaitResult Thread_WaitOutsideHostCall(void *handle, uint32_t milliseconds)
{
    ThreadBlock *block = static_cast<ThreadBlock *>(handle);
    const DWORD start = GetTickCount();
    for (;;) {
        if (InterlockedCompareExchange(&block->inHostCall, 0, 0) != 0)
            return HasEnded(block) ? ThreadEnded : ThreadInHostCall;
        DWORD elapsed = GetTickCount() - start;
        if (milliseconds != WaitForever && elapsed >= milliseconds)
            return HasEnded(block) ? ThreadEnded : ThreadTimedOut;
        DWORD slice = HostCallPollMs;
        if (milliseconds != WaitForever && milliseconds - elapsed < slice)
            slice = milliseconds - elapsed;
        switch (WaitForSingleObject(block->handle, slice)) {
        case WAIT_OBJECT_0:
            return ThreadEnded;
        case WAIT_TIMEOUT:
            break;
        default:
            return ThreadWaitFailed;
        }
    }
}

const bool Thread_EndsAnywhere = true;

// Termination is asynchronous: the thread may still run for a moment after
// TerminateThread returns, so its end is awaited (briefly, since nothing can
// hold a thread that is being terminated).
enum : DWORD { TerminatedWaitMs = 1000 };
// A thread still in the system's start of a thread needs only time to
// arrive and end; only one that has not after this long is terminated.
enum : DWORD { ArrivalWaitMs = 30000 };
// A thread outside the host's code reaches a pause or a call into the
// host's code within one pass of its body; only one that has not after this
// long is terminated where it is.
enum : DWORD { CheckpointWaitMs = 1000 };

// Outside the host's code the thread is asked to end, and ends at its next
// pause or call into the host's code, where it holds nothing: terminated
// anywhere, it could take a lock with it (the queue's, the heap's, the
// network layer's), and every later user of that lock would wait for good.
// Inside the host's code it is terminated, as it cannot be waited for.
void Thread_Terminate(void *handle)
{
    ThreadBlock *block = static_cast<ThreadBlock *>(handle);
    HANDLE thread = block->handle;
    if (InterlockedCompareExchange(&block->start, EndOnArrival, NotArrived) != Arrived &&
        WaitForSingleObject(thread, ArrivalWaitMs) == WAIT_OBJECT_0)
        return;
    InterlockedExchange(&block->endRequested, 1);
    if (Thread_WaitOutsideHostCall(handle, CheckpointWaitMs) == ThreadEnded)
        return;
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    if (TerminateThread(thread, code))
        WaitForSingleObject(thread, TerminatedWaitMs);
}

// The request comes first and the thread announces the host's code before
// it looks for a request (both interlocked): either this call sees the
// thread in the host's code, or the thread sees the request and makes no
// call. A thread outside the host's code is ended as after a forced stop's
// wait.
bool Thread_EndOutsideHostCall(void *handle)
{
    ThreadBlock *block = static_cast<ThreadBlock *>(handle);
    InterlockedExchange(&block->endRequested, 1);
    if (HasEnded(block))
        return true;
    if (InterlockedCompareExchange(&block->inHostCall, 0, 0) != 0)
        return false;
    Thread_Terminate(handle);
    return true;
}

int32_t Thread_CurrentPriority(void)
{
    return GetThreadPriority(GetCurrentThread());
}

int32_t Thread_PriorityFor(int32_t priority, int32_t)
{
    return priority;
}

// Windows terminates a thread wherever it is, so a forced stop from a
// thread that the layer did not start needs no bracket of the host's code.
// The brackets serve the forced stops that must not wait for the host's
// code: one of the thread by itself, which cannot terminate its caller, and
// one from another thread of this layer; the thread then ends when the
// host's code returns.
void Thread_EndAfterHostCall(void)
{
    if (currentThread != nullptr)
        InterlockedExchange(&currentThread->endRequested, 1);
}

void WorkerThread_BeginHostCall(void)
{
    ThreadBlock *block = currentThread;
    if (block == nullptr)
        return;
    InterlockedExchange(&block->inHostCall, 1);
    if (InterlockedCompareExchange(&block->endRequested, 0, 0) != 0) {
        InterlockedExchange(&block->inHostCall, 0);
        EndHere(block);
    }
}

void WorkerThread_EndHostCall(void)
{
    ThreadBlock *block = currentThread;
    if (block == nullptr)
        return;
    InterlockedExchange(&block->inHostCall, 0);
    if (InterlockedCompareExchange(&block->endRequested, 0, 0) != 0)
        EndHere(block);
}

// ---- Pause ---------------------------------------------------------------

namespace {

// A pause outside the host's code is where a thread of this layer that a
// forced stop asked to end does so; inside the host's code a pause only
// lasts its time.
void EndHereIfAsked()
{
    ThreadBlock *block = currentThread;
    if (block != nullptr && InterlockedCompareExchange(&block->inHostCall, 0, 0) == 0 &&
        InterlockedCompareExchange(&block->endRequested, 0, 0) != 0)
        EndHere(block);
}

}  // namespace

void Sys_Sleep(uint32_t milliseconds)
{
    EndHereIfAsked();
    Sleep(milliseconds);
    EndHereIfAsked();
}
