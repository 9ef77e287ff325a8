// The exported functions: creation and destruction of an instance, the
// callback, and the commands that the host hands to the worker. None of
// them does network work but the opening and closing of sockets.
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/instance.h"
#include "net/adapters.h"
#include "net/net.h"
#include "protocol/discovery.h"
#include "runtime/runtime.h"
#include "worker/worker.h"

namespace {

enum {
    QueueCapacity = 10,
    WorkerStackSize = 1048576,
    WorkerPriorityLevel = 124,
    CloseWaitMs = 5000,
};

ControlInstance *InstanceOf(void *handle) { return static_cast<ControlInstance *>(handle); }

// A process made by fork() holds a copy of its parent's instances but not
// their workers, which run in the parent only; a lock that a worker held at
// the fork stays locked in the copy. Such a copy can only be closed.
bool Inherited(void *handle)
{
    return !WorkerThread_InCreatingProcess(InstanceOf(handle)->workerThread);
}

// A handle that a call other than Close may use.
bool Usable(void *handle)
{
    return handle != nullptr && !Inherited(handle);
}

void CloseSockets(ControlInstance *instance, int32_t slots)
{
    for (int32_t i = 0; i < slots && i < InstanceSocketSlots; ++i) {
        if (instance->sockets[i] != NoSocket)
            Net_Ops()->closeSocket(instance->sockets[i]);
        instance->sockets[i] = NoSocket;
    }
}

void FreeInstance(ControlInstance *instance)
{
    instance->~ControlInstance();
    std::free(instance);
}

// Closes this process's copies of the sockets (the parent's stay open) and
// frees the copies of the rest, without waiting for a worker that is not
// in this process.
void CloseInherited(ControlInstance *instance)
{
    WorkerThread_Abandon(&instance->workerThread);
    CloseSockets(instance, instance->socketCount);
    CommandQueue_Abandon(&instance->commandQueue);
    FreeInstance(instance);
}

// A creation that fails undoes what it made; the sockets are closed over
// every slot, since a failed enumeration may leave sockets in any of them.
int32_t FailCreation(ControlInstance *instance, int32_t result)
{
    CommandQueue_Destroy(&instance->commandQueue);
    CloseSockets(instance, InstanceSocketSlots);
    FreeInstance(instance);
    return result;
}

int32_t PutCommand(ControlInstance *instance, int32_t code, const char macText[12])
{
    WorkerCommand command;
    std::memset(&command, 0, sizeof command);
    command.code = code;
    if (macText != nullptr)
        std::memcpy(command.macText, macText, sizeof command.macText);
    return CommandQueue_Put(instance->commandQueue, &command) == RuntimeOk ? VARNHOLT_OK : VARNHOLT_ERROR_QUEUE_FULL;
}

// The lifecycle word. Varnholt_Start and the forced path of Varnholt_Stop
// each hold it while they work on the worker thread object, so that a start
// never meets a forced stop half done (the object's handle and its resume
// are not shared safely otherwise). A forced stop that could not wait for
// the worker, because the worker was inside its callback, leaves EndAsked:
// the object still holds that thread, which ends as soon as the callback
// returns, and the next start releases it then instead of refusing.
enum : int32_t {
    LifecycleForcing = 1,
    LifecycleStarting = 2,
    LifecycleBusy = LifecycleForcing | LifecycleStarting,
    LifecycleEndAsked = 4,
};

// After a forced stop: EndAsked while the object still holds the thread.
int32_t HeldAfterForcedStop(const ControlInstance *instance)
{
    return instance->workerThread->handle != nullptr ? LifecycleEndAsked : 0;
}

// Several threads may find the queue full at once; one of them forces the
// worker to end and the host threads among the others wait for it, so the
// thread object is never released twice. A start holds the word only while
// it makes a thread, so waiting for it is short. A forced stop on a worker
// thread of this library (from a callback, of this instance or another)
// never waits for a worker inside its callback, so two callbacks that stop
// each other's instances cannot wait for each other: the thread layer asks
// such a worker to end when its callback returns. Nor does it wait for
// another forcer, which may itself be waiting for the calling worker.
void ForceWorkerEnd(ControlInstance *instance)
{
    if (WorkerThread_IsCurrent(instance->workerThread)) {
        WorkerThread_ForceStop(instance->workerThread);
        instance->running.store(0);
        instance->lifecycle.fetch_or(LifecycleEndAsked);
        return;
    }
    const bool onWorker = WorkerThread_OnAnyWorker();
    int32_t word = instance->lifecycle.load();
    for (;;) {
        if ((word & LifecycleForcing) != 0) {
            while (!onWorker && (instance->lifecycle.load() & LifecycleForcing) != 0)
                Clock_Sleep(1);
            return;
        }
        if ((word & LifecycleStarting) != 0) {
            Clock_Sleep(1);
            word = instance->lifecycle.load();
            continue;
        }
        if (instance->lifecycle.compare_exchange_weak(word, word | LifecycleForcing))
            break;
    }
    WorkerThread_ForceStop(instance->workerThread);
    instance->running.store(0);
    instance->lifecycle.store(HeldAfterForcedStop(instance));
}

// With the word held. A thread that a forced stop asked to end is released
// once it has ended; while its callback still runs, the start is refused
// as for any held thread.
int32_t StartWorker(ControlInstance *instance, int32_t word)
{
    if ((word & LifecycleEndAsked) != 0) {
        if (WorkerThread_Wait(instance->workerThread, 0, nullptr) != RuntimeOk)
            return VARNHOLT_ERROR_ARGUMENT;
        WorkerThread_ForceStop(instance->workerThread);
        instance->lifecycle.fetch_and(~LifecycleEndAsked);
    }
    // Set before the thread exists, so that the worker's first test passes.
    instance->running.store(1);
    return WorkerThread_Start(instance->workerThread) == RuntimeOk ? VARNHOLT_OK : VARNHOLT_ERROR_ARGUMENT;
}

}  // namespace

