#include "core/instance.h"

#include "runtime/runtime.h"

namespace {

// A reader that keeps finding a writer at work tries this often at once,
// then this many times more, 1 ms apart, before it takes what it read.
enum { PairReadSpins = 64, PairReadPauses = 200 };

}  // namespace

// Every access is sequentially consistent: in the one order of all of them,
// the writer's stores of the pair lie between its two stores of the
// sequence, so a reader that finds the same even sequence before and after
// its loads has read one pair. Writers take the sequence from even to odd in
// one step, so that two host threads calling at once (the host's mistake)
// write one after the other and the sequence is even again after both.
void Instance_SetCallback(ControlInstance *instance, uintptr_t userValue, HostCallback callback)
{
    uint32_t sequence = instance->callbackSequence.load();
    // Another writer holds the sequence odd only for its two stores. Unlike
    // the worker's read, this wait has no bound: only a host thread that
    // stopped inside Varnholt_SetCallback could leave it odd for good.
    while ((sequence & 1u) != 0 || !instance->callbackSequence.compare_exchange_weak(sequence, sequence + 1)) {
        if ((sequence & 1u) != 0) {
            Clock_Sleep(0);
            sequence = instance->callbackSequence.load();
        }
    }
    instance->callback.store(callback);
    instance->userValue.store(userValue);
    instance->callbackSequence.store(sequence + 2);
}

// A seqlock read: the writer is rare and never blocks the worker. The
// sequence is odd only while a writer is between its stores; a reader that
// still finds it so after its spins and pauses (a writer thread stopped
// there) takes the pair it read last rather than wait for good.
static HostCallback ReadCallbackPair(ControlInstance *instance, uintptr_t *userValue)
{
    HostCallback callback = nullptr;
    uintptr_t value = 0;
    for (int attempt = 0; attempt < PairReadSpins + PairReadPauses; ++attempt) {
        uint32_t before = instance->callbackSequence.load();
        callback = instance->callback.load();
        value = instance->userValue.load();
        uint32_t after = instance->callbackSequence.load();
        if (before == after && (before & 1u) == 0)
            break;
        if (attempt >= PairReadSpins)
            Clock_Sleep(1);
    }
    *userValue = value;
    return callback;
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
