// Threads over the Windows kernel and the C runtime, their pause and the
// brackets of the host's code.
#include <windows.h>
#include <process.h>

#include <cstdlib>

#include "runtime/runtime.h"
#include "runtime/runtime_sys.h"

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

// ---- Pause ---------------------------------------------------------------

void Sys_Sleep(uint32_t milliseconds)
{
    Sleep(milliseconds);
}
