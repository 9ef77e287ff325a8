#include "api/instance.h"

#include "runtime/runtime.h"

void Instance_SetCallback(ControlInstance *instance, uintptr_t userValue, HostCallback callback)
{
    uint32_t sequence = instance->callbackSequence.load(std::memory_order_relaxed);
    instance->callbackSequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    instance->callback.store(callback, std::memory_order_relaxed);
    instance->userValue.store(userValue, std::memory_order_relaxed);
    instance->callbackSequence.store(sequence + 2, std::memory_order_release);
}

// A seqlock read: the writer is rare and never blocks the worker.
static HostCallback ReadCallbackPair(ControlInstance *instance, uintptr_t *userValue)
{
    for (;;) {
        uint32_t before = instance->callbackSequence.load(std::memory_order_acquire);
        HostCallback callback = instance->callback.load(std::memory_order_relaxed);
        uintptr_t value = instance->userValue.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        uint32_t after = instance->callbackSequence.load(std::memory_order_relaxed);
        if (before == after && (before & 1u) == 0) {
            *userValue = value;
            return callback;
        }
    }
}

void Instance_RaiseEvent(ControlInstance *instance, int32_t eventCode, void *eventData)
{
    uintptr_t userValue = 0;
    HostCallback callback = ReadCallbackPair(instance, &userValue);
    if (callback == nullptr)
        return;
    // The host's code is the one place where the worker can be held for
    // long; the thread layer needs to know when it is there.
    WorkerThread_BeginHostCall();
    callback(userValue, eventCode, eventData);
    WorkerThread_EndHostCall();
}
