// The runtime primitives over POSIX threads and the monotonic clock (Linux).
//
// Semaphores and threads are handles here too: each handle begins with a
// header that tells Handle_Close how to close it. Every time limit is taken
// on CLOCK_MONOTONIC, so a change of the wall clock neither shortens nor
// stretches a wait.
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
// returns to it.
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

namespace {

struct HandleHeader {
    void (*close)(HandleHeader *handle);
};

timespec MonotonicNow()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec DeadlineAfter(uint32_t milliseconds)
{
    timespec deadline = MonotonicNow();
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// A condition variable whose timed waits run on the monotonic clock.
int InitMonotonicCondition(pthread_cond_t *condition)
{
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0)
        return -1;
    int failed = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (failed == 0)
        failed = pthread_cond_init(condition, &attributes);
    pthread_condattr_destroy(&attributes);
    return failed == 0 ? 0 : -1;
}

// Waits on the condition until the deadline; false when it has passed.
// A spurious wake-up returns true; callers test their condition again.
bool WaitUntil(pthread_cond_t *condition, pthread_mutex_t *mutex, const timespec *deadline)
{
    return pthread_cond_timedwait(condition, mutex, deadline) != ETIMEDOUT;
}

}  // namespace

// ---- Lock ----------------------------------------------------------------

struct Lock {
    pthread_mutex_t mutex;
};

int32_t Lock_Create(Lock **lock)
{
    *lock = static_cast<Lock *>(std::malloc(sizeof(Lock)));
    if (*lock == nullptr)
        return RuntimeNoMemory;
    pthread_mutex_init(&(*lock)->mutex, nullptr);
    return RuntimeOk;
}

int32_t Lock_Destroy(Lock **lock)
{
    if (lock == nullptr || *lock == nullptr)
        return RuntimeMissing;
    pthread_mutex_destroy(&(*lock)->mutex);
    std::free(*lock);
    *lock = nullptr;
    return RuntimeOk;
}

int32_t Lock_Enter(Lock *lock)
{
    pthread_mutex_lock(&lock->mutex);
    return RuntimeOk;
}

int32_t Lock_Leave(Lock *lock)
{
    pthread_mutex_unlock(&lock->mutex);
    return RuntimeOk;
}

// ---- Semaphore -----------------------------------------------------------

