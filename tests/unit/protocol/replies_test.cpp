// Reply reception over the fake network layer: the wait, one datagram per
// socket per poll, the filter, the report and the acknowledgement.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/discovery.h"
#include "protocol/replies.h"
#include "support/event_recorder.h"
#include "support/fake_net.h"
#include "support/fake_net_fixture.h"
#include "support/fake_reply.h"

namespace {

const uintptr_t UserValue = 0x5EED;

// The sendto calls made when each callback ran: the acknowledgement must
// come after the report.
std::vector<int> sendsAtCallback;
// The callback is a plain function and gets no fixture, so it reaches the running test's network
// through this pointer. SetUp sets it and TearDown clears it.
FakeNet *fakeForCallback = nullptr;

// Notes how many sends had been made on entry, then passes the event on to the recorder. A count
// of 0 shows that the acknowledgement had not gone out yet.
void VARNHOLT_CALL RecordEvent(uintptr_t userValue, int32_t code, void *data)
{
    sendsAtCallback.push_back(fakeForCallback->Count(NetCall::SendTo));
    EventRecorder::Callback(userValue, code, data);
}

FakeReply Device(const std::string &name)
{
    FakeReply reply;
    reply.name = name;
    return reply;
}

class RepliesTest : public FakeNetTest {
protected:
    void SetUp() override
    {
        FakeNetTest::SetUp();
        // The vector is global and would otherwise carry counts over from an earlier test.
        sendsAtCallback.clear();
        fakeForCallback = &net;
        EventRecorder::current = &recorder;
        Instance_SetCallback(&instance, UserValue, RecordEvent);
    }
    void TearDown() override
    {
        // Both globals point into the fixture, which is destroyed after each test, so neither may
        // keep its value.
        EventRecorder::current = nullptr;
        fakeForCallback = nullptr;
        FakeNetTest::TearDown();
    }

    // The names in the order in which they were reported, which lets a test check the slot order
    // and the poll order in one comparison.
    std::vector<std::string> ReportedNames()
    {
        std::vector<std::string> names;
        for (const DeviceReport &report : recorder.Reports())
            names.push_back(report.name);
        return names;
    }

