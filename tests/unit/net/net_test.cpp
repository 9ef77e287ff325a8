// The conversions that the library makes itself on every platform.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/net.h"

namespace {

TEST(NetAddressText, DottedDecimalOfTheOctetsInWireOrder)
{
    const struct {
        uint8_t octets[4];
        const char *text;
    } cases[] = {
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{255, 255, 255, 255}, "255.255.255.255"},
        {{198, 18, 0, 1}, "198.18.0.1"},
        {{198, 19, 9, 99}, "198.19.9.99"},
        {{1, 20, 200, 0}, "1.20.200.0"},
    };
    for (const auto &c : cases) {
        uint32_t address;
        // Copying bytes keeps the octets in wire order in memory, whatever the byte order of the
        // host.
        std::memcpy(&address, c.octets, 4);
        char text[20];
        // The filler makes a missing terminator visible, since the text would then run on into x
        // characters.
        std::memset(text, 'x', sizeof text);
        // The returned length leaves out the terminator.
        EXPECT_EQ(static_cast<int32_t>(std::strlen(c.text)), Net_AddressText(address, text));
        EXPECT_STREQ(c.text, text);
    }
}

TEST(NetHtons, MostSignificantByteFirstInMemory)
{
    // 10000 is 0x2710, so 0x27 must come first. Converting twice gives the number back.
    const uint16_t wire = Net_Htons(10000);
    uint8_t bytes[2];
    std::memcpy(bytes, &wire, 2);
    EXPECT_EQ(0x27, bytes[0]);
    EXPECT_EQ(0x10, bytes[1]);
    EXPECT_EQ(10000, Net_Htons(wire));
}

TEST(NetReadSet, HoldsEachSocketOnceAndAtMost64)
{
    NetReadSet set;
    set.count = 0;
    EXPECT_EQ(0, NetReadSet_Add(&set, 7));
    EXPECT_EQ(0, NetReadSet_Add(&set, 7));
    EXPECT_EQ(1u, set.count);
    // Socket 7 is already in, so 63 more, 100 to 162, fill the set.
    for (int s = 100; set.count < NetReadSetCapacity; ++s)
        ASSERT_EQ(0, NetReadSet_Add(&set, s));
    EXPECT_EQ(-1, NetReadSet_Add(&set, 5000));
    EXPECT_EQ(-1, NetReadSet_Find(&set, 5000));
    EXPECT_EQ(0, NetReadSet_IsReadable(&set, 7));
    // The flags are indexed by position in the set, not by socket number.
    set.readable[NetReadSet_Find(&set, 7)] = 1;
    EXPECT_NE(0, NetReadSet_IsReadable(&set, 7));
    EXPECT_EQ(0, NetReadSet_IsReadable(&set, 5000));
}

}  // namespace