namespace {

struct CountingSemaphore {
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

int32_t Semaphore_Create(void **semaphore, uint32_t initialCount, uint32_t maximumCount)
{
    *semaphore = nullptr;
    // The counts are signed 32-bit values where semaphores were first made
    // for this layer; the same ones are refused here.
    if (maximumCount == 0 || maximumCount > INT32_MAX || initialCount > maximumCount)
        return RuntimeFailed;
    CountingSemaphore *made = static_cast<CountingSemaphore *>(std::calloc(1, sizeof(CountingSemaphore)));
    if (made == nullptr)
        return RuntimeFailed;
    if (InitMonotonicCondition(&made->available) != 0) {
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

int32_t Semaphore_Wait(void *handle, uint32_t milliseconds)
{
    CountingSemaphore *semaphore = static_cast<CountingSemaphore *>(handle);
    timespec deadline = DeadlineAfter(milliseconds);
    pthread_mutex_lock(&semaphore->mutex);
    while (semaphore->count == 0) {
        if (milliseconds == 0)
            break;
        if (milliseconds == WaitForever)
            pthread_cond_wait(&semaphore->available, &semaphore->mutex);
        else if (!WaitUntil(&semaphore->available, &semaphore->mutex, &deadline))
            break;
    }
    bool taken = semaphore->count > 0;
    if (taken)
        semaphore->count -= 1;
    pthread_mutex_unlock(&semaphore->mutex);
    return taken ? RuntimeOk : RuntimeFailed;
}

int32_t Semaphore_Post(void *handle)
{
    CountingSemaphore *semaphore = static_cast<CountingSemaphore *>(handle);
    pthread_mutex_lock(&semaphore->mutex);
    bool posted = semaphore->count < semaphore->maximum;
    if (posted)
        semaphore->count += 1;
    pthread_mutex_unlock(&semaphore->mutex);
    if (posted)
        pthread_cond_signal(&semaphore->available);
    return posted ? RuntimeOk : RuntimeFailed;
}

int32_t Handle_Close(void **handle)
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

// ---- Atomic flag ---------------------------------------------------------

int32_t Atomic_CompareExchange(volatile int32_t *target, int32_t exchange, int32_t comparand)
{
    int32_t expected = comparand;
    __atomic_compare_exchange_n(target, &expected, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

void Atomic_Store(volatile int32_t *target, int32_t value)
{
    __atomic_store_n(target, value, __ATOMIC_SEQ_CST);
}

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
    if (InitMonotonicCondition(&control->changed) != 0) {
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

int32_t Thread_SetPriority(void *handle, int32_t priority)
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

int32_t Thread_Wait(void *handle, uint32_t milliseconds)
{
    // pthread_join has no time limit on the monotonic clock; the thread's
    // own end flag serves instead, and the join follows on release.
    ThreadControl *control = static_cast<ThreadControl *>(handle);
    timespec deadline = DeadlineAfter(milliseconds);
    pthread_mutex_lock(&control->mutex);
    while (!control->ended) {
        if (milliseconds == 0)
            break;
        if (milliseconds == WaitForever)
            pthread_cond_wait(&control->changed, &control->mutex);
        else if (!WaitUntil(&control->changed, &control->mutex, &deadline))
            break;
    }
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

void Thread_EndAfterHostCall(void)
{
    ThreadControl *control = currentThread;
    if (control == nullptr)
        return;
    pthread_mutex_lock(&control->mutex);
    control->stopRequested = true;
    pthread_mutex_unlock(&control->mutex);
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
    ThreadControl *control = currentThread;
    if (control == nullptr)
        return;
    pthread_mutex_lock(&control->mutex);
    if (!control->stopRequested)
        control->inHostCall = true;
    LeaveOrEnd(control);
}

void WorkerThread_EndHostCall(void)
{
    ThreadControl *control = currentThread;
    if (control == nullptr)
        return;
    pthread_mutex_lock(&control->mutex);
    control->inHostCall = false;
    LeaveOrEnd(control);
}

// ---- Clock ---------------------------------------------------------------

namespace {

// The monotonic clock in nanoseconds plays the performance counter.
int32_t QueryFrequency(int64_t *countsPerSecond)
{
    *countsPerSecond = 1000000000;
    return 1;
}

void QueryCounter(int64_t *count)
{
    timespec now = MonotonicNow();
    *count = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

uint32_t TickCount(void)
{
    timespec now = MonotonicNow();
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

}  // namespace

const ClockOps Clock_PlatformOps = {QueryFrequency, QueryCounter, TickCount};

void Sys_Sleep(uint32_t milliseconds)
{
    ThreadControl *control = currentThread;
    if (control == nullptr) {
        if (milliseconds == 0) {
            sched_yield();
            return;
        }
        timespec deadline = DeadlineAfter(milliseconds);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
        return;
    }
    // On a thread of ours the pause waits on the control block, so that a
    // forced stop can cut it short and end the thread here; inside the
    // host's code it lasts its time.
    timespec deadline = DeadlineAfter(milliseconds);
    pthread_mutex_lock(&control->mutex);
    if (milliseconds == WaitForever) {
        while (!MustEnd(control))
            pthread_cond_wait(&control->changed, &control->mutex);
    } else {
        while (!MustEnd(control) && milliseconds != 0 && WaitUntil(&control->changed, &control->mutex, &deadline)) {
        }
    }
    LeaveOrEnd(control);
    if (milliseconds == 0)
        sched_yield();
}