    EventRecorder recorder;
};

TEST_F(RepliesTest, WaitsOnEverySocketOnceFor500Microseconds)
{
    const NetSocket a = PlaceSocket(0);
    const NetSocket c = PlaceSocket(2);
    instance.sockets[3] = a;  // the same socket twice is waited on once
    // Slot 3 was filled by hand, so the count has to be raised for the poll to look at it.
    instance.socketCount = 4;

    PollReplies(&instance);

    const std::vector<FakeCall> selects = net.Calls(NetCall::Select);
    ASSERT_EQ(1u, selects.size());
    EXPECT_EQ((std::vector<NetSocket>{a, c}), selects[0].readSet);
    // The first argument of select is the largest handle plus one. The test relies on the socket
    // opened later having the larger handle.
    EXPECT_EQ(static_cast<int32_t>(c) + 1, selects[0].nfds);
    EXPECT_EQ(0, selects[0].seconds);
    EXPECT_EQ(500, selects[0].microseconds);
    EXPECT_EQ(0, net.Count(NetCall::RecvFrom));
}

TEST_F(RepliesTest, LargestHandleIsComparedUnsigned)
{
    // As a signed number this handle is negative and would lose against the small handle in slot
    // 1. Compared unsigned it is the largest, and nfds becomes 0x80000001.
    const NetSocket high = static_cast<NetSocket>(0x80000000u);
    net.AdoptSocket(high);
    instance.sockets[0] = high;
    PlaceSocket(1);

    PollReplies(&instance);
    EXPECT_EQ(static_cast<int32_t>(0x80000001u), net.Calls(NetCall::Select).at(0).nfds);
}

TEST_F(RepliesTest, NoSocketReceivesNothing)
{
    // With twenty slots and no socket the largest handle stays at 0, so nfds is 1. The wait is
    // still made, which keeps the pace of a polling caller the same.
    instance.socketCount = 20;
    PollReplies(&instance);
    EXPECT_EQ(1, net.Calls(NetCall::Select).at(0).nfds);
    EXPECT_EQ(0, net.Count(NetCall::RecvFrom));
    EXPECT_TRUE(recorder.Events().empty());
}

// Two replies waiting on one socket: one per poll, the other sockets each
// give theirs in the same poll.
TEST_F(RepliesTest, AtMostOneDatagramPerSocketPerPoll)
{
    const NetSocket a = PlaceSocket(0);
    const NetSocket b = PlaceSocket(1);
    net.Deliver(a, FakeReplyBytes(Device("a-first")));
    net.Deliver(a, FakeReplyBytes(Device("a-second")));
    net.Deliver(b, FakeReplyBytes(Device("b-only")));

    // One datagram is taken from each ready socket, in slot order, so "a-second" stays queued
    // although it was there from the start.
    PollReplies(&instance);
    EXPECT_EQ((std::vector<std::string>{"a-first", "b-only"}), ReportedNames());
    EXPECT_EQ(1u, net.Pending(a));

    PollReplies(&instance);
    EXPECT_EQ((std::vector<std::string>{"a-first", "b-only", "a-second"}), ReportedNames());
    EXPECT_EQ(0u, net.Pending(a));

    // Nothing is ready any more. The receive count stays at 3, which shows that recvfrom is called
    // only on sockets the wait has marked.
    PollReplies(&instance);
    EXPECT_EQ(3u, recorder.Events().size());
    EXPECT_EQ(3, net.Count(NetCall::RecvFrom));
}

// Every field as received; every text NUL-terminated and zero to the end of
// its width; the address the device states, not the one it sent from.
TEST_F(RepliesTest, ReportHoldsTheReplyFields)
{
    const NetSocket s = PlaceSocket(0);
    FakeReply reply;
    // A control byte and a byte above 0x7F, which must both arrive unchanged. The ten bytes copied
    // into the expected name further down are these nine and the NUL.
    reply.name = "Cam\x01\xE9ra-7";
    reply.mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    reply.ip = "198.18.5.9";
    reply.value6 = 0x1234;
    reply.value7 = 0x5678;
    reply.text8 = "ab";
    reply.text9 = "zone one";
    reply.value16 = 0xA1B2C3D4;
    // The sender's address differs from the one stated in the reply, so a report filled from the
    // wrong source would fail.
    net.Deliver(s, FakeReplyBytes(reply), "198.18.9.9", 10000);

    PollReplies(&instance);

    ASSERT_EQ(1u, recorder.Events().size());
    EXPECT_EQ(UserValue, recorder.Events()[0].userValue);
    EXPECT_EQ(EventDeviceFound, recorder.Events()[0].code);
    EXPECT_NE(nullptr, recorder.Events()[0].data);
    DeviceReport expected;
    // The comparison below covers the whole structure, including what lies behind each text and
    // any padding, so the expected record has to start as zeros throughout.
    std::memset(&expected, 0, sizeof expected);
    std::memcpy(expected.name, "Cam\x01\xE9ra-7", 10);
    std::memcpy(expected.mac, reply.mac.data(), 6);
    std::memcpy(expected.ipText, "198.18.5.9", 10);
    std::memcpy(expected.groupText9, "zone one", 8);
    expected.groupValue6 = 0x1234;
    expected.groupValue7 = 0x5678;
    std::memcpy(expected.groupText8, "ab", 2);
    expected.groupValue16 = 0xA1B2C3D4;
    EXPECT_EQ(0, std::memcmp(&expected, &recorder.Events()[0].report, sizeof expected));
}

TEST_F(RepliesTest, TextsAreCutAtAnInnerNulAndZeroBehindIt)
{
    const NetSocket s = PlaceSocket(0);
    FakeReply reply;
    // The explicit length keeps the characters behind the inner NUL; built from the bare literal,
    // the string would end at "ab".
    reply.name = std::string("ab\0cdefgh", 9);
    reply.text9 = std::string("xy\0zzzz", 7);
    reply.text8 = std::string("q\0rst", 5);
    net.Deliver(s, FakeReplyBytes(reply));

    PollReplies(&instance);

    ASSERT_EQ(1u, recorder.Events().size());
    const DeviceReport report = recorder.Events()[0].report;
    // The initializer fills the rest of the array with zeros, so comparing all 44 bytes also
    // proves that nothing of "cdefgh" was left behind the NUL.
    const char name[44] = "ab";
    const char text9[44] = "xy";
    const char text8[6] = "q";
    EXPECT_EQ(0, std::memcmp(name, report.name, sizeof name));
    EXPECT_EQ(0, std::memcmp(text9, report.groupText9, sizeof text9));
    EXPECT_EQ(0, std::memcmp(text8, report.groupText8, sizeof text8));
    // No IP address field: the text of 0.0.0.0, zero behind it.
    const char ip[20] = "0.0.0.0";
    EXPECT_EQ(0, std::memcmp(ip, report.ipText, sizeof ip));
}

// The acknowledgement follows the callback, on the receiving socket, to the
// address and port the datagram came from, with lastTransaction.
TEST_F(RepliesTest, AcknowledgesTheSenderAfterTheCallback)
{
    PlaceSocket(0);
    const NetSocket s = PlaceSocket(1);
    instance.lastTransaction = 0xCAFE0102;
    FakeReply reply = Device("dev");
    reply.ip = "198.18.200.1";
    reply.transaction = 0x11111111;  // no request of ours used it
    // Neither this packet type nor the foreign transaction number stops the reply from being
    // reported and acknowledged.
    reply.packetType = 9;
    // Both the address and the port differ from the other candidates, the stated IP address and
    // the discovery port 10000, so only an answer to the real sender passes.
    net.Deliver(s, FakeReplyBytes(reply), "198.18.0.77", 4321);

    PollReplies(&instance);

    ASSERT_EQ(1u, recorder.Events().size());
    // The callback ran exactly once, and at that moment no send had been made.
    EXPECT_EQ((std::vector<int>{0}), sendsAtCallback);
    const std::vector<FakeCall> sends = net.Sends();
    ASSERT_EQ(1u, sends.size());
    EXPECT_EQ(s, sends[0].socket);
    EXPECT_EQ((Bytes{3, 0x02, 0x01, 0xFE, 0xCA}), sends[0].bytes);
    EXPECT_EQ("198.18.0.77", FakeAddressIp(sends[0].address));
    EXPECT_EQ(4321, FakeAddressPort(sends[0].address));
    EXPECT_EQ(16, sends[0].addressLength);
}

TEST_F(RepliesTest, WithoutCallbackTheDeviceIsStillAcknowledged)
{
    // This instance bypasses the fixture, so it has no callback, and its slots have to be marked
    // as empty by hand before one of them gets a socket.
    ControlInstance quiet{};
    for (VarnholtSocket &slot : quiet.sockets)
        slot = NoSocket;
    const NetSocket s = net.OpenSocket();
    quiet.sockets[0] = s;
    quiet.socketCount = 1;
    net.Deliver(s, FakeReplyBytes(Device("dev")));

    PollReplies(&quiet);
    EXPECT_TRUE(recorder.Events().empty());
    EXPECT_EQ(1, net.Count(NetCall::SendTo));
}

// Which replies reach the host: the filter is the MAC address of the latest
// discovery by MAC; all zero lets every reply through.
struct FilterCase {
    const char *name;
    Bytes filter;
    Bytes replyMac;  // empty: no MAC field
    bool reported;
};

void PrintTo(const FilterCase &c, std::ostream *os) { *os << c.name; }

class FilterTest : public RepliesTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, OnlyMatchingRepliesAreReportedAndAcknowledged)
{
    const FilterCase &c = GetParam();
    const NetSocket s = PlaceSocket(0);
    // Written straight into the place where BroadcastDiscovery leaves the address of a discovery
    // by MAC, so that no request is sent and the send count covers acknowledgements alone.
    std::memcpy(instance.macFilter, c.filter.data(), 6);
    FakeReply reply = Device("dev");
    reply.mac = c.replyMac;
    net.Deliver(s, FakeReplyBytes(reply));

