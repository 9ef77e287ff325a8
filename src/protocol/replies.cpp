// The receiving side of discovery: one pass over the instance's sockets,
// at most one datagram from each, reported to the host and acknowledged
// when it decodes and passes the MAC filter.
#include <cstring>

#include "core/instance.h"
#include "net/net.h"
#include "protocol/codec.h"
#include "protocol/discovery.h"
#include "protocol/replies.h"

namespace {

// Copies a NUL-terminated text of at most width - 1 characters; the
// cleared destination supplies the NUL and the zeros behind it.
void CopyText(char *destination, const char *source, size_t width)
{
    size_t length = 0;
    while (length + 1 < width && source[length] != '\0')
        ++length;
    std::memcpy(destination, source, length);
}

bool PassesFilter(const ControlInstance *instance, const PacketFields &fields)
{
    static const uint8_t NoFilter[6] = {0, 0, 0, 0, 0, 0};
    if (std::memcmp(instance->macFilter, NoFilter, sizeof NoFilter) == 0)
        return true;
    return std::memcmp(instance->macFilter, fields.mac, sizeof instance->macFilter) == 0;
}

void FillReport(DeviceReport *report, const PacketFields &fields)
{
    CopyText(report->name, fields.name, sizeof report->name);
    std::memcpy(report->mac, fields.mac, sizeof report->mac);
    Net_AddressText(fields.ipAddress, report->ipText);
    CopyText(report->groupText9, fields.groupText9, sizeof report->groupText9);
    report->groupValue6 = fields.groupValue6;
    report->groupValue7 = fields.groupValue7;
    CopyText(report->groupText8, fields.groupText8, sizeof report->groupText8);
    report->groupValue16 = fields.groupValue16;
}

// Receives, decodes, filters, reports and acknowledges one datagram of the
// slot's socket.
void TakeDatagram(const NetOps *ops, ControlInstance *instance, int32_t slot)
{
    uint8_t buffer[PacketBufferSize];
    NetAddress sender = {};
    int32_t senderLength = NetAddressSize;
    const int32_t received =
        ops->recvFrom(instance->sockets[slot], buffer, sizeof buffer, 0, &sender, &senderLength);
    // A failed receive (also a datagram too long for the buffer) drops
    // that datagram.
    if (received < 0) {
        ops->lastError();
        return;
    }
    PacketFields fields;
    std::memset(&fields, 0, sizeof fields);
    DeviceReport report;
    std::memset(&report, 0, sizeof report);
    if (DecodePacket(buffer, received, &fields) != CodecOk)
        return;
    if (!PassesFilter(instance, fields))
        return;
    FillReport(&report, fields);
    Instance_RaiseEvent(instance, EventDeviceFound, &report);
    // The report has reached the host already: a failed acknowledgement
    // changes nothing of the pass.
    SendAcknowledgement(instance, instance->sockets[slot], &sender);
}

}  // namespace

void PollReplies(ControlInstance *instance)
{
    const NetOps *ops = Net_Ops();
    NetReadSet readSet;
    readSet.count = 0;
    NetSocket largest = 0;
    for (int32_t slot = 0; slot < instance->socketCount && slot < InstanceSocketSlots; ++slot) {
        const NetSocket s = instance->sockets[slot];
        if (s == NoSocket)
            continue;
        NetReadSet_Add(&readSet, s);
        if (static_cast<uint32_t>(s) > static_cast<uint32_t>(largest))
            largest = s;
    }
    const int32_t nfds = static_cast<int32_t>(static_cast<uint32_t>(largest) + 1);
    // A failed wait makes this pass a pass without replies, and the next
    // pass tries again.
    if (ops->select(nfds, &readSet, 0, PollWaitMicroseconds) == NetSocketError) {
        ops->lastError();
        return;
    }
    for (int32_t slot = 0; slot < instance->socketCount && slot < InstanceSocketSlots; ++slot) {
        const NetSocket s = instance->sockets[slot];
        if (s == NoSocket || !NetReadSet_IsReadable(&readSet, s))
            continue;
        // A socket gives at most one datagram per poll, also should two
        // slots ever name it.
        readSet.readable[NetReadSet_Find(&readSet, s)] = 0;
        TakeDatagram(ops, instance, slot);
    }
}
