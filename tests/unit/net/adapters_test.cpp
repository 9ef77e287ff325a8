// The adapter walk of Adapters_OpenSockets over the fake network layer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "net/adapters.h"
#include "support/fake_net.h"
#include "support/fake_net_fixture.h"

namespace {

// Each instance opened in this file uses this port, so two binds differ only in their IP address.
// The test with a second instance relies on that to get a collision.
const uint16_t Port = 47000;

// Shared base of the adapter tests. The outcome is judged from two sides: the slots left in the
// instance, and the calls and bindings the fake network recorded.
class AdaptersTest : public FakeNetTest {
protected:
    void SetUp() override
    {
        // The base goes first, so the port is written after whatever it does to the instance.
        FakeNetTest::SetUp();
        instance.localPort = Port;
    }

    // Reads the address from the fake's record of the socket, not from the instance, so it proves
    // what actually reached bind. The checks are EXPECTs, so a wrong family, IP and port all show
    // up in one run.
    void ExpectBoundTo(NetSocket s, const std::string &ip)
    {
        const NetAddress bound = net.BoundAddress(s);
        EXPECT_EQ(NetAfInet, bound.family);
        EXPECT_EQ(ip, FakeAddressIp(bound));
        EXPECT_EQ(Port, FakeAddressPort(bound));
    }