    PollReplies(&instance);

    EXPECT_EQ(c.reported ? 1u : 0u, recorder.Events().size());
    EXPECT_EQ(c.reported ? 1 : 0, net.Count(NetCall::SendTo));
    if (c.reported) {
        // A reply without a MAC field is reported with six zero bytes.
        const Bytes mac = c.replyMac.empty() ? Bytes(6, 0) : c.replyMac;
        const DeviceReport report = recorder.Reports().at(0);
        EXPECT_EQ(mac, Bytes(report.mac, report.mac + 6));
    }
}

const Bytes Zero = {0, 0, 0, 0, 0, 0};
const Bytes Mac1 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
// Differs from Mac1 in the last byte only, so a comparison that stopped early would let it
// through.
const Bytes Mac2 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x56};

// With a filter set, a reply that states no MAC address is treated like one from another device:
// it is neither reported nor acknowledged.
INSTANTIATE_TEST_SUITE_P(Filters, FilterTest,
                         ::testing::Values(FilterCase{"NoFilterWithMac", Zero, Mac1, true},
                                           FilterCase{"NoFilterWithoutMac", Zero, {}, true},
                                           FilterCase{"SameMac", Mac1, Mac1, true},
                                           FilterCase{"OtherMac", Mac1, Mac2, false},
                                           FilterCase{"FilterButNoMac", Mac1, {}, false}),
                         [](const ::testing::TestParamInfo<FilterCase> &info) {
                             return std::string(info.param.name);
                         });

// A reply padded with a name to the given datagram length.
Bytes ReplyOfLength(size_t length)
{
    FakeReply reply = Device("x");
    // The size of everything except the characters of the name. If the one-letter reply took 40
    // bytes, base would be 39 and a length of 150 would need a name of 111. The length must not be
    // below base, or the unsigned subtraction wraps.
    const size_t base = FakeReplyBytes(reply).size() - 1;
    reply.name = std::string(length - base, 'n');
    Bytes bytes = FakeReplyBytes(reply);
    EXPECT_EQ(length, bytes.size());
    return bytes;
}

