// The worker thread object: creation without a thread, a start that lets
// the thread run only once its priority is set, a bounded wait, and a
// forced stop that waits 3000 ms before it makes the thread end. When the
// forced stop returns, the thread has ended (see Thread_Terminate).
#include <cstdlib>

#include "runtime/runtime.h"
#include "runtime/runtime_sys.h"

namespace {

enum : uint32_t { MaximumLevel = 255, ForceStopWaitMilliseconds = 3000 };

// The object whose thread this is; null on threads this layer did not start.
thread_local const WorkerThread *currentObject = nullptr;

// What the layer keeps of an object beyond its public fields: the process
// that made it, so that a copy inherited through fork() is known as one.
// The object comes first, so the two share an address.
struct ObjectBlock {
    WorkerThread object;
    uint32_t creatingProcess;
};

const ObjectBlock *BlockOf(const WorkerThread *thread)
{
    return reinterpret_cast<const ObjectBlock *>(thread);
}

// The only code of this layer that runs on the new thread.
uint32_t WorkerThread_Entry(void *object)
{
    WorkerThread *thread = static_cast<WorkerThread *>(object);
    currentObject = thread;
    uint32_t result = thread->body(thread->argument);
    // Read by WorkerThread_Wait only after it has seen the thread end.
    thread->result = result;
    return result;
}

// The thread's waits, in the shape of the clock's waits.
int32_t WaitForEnd(void *handle, uint32_t milliseconds)
{
    return Thread_Wait(handle, milliseconds);
}

int32_t WaitForEndOutsideHostCall(void *handle, uint32_t milliseconds)
{
    return Thread_WaitOutsideHostCall(handle, milliseconds);
}

// Whoever clears the flag resumes the thread, so it is resumed once even
// when a start and a forced stop run at the same time.
void ResumeOnce(WorkerThread *thread)
{
    int32_t suspended = 1;
    if (thread->suspended.compare_exchange_strong(suspended, 0))
        Thread_Resume(thread->handle);
}

}  // namespace

int32_t WorkerThread_PriorityFromLevel(int32_t level)
{
    uint32_t clamped = static_cast<uint32_t>(level);
    if (clamped > MaximumLevel)
        clamped = MaximumLevel;
    // level / 8 to the nearest whole step, halves upward.
    int32_t step = static_cast<int32_t>((clamped + 4) / 8);
    if (step > 30)
        step = 30;
    if (step >= 13 && step <= 17)
        return step - 15;
    // Outside the five middle steps only the two outer priorities exist,
    // -15 at step 0 and 15 at step 30; the nearer of the outer and the
    // neighbouring middle one is taken (no step lies halfway).
    if (step < 13)
        return step < 13 - step ? -15 : -2;
    return step - 17 < 30 - step ? 2 : 15;
}

// Nice values stand in for the Windows priorities where threads have them:
// each step of the Windows scale moves the thread five nice values from its
// creator's, and the outer priorities go to the ends of the nice range.
int32_t WorkerThread_NiceFromPriority(int32_t priority, int32_t creatorNice)
{
    int32_t delta;
    if (priority <= -3)
        delta = 19;  // idle
    else if (priority >= 3)
        delta = -20;  // time critical
    else
        delta = -5 * priority;
    int32_t nice = creatorNice + delta;
    if (nice < -20)
        nice = -20;
    if (nice > 19)
        nice = 19;
    return nice;
}

RuntimeResult WorkerThread_Create(WorkerThread **thread, const ThreadParams *params)
{
    ObjectBlock *block = static_cast<ObjectBlock *>(std::calloc(1, sizeof(ObjectBlock)));
    if (block == nullptr)
        return RuntimeNoMemory;
    block->creatingProcess = Sys_ProcessId();
    WorkerThread *object = &block->object;
    *thread = object;
    object->stackSize = params->stackSize;
    object->argument = params->argument;
    object->priorityLevel = params->priorityLevel;
    object->body = params->body;
    object->suspended.store(1);
    // Taken as unsigned, so a negative level becomes the highest too.
    if (static_cast<uint32_t>(object->priorityLevel) > MaximumLevel)
        object->priorityLevel = MaximumLevel;
    return RuntimeOk;
}

