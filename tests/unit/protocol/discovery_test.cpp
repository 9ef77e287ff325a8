// Discovery requests, the MAC text conversion and acknowledgements, over
// the fake network layer and a scripted clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/discovery.h"
#include "support/fake_net.h"
#include "support/fake_net_fixture.h"

namespace {

// Builds the five bytes that a packet starts with: the type, then the transaction number from its
// lowest byte up. Header(1, 1007) gives 1, 0xEF, 0x03, 0, 0, because 1007 is 0x3EF. The casts are
// needed: a braced list accepts no implicit narrowing to a byte.
Bytes Header(uint8_t type, uint32_t transaction)
{
    return {type, static_cast<uint8_t>(transaction), static_cast<uint8_t>(transaction >> 8),
            static_cast<uint8_t>(transaction >> 16), static_cast<uint8_t>(transaction >> 24)};
}

// The first argument is taken by value, so the copy grows and the caller's bytes stay as they
// were. An empty second argument gives back the bare header, which is how the 5-byte request is
// expected below.
Bytes Concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Keeps the fraction. A cast to whole milliseconds would turn a pause of 0.95 ms into 0 and fail
// the 0.9 ms checks.
double Milliseconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

class DiscoveryTest : public FakeNetTest {
protected:
    // Compares every byte of the address structure, so bytes outside the IP address and port count
    // too. The address text is printed only when the comparison fails.
    void ExpectBroadcastDestination(const FakeCall &send)
    {
        const NetAddress expected = FakeAddress("255.255.255.255", 10000);
        EXPECT_EQ(0, std::memcmp(&expected, &send.address, sizeof expected))
            << FakeAddressIp(send.address) << ":" << FakeAddressPort(send.address);
        EXPECT_EQ(16, send.addressLength);
        EXPECT_EQ(0, send.flags);
    }
};

// Slots 0 and 2 hold sockets, slot 1 none: three copies from each, in slot
// order, numbered by the clock reading plus the slot.
TEST_F(DiscoveryTest, ThreeCopiesFromEverySocketNumberedByClockAndSlot)
{
    const NetSocket first = PlaceSocket(0);
    const NetSocket third = PlaceSocket(2);
    // One reading for each slot that holds a socket. Slot 0 sends 1000 + 0, slot 2 sends 1005 + 2
    // = 1007, and the empty slot 1 takes no reading, which the count of two at the end confirms.
    UseClock({1000, 1005});

    ASSERT_EQ(0, BroadcastDiscovery(&instance, nullptr));

    const std::vector<FakeCall> sends = net.Sends();
    ASSERT_EQ(6u, sends.size());
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(k < 3 ? first : third, sends[k].socket) << "send " << k;
        EXPECT_EQ(k < 3 ? Header(1, 1000) : Header(1, 1007), sends[k].bytes) << "send " << k;
        ExpectBroadcastDestination(sends[k]);
    }
    // The number of the last slot that sent is what remains for later acknowledgements.
    EXPECT_EQ(1007u, instance.lastTransaction.load());
    EXPECT_EQ(2, clock.Reads());
}

TEST_F(DiscoveryTest, TransactionNumberWrapsAt32Bits)
{
    // Slot 1 is what causes the wrap: 0xFFFFFFFF + 1 is 0 in 32 bits, while slot 0 would add
    // nothing.
    PlaceSocket(1);
    UseClock({0xFFFFFFFFu});
    ASSERT_EQ(0, BroadcastDiscovery(&instance, nullptr));
    EXPECT_EQ(Header(1, 0), net.Sends().at(0).bytes);
    EXPECT_EQ(0u, instance.lastTransaction.load());
}