    // Counts attempts, not successes: a socket call scripted to fail is included, which the
    // failure table below depends on.
    int SocketCalls() { return net.Count(NetCall::Socket); }
};

// An adapter's slot is its position in the list, not the number of sockets opened so far. With
// types 6, dial-up, loopback and 71, slots 0 and 3 are filled, 1 and 2 stay empty, and the count
// is still 4.
TEST_F(AdaptersTest, SkippedAdaptersKeepTheirPositions)
{
    net.AddAdapter(6, {"198.18.0.1"})
        .AddAdapter(NetAdapterTypePpp, {"198.18.1.1"})
        .AddAdapter(NetAdapterTypeLoopback, {"127.0.0.1"})
        .AddAdapter(71, {"198.18.3.1"});

    ASSERT_EQ(0, Adapters_OpenSockets(&instance));

    EXPECT_EQ(4, instance.socketCount);
    ASSERT_NE(NoSocket, instance.sockets[0]);
    EXPECT_EQ(NoSocket, instance.sockets[1]);
    EXPECT_EQ(NoSocket, instance.sockets[2]);
    ASSERT_NE(NoSocket, instance.sockets[3]);
    // Slots past the count belong to no adapter and have to read as empty too.
    for (int slot = 4; slot < InstanceSocketSlots; ++slot)
        EXPECT_EQ(NoSocket, instance.sockets[slot]) << "slot " << slot;
    ExpectBoundTo(instance.sockets[0], "198.18.0.1");
    ExpectBoundTo(instance.sockets[3], "198.18.3.1");
    EXPECT_TRUE(net.BroadcastPermitted(instance.sockets[0]));
    EXPECT_TRUE(net.BroadcastPermitted(instance.sockets[3]));
}

// The calls and values of one address: socket(2, 2, 0), setsockopt(0xffff,
// 32, 1 of 4 bytes), setsockopt(0xffff, 0x1002, the platform's queue size
// of 4 bytes), the address through inet_addr, bind of 16 bytes.
TEST_F(AdaptersTest, EachAddressIsOpenedConfiguredAndBound)
{
    net.AddAdapter(6, {"198.18.0.1"});
    ASSERT_EQ(0, Adapters_OpenSockets(&instance));

    // The list takes two calls, the first to learn its size and the second to fill a buffer. No
    // close and no error read may appear when a single address succeeds.
    const std::vector<NetCall> expected = {NetCall::GetAdaptersInfo, NetCall::GetAdaptersInfo, NetCall::Socket,
                                           NetCall::SetSockOpt,      NetCall::SetSockOpt,      NetCall::InetAddr,
                                           NetCall::Bind};
    EXPECT_EQ(expected, net.Sequence());
    const FakeCall made = net.Calls(NetCall::Socket).at(0);
    EXPECT_EQ(2, made.family);
    EXPECT_EQ(2, made.type);
    EXPECT_EQ(0, made.protocol);
    const FakeCall option = net.Calls(NetCall::SetSockOpt).at(0);
    EXPECT_EQ(0xffff, option.level);
    EXPECT_EQ(32, option.option);
    EXPECT_EQ(1, option.value);
    EXPECT_EQ(4, option.length);
    const FakeCall queue = net.Calls(NetCall::SetSockOpt).at(1);
    EXPECT_EQ(0xffff, queue.level);
    EXPECT_EQ(0x1002, queue.option);
    // The expected size is asked from the library instead of being written out, because it depends
    // on the platform.
    EXPECT_EQ(Net_ReceiveBufferBytes(), queue.value);
    EXPECT_EQ(4, queue.length);
    EXPECT_EQ(Net_ReceiveBufferBytes(), net.ReceiveBuffer(instance.sockets[0]));
    EXPECT_EQ("198.18.0.1", net.Calls(NetCall::InetAddr).at(0).text);
    const FakeCall bind = net.Calls(NetCall::Bind).at(0);
    EXPECT_EQ(16, bind.addressLength);
    const NetAddress expectedAddress = FakeAddress("198.18.0.1", Port);
    // Compares the whole structure, so the bytes beside family, port and address must match as
    // well.
    EXPECT_EQ(0, std::memcmp(&expectedAddress, &bind.address, sizeof expectedAddress));
}

TEST_F(AdaptersTest, ThreeAddressesEndOnTheLastWithTheFirstTwoClosed)
{
    net.AddAdapter(6, {"198.18.0.1", "198.18.0.2", "198.18.0.3"});
    ASSERT_EQ(0, Adapters_OpenSockets(&instance));

    const std::vector<FakeCall> made = net.Calls(NetCall::Socket);
    ASSERT_EQ(3u, made.size());
    const std::vector<FakeCall> binds = net.Calls(NetCall::Bind);
    ASSERT_EQ(3u, binds.size());
    const char *addresses[] = {"198.18.0.1", "198.18.0.2", "198.18.0.3"};
    // Call k of each kind belongs to address k: the bind must use the socket just made, and the
    // addresses are taken in list order.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(made[k].socket, binds[k].socket);
        EXPECT_EQ(addresses[k], FakeAddressIp(binds[k].address));
    }
    // Each earlier socket is closed right before the next one is made.
    const std::vector<FakeCall> closed = net.Calls(NetCall::CloseSocket);
    ASSERT_EQ(2u, closed.size());
    EXPECT_EQ(made[0].socket, closed[0].socket);
    EXPECT_EQ(made[1].socket, closed[1].socket);
    // The fake's own list of open sockets shows that nothing leaked: of three made, one is left,
    // and it is the one in the slot.
    EXPECT_EQ(std::vector<NetSocket>{made[2].socket}, net.OpenSockets());
    EXPECT_EQ(made[2].socket, instance.sockets[0]);
    ExpectBoundTo(instance.sockets[0], "198.18.0.3");
}

// Skipping each adapter is a success, not an error. The count is still 2, so a caller walking the
// slots has to expect empty ones below the count.
TEST_F(AdaptersTest, OnlyDialUpAndLoopbackOpensNothing)
{
    net.AddAdapter(NetAdapterTypeLoopback, {"127.0.0.1"}).AddAdapter(NetAdapterTypePpp, {"198.18.0.1"});
    EXPECT_EQ(0, Adapters_OpenSockets(&instance));
    EXPECT_EQ(2, instance.socketCount);
    EXPECT_EQ(0, SocketCalls());
    EXPECT_EQ(NoSocket, instance.sockets[0]);
    EXPECT_EQ(NoSocket, instance.sockets[1]);
}

