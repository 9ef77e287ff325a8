// Threads over POSIX threads (Linux), their pause and the brackets of the
// host's code.
//
// Threads. A thread starts at a gate and waits there, having reported its
// kernel thread id, until Thread_Resume opens the gate; so its priority
// (its own nice value: Linux gives every thread one) is set before its body
// runs, as with a thread created suspended.
//
// Forced end. No thread can be terminated from outside, so each thread has
// a control block, shared by the owner's handle and the thread itself
// (reference counted), holding the flags ended, inHostCall and
// stopRequested. Thread_Terminate, called once a forced stop's 3000 ms have
// run out, sets stopRequested, wakes the thread if it is pausing, and then
// waits until the thread has ended; the owner's close of the handle then
// joins it, so that no code of this library runs on it any more (the
// library may then be unloaded). A thread ends with pthread_exit, without
// doing any more of its body's work, when it finds stopRequested at one of
// its checkpoints outside the host's code: a pause (Sys_Sleep, cut short by
// the request), the start of a call into the host's code
// (WorkerThread_BeginHostCall, which then makes no call) and the return
// from it (WorkerThread_EndHostCall, which then touches nothing). Inside the
// host's code nothing ends the thread: a pause there (the acknowledgement's
// 1 ms after a send that would block, called from the host's callback)
// lasts its time and returns, and the host's code runs to its end, since
// unwinding through it would skip its cleanup (or abort the process, in a
// noexcept function).
//
// Bodies run by this layer (the worker loop) pause or call the host on every
// pass and all their other waits are bounded, so only the host's code can
// keep a thread from a checkpoint, and the wait for its end lasts at most
// one pass beyond the host's code. That wait has no time limit on purpose:
// giving up on it would leave a thread that may still touch its owner's
// memory, or return into a library that is gone. A host callback that never
// returns therefore keeps the forced stop waiting for good. Bodies keep
// nothing with a destructor on their stack across a checkpoint, since
// pthread_exit unwinds it.
//
// A forced stop called from the host's code on the thread itself cannot
// wait for its own end: it only asks the thread to end
// (Thread_EndAfterHostCall), and the thread ends when the host's code
// returns to it. One called from the host's code on another thread of this
// layer waits only while the thread it stops is outside the host's code
// (Thread_WaitOutsideHostCall, Thread_EndOutsideHostCall): two callbacks
// that stop each other's threads would otherwise wait for each other for
// good.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/runtime.h"
#include "runtime/runtime_sys.h"
#include "runtime/sys_posix.h"

// ---- Threads -------------------------------------------------------------

namespace {

// Shared by the owner's handle and the thread; every field after the
// mutex is guarded by it, except the ones set before the thread exists.
struct ThreadControl {
    HandleHeader header;
    ThreadEntry entry;
    void *argument;
    pthread_t thread;

    pthread_mutex_t mutex;
    pthread_cond_t changed;  // any flag below changed
    int32_t references;
    pid_t threadId;
    int32_t creatorNice;
    bool reported;  // threadId and creatorNice are set
    bool gateOpen;
    bool ended;
    bool inHostCall;
    bool stopRequested;
};

thread_local ThreadControl *currentThread = nullptr;

pid_t OwnThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void ReleaseControl(ThreadControl *control)
{
    pthread_mutex_lock(&control->mutex);
    bool last = --control->references == 0;
    pthread_mutex_unlock(&control->mutex);
    if (last) {
        pthread_cond_destroy(&control->changed);
        pthread_mutex_destroy(&control->mutex);
        std::free(control);
    }
}

// Runs last on the thread, whether the entry returned or the thread ended
// at a checkpoint (pthread_exit unwinds through it).
struct EndOfThread {
    ThreadControl *control;
    ~EndOfThread()
    {
        currentThread = nullptr;
        pthread_mutex_lock(&control->mutex);
        control->ended = true;
        control->inHostCall = false;
        pthread_cond_broadcast(&control->changed);
        pthread_mutex_unlock(&control->mutex);
        ReleaseControl(control);
    }
};

// Whether a checkpoint is to end the thread: a forced stop asked for it,
// and the thread is not inside the host's code.
bool MustEnd(const ThreadControl *control)
{
    return control->stopRequested && !control->inHostCall;
}

// The calling thread's control block with its mutex held; nullptr on a
// thread that Thread_CreateSuspended did not start.
ThreadControl *LockCurrent()
{
    ThreadControl *control = currentThread;
    if (control != nullptr)
        pthread_mutex_lock(&control->mutex);
    return control;
}

// Takes the mutex and waits on it until done() or for at most milliseconds
// (WaitForever: no limit); returns with the mutex held.
template <typename Done>
void LockAndWait(ThreadControl *control, uint32_t milliseconds, Done done)
{
    timespec deadline = Posix_DeadlineAfter(milliseconds);
    pthread_mutex_lock(&control->mutex);
    while (!done() && milliseconds != 0) {
        if (milliseconds == WaitForever)
            pthread_cond_wait(&control->changed, &control->mutex);
        else if (!Posix_WaitUntil(&control->changed, &control->mutex, &deadline))
            break;
    }
}

// Ends the calling thread if MustEnd; called with the mutex held, which it
// leaves.
void LeaveOrEnd(ThreadControl *control)
{
    bool stop = MustEnd(control);
    pthread_mutex_unlock(&control->mutex);
    if (stop)
        pthread_exit(nullptr);
}

void *ThreadMain(void *parameter)
{
    ThreadControl *control = static_cast<ThreadControl *>(parameter);
    EndOfThread end = {control};
    currentThread = control;

    pid_t threadId = OwnThreadId();
    // A new thread starts with its creator's nice value.
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(threadId));
    if (errno != 0)
        nice = 0;