TEST_F(DiscoveryTest, NoSocketSendsNothingAndKeepsTheState)
{
    // Gives the call three slots to look through although no socket was placed in them.
    instance.socketCount = 3;
    instance.lastTransaction = 77;
    const uint8_t filter[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(instance.macFilter, filter, 6);
    UseClock({500});

    EXPECT_EQ(0, BroadcastDiscovery(&instance, nullptr));
    // Even a valid MAC text leaves the filter alone when nothing can be sent, so the bytes 1 to 6
    // must still be there afterwards.
    EXPECT_EQ(0, BroadcastDiscovery(&instance, "001122334455"));
    EXPECT_EQ(0, net.Count(NetCall::SendTo));
    EXPECT_EQ(77u, instance.lastTransaction.load());
    EXPECT_EQ(0, std::memcmp(filter, instance.macFilter, 6));
    EXPECT_EQ(0, clock.Reads());
}

// The MAC text decides the request's form and the filter. A text that names
// no device clears a filter left by an earlier discovery by MAC.
struct MacCase {
    const char *name;
    const char *text;
    Bytes macField;  // after the header; empty for the 5-byte request
    Bytes filter;
};

// GoogleTest finds this overload by the parameter's type and prints the case name instead of the
// raw bytes of the structure.
void PrintTo(const MacCase &c, std::ostream *os) { *os << c.name; }

class MacTextTest : public DiscoveryTest, public ::testing::WithParamInterface<MacCase> {};

TEST_P(MacTextTest, RequestFormAndFilterFollowTheText)
{
    const MacCase &c = GetParam();
    PlaceSocket(0);
    PlaceSocket(1);
    // Both slots are expected to work from 42, so the single scripted reading has to serve the
    // second slot as well.
    UseClock({42});
    // A filter other than zero, so that a text which fails to clear it shows up in the last check.
    const uint8_t earlier[6] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01};
    std::memcpy(instance.macFilter, earlier, 6);

    ASSERT_EQ(0, BroadcastDiscovery(&instance, c.text));

    const std::vector<FakeCall> sends = net.Sends();
    ASSERT_EQ(6u, sends.size());
    // k / 3 is the slot: sends 0 to 2 carry 42 and sends 3 to 5 carry 43. The MAC field, where
    // there is one, is the same in each copy.
    for (size_t k = 0; k < sends.size(); ++k)
        EXPECT_EQ(Concat(Header(1, 42 + static_cast<uint32_t>(k / 3)), c.macField), sends[k].bytes) << "send " << k;
    EXPECT_EQ(c.filter, Bytes(instance.macFilter, instance.macFilter + 6));
}

const Bytes NoFilter = {0, 0, 0, 0, 0, 0};

