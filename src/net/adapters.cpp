// One broadcast-capable UDP socket per network adapter, each bound to the
// instance's port on an IPv4 address of its adapter. Slot i belongs to the
// adapter at position i of the system's list; skipped adapters keep their
// positions, so their slots stay empty.
#include <cstdlib>

#include "net/adapters.h"

#include "core/instance.h"
#include "net/net.h"

namespace {

enum { AdaptersInfoCalls = 5 };

// The list may grow between two calls, so each answer of "too small" gets
// a buffer of the size it asks for, up to five calls in all.
uint32_t ObtainList(const NetOps *ops, void **buffer, uint32_t *size)
{
    for (int call = 0; call < AdaptersInfoCalls; ++call) {
        const uint32_t code = ops->getAdaptersInfo(*buffer, size);
        if (code != NetBufferOverflow)
            return code;
        std::free(*buffer);
        // An allocation that fails leaves no buffer; the next call, given
        // none, answers "too small" again and uses up one of the five.
        *buffer = std::malloc(*size);
    }
    return NetBufferOverflow;
}

// Opens the adapter's sockets in the order of its addresses; each one
// replaces the socket of the address before it, so the slot ends with the
// socket bound to the adapter's last address. Returns AdaptersOpened or the failure.
AdaptersResult OpenAdapterSockets(const NetOps *ops, ControlInstance *instance, int32_t slot, const void *adapter)
{
    for (const void *entry = ops->adapterFirstAddress(adapter); entry != nullptr; entry = ops->addressNext(entry)) {
        if (instance->sockets[slot] != NoSocket)
            ops->closeSocket(instance->sockets[slot]);
        const NetSocket s = ops->socket(NetAfInet, NetSockDgram, 0);
        instance->sockets[slot] = s;
        // The result names the step that failed, and creation fails with it.
        if (s == NoSocket) {
            ops->lastError();
            return AdaptersSocketFailed;
        }
        const int32_t permitted = 1;
        if (ops->setSockOpt(s, NetSolSocket, NetSoBroadcast, &permitted, sizeof permitted) == NetSocketError) {
            ops->lastError();
            return AdaptersOptionFailed;
        }
        // Replies to one discovery arrive together and wait in the socket's
        // queue, which the worker empties one datagram per pass; replies
        // beyond what the queue holds are lost (Net_ReceiveBufferBytes).
        // Best effort: a socket that keeps its default queue still works, so
        // a refusal changes nothing.
        const int32_t queueBytes = Net_ReceiveBufferBytes();
        if (ops->setSockOpt(s, NetSolSocket, NetSoRcvBuf, &queueBytes, sizeof queueBytes) == NetSocketError)
            ops->lastError();
        NetAddress address = {};
        address.family = NetAfInet;
        address.port = Net_Htons(instance->localPort);
        address.address = ops->inetAddr(ops->addressText(entry));
        if (ops->bind(s, &address, NetAddressSize) != 0) {
            ops->lastError();
            return AdaptersBindFailed;
        }
    }
    return AdaptersOpened;
}

}  // namespace

// On failure nothing is closed: the sockets already opened stay in their
// slots (after a refused option or bind also the one that failed), and the caller closes
// every slot that holds one.
AdaptersResult Adapters_OpenSockets(ControlInstance *instance)
{
    const NetOps *ops = Net_Ops();
    void *buffer = nullptr;
    uint32_t size = 0;
    AdaptersResult result = AdaptersOpened;

    const uint32_t code = ObtainList(ops, &buffer, &size);
    if (code != NetAdaptersOk || buffer == nullptr) {
        result = AdaptersNoList;
    } else {
        // The count comes from the byte size, not from the chain: it is
        // stored, and tested against the limit, before anything is opened.
        instance->socketCount = static_cast<int32_t>(size / NetAdapterRecordSize);
        if (size / NetAdapterRecordSize > InstanceSocketSlots) {
            result = AdaptersNoList;
        } else {
            const void *adapter = buffer;
            for (int32_t slot = 0; slot < instance->socketCount && adapter != nullptr;
                 ++slot, adapter = ops->adapterNext(adapter)) {
                const uint32_t type = ops->adapterType(adapter);
                if (type == NetAdapterTypePpp || type == NetAdapterTypeLoopback)
                    continue;
                result = OpenAdapterSockets(ops, instance, slot, adapter);
                if (result != AdaptersOpened)
                    break;
            }
        }
    }
    std::free(buffer);
    return result;
}
