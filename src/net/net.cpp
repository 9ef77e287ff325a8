// The parts of the network layer that are the same on every platform: the
// choice of table and the small conversions that the library makes itself
// instead of calling the platform.
#include "net/net.h"

#include <atomic>
#include <cstring>

namespace {

// Null while the platform's table is in use.
std::atomic<const NetOps *> replacedOps{nullptr};

}  // namespace

const NetOps *Net_Ops(void)
{
    const NetOps *ops = replacedOps.load(std::memory_order_acquire);
    return ops != nullptr ? ops : Net_PlatformOps();
}

void Net_SetOps(const NetOps *ops)
{
    replacedOps.store(ops, std::memory_order_release);
}

uint16_t Net_Htons(uint16_t value)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xff)};
    uint16_t wire;
    std::memcpy(&wire, bytes, sizeof wire);
    return wire;
}

// The octets are taken from memory in order, so the first number of the
// text is the first octet on the wire whatever the host's byte order.
int32_t Net_AddressText(uint32_t address, char *text)
{
    uint8_t octets[4];
    std::memcpy(octets, &address, sizeof octets);
    int32_t length = 0;
    for (int k = 0; k < 4; ++k) {
        if (k > 0)
            text[length++] = '.';
        const uint8_t octet = octets[k];
        if (octet >= 100)
            text[length++] = static_cast<char>('0' + octet / 100);
        if (octet >= 10)
            text[length++] = static_cast<char>('0' + octet / 10 % 10);
        text[length++] = static_cast<char>('0' + octet % 10);
    }
    text[length] = '\0';
    return length;
}

int32_t NetReadSet_Find(const NetReadSet *set, NetSocket s)
{
    for (uint32_t k = 0; k < set->count && k < NetReadSetCapacity; ++k) {
        if (set->sockets[k] == s)
            return static_cast<int32_t>(k);
    }
    return NetReadSetAbsent;
}

NetReadSetResult NetReadSet_Add(NetReadSet *set, NetSocket s)
{
    if (NetReadSet_Find(set, s) >= 0)
        return NetReadSetOk;
    if (set->count >= NetReadSetCapacity)
        return NetReadSetFull;
    set->sockets[set->count] = s;
    set->readable[set->count] = 0;
    ++set->count;
    return NetReadSetOk;
}

int32_t NetReadSet_IsReadable(const NetReadSet *set, NetSocket s)
{
    const int32_t k = NetReadSet_Find(set, s);
    return k >= 0 && set->readable[k] != 0;
}
