#include "api/instance.h"

#include "runtime/runtime.h"

// Every access is sequentially consistent: in the one order of all of them,
// the writer's stores of the pair lie between its two stores of the
// sequence, so a reader that finds the same even sequence before and after
// its loads has read one pair.
void Instance_SetCallback(ControlInstance *instance, uintptr_t userValue, HostCallback callback)
{
    uint32_t sequence = instance->callbackSequence.load();
    instance->callbackSequence.store(sequence + 1);
    instance->callback.store(callback);
    instance->userValue.store(userValue);
    instance->callbackSequence.store(sequence + 2);
}

// A seqlock read: the writer is rare and never blocks the worker.
static HostCallback ReadCallbackPair(ControlInstance *instance, uintptr_t *userValue)
{
    for (;;) {
        uint32_t before = instance->callbackSequence.load();
        HostCallback callback = instance->callback.load();
        uintptr_t value = instance->userValue.load();
        uint32_t after = instance->callbackSequence.load();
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
