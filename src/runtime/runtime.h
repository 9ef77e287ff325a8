// The library's portability layer over the operating system: the bounded
// command queue, the worker thread object and the millisecond clock. The
// logic of each lives in one shared file; the *_win.cpp and *_posix.cpp files
// behind runtime_sys.h supply only the kernel primitives.
#ifndef VARNHOLT_RUNTIME_RUNTIME_H
#define VARNHOLT_RUNTIME_RUNTIME_H

#include <atomic>
#include <cstddef>
#include <cstdint>

// Results of this layer, the same on every platform: 0 for success, -1 for
// a failed call, a wait that ran out or a wrong state (a full queue, a
// thread held or not held), and two positive codes of the make and destroy
// operations, 2 when memory ran out and 3 when the object to destroy is
// missing. These values are fixed for the layer (the exported functions map
// them, and the tests check them), so they keep their mixed signs.
enum RuntimeResult : int32_t {
    RuntimeOk = 0,
    RuntimeFailed = -1,
    RuntimeNoMemory = 2,
    RuntimeMissing = 3,
};

// ---- Command queue -------------------------------------------------------

struct Lock;

enum { CommandQueueElementSize = 16 };

// One allocation: this record, then `capacity` 16-byte slots (`items`).
struct CommandQueue {
    uint32_t capacity;
    uint32_t count;
    uint32_t readIndex;
    uint32_t writeIndex;
    Lock *lock;
    void *semaphore;
    uint8_t *items;
};

RuntimeResult CommandQueue_Create(CommandQueue **queue, uint32_t capacity);
RuntimeResult CommandQueue_Put(CommandQueue *queue, const void *element);
RuntimeResult CommandQueue_Take(CommandQueue *queue, void *element, uint32_t milliseconds);
RuntimeResult CommandQueue_Destroy(CommandQueue **queue);
// Frees a queue inherited through fork() (see WorkerThread_Abandon)
// without its lock and semaphore, which a thread of the parent may hold or
// wait on; sets the caller's pointer to null. Always 0.
RuntimeResult CommandQueue_Abandon(CommandQueue **queue);

// ---- Worker thread -------------------------------------------------------

typedef uint32_t (*ThreadBody)(void *argument);

struct ThreadParams {
    uint32_t stackSize;
    void *argument;
    int32_t priorityLevel;  // 0 to 255
    ThreadBody body;
};


struct WorkerThread {
    void *handle;  // the held thread, running or ended; null when none
    uint32_t threadId;
    int32_t priorityLevel;
    std::atomic<int32_t> suspended;  // 1 until a start or a forced stop resumes the thread
    uint32_t stackSize;
    void *argument;
    uint32_t result;
    ThreadBody body;
};
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "the flag keeps the size of a plain int32_t");
static_assert(offsetof(WorkerThread, suspended) == (sizeof(void *) == 4 ? 12 : 16), "the flag's offset is kept");
static_assert(offsetof(WorkerThread, body) == (sizeof(void *) == 4 ? 28 : 40), "the fields behind the flag keep theirs");
static_assert(sizeof(WorkerThread) == (sizeof(void *) == 4 ? 32 : 48), "WorkerThread keeps its size");

RuntimeResult WorkerThread_Create(WorkerThread **thread, const ThreadParams *params);
RuntimeResult WorkerThread_Start(WorkerThread *thread);
RuntimeResult WorkerThread_SetPriority(WorkerThread *thread, int32_t level);
RuntimeResult WorkerThread_Wait(WorkerThread *thread, uint32_t milliseconds, uint32_t *result);
// Called on a thread that this layer did not start: when it returns, the
// thread has ended and nothing of this library runs on it. Where the thread
// cannot be terminated inside the host's code (POSIX), it waits, without a
// limit, for that code to return. Called on the object's own thread (from
// the host's code), it only asks the thread to end when the host's code
// returns, and keeps the thread held. Called on any other thread of this
// layer (from the host's code of another object's thread), it waits as
// usual while the thread runs outside the host's code, but never for the
// host's code: a thread found there is asked to end when that code
// returns, and is kept held, as on its own thread. So no two threads of
// this layer wait for each other. The object holds a thread still when it
// returns only in these two cases.
RuntimeResult WorkerThread_ForceStop(WorkerThread *thread);
// Waits for the thread as a forced stop from a thread this layer did not
// start does, wherever it is called.
RuntimeResult WorkerThread_Destroy(WorkerThread **thread);
// Whether the calling process made the object. A process made by fork()
// holds a copy of it but not its thread, which runs (or ran) in the parent
// only: it can neither wait for that thread nor end it. True for null.
bool WorkerThread_InCreatingProcess(const WorkerThread *thread);
// Frees the copy of an object that a process made by fork() holds, without
// waiting for or touching the thread, which belongs to the parent; sets the
// caller's pointer to null. Always 0.
RuntimeResult WorkerThread_Abandon(WorkerThread **thread);
// True on the thread that the object started, while it runs.
bool WorkerThread_IsCurrent(const WorkerThread *thread);
// True on any thread that this layer started, while it runs.
bool WorkerThread_OnAnyWorker(void);

// The Windows thread priority (-15 to 15) for a level of the 0-255 scale.
int32_t WorkerThread_PriorityFromLevel(int32_t level);

// Bracket a call into the host's code from a worker thread. Where a thread
// cannot be terminated from outside, a forced stop that finds the thread in
// the host's code waits for it, and the thread ends as soon as the host's
// code returns, before it touches anything of its owner again; nothing ends
// it inside the host's code, not even a pause there. No-ops on threads that
// this layer did not start.
void WorkerThread_BeginHostCall(void);
void WorkerThread_EndHostCall(void);

// ---- Millisecond clock -------------------------------------------------

void Clock_Milliseconds(uint32_t *reading);
void Clock_Sleep(uint32_t milliseconds);

// Waits of this layer that have a time limit (a semaphore's, a thread's
// end): 0 when what was waited for came within the limit.
typedef int32_t (*ClockWaitBody)(void *object, uint32_t milliseconds);

// The functions behind the clock and behind every pause and time limit of
// this layer, replaceable by tests (a clock that runs faster than real
// time). A null member stands for the platform's.
struct ClockOps {
    int32_t (*queryFrequency)(int64_t *countsPerSecond);  // non-zero on success
    void (*queryCounter)(int64_t *count);
    uint32_t (*tickCount)(void);
    void (*sleep)(uint32_t milliseconds);
    // Makes the wait: the platform's calls body(object, milliseconds).
    int32_t (*wait)(ClockWaitBody body, void *object, uint32_t milliseconds);
};

// A wait with a time limit, taken on the clock in use.
int32_t Clock_Wait(ClockWaitBody body, void *object, uint32_t milliseconds);

// Installs clock functions (null: the platform's) and starts the
// calibration afresh. For tests only; not safe while a clock is read.
void Clock_SetOps(const ClockOps *ops);

#endif