// Only a text of exactly twelve characters gives a MAC field, which is the type 2, the length 6
// and the six bytes. Twelve zeros convert as well, but an all-zero address means no filter, so the
// plain request goes out.
INSTANTIATE_TEST_SUITE_P(
    Texts, MacTextTest,
    ::testing::Values(
        MacCase{"OneDevice", "001122334455", {2, 6, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
                {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        MacCase{"TwelveZeroDigits", "000000000000", {}, NoFilter},
        MacCase{"ElevenCharacters", "00112233445", {}, NoFilter},
        MacCase{"ThirteenCharacters", "0011223344556", {}, NoFilter},
        MacCase{"Empty", "", {}, NoFilter},
        MacCase{"NoText", nullptr, {}, NoFilter}),
    [](const ::testing::TestParamInfo<MacCase> &info) { return std::string(info.param.name); });

// Every character goes through the same arithmetic: c - 55 above '9',
// c - 48 otherwise, as a signed byte.
TEST(MacTextToBytes, KeepsTheArithmeticForEveryCharacter)
{
    // The two values of a pair are joined as high << 4 OR low and cut to a byte. For "cc", 'c' is
    // 99 - 55 = 0x2C, so 0xC0 | 0x2C gives 0xEC, while "aa" gives 0xA0 | 0x2A = 0xAA and looks
    // like proper lower-case support. The last literal is split because a hex escape would
    // otherwise swallow the digits that follow it.
    const struct {
        const char *text;
        Bytes bytes;
    } cases[] = {
        {"AABBCCDDEEFF", {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"aabbccddeeff", {0xAA, 0xBB, 0xEC, 0xFD, 0xEE, 0xFF}},
        {"0a0Bcdab0000", {0x2A, 0x0B, 0xED, 0xAB, 0x00, 0x00}},
        {"0123456789AB", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}},
        // pairs 0G, :0, "0 ", 0xC8 0, 0 0xFF, zz
        {"0G:00 \xC8" "00\xFF" "zz", {0x10, 0x30, 0xF0, 0x80, 0xCF, 0x73}},
    };
    for (const auto &c : cases) {
        uint8_t bytes[6] = {};
        MacTextToBytes(c.text, bytes);
        EXPECT_EQ(c.bytes, Bytes(bytes, bytes + 6)) << c.text;
    }
}

// A copy that would block counts as sent after 1 ms and is not repeated.
TEST_F(DiscoveryTest, WouldBlockPausesAndGoesOnWithTheNextCopy)
{
    const NetSocket s = PlaceSocket(0);
    UseClock({9});
    // Fails the first sendto only; the later two go through and return their five bytes.
    net.Fail(NetCall::SendTo, 1, NetWouldBlock);

    ASSERT_EQ(0, BroadcastDiscovery(&instance, nullptr));

    const std::vector<FakeCall> sends = net.SendsOn(s);
    ASSERT_EQ(3u, sends.size());
    EXPECT_EQ(-1, sends[0].result);
    EXPECT_EQ(5, sends[1].result);
    EXPECT_EQ(5, sends[2].result);
    // The pause lies between the blocked copy and the next one. The bound is slightly under 1 ms
    // to allow for timer granularity.
    EXPECT_GE(Milliseconds(sends[1].when - sends[0].when), 0.9);
    const std::vector<NetCall> sequence = net.Sequence();
    // The broadcast address is converted once for the whole call, and the error code is fetched
    // only after the send that failed.
    const std::vector<NetCall> expected = {NetCall::InetAddr, NetCall::SendTo, NetCall::LastError, NetCall::SendTo,
                                           NetCall::SendTo};
    EXPECT_EQ(expected, sequence);
}

// Any other failure ends the call at once: no later copy, no later slot.
struct StopCase {
    const char *name;
    // Counted from 1 across all slots, three copies to a slot, so 4 is the first copy from slot 1.
    int failingSend;
    // Includes the failing send itself.
    int sends;
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class SendFailureTest : public DiscoveryTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SendFailureTest, OtherFailureStopsAtOnce)
{
    const StopCase &c = GetParam();
    PlaceSocket(0);
    PlaceSocket(1);
    UseClock({100, 200});
    net.Fail(NetCall::SendTo, c.failingSend, NetErrorNetworkUnreachable);

    EXPECT_EQ(-4, BroadcastDiscovery(&instance, nullptr));
    EXPECT_EQ(c.sends, net.Count(NetCall::SendTo));
    EXPECT_EQ(NetCall::LastError, net.Sequence().back());
    // The number is stored before the slot's first copy goes out, so a failure on that copy
    // already leaves it behind: send 1 leaves 100 + 0 and send 4 leaves 200 + 1.
    EXPECT_EQ(c.failingSend <= 3 ? 100u : 201u, instance.lastTransaction.load());
}

INSTANTIATE_TEST_SUITE_P(Copies, SendFailureTest,
                         ::testing::Values(StopCase{"FirstCopyOfSlot0", 1, 1}, StopCase{"SecondCopyOfSlot0", 2, 2},
                                           StopCase{"FirstCopyOfSlot1", 4, 4}, StopCase{"LastCopy", 6, 6}),
                         [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

// ---- Acknowledgements -------------------------------------------------------

TEST_F(DiscoveryTest, AcknowledgementCarriesTheLastTransactionToTheGivenAddress)
{
    // The socket is opened without being placed in a slot, since the acknowledgement uses the one
    // it is handed.
    const NetSocket s = net.OpenSocket();
    const NetAddress device = FakeAddress("198.18.7.9", 4321);

    EXPECT_EQ(0, VarnholtReplyACK(&instance, s, &device));
    // Four different bytes, so a wrong byte order would show: they are sent as 0D 0C 0B 0A.
    instance.lastTransaction = 0x0A0B0C0D;
    EXPECT_EQ(0, VarnholtReplyACK(&instance, s, &device));

    const std::vector<FakeCall> sends = net.Sends();
    ASSERT_EQ(2u, sends.size());
    EXPECT_EQ(Header(3, 0), sends[0].bytes);
    EXPECT_EQ(Header(3, 0x0A0B0C0D), sends[1].bytes);
    for (const FakeCall &send : sends) {
        EXPECT_EQ(s, send.socket);
        EXPECT_EQ(0, std::memcmp(&device, &send.address, sizeof device));
        EXPECT_EQ(16, send.addressLength);
        EXPECT_EQ(0, send.flags);
    }
}

TEST_F(DiscoveryTest, AcknowledgementThatWouldBlockCountsAsSentAfterAPause)
{
    const NetSocket s = net.OpenSocket();
    const NetAddress device = FakeAddress("198.18.7.9", 4321);
    net.Fail(NetCall::SendTo, 1, NetWouldBlock);

    // There is no second send to measure against here, so the time is taken around the whole call.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(0, VarnholtReplyACK(&instance, s, &device));
    EXPECT_GE(Milliseconds(std::chrono::steady_clock::now() - before), 0.9);
    EXPECT_EQ(1, net.Count(NetCall::SendTo));
}

TEST_F(DiscoveryTest, AcknowledgementFailures)
{
    const NetSocket s = net.OpenSocket();
    const NetAddress device = FakeAddress("198.18.7.9", 4321);
    // A missing instance or address is refused with -1 before the network is touched; -4 is kept
    // for a send that failed, as in BroadcastDiscovery.
    EXPECT_EQ(-1, VarnholtReplyACK(nullptr, s, &device));
    EXPECT_EQ(-1, VarnholtReplyACK(&instance, s, nullptr));
    EXPECT_EQ(0, net.Count(NetCall::SendTo));

    net.Fail(NetCall::SendTo, 1, NetErrorHostUnreachable);
    EXPECT_EQ(-4, VarnholtReplyACK(&instance, s, &device));
    EXPECT_EQ(1, net.Count(NetCall::SendTo));
}

}  // namespace