    pthread_mutex_lock(&control->mutex);
    control->threadId = threadId;
    control->creatorNice = nice;
    control->reported = true;
    pthread_cond_broadcast(&control->changed);
    while (!control->gateOpen && !control->stopRequested)
        pthread_cond_wait(&control->changed, &control->mutex);
    LeaveOrEnd(control);

    uint32_t code = control->entry(control->argument);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(code));
}

void CloseThread(HandleHeader *handle)
{
    ThreadControl *control = reinterpret_cast<ThreadControl *>(handle);
    pthread_mutex_lock(&control->mutex);
    bool ended = control->ended;
    pthread_mutex_unlock(&control->mutex);
    // An ended thread is joined: when the join returns, nothing runs on it
    // any more. One that still runs (asked to end from its own host code)
    // is let go to end by itself.
    if (ended)
        pthread_join(control->thread, nullptr);
    else
        pthread_detach(control->thread);
    ReleaseControl(control);
}

}  // namespace

void *Thread_CreateSuspended(uint32_t stackSize, ThreadEntry entry, void *argument, uint32_t *threadId)
{
    ThreadControl *control = static_cast<ThreadControl *>(std::calloc(1, sizeof(ThreadControl)));
    if (control == nullptr)
        return nullptr;
    if (Posix_InitMonotonicCondition(&control->changed) != 0) {
        std::free(control);
        return nullptr;
    }
    pthread_mutex_init(&control->mutex, nullptr);
    control->header.close = CloseThread;
    control->entry = entry;
    control->argument = argument;
    control->references = 2;  // the owner's handle and the thread

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stackSize != 0) {
        size_t size = stackSize < static_cast<uint32_t>(PTHREAD_STACK_MIN) ? static_cast<size_t>(PTHREAD_STACK_MIN)
                                                                           : static_cast<size_t>(stackSize);
        // A size the system refuses leaves the default.
        pthread_attr_setstacksize(&attributes, size);
    }
    int failed = pthread_create(&control->thread, &attributes, ThreadMain, control);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        pthread_cond_destroy(&control->changed);
        pthread_mutex_destroy(&control->mutex);
        std::free(control);
        return nullptr;
    }

    // The thread reports at once and then waits at its gate.
    pthread_mutex_lock(&control->mutex);
    while (!control->reported)
        pthread_cond_wait(&control->changed, &control->mutex);
    *threadId = static_cast<uint32_t>(control->threadId);
    pthread_mutex_unlock(&control->mutex);
    return control;
}

RuntimeResult Thread_SetPriority(void *handle, int32_t priority)
{
    ThreadControl *control = static_cast<ThreadControl *>(handle);
    pthread_mutex_lock(&control->mutex);
    bool ended = control->ended;
    pid_t threadId = control->threadId;
    int32_t creatorNice = control->creatorNice;
    pthread_mutex_unlock(&control->mutex);
    if (ended)
        return RuntimeFailed;
    // Raising a thread above its creator needs a privilege that a process
    // usually lacks; the thread then keeps its creator's nice value.
    int nice = Thread_PriorityFor(priority, creatorNice);
    return setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), nice) == 0 ? RuntimeOk : RuntimeFailed;
}

void Thread_Resume(void *handle)
{
    ThreadControl *control = static_cast<ThreadControl *>(handle);
    pthread_mutex_lock(&control->mutex);
    control->gateOpen = true;
    pthread_cond_broadcast(&control->changed);
    pthread_mutex_unlock(&control->mutex);
}