TEST_F(AdaptersTest, TheAllZeroAddressBindsThePortOnEveryAddress)
{
    net.AddAdapter(6, {"0.0.0.0"});
    ASSERT_EQ(0, Adapters_OpenSockets(&instance));
    ExpectBoundTo(instance.sockets[0], "0.0.0.0");
}

// The slot count is the reported size divided by 640, not the chain's length.
struct CountCase {
    // Becomes the last part of the test's name, so it has to be unique in its table and made of
    // letters and digits.
    const char *name;
    int adapters;
    uint32_t reportedSize;  // 0: the default, 640 per adapter
    int32_t result;
    // Expected even when the result is -1: with 21 units the count is stored and the call then
    // fails.
    int32_t socketCount;
    // The smaller of the unit count and the adapter count, or 0 when the units exceed the limit.
    int socketsOpened;
};

// GoogleTest finds this overload by argument type. Without it a failing case would be printed as
// the raw bytes of the record.
void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

class SlotCountTest : public AdaptersTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(SlotCountTest, CountComesFromTheReportedSize)
{
    const CountCase &c = GetParam();
    for (int k = 0; k < c.adapters; ++k)
        net.AddAdapter(6, {"198.18.0." + std::to_string(k + 1)});
    if (c.reportedSize != 0)
        net.SetReportedSize(c.reportedSize);

    EXPECT_EQ(c.result, Adapters_OpenSockets(&instance));
    EXPECT_EQ(c.socketCount, instance.socketCount);
    EXPECT_EQ(c.socketsOpened, SocketCalls());
    // No adapter here is of a skipped type, so the open sockets fill the slots from 0 without a
    // gap and the comparison with the slot number is enough.
    for (int slot = 0; slot < InstanceSocketSlots; ++slot)
        EXPECT_EQ(slot < c.socketsOpened, instance.sockets[slot] != NoSocket) << "slot " << slot;
}

// Worked sizes: 3 * 640 + 639 = 2559 gives 3 units, the remainder being dropped. 5 * 640 gives 5,
// but the chain ends after 2 adapters. 2 * 640 gives 2, so the third adapter gets no socket. 639
// gives 0, a success that opens nothing. 20 units pass, while 21 fail before the first socket is
// made, whether or not that many adapters exist.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SlotCountTest,
    ::testing::Values(
        CountCase{"OneRecordEach", 3, 0, 0, 3, 3},
        CountCase{"RemainderDropped", 3, 3 * 640 + 639, 0, 3, 3},
        CountCase{"MoreUnitsThanAdapters", 2, 5 * 640, 0, 5, 2},
        CountCase{"FewerUnitsThanAdapters", 3, 2 * 640, 0, 2, 2},
        CountCase{"TwentyIsTheLimit", 20, 0, 0, 20, 20},
        CountCase{"TwentyOneAdapters", 21, 0, -1, 21, 0},
        CountCase{"TwentyOneUnitsFromTwoAdapters", 2, 21 * 640, -1, 21, 0},
        CountCase{"LessThanOneRecord", 1, 639, 0, 0, 0}),
    [](const ::testing::TestParamInfo<CountCase> &info) { return std::string(info.param.name); });

// Each "too small" gets a buffer of the size it reported; five in a row
// give up.
struct ListCase {
    // The test's name suffix, as in CountCase.
    const char *name;
    // Number of the first list call that gets the scripted answer, counted from 1. Calls outside
    // the scripted range are answered by the fake itself.
    int firstFailing;
    int times;
    // What the list call returns: 111 is the "too small" answer that leads to another try, and a
    // different code ends the attempts.
    int32_t code;
    int32_t result;
    // List calls expected in total, the scripted ones included.
    int calls;
};

void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

