// The two packets that the library sends: the discovery request, three
// copies from every socket to port 10000 of the limited broadcast address,
// and the acknowledgement of one device.
#include "protocol/discovery.h"

#include <cstring>

#include "core/instance.h"
#include "net/net.h"
#include "protocol/codec.h"
#include "runtime/runtime.h"

namespace {

const char LimitedBroadcast[] = "255.255.255.255";

enum { MacTextLength = 12, MacBytes = 6 };

// A text names a device only with exactly 12 characters before its NUL;
// no more than 13 characters are looked at.
bool NamesDevice(const char *macText)
{
    if (macText == nullptr)
        return false;
    size_t length = 0;
    while (length <= MacTextLength && macText[length] != '\0')
        ++length;
    return length == MacTextLength;
}

// The digit value of the protocol, for any character: signed, then
// reduced to 8 bits.
uint8_t DigitValue(char c)
{
    const int8_t code = static_cast<int8_t>(c);
    return static_cast<uint8_t>(code > '9' ? code - 55 : code - 48);
}

// The rule for every datagram the library sends: a send that would block
// counts as sent after a pause of 1 ms and is not repeated.
DiscoveryResult SendDatagram(const NetOps *ops, NetSocket s, const uint8_t *bytes, int32_t length, const void *to)
{
    if (ops->sendTo(s, bytes, length, 0, to, NetAddressSize) >= 0)
        return DiscoveryOk;
    if (ops->lastError() != NetWouldBlock)
        return DiscoverySendFailed;
    Clock_Sleep(1);
    return DiscoveryOk;
}

}  // namespace

void MacTextToBytes(const char *text, uint8_t *bytes)
{
    for (int k = 0; k < MacBytes; ++k)
        bytes[k] = static_cast<uint8_t>((DigitValue(text[2 * k]) << 4) | DigitValue(text[2 * k + 1]));
}

// A discovery without a device's MAC text clears the filter, so that asking
// for every device reports every device that answers; with one, the filter
// becomes that address. Either happens at each slot that holds a socket.
DiscoveryResult BroadcastDiscovery(ControlInstance *instance, const char *macText)
{
    const NetOps *ops = Net_Ops();
    NetAddress destination = {};
    destination.family = NetAfInet;
    destination.port = Net_Htons(DiscoveryPort);
    destination.address = ops->inetAddr(LimitedBroadcast);

    PacketFields request;
    std::memset(&request, 0, sizeof request);
    request.packetType = PacketDiscoveryRequest;
    const bool namesDevice = NamesDevice(macText);

    for (int32_t slot = 0; slot < instance->socketCount && slot < InstanceSocketSlots; ++slot) {
        const NetSocket s = instance->sockets[slot];
        if (s == NoSocket)
            continue;
        uint32_t reading = 0;
        Clock_Milliseconds(&reading);
        request.transaction = reading + static_cast<uint32_t>(slot);
        instance->lastTransaction.store(request.transaction);
        if (namesDevice)
            MacTextToBytes(macText, request.mac);
        std::memcpy(instance->macFilter, request.mac, sizeof instance->macFilter);

        uint8_t buffer[PacketBufferSize];
        int32_t length = 0;
        if (EncodePacket(buffer, sizeof buffer, &length, &request) != CodecOk)
            return DiscoveryEncodeFailed;
        for (int copy = 0; copy < DiscoveryCopies; ++copy) {
            if (SendDatagram(ops, s, buffer, length, &destination) != DiscoveryOk)
                return DiscoverySendFailed;
        }
    }
    return DiscoveryOk;
}

DiscoveryResult SendAcknowledgement(ControlInstance *instance, VarnholtSocket socket, const void *address)
{
    PacketFields acknowledgement;
    std::memset(&acknowledgement, 0, sizeof acknowledgement);
    acknowledgement.packetType = PacketAcknowledgement;
    acknowledgement.transaction = instance->lastTransaction.load();

    uint8_t buffer[PacketBufferSize];
    int32_t length = 0;
    if (EncodePacket(buffer, sizeof buffer, &length, &acknowledgement) != CodecOk)
        return DiscoveryEncodeFailed;
    return SendDatagram(Net_Ops(), socket, buffer, length, address);
}