extern "C" {

int32_t VARNHOLT_CALL Varnholt_Create(void **handleVariable, const CreateParams *params)
{
    if (handleVariable == nullptr || params == nullptr)
        return VARNHOLT_ERROR_ARGUMENT;
    void *block = std::calloc(1, sizeof(ControlInstance));
    if (block == nullptr)
        return VARNHOLT_ERROR_ARGUMENT;
    ControlInstance *instance = new (block) ControlInstance();
    for (VarnholtSocket &slot : instance->sockets)
        slot = NoSocket;
    instance->localPort = params->localPort;

    if (Adapters_OpenSockets(instance) != AdaptersOpened)
        return FailCreation(instance, VARNHOLT_ERROR_ARGUMENT);
    if (CommandQueue_Create(&instance->commandQueue, QueueCapacity) != RuntimeOk)
        return FailCreation(instance, VARNHOLT_ERROR_RESOURCES);
    instance->running.store(0);

    ThreadParams threadParams;
    threadParams.stackSize = WorkerStackSize;
    threadParams.argument = instance;
    threadParams.priorityLevel = WorkerPriorityLevel;
    threadParams.body = Worker_Run;
    if (WorkerThread_Create(&instance->workerThread, &threadParams) != RuntimeOk)
        return FailCreation(instance, VARNHOLT_ERROR_RESOURCES);

    *handleVariable = instance;
    return VARNHOLT_OK;
}

// The worker is ended before the sockets and the queue go away, since it
// uses both. Close queues no stop itself: the host stops the worker first,
// and the wait gives a stopping worker the time to end by itself. When
// Close returns the worker thread has ended, so no code of the instance
// runs any more (on POSIX a callback still running after the waits is
// waited for: the thread cannot be ended inside it).
int32_t VARNHOLT_CALL Varnholt_Close(void **handleVariable)
{
    if (handleVariable == nullptr || *handleVariable == nullptr)
        return VARNHOLT_ERROR_ARGUMENT;
    ControlInstance *instance = InstanceOf(*handleVariable);
    if (Inherited(instance)) {
        CloseInherited(instance);
        *handleVariable = nullptr;
        return VARNHOLT_OK;
    }
    if (instance->running.load() != 0 && WorkerThread_Wait(instance->workerThread, CloseWaitMs, nullptr) != RuntimeOk)
        WorkerThread_ForceStop(instance->workerThread);
    // Destroying also waits for a worker that is still raising its last
    // event after it cleared `running`.
    WorkerThread_Destroy(&instance->workerThread);
    CloseSockets(instance, instance->socketCount);
    CommandQueue_Destroy(&instance->commandQueue);
    FreeInstance(instance);
    *handleVariable = nullptr;
    return VARNHOLT_OK;
}

int32_t VARNHOLT_CALL Varnholt_SetCallback(void *handle, uintptr_t userValue, HostCallback callback)
{
    if (!Usable(handle) || callback == nullptr)
        return VARNHOLT_ERROR_ARGUMENT;
    Instance_SetCallback(InstanceOf(handle), userValue, callback);
    return VARNHOLT_OK;
}

int32_t VARNHOLT_CALL Varnholt_Start(void *handle)
{
    if (!Usable(handle))
        return VARNHOLT_ERROR_ARGUMENT;
    ControlInstance *instance = InstanceOf(handle);
    // A forced stop at work ends in the Forced state, where the next start
    // succeeds; this one is refused rather than made to wait for it.
    int32_t word = instance->lifecycle.load();
    do {
        if ((word & LifecycleBusy) != 0)
            return VARNHOLT_ERROR_ARGUMENT;
    } while (!instance->lifecycle.compare_exchange_weak(word, word | LifecycleStarting));
    int32_t result = StartWorker(instance, word);
    instance->lifecycle.fetch_and(~LifecycleStarting);
    return result;
}

int32_t VARNHOLT_CALL Varnholt_Stop(void *handle)
{
    if (!Usable(handle))
        return VARNHOLT_ERROR_ARGUMENT;
    ControlInstance *instance = InstanceOf(handle);
    if (PutCommand(instance, CommandStop, nullptr) == VARNHOLT_OK)
        return VARNHOLT_OK;
    ForceWorkerEnd(instance);
    return VARNHOLT_ERROR_QUEUE_FULL;
}

int32_t VARNHOLT_CALL Varnholt_Discovery(void *handle)
{
    if (!Usable(handle))
        return VARNHOLT_ERROR_ARGUMENT;
    return PutCommand(InstanceOf(handle), CommandDiscover, nullptr);
}

// At most 12 characters are read, up to the first NUL, so a shorter text is
// never read past its end; the rest of the command's text stays zero.
int32_t VARNHOLT_CALL Varnholt_DiscoveryByMAC(void *handle, const char *macText)
{
    if (!Usable(handle) || macText == nullptr)
        return VARNHOLT_ERROR_ARGUMENT;
    char text[12] = {};
    for (size_t i = 0; i < sizeof text && macText[i] != '\0'; ++i)
        text[i] = macText[i];
    return PutCommand(InstanceOf(handle), CommandDiscover, text);
}

int32_t VARNHOLT_CALL VarnholtReplyACK(void *handle, VarnholtSocket socket, const void *address)
{
    if (!Usable(handle) || address == nullptr)
        return VARNHOLT_ERROR_ARGUMENT;
    switch (SendAcknowledgement(InstanceOf(handle), socket, address)) {
    case DiscoveryOk:
        return VARNHOLT_OK;
    case DiscoveryEncodeFailed:
        return VARNHOLT_ERROR_ARGUMENT;
    default:
        return VARNHOLT_ERROR_SEND;
    }
}

}  // extern "C"