ThreadWaitResult Thread_Wait(void *handle, uint32_t milliseconds)
{
    // pthread_join has no time limit on the monotonic clock; the thread's
    // own end flag serves instead, and the join follows on release.
    ThreadControl *control = static_cast<ThreadControl *>(handle);
    LockAndWait(control, milliseconds, [control] { return control->ended; });
    bool ended = control->ended;
    pthread_mutex_unlock(&control->mutex);
    return ended ? ThreadEnded : ThreadTimedOut;
}

const bool Thread_EndsAnywhere = false;

void Thread_Terminate(void *handle)
{
    ThreadControl *control = static_cast<ThreadControl *>(handle);
    pthread_mutex_lock(&control->mutex);
    control->stopRequested = true;
    pthread_cond_broadcast(&control->changed);
    // Inside the host's code the thread ends as soon as that code returns.
    while (!control->ended)
        pthread_cond_wait(&control->changed, &control->mutex);
    pthread_mutex_unlock(&control->mutex);
}

ThreadWaitResult Thread_WaitOutsideHostCall(void *handle, uint32_t milliseconds)
{
    ThreadControl *control = static_cast<ThreadControl *>(handle);
    LockAndWait(control, milliseconds, [control] { return control->ended || control->inHostCall; });
    ThreadWaitResult result = control->ended ? ThreadEnded : control->inHostCall ? ThreadInHostCall : ThreadTimedOut;
    pthread_mutex_unlock(&control->mutex);
    return result;
}

// Outside the host's code the thread reaches a checkpoint within one pass
// of its body; once asked, it makes no further call into the host's code,
// so the wait below ends.
bool Thread_EndOutsideHostCall(void *handle)
{
    ThreadControl *control = static_cast<ThreadControl *>(handle);
    pthread_mutex_lock(&control->mutex);
    control->stopRequested = true;
    pthread_cond_broadcast(&control->changed);
    while (!control->ended && !control->inHostCall)
        pthread_cond_wait(&control->changed, &control->mutex);
    bool ended = control->ended;
    pthread_mutex_unlock(&control->mutex);
    return ended;
}

void Thread_Close(void **handle)
{
    Handle_Close(handle);
}

// In a process made by fork() the thread does not exist: nobody else
// holds the block, and its mutex may be locked for good (see Lock_Abandon).
void Thread_Abandon(void **handle)
{
    Handle_Abandon(handle);
}

uint32_t Sys_ProcessId(void)
{
    return static_cast<uint32_t>(getpid());
}

void Thread_EndAfterHostCall(void)
{
    if (ThreadControl *control = LockCurrent()) {
        control->stopRequested = true;
        pthread_mutex_unlock(&control->mutex);
    }
}

int32_t Thread_CurrentPriority(void)
{
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(OwnThreadId()));
    return errno == 0 ? nice : 0;
}

int32_t Thread_PriorityFor(int32_t priority, int32_t creatorPriority)
{
    return WorkerThread_NiceFromPriority(priority, creatorPriority);
}

void WorkerThread_BeginHostCall(void)
{
    ThreadControl *control = LockCurrent();
    if (control == nullptr)
        return;
    if (!control->stopRequested) {
        control->inHostCall = true;
        // A forced stop from another worker thread stops waiting here.
        pthread_cond_broadcast(&control->changed);
    }
    LeaveOrEnd(control);
}

void WorkerThread_EndHostCall(void)
{
    if (ThreadControl *control = LockCurrent()) {
        control->inHostCall = false;
        LeaveOrEnd(control);
    }
}

// ---- Pause ---------------------------------------------------------------

void Sys_Sleep(uint32_t milliseconds)
{
    ThreadControl *control = currentThread;
    if (control == nullptr) {
        if (milliseconds == 0) {
            sched_yield();
            return;
        }
        timespec deadline = Posix_DeadlineAfter(milliseconds);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
        return;
    }
    // On a thread of ours the pause waits on the control block, so that a
    // forced stop can cut it short and end the thread here; inside the
    // host's code it lasts its time.
    timespec deadline = Posix_DeadlineAfter(milliseconds);
    pthread_mutex_lock(&control->mutex);
    if (milliseconds == WaitForever) {
        while (!MustEnd(control))
            pthread_cond_wait(&control->changed, &control->mutex);
    } else {
        while (!MustEnd(control) && milliseconds != 0 && Posix_WaitUntil(&control->changed, &control->mutex, &deadline)) {
        }
    }
    LeaveOrEnd(control);
    if (milliseconds == 0)
        sched_yield();
}