// Datagrams that are dropped without a trace: neither reported nor
// acknowledged. The socket is tried again in the next poll.
struct DropCase {
    const char *name;
    Bytes datagram;
    // Speaks of the case's own datagram; the valid one queued behind it must be reported in every
    // case.
    bool reported;
};

void PrintTo(const DropCase &c, std::ostream *os) { *os << c.name; }

class DatagramTest : public RepliesTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DatagramTest, OnlyDatagramsThatDecodeAreReported)
{
    const DropCase &c = GetParam();
    const NetSocket s = PlaceSocket(0);
    net.Deliver(s, c.datagram);
    // Shows that a dropped datagram was really taken off the queue: the second poll gets to this
    // one instead of meeting the bad one again.
    net.Deliver(s, FakeReplyBytes(Device("next")));

    PollReplies(&instance);
    EXPECT_EQ(c.reported ? 1u : 0u, recorder.Events().size());
    EXPECT_EQ(c.reported ? 1 : 0, net.Count(NetCall::SendTo));

    PollReplies(&instance);
    // Has to stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(recorder.Events().empty());
    EXPECT_STREQ("next", recorder.Events().back().report.name);
}

// An ordinary named reply except for value6. Replies that leave value6 at its default are
// reported, so the zero is what makes this one fail.
FakeReply WithoutValue6()
{
    FakeReply reply;
    reply.name = "dev";
    reply.value6 = 0;
    return reply;
}

// The limit lies between 150 and 151 bytes, 150 being the length passed to recvfrom. The requests
// and the acknowledgement have the form that the discovery code itself sends, and must not be
// mistaken for replies.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, DatagramTest,
    ::testing::Values(DropCase{"Exactly150Bytes", ReplyOfLength(150), true},
                      DropCase{"Over150Bytes", ReplyOfLength(151), false},
                      DropCase{"DiscoveryRequest", Bytes{1, 1, 0, 0, 0}, false},
                      DropCase{"RequestForOneDevice", Bytes{1, 1, 0, 0, 0, 2, 6, 0, 1, 2, 3, 4, 5}, false},
                      DropCase{"Acknowledgement", Bytes{3, 1, 0, 0, 0}, false},
                      DropCase{"NoGroupValue6", FakeReplyBytes(WithoutValue6()), false},
                      DropCase{"Empty", Bytes{}, false}),
    [](const ::testing::TestParamInfo<DropCase> &info) { return std::string(info.param.name); });

TEST_F(RepliesTest, FailedWaitReceivesNothing)
{
    const NetSocket s = PlaceSocket(0);
    net.Deliver(s, FakeReplyBytes(Device("dev")));
    net.Fail(NetCall::Select, 1, NetErrorNetworkDown);

    PollReplies(&instance);
    EXPECT_EQ(0, net.Count(NetCall::RecvFrom));
    // Fetching the error code is the last network call of the poll; nothing is received or sent
    // after it.
    EXPECT_EQ(NetCall::LastError, net.Sequence().back());
    EXPECT_TRUE(recorder.Events().empty());

    // The failed wait consumed nothing, so the same datagram is reported as soon as a wait
    // succeeds.
    PollReplies(&instance);
    EXPECT_EQ(1u, recorder.Events().size());
}

TEST_F(RepliesTest, FailedReceiveGoesOnWithTheNextSocket)
{
    const NetSocket a = PlaceSocket(0);
    const NetSocket b = PlaceSocket(1);
    net.Deliver(a, FakeReplyBytes(Device("a")));
    net.Deliver(b, FakeReplyBytes(Device("b")));
    // The first receive is the one on socket a. Its datagram stays queued, which is why "a" turns
    // up after "b" in the second poll.
    net.Fail(NetCall::RecvFrom, 1, NetErrorConnectionReset);

    PollReplies(&instance);
    EXPECT_EQ(std::vector<std::string>{"b"}, ReportedNames());
    const std::vector<FakeCall> receives = net.Calls(NetCall::RecvFrom);
    ASSERT_EQ(2u, receives.size());
    EXPECT_EQ(150, receives[0].length);
    EXPECT_EQ(16, receives[0].addressLength);
    EXPECT_EQ(0, receives[0].flags);

    PollReplies(&instance);
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), ReportedNames());
}

// A device that answers every copy of a request is reported every time.
TEST_F(RepliesTest, RepeatsAreNotSuppressed)
{
    const NetSocket s = PlaceSocket(0);
    for (int k = 0; k < 3; ++k)
        net.Deliver(s, FakeReplyBytes(Device("same")));
    // One datagram is taken per poll, so three polls are needed to empty the queue. Each report
    // has its own acknowledgement.
    for (int k = 0; k < 3; ++k)
        PollReplies(&instance);
    EXPECT_EQ(3u, recorder.Events().size());
    EXPECT_EQ(3, net.Count(NetCall::SendTo));
}

}  // namespace
