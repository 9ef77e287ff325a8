// The adapter list of the library's own, which stands in for IP Helper's
// where the platform has none: its order, its sizes and its answers, and
// the walk of Adapters_OpenSockets over it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/adapter_list.h"
#include "net/adapters.h"
#include "support/fake_net.h"
#include "support/fake_net_fixture.h"

namespace {

// The port takes no part in a list entry, so 0 does for it.
uint32_t Ip(const char *text)
{
    return FakeAddress(text, 0).address;
}

// What the last call to AdapterList_Write left behind. The storage stays empty unless the size
// call answered NetBufferOverflow, so check result before walking it.
struct Written {
    uint32_t result;
    uint32_t size;
    std::vector<uint64_t> storage;  // pointer-aligned, as the records need
};

// Asks for the size, then writes into a buffer of that size.
Written Write(std::vector<AdapterListEntry> entries)
{
    Written out = {};
    out.result = AdapterList_Write(entries.data(), static_cast<uint32_t>(entries.size()), nullptr, &out.size);
    // Any other answer to the size call is final, such as NetNoData for an empty list: there is no
    // size to allocate for.
    if (out.result != NetBufferOverflow)
        return out;
    // The division drops a remainder of up to 7 bytes, and the extra word makes up for it: 1920
    // bytes give 241 words.
    out.storage.assign(out.size / sizeof(uint64_t) + 1, 0);
    out.result =
        AdapterList_Write(entries.data(), static_cast<uint32_t>(entries.size()), out.storage.data(), &out.size);
    return out;
}

struct Adapter {
    uint32_t type;
    std::vector<std::string> addresses;
};

// Copies the records out through the list's own accessors, so the tests compare plain values and
// rely on no record layout. A null pointer ends both the adapters and each adapter's addresses.
std::vector<Adapter> Walk(const void *first)
{
    std::vector<Adapter> adapters;
    for (const void *adapter = first; adapter != nullptr; adapter = AdapterList_Next(adapter)) {
        Adapter item{AdapterList_Type(adapter), {}};
        for (const void *entry = AdapterList_FirstAddress(adapter); entry != nullptr;
             entry = AdapterList_AddressNext(entry))
            item.addresses.push_back(AdapterList_AddressText(entry));
        adapters.push_back(item);
    }
    return adapters;
}

TEST(AdapterList, AdaptersInIndexOrderAddressesInTheGivenOrder)
{
    // Index, type, address. Index 3 comes first and is split by the others, so the result shows
    // both the sorting (1, 2, 3) and the gathering of its three addresses into one record. Their
    // order .1, .7, .2 would change if addresses were sorted too.
    std::vector<AdapterListEntry> entries = {
        {3, 6, Ip("198.18.3.1")},
        {1, 24, Ip("127.0.0.1")},
        {3, 6, Ip("198.18.3.7")},
        {2, 23, Ip("198.18.2.1")},
        {3, 6, Ip("198.18.3.2")},
    };
    uint32_t size = 0;
    ASSERT_EQ(NetBufferOverflow, AdapterList_Write(entries.data(), 5, nullptr, &size));
    std::vector<uint64_t> storage(size / 8 + 1);
    ASSERT_EQ(NetAdaptersOk, AdapterList_Write(entries.data(), 5, storage.data(), &size));
    EXPECT_EQ(3u * 640, size);

    const std::vector<Adapter> adapters = Walk(storage.data());
    ASSERT_EQ(3u, adapters.size());
    EXPECT_EQ(24u, adapters[0].type);
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, adapters[0].addresses);
    EXPECT_EQ(23u, adapters[1].type);
    EXPECT_EQ(6u, adapters[2].type);
    EXPECT_EQ((std::vector<std::string>{"198.18.3.1", "198.18.3.7", "198.18.3.2"}), adapters[2].addresses);
}

// size / 640 is the number of adapters until the addresses that do not fit
// their adapter's block take 640 bytes or more.
TEST(AdapterList, SizeCountsAdaptersUnlessTheAddressesOverflow)
{
    const uint32_t inlineCount = AdapterListInlineAddresses;
    // The fewest addresses that fill 640 bytes, by division rounded up. If a record took 48 bytes,
    // this would be (640 + 47) / 48 = 14, since 13 take only 624.
    const uint32_t overflowForOneMore = (640 + sizeof(AdapterListAddress) - 1) / sizeof(AdapterListAddress);
    struct Case {
        uint32_t adapters;
        uint32_t addressesEach;
        uint32_t count;
    } cases[] = {
        {1, 1, 1},
        {20, 1, 20},
        {3, 3, 3},
        {2, inlineCount, 2},
        {1, inlineCount + 1, 1},
        {1, inlineCount + overflowForOneMore - 1, 1},
        {1, inlineCount + overflowForOneMore, 2},
    };
    for (const Case &c : cases) {
        std::vector<AdapterListEntry> entries;
        for (uint32_t a = 0; a < c.adapters; ++a) {
            // The remainder keeps the last part of the address within 0 to 249. Addresses may then
            // repeat within an adapter, and repeats still count as entries of their own.
            for (uint32_t k = 0; k < c.addressesEach; ++k)
                entries.push_back({a + 1, 6, Ip(("198.18." + std::to_string(a) + "." + std::to_string(k % 250)).c_str())});
        }
        const Written written = Write(entries);
        ASSERT_EQ(NetAdaptersOk, written.result) << c.adapters << " x " << c.addressesEach;
        // In the last case this gives 2 while the walk below still finds one adapter: a count
        // taken from the size is an upper bound, not the number of records.
        EXPECT_EQ(c.count, written.size / 640) << c.adapters << " x " << c.addressesEach;
        const std::vector<Adapter> adapters = Walk(written.storage.data());
        ASSERT_EQ(c.adapters, adapters.size());
        EXPECT_EQ(c.addressesEach, adapters.back().addresses.size());
    }
}