class AdapterListCallsTest : public AdaptersTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(AdapterListCallsTest, ListIsObtainedWithinFiveCalls)
{
    const ListCase &c = GetParam();
    net.AddAdapter(6, {"198.18.0.1"});
    // The code comes before the repeat count here, the reverse of their order in ListCase.
    net.Fail(NetCall::GetAdaptersInfo, c.firstFailing, c.code, c.times);
    instance.socketCount = 7;  // unchanged when the list is not obtained

    EXPECT_EQ(c.result, Adapters_OpenSockets(&instance));
    const std::vector<FakeCall> calls = net.Calls(NetCall::GetAdaptersInfo);
    EXPECT_EQ(static_cast<size_t>(c.calls), calls.size());
    // The first call only asks for the size, so it passes no buffer. From the second on there must
    // be one of 640 bytes, the size of the single adapter's record.
    EXPECT_FALSE(calls.at(0).buffer);
    for (size_t k = 1; k < calls.size(); ++k) {
        EXPECT_TRUE(calls[k].buffer) << "call " << k + 1;
        EXPECT_EQ(640u, calls[k].size) << "call " << k + 1;
    }
    // One adapter reports 640 bytes, so success replaces the 7 with 1. On failure the 7 has to
    // survive, which shows that the count is written only after the list is there.
    if (c.result == 0) {
        EXPECT_EQ(1, instance.socketCount);
        EXPECT_EQ(1, SocketCalls());
    } else {
        EXPECT_EQ(7, instance.socketCount);
        EXPECT_EQ(0, SocketCalls());
    }
}

// "Too small" on calls 1 to 4 still leaves the fifth to succeed; on calls 1 to 5 the limit is
// reached. In OtherCodeAfterTooSmall the first call is not scripted: it has no buffer and so is
// too small anyway. SuccessWithoutBuffer answers 0 to the size query, which yields no list and
// therefore counts as a failure.
INSTANTIATE_TEST_SUITE_P(
    Answers, AdapterListCallsTest,
    ::testing::Values(ListCase{"FiveTimesTooSmall", 1, 5, 111, -1, 5},
                      ListCase{"FourTimesTooSmallThenTheList", 1, 4, 111, 0, 5},
                      ListCase{"OtherCodeAtOnce", 1, 1, 232, -1, 1},
                      ListCase{"OtherCodeAfterTooSmall", 2, 1, 31, -1, 2},
                      ListCase{"SuccessWithoutBuffer", 1, 1, 0, -1, 1}),
    [](const ::testing::TestParamInfo<ListCase> &info) { return std::string(info.param.name); });

// An empty system gives -1, unlike the 639-byte case above, where a list was obtained but holds no
// whole unit and the result is 0.
TEST_F(AdaptersTest, NoAdapterAtAllIsAListNotObtained)
{
    EXPECT_EQ(-1, Adapters_OpenSockets(&instance));
    EXPECT_EQ(0, SocketCalls());
}

