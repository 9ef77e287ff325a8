// The kernel primitives under the runtime layer. queue.cpp, thread.cpp and
// clock.cpp are written once over these; the platform files implement them
// by job: sync_*.cpp the locks, semaphores and handles, thread_*.cpp the
// threads and their pause, clock_*.cpp the counters (Windows kernel and C
// runtime; POSIX threads and the monotonic clock of Linux). Only the
// runtime layer and its tests include this file.
#ifndef VARNHOLT_RUNTIME_RUNTIME_SYS_H
#define VARNHOLT_RUNTIME_RUNTIME_SYS_H

#include <cstdint>

#include "runtime/runtime.h"

// Waits given this number of milliseconds never run out.
enum : uint32_t { WaitForever = 0xFFFFFFFFu };

// ---- Lock, semaphore, handle (results as the queue's) --------------------

RuntimeResult Lock_Create(Lock **lock);   // 0; 2 when memory ran out (variable null)
RuntimeResult Lock_Destroy(Lock **lock);  // 0; 3 when the address or the variable is null
RuntimeResult Lock_Enter(Lock *lock);     // 0
RuntimeResult Lock_Leave(Lock *lock);     // 0

// A counting semaphore; a maximum of 0, or an initial count above the
// maximum, is refused (-1, variable null).
RuntimeResult Semaphore_Create(void **semaphore, uint32_t initialCount, uint32_t maximumCount);
// 0 when a count was taken within the limit; -1 otherwise.
RuntimeResult Semaphore_Wait(void *semaphore, uint32_t milliseconds);
// 0; -1 when the count would exceed the maximum or the call failed.
RuntimeResult Semaphore_Post(void *semaphore);

// Closes a semaphore handle and nulls the variable; a null address does
// nothing. Always 0.
RuntimeResult Handle_Close(void **handle);

// ---- Objects inherited through fork() ------------------------------------

// The calling process's identifier. A process made by fork() has its own,
// a copy of its parent's memory and none of its parent's threads: a lock
// or a condition that one of those threads held or waited on at the fork
// stays so in the copy for good. Where no process inherits another's
// memory (Windows), the value only has to stay the same within a process.
uint32_t Sys_ProcessId(void);

// Free the copies that a process made by fork() holds, in that process,
// without waiting and without a lock or condition of the object: only the
// memory goes. Each nulls the variable; a null address or variable does
// nothing. Where there is no fork() (Windows) they close as usual.
void Lock_Abandon(Lock **lock);
void Handle_Abandon(void **semaphore);
void Thread_Abandon(void **handle);

// ---- Threads -------------------------------------------------------------

typedef uint32_t (*ThreadEntry)(void *argument);

enum ThreadWaitResult : int32_t {
    ThreadEnded = 0,
    ThreadTimedOut = 1,
    ThreadInHostCall = 2,
    ThreadWaitFailed = -1,
};

// Closes a thread handle and nulls the variable; a null address does
// nothing. Closing releases the thread: an ended thread is reaped, a
// running one is let go.
void Thread_Close(void **handle);

// Creates a thread that runs entry(argument) only after Thread_Resume, and
// whose exit code is entry's value. Stores its identifier in *threadId.
// Returns its handle, or null when no thread was created.
void *Thread_CreateSuspended(uint32_t stackSize, ThreadEntry entry, void *argument, uint32_t *threadId);
// Applies a thread priority of the Windows scale (-15 to 15). 0; -1 when the
// system refused it.
RuntimeResult Thread_SetPriority(void *handle, int32_t priority);
void Thread_Resume(void *handle);
// ThreadEnded, ThreadTimedOut or ThreadWaitFailed.
ThreadWaitResult Thread_Wait(void *handle, uint32_t milliseconds);
// Makes a thread that outlived a forced stop's wait end, without running
// any more of its body. Returns when the thread can no longer touch its
// owner's memory; closing the handle then joins it. Outside the host's code
// the thread ends at its next checkpoint (a pause, or the start of a call
// into the host's code), where it holds no lock. Inside the host's code
// Windows terminates the thread where it is (as it does one that reaches no
// checkpoint within a second); elsewhere the call waits, without a limit,
// for that code to return, and the thread ends then.
void Thread_Terminate(void *handle);
// True where Thread_Terminate ends a thread also inside the host's code
// (Windows); false where a thread ends only at its checkpoints, so that a
// forced stop waits for the host's code to return (POSIX).
extern const bool Thread_EndsAnywhere;
// Waits, as Thread_Wait, for the thread to end, but not while it runs the
// host's code: ThreadInHostCall as soon as it is found there.
ThreadWaitResult Thread_WaitOutsideHostCall(void *handle, uint32_t milliseconds);
// Thread_Terminate for a caller that must not wait for the host's code: a
// thread found inside it is only asked to end when that code returns
// (false); otherwise the call returns, true, when the thread has ended. A
// thread asked to end never begins another call into the host's code.
bool Thread_EndOutsideHostCall(void *handle);
// Called by a forced stop of the calling thread itself, from the host's
// code on a thread of this layer (it cannot wait for its own end): the
// thread ends when the host's code returns to it, at
// WorkerThread_EndHostCall, doing nothing more.
void Thread_EndAfterHostCall(void);

// The calling thread's own priority as the platform reports it: the
// Windows thread priority, or the thread's nice value.
int32_t Thread_CurrentPriority(void);
// What Thread_CurrentPriority reports on a thread given the Windows priority
// by a creator that reported creatorPriority, when the system granted it.
int32_t Thread_PriorityFor(int32_t priority, int32_t creatorPriority);

// The nice value for a thread of the Windows priority given (-15 to 15),
// from the nice value of the thread that creates it; in [-20, 19].
int32_t WorkerThread_NiceFromPriority(int32_t priority, int32_t creatorNice);

// ---- Clock ---------------------------------------------------------------

// The platform's counter functions behind the clock.
extern const ClockOps Clock_PlatformOps;

// Pauses the calling thread. On a worker thread of this layer the pause is
// also where a forced stop ends the thread.
void Sys_Sleep(uint32_t milliseconds);

#endif