RuntimeResult WorkerThread_Start(WorkerThread *thread)
{
    if (thread->handle != nullptr)
        return RuntimeFailed;  // a thread is held, running or ended
    thread->handle = Thread_CreateSuspended(thread->stackSize, WorkerThread_Entry, thread, &thread->threadId);
    if (thread->handle == nullptr)
        return RuntimeFailed;
    // Set while the thread cannot run yet; a priority that cannot be set
    // leaves it at the default.
    WorkerThread_SetPriority(thread, thread->priorityLevel);
    ResumeOnce(thread);
    return RuntimeOk;
}

RuntimeResult WorkerThread_SetPriority(WorkerThread *thread, int32_t level)
{
    thread->priorityLevel = level;
    if (thread->handle == nullptr)
        return RuntimeFailed;
    return Thread_SetPriority(thread->handle, WorkerThread_PriorityFromLevel(level));
}

RuntimeResult WorkerThread_Wait(WorkerThread *thread, uint32_t milliseconds, uint32_t *result)
{
    if (thread->handle == nullptr)
        return RuntimeOk;
    if (Clock_Wait(WaitForEnd, thread->handle, milliseconds) != ThreadEnded)
        return RuntimeFailed;
    if (result != nullptr)
        *result = thread->result;
    return RuntimeOk;
}

bool WorkerThread_InCreatingProcess(const WorkerThread *thread)
{
    return thread == nullptr || BlockOf(thread)->creatingProcess == Sys_ProcessId();
}

RuntimeResult WorkerThread_Abandon(WorkerThread **thread)
{
    if (thread == nullptr || *thread == nullptr)
        return RuntimeOk;
    Thread_Abandon(&(*thread)->handle);
    std::free(*thread);
    *thread = nullptr;
    return RuntimeOk;
}

bool WorkerThread_IsCurrent(const WorkerThread *thread)
{
    return thread != nullptr && currentObject == thread;
}

bool WorkerThread_OnAnyWorker(void)
{
    return currentObject != nullptr;
}

namespace {

// hostThreadWait: wait as on a thread this layer did not start, also for
// the host's code of another object's thread.
RuntimeResult ReleaseThread(WorkerThread *thread, bool hostThreadWait)
{
    if (thread->handle == nullptr)
        return RuntimeFailed;
    // On its own thread (from the host's code, the body never does this)
    // the wait could only run out and the end could not be awaited: the
    // thread is asked to end when the host's code returns, and the object
    // keeps it, as an ended thread, for a later forced stop or Destroy.
    if (WorkerThread_IsCurrent(thread)) {
        Thread_EndAfterHostCall();
        return RuntimeOk;
    }
    // A thread that never ran is let run, so that it can end.
    ResumeOnce(thread);
    // Only a wait that ran out (or, from another thread of this layer, found
    // the thread in the host's code) leads to its end; one that failed does not.
    if (hostThreadWait || currentObject == nullptr) {
        if (Clock_Wait(WaitForEnd, thread->handle, ForceStopWaitMilliseconds) == ThreadTimedOut)
            Thread_Terminate(thread->handle);
    } else {
        int32_t waited = Clock_Wait(WaitForEndOutsideHostCall, thread->handle, ForceStopWaitMilliseconds);
        // The other thread may be the one that waits for this one: inside
        // the host's code it is left to end when that code returns.
        if ((waited == ThreadTimedOut || waited == ThreadInHostCall) && !Thread_EndOutsideHostCall(thread->handle))
            return RuntimeOk;
    }
    Thread_Close(&thread->handle);
    thread->suspended.store(1);
    return RuntimeOk;
}

}  // namespace

RuntimeResult WorkerThread_ForceStop(WorkerThread *thread)
{
    return ReleaseThread(thread, false);
}

RuntimeResult WorkerThread_Destroy(WorkerThread **thread)
{
    if (thread == nullptr || *thread == nullptr)
        return RuntimeOk;
    ReleaseThread(*thread, true);
    // Still held only when destroyed from its own thread: let it go; it
    // ends when the host's code returns to it.
    if ((*thread)->handle != nullptr)
        Thread_Close(&(*thread)->handle);
    std::free(*thread);
    *thread = nullptr;
    return RuntimeOk;
}