// A failure stops both loops at once and closes nothing: what is open stays
// in its slot for the caller to close. Adapter A has one address, B two.
struct FailureCase {
    const char *name;
    NetCall op;
    // Which call of that kind fails, counted from 1 over the whole walk and not per adapter.
    int nth;
    // Tells the failing step: -2 for socket, -3 for setsockopt, -4 for bind.
    int32_t result;
    bool slot1Open;  // the socket of the failing step stays in slot 1
    // Includes the failing call. The value 3 means that B's second address was reached.
    int socketCalls;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class AdapterFailureTest : public AdaptersTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AdapterFailureTest, FailureStopsAndLeavesOpenSocketsInTheirSlots)
{
    const FailureCase &c = GetParam();
    // The third adapter must never be reached. Its empty slot 2 shows that the outer loop stopped
    // as well, not just the one over B's addresses.
    net.AddAdapter(6, {"198.18.0.1"}).AddAdapter(6, {"198.18.1.1", "198.18.1.2"}).AddAdapter(6, {"198.18.2.1"});
    // The same error code serves each case, so the differing results can come only from the step
    // that failed.
    net.Fail(c.op, c.nth, 10055);

    EXPECT_EQ(c.result, Adapters_OpenSockets(&instance));

    EXPECT_EQ(c.socketCalls, SocketCalls());
    // Adapter A is complete before the earliest scripted failure, so its socket must still be open
    // and bound in each case.
    ASSERT_NE(NoSocket, instance.sockets[0]);
    EXPECT_TRUE(net.IsOpen(instance.sockets[0]));
    ExpectBoundTo(instance.sockets[0], "198.18.0.1");
    if (c.slot1Open) {
        ASSERT_NE(NoSocket, instance.sockets[1]);
        EXPECT_TRUE(net.IsOpen(instance.sockets[1]));
    } else {
        // When making the replacement fails, the old socket is already closed. The slot has to be
        // empty then, or the caller would close the same socket a second time.
        EXPECT_EQ(NoSocket, instance.sockets[1]);
    }
    EXPECT_EQ(NoSocket, instance.sockets[2]);
    // The error is read right after the failed call, and nothing follows.
    const std::vector<NetCall> sequence = net.Sequence();
    // Keeps the index size() - 2 below from wrapping around on a shorter sequence.
    ASSERT_GE(sequence.size(), 2u);
    EXPECT_EQ(c.op, sequence[sequence.size() - 2]);
    EXPECT_EQ(NetCall::LastError, sequence.back());
    // Only the replaced socket of adapter B's first address was closed.
    const int closes = net.Count(NetCall::CloseSocket);
    // Three socket calls mean that B's first socket gave way to a second one, which is the one
    // close allowed. With two calls nothing was replaced.
    EXPECT_EQ(c.socketCalls == 3 ? 1 : 0, closes);
}

