/*
 * Builds a reply datagram from the packet type, the transaction and a run of fields, each a tag
 * byte, a length byte and the value. The closing group is filled first as a byte string of its
 * own, then appended like any other field.
 */
#include "support/fake_reply.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ipv4.h"

namespace {

void AppendField(Bytes *out, uint8_t tag, const Bytes &value)
{
    out->push_back(tag);
    // One byte holds the length, so a value must stay below 256 bytes, and so must the whole
    // group.
    out->push_back(static_cast<uint8_t>(value.size()));
    out->insert(out->end(), value.begin(), value.end());
}

Bytes LittleEndian(uint32_t value, int width)
{
    Bytes out;
    for (int k = 0; k < width; ++k)
        out.push_back(static_cast<uint8_t>(value >> (8 * k)));
    return out;
}

}  // namespace

Bytes FakeReplyBytes(const FakeReply &reply)
{
    Bytes out = {reply.packetType};
    const Bytes transaction = LittleEndian(reply.transaction, 4);
    out.insert(out.end(), transaction.begin(), transaction.end());
    if (!reply.name.empty())
        AppendField(&out, 1, Bytes(reply.name.begin(), reply.name.end()));
    if (!reply.mac.empty())
        AppendField(&out, 2, reply.mac);
    if (!reply.ip.empty()) {
        uint32_t address = 0;
        // ADD_FAILURE marks the test as failed but does not leave the function, so a datagram
        // still comes back.
        if (!Ipv4FromText(reply.ip, &address))
            ADD_FAILURE() << "not an IPv4 address: " << reply.ip;
        Bytes octets(4);
        std::memcpy(octets.data(), &address, 4);
        AppendField(&out, 3, octets);
    }
    Bytes group;
    if (reply.value6 != 0)
        AppendField(&group, 6, LittleEndian(reply.value6, 2));
    AppendField(&group, 7, LittleEndian(reply.value7, 2));
    AppendField(&group, 8, Bytes(reply.text8.begin(), reply.text8.end()));
    AppendField(&group, 9, Bytes(reply.text9.begin(), reply.text9.end()));
    AppendField(&group, 16, LittleEndian(reply.value16, 4));
    AppendField(&out, 4, group);
    return out;
}