TEST(AdapterList, AnswersAsIpHelperDoes)
{
    std::vector<AdapterListEntry> entries = {{1, 6, Ip("198.18.0.1")}, {2, 6, Ip("198.18.0.2")}};
    uint32_t size = 0;
    EXPECT_EQ(NetNoData, AdapterList_Write(entries.data(), 0, nullptr, &size));
    EXPECT_EQ(NetInvalidParameter, AdapterList_Write(entries.data(), 2, nullptr, nullptr));

    EXPECT_EQ(NetBufferOverflow, AdapterList_Write(entries.data(), 2, nullptr, &size));
    EXPECT_EQ(1280u, size);
    // The storage really holds 1280 bytes; only the size stated next is one byte short, so the
    // refusal depends on that number alone.
    std::vector<uint64_t> storage(1280 / 8 + 1);
    size = 1279;
    EXPECT_EQ(NetBufferOverflow, AdapterList_Write(entries.data(), 2, storage.data(), &size));
    EXPECT_EQ(1280u, size);
    // A larger buffer is accepted, and the size then tells the bytes taken.
    size = 5000;
    std::vector<uint64_t> large(5000 / 8 + 1);
    EXPECT_EQ(NetAdaptersOk, AdapterList_Write(entries.data(), 2, large.data(), &size));
    EXPECT_EQ(1280u, size);
}

// The walk of the shared code over this list: the fake's sockets, this
// list's records.
const std::vector<AdapterListEntry> *listed = nullptr;

// Takes the place of the fake's getAdaptersInfo. That signature has no room for a context, so the
// entries come through listed, which must be set before the sockets are opened. AdapterList_Write
// takes a mutable pointer, hence a fresh copy for each call.
uint32_t ListedAdapters(void *buffer, uint32_t *size)
{
    std::vector<AdapterListEntry> copy = *listed;
    return AdapterList_Write(copy.data(), static_cast<uint32_t>(copy.size()), buffer, size);
}

class AdapterListWalkTest : public FakeNetTest {
protected:
    void SetUp() override
    {
        FakeNetTest::SetUp();
        // Starts from a copy, so the fake's shared table keeps its own entries. The six adapter
        // functions are replaced together because they read the same records; one left over from
        // the fake would meet a layout it does not know.
        ops = FakeNet::Ops;
        ops.getAdaptersInfo = ListedAdapters;
        ops.adapterNext = AdapterList_Next;
        ops.adapterType = AdapterList_Type;
        ops.adapterFirstAddress = AdapterList_FirstAddress;
        ops.addressNext = AdapterList_AddressNext;
        ops.addressText = AdapterList_AddressText;
        Net_SetOps(&ops);
    }
    NetOps ops;
};

// Slots follow the adapters' index order, and types 24 and 23 keep their slots without a socket.
// Each address of the other two is bound in turn, but only the socket on the last one remains:
// many + 1 binds, two open sockets.
TEST_F(AdapterListWalkTest, EverySocketOnItsAdapterAndTheLastAddress)
{
    std::vector<AdapterListEntry> entries = {{1, 24, Ip("127.0.0.1")}};
    const uint32_t many = AdapterListInlineAddresses + 2;  // some behind the blocks
    for (uint32_t k = 1; k <= many; ++k)
        entries.push_back({4, 6, Ip(("198.18.4." + std::to_string(k)).c_str())});
    // Added after index 4 on purpose: slots 2 and 3 below come out right only if the list sorts by
    // index.
    entries.push_back({2, 23, Ip("198.18.2.1")});
    entries.push_back({3, 6, Ip("198.18.3.1")});
    listed = &entries;
    instance.localPort = 47001;

    ASSERT_EQ(0, Adapters_OpenSockets(&instance));
    EXPECT_EQ(4, instance.socketCount);
    EXPECT_EQ(NoSocket, instance.sockets[0]);
    EXPECT_EQ(NoSocket, instance.sockets[1]);
    EXPECT_EQ("198.18.3.1", FakeAddressIp(net.BoundAddress(instance.sockets[2])));
    EXPECT_EQ("198.18.4." + std::to_string(many), FakeAddressIp(net.BoundAddress(instance.sockets[3])));
    EXPECT_EQ(2u, net.OpenSockets().size());
    EXPECT_EQ(static_cast<int>(many) + 1, net.Count(NetCall::Bind));
    listed = nullptr;
}

}  // namespace