// Socket and bind calls are numbered alike: 1 is A's address, 2 is B's first and 3 is B's second.
INSTANTIATE_TEST_SUITE_P(
    Steps, AdapterFailureTest,
    ::testing::Values(FailureCase{"SocketOfSecondAdapter", NetCall::Socket, 2, -2, false, 2},
                      FailureCase{"SocketReplacingAnAddress", NetCall::Socket, 3, -2, false, 3},
                      // Each socket gets two options, broadcast first: the
                      // third setsockopt is the broadcast option of adapter B.
                      FailureCase{"SetSockOpt", NetCall::SetSockOpt, 3, -3, true, 2},
                      FailureCase{"Bind", NetCall::Bind, 2, -4, true, 2},
                      FailureCase{"BindOfReplacingSocket", NetCall::Bind, 3, -4, true, 3}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// ---- The receive queue's size ----------------------------------------------

// Adapter A has one address, B is skipped, C has three: four sockets.
void AddMixedAdapters(FakeNet *net)
{
    // The skipped adapter in the middle leaves slot 1 empty and puts C in slot 2. In order of
    // creation, socket 1 is A's and sockets 2 to 4 are C's.
    net->AddAdapter(6, {"198.18.0.1"})
        .AddAdapter(NetAdapterTypeLoopback, {"127.0.0.1"})
        .AddAdapter(6, {"198.18.2.1", "198.18.2.2", "198.18.2.3"});
}

TEST_F(AdaptersTest, EverySocketAsksForALargeQueueRightAfterTheBroadcastOption)
{
    AddMixedAdapters(&net);
    ASSERT_EQ(0, Adapters_OpenSockets(&instance));

    // The complete log in call order, needed because the test is about which call directly follows
    // which.
    const std::vector<FakeCall> calls = net.Calls();
    int sockets = 0;
    for (size_t k = 0; k < calls.size(); ++k) {
        if (calls[k].op != NetCall::Socket)
            continue;
        ++sockets;
        // Adds the number of the socket to the failure messages of this round.
        SCOPED_TRACE("socket " + std::to_string(sockets));
        ASSERT_LT(k + 2, calls.size());
        const FakeCall &broadcast = calls[k + 1];
        const FakeCall &queue = calls[k + 2];
        EXPECT_EQ(NetCall::SetSockOpt, broadcast.op);
        EXPECT_EQ(NetSoBroadcast, broadcast.option);
        EXPECT_EQ(NetCall::SetSockOpt, queue.op);
        // The request has to go to the socket just made, not to one from an earlier round.
        EXPECT_EQ(calls[k].socket, queue.socket);
        EXPECT_EQ(NetSolSocket, queue.level);
        EXPECT_EQ(NetSoRcvBuf, queue.option);
        EXPECT_EQ(Net_ReceiveBufferBytes(), queue.value);
        EXPECT_EQ(4, queue.length);
        EXPECT_EQ(NetCall::InetAddr, calls[k + 3].op);
    }
    EXPECT_EQ(4, sockets);
    // Four sockets with two options each. The total shows that no further option is set anywhere.
    EXPECT_EQ(8, net.Count(NetCall::SetSockOpt));
    // Slots 0 and 2 hold sockets 1 and 4, the two still open. Sockets 2 and 3 were replaced.
    EXPECT_EQ(Net_ReceiveBufferBytes(), net.ReceiveBuffer(instance.sockets[0]));
    EXPECT_EQ(Net_ReceiveBufferBytes(), net.ReceiveBuffer(instance.sockets[2]));
}

// What one creation did, apart from the queue's size: the result, the
// slots, every other call in order with its socket, result and address.
struct Outcome {
    int32_t result = 0;
    int32_t socketCount = 0;
    // Socket values are compared between two runs, which works because each run has a fake of its
    // own that starts afresh.
    std::vector<NetSocket> slots;
    std::vector<std::string> calls;
};

// A failed request for the queue's size is followed by the read of its
// code; both are left out here, and nothing else is.
Outcome OpenWith(const std::function<void(FakeNet *)> &script)
{
    // Uses its own fake and instance instead of the fixture's, so that one run cannot influence
    // the next.
    FakeNet fake;
    fake.Install();
    AddMixedAdapters(&fake);
    // The script runs after the adapters are added and before the first network call, so its call
    // numbers count from the start of the creation.
    script(&fake);
    ControlInstance instance{};
    // An empty slot is marked by NoSocket, so the marker is written explicitly after the
    // initialisation.
    for (VarnholtSocket &slot : instance.sockets)
        slot = NoSocket;
    instance.localPort = Port;
    Outcome outcome;
    outcome.result = Adapters_OpenSockets(&instance);
    outcome.socketCount = instance.socketCount;
    outcome.slots.assign(instance.sockets, instance.sockets + InstanceSocketSlots);
    bool queueFailed = false;
    for (const FakeCall &call : fake.Calls()) {
        const bool queueCall = call.op == NetCall::SetSockOpt && call.option == NetSoRcvBuf;
        // Uses the flag left by the previous call, so it has to be worked out before the next line
        // updates the flag.
        const bool readAfterIt = call.op == NetCall::LastError && queueFailed;
        // Another call clears the flag. Only an error read directly after a refused request is
        // dropped, while the read after a failed bind stays in the outcome.
        queueFailed = queueCall && call.result == -1;
        if (queueCall || readAfterIt)
            continue;
        // Calls become text so that a mismatch between two runs is readable in the test output.
        outcome.calls.push_back(std::string(NetCallName(call.op)) + " on " + std::to_string(call.socket) + " -> " +
                                std::to_string(call.result) + " at " + FakeAddressIp(call.address) + ":" +
                                std::to_string(FakeAddressPort(call.address)));
    }
    // The fake is a local object, so it is taken out of use before it goes out of scope.
    fake.Uninstall();
    return outcome;
}

struct QueueFailureCase {
    const char *name;
    int firstRefused;  // the first socket whose request is refused, counted from 1
    int times;         // <= 0: every one from then on
    // The error code reported for the refused request.
    int32_t code;
    NetCall laterFailure;  // another failure of the creation, or GetAdaptersInfo for none
    // Ignored when laterFailure is GetAdaptersInfo.
    int laterNth;
};

void PrintTo(const QueueFailureCase &c, std::ostream *os) { *os << c.name; }

class QueueFailureTest : public AdaptersTest, public ::testing::WithParamInterface<QueueFailureCase> {};

// Runs the same creation twice, once as it is and once with queue requests refused, and demands
// equal outcomes. The later failure is scripted in both runs, so the refusal is the only
// difference.
TEST_P(QueueFailureTest, ARefusedQueueSizeChangesNothingElse)
{
    const QueueFailureCase &c = GetParam();
    // GetAdaptersInfo stands for "no later failure", which leaves that call impossible to script
    // through this table.
    const auto later = [&c](FakeNet *fake) {
        if (c.laterFailure != NetCall::GetAdaptersInfo)
            fake->Fail(c.laterFailure, c.laterNth, 10055);
    };
    const Outcome plain = OpenWith(later);
    const Outcome refused = OpenWith([&](FakeNet *fake) {
        later(fake);
        fake->FailOption(NetSoRcvBuf, c.firstRefused, c.code, c.times);
    });
    // OpenWith has uninstalled its own fake, so the fixture's is put back.
    net.Install();

    EXPECT_EQ(plain.result, refused.result);
    EXPECT_EQ(plain.socketCount, refused.socketCount);
    EXPECT_EQ(plain.slots, refused.slots);
    EXPECT_EQ(plain.calls, refused.calls);
}

// Socket 3 is C's second address, replacing the first. The fifth setsockopt is the broadcast
// option of that socket, as sockets 1 and 2 use up four. Refused requests count as calls too, so
// the number means the same in both runs.
INSTANTIATE_TEST_SUITE_P(
    Refusals, QueueFailureTest,
    ::testing::Values(QueueFailureCase{"FirstSocketNoOption", 1, 1, NetErrorNoProtocolOption, NetCall::GetAdaptersInfo, 0},
                      QueueFailureCase{"EverySocketNoBuffers", 1, 0, NetErrorNoBuffers, NetCall::GetAdaptersInfo, 0},
                      QueueFailureCase{"ReplacingSocketInvalid", 3, 1, NetErrorInvalid, NetCall::GetAdaptersInfo, 0},
                      QueueFailureCase{"EveryOneThenBindFails", 1, 0, NetErrorNoBuffers, NetCall::Bind, 3},
                      QueueFailureCase{"EveryOneThenSocketFails", 1, 0, NetErrorAccess, NetCall::Socket, 2},
                      QueueFailureCase{"EveryOneThenBroadcastFails", 1, 0, NetErrorNoBuffers, NetCall::SetSockOpt, 5}),
    [](const ::testing::TestParamInfo<QueueFailureCase> &info) { return std::string(info.param.name); });

// No failure is scripted here: the fake itself refuses the address and port that the first
// instance still holds.
TEST_F(AdaptersTest, SecondInstanceOnThePortInUseFailsToBind)
{
    net.AddAdapter(6, {"198.18.0.1"});
    ASSERT_EQ(0, Adapters_OpenSockets(&instance));

    ControlInstance second{};
    for (VarnholtSocket &slot : second.sockets)
        slot = NoSocket;
    second.localPort = Port;
    EXPECT_EQ(-4, Adapters_OpenSockets(&second));
    EXPECT_EQ(NetErrorAddressInUse, net.Calls(NetCall::Bind).back().error);
    EXPECT_NE(NoSocket, second.sockets[0]);  // left for the caller to close
    // The test plays the caller and closes what the failed call left open.
    Net_Ops()->closeSocket(second.sockets[0]);
}

}  // namespace
