// The control instance behind every handle, the worker's commands, and the
// delivery of events to the host.
#ifndef VARNHOLT_CORE_INSTANCE_H
#define VARNHOLT_CORE_INSTANCE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "varnholt/varnholt.h"

struct CommandQueue;
struct WorkerThread;

// One socket per network adapter, at most this many adapters.
enum { InstanceSocketSlots = 20 };

enum CommandCode : int32_t {
    CommandDiscover = 1,
    CommandStop = 2,
};

// The 16-byte element of the command queue.
struct WorkerCommand {
    int32_t code;
    char macText[12];  // no terminator; all zero when no device is named
};
static_assert(sizeof(WorkerCommand) == 16, "WorkerCommand is 16 bytes");
static_assert(offsetof(WorkerCommand, macText) == 4, "macText follows code");

// Fields shared between the host's threads and the worker are atomics, so
// every store is seen by the other side without a data race. The callback
// and its user value form one pair: callbackSequence is odd while
// Varnholt_SetCallback rewrites them (one writer at a time), and the worker
// reads the pair again until the sequence was even and unchanged around its
// read, for a bounded time.
struct ControlInstance {
    VarnholtSocket sockets[InstanceSocketSlots];
    uint16_t localPort;
    std::atomic<int32_t> running;
    std::atomic<HostCallback> callback;
    std::atomic<uintptr_t> userValue;
    CommandQueue *commandQueue;
    std::atomic<uint32_t> lastTransaction;
    uint8_t macFilter[6];
    WorkerThread *workerThread;
    int32_t socketCount;
    std::atomic<uint32_t> callbackSequence;
    // Start and the forced path of Stop take turns on the worker thread
    // object through this word; its bits are in api/exports.cpp.
    std::atomic<int32_t> lifecycle;
};
// The layout of both targets (32-bit DLL, 64-bit native), pinned: the
// atomics keep the sizes of the plain fields they hold.
static_assert(offsetof(ControlInstance, localPort) == 80, "the slots come first");
static_assert(offsetof(ControlInstance, running) == 84, "running follows the port");
static_assert(offsetof(ControlInstance, lastTransaction) == (sizeof(void *) == 4 ? 100 : 112), "lastTransaction");
static_assert(offsetof(ControlInstance, socketCount) == (sizeof(void *) == 4 ? 116 : 136), "socketCount");
static_assert(offsetof(ControlInstance, lifecycle) == (sizeof(void *) == 4 ? 124 : 144), "lifecycle comes last");
static_assert(sizeof(ControlInstance) == (sizeof(void *) == 4 ? 128 : 152), "ControlInstance keeps its size");

// -1 in every bit: the slot holds no socket.
constexpr VarnholtSocket NoSocket = static_cast<VarnholtSocket>(-1);

// Calls the host's callback with the current pair, on the calling (worker)
// thread. Does nothing while no callback is registered.
void Instance_RaiseEvent(ControlInstance *instance, int32_t eventCode, void *eventData);

// Stores a new callback pair. The host calls it from one thread at a time;
// writers that come at once anyway write one after the other.
void Instance_SetCallback(ControlInstance *instance, uintptr_t userValue, HostCallback callback);

#endif
