// The exported functions and the worker loop over the fake network layer:
// creation and its undoing, the worker's states, the commands and their
// order, and the events the host receives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/instance.h"
#include "runtime/runtime.h"
#include "support/event_recorder.h"
#include "support/fake_net.h"
#include "support/fake_net_fixture.h"
#include "support/fake_reply.h"
#include "support/watchdog.h"
#include "varnholt/varnholt.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const uintptr_t UserValue = 0x5EED;

// Two adapters, one socket each; nothing is started.
class LifecycleTest : public FakeNetTest {
protected:
    void SetUp() override
    {
        FakeNetTest::SetUp();
        EventRecorder::current = &recorder;
        net.AddAdapter(NetAdapterTypeEthernet, {"198.18.0.1"});
        net.AddAdapter(NetAdapterTypeEthernet, {"198.19.0.1"});
    }

    void TearDown() override
    {
        if (handle != nullptr)
            Varnholt_Close(&handle);
        FakeNetTest::TearDown();
    }

    void Create()
    {
        CreateParams params = {};
        params.localPort = 10001;
        ASSERT_EQ(0, Varnholt_Create(&handle, &params));
        ASSERT_NE(nullptr, handle);
        ASSERT_EQ(0, Varnholt_SetCallback(handle, UserValue, EventRecorder::Callback));
    }

    ControlInstance *Instance() { return static_cast<ControlInstance *>(handle); }

    // The lengths of the requests sent so far, in order.
    std::vector<size_t> RequestLengths()
    {
        std::vector<size_t> lengths;
        for (const FakeCall &send : net.Sends())
            lengths.push_back(send.bytes.size());
        return lengths;
    }

    bool WaitForSends(size_t count, double seconds)
    {
        Clock::time_point start = Clock::now();
        while (net.Sends().size() < count && SecondsSince(start) < seconds)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return net.Sends().size() >= count;
    }

    EventRecorder recorder;
    void *handle = nullptr;
};

// ---- Creation and closing -----------------------------------------------

TEST_F(LifecycleTest, FreshInstanceIsIdleAndClosesAtOnce)
{
    Create();
    ControlInstance *instance = Instance();
    EXPECT_EQ(0, instance->running.load());
    EXPECT_EQ(0u, instance->lastTransaction.load());
    EXPECT_EQ(std::vector<uint8_t>(6, 0), std::vector<uint8_t>(instance->macFilter, instance->macFilter + 6));
    ASSERT_EQ(2, instance->socketCount);
    for (int slot = 0; slot < 2; ++slot)
        EXPECT_EQ(10001, FakeAddressPort(net.BoundAddress(instance->sockets[slot])));
    for (int slot = 2; slot < InstanceSocketSlots; ++slot)
        EXPECT_EQ(NoSocket, instance->sockets[slot]) << slot;

    Clock::time_point start = Clock::now();
    EXPECT_EQ(0, Varnholt_Close(&handle));
    EXPECT_LT(SecondsSince(start), 1.0);
    EXPECT_EQ(nullptr, handle);
    EXPECT_TRUE(net.OpenSockets().empty());
    EXPECT_EQ(0u, recorder.Events().size());
}

TEST_F(LifecycleTest, FailedCreationLeavesNothingBehind)
{
    struct Case {
        const char *what;
        NetCall op;
        int nth;
        int32_t code;
    } cases[] = {
        {"list not obtained", NetCall::GetAdaptersInfo, 1, 31},
        {"second socket", NetCall::Socket, 2, 10024},
        {"broadcast option", NetCall::SetSockOpt, 3, 10042},  // the second socket's first option
        {"bind in use", NetCall::Bind, 2, 10048},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeNet fresh;
        fresh.Install();
        fresh.AddAdapter(NetAdapterTypeEthernet, {"198.18.0.1"});
        fresh.AddAdapter(NetAdapterTypeEthernet, {"198.19.0.1"});
        fresh.Fail(c.op, c.nth, c.code);
        CreateParams params = {};
        void *variable = &params;  // any value: it must stay as it was
        EXPECT_EQ(-1, Varnholt_Create(&variable, &params));
        EXPECT_EQ(static_cast<void *>(&params), variable);
        EXPECT_TRUE(fresh.OpenSockets().empty());
        fresh.Uninstall();
    }
    net.Install();
}

// An instance serves at most 20 adapter slots, and the slots are counted
// from the list's size, so the room that extra addresses take counts too.
TEST_F(LifecycleTest, CreationRefusesMoreThanTwentySlots)
{
    struct Case {
        const char *what;
        int adapters;
        uint32_t reportedSize;  // 0: one record of each adapter
        int32_t result;
    } cases[] = {
        {"twenty adapters", 20, 0, 0},
        {"twenty-one adapters", 21, 0, -1},
        {"two adapters whose addresses take the room of twenty-one", 2, 21 * NetAdapterRecordSize, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeNet fresh;
        fresh.Install();
        for (int k = 0; k < c.adapters; ++k)
            fresh.AddAdapter(NetAdapterTypeEthernet, {"198.18.0." + std::to_string(k + 1)});
        if (c.reportedSize != 0)
            fresh.SetReportedSize(c.reportedSize);
        CreateParams params = {};
        params.localPort = 10001;
        void *variable = &params;  // any value: a failure leaves it as it was
        EXPECT_EQ(c.result, Varnholt_Create(&variable, &params));
        if (c.result == 0) {
            EXPECT_EQ(c.adapters, static_cast<int>(fresh.OpenSockets().size()));
            EXPECT_EQ(0, Varnholt_Close(&variable));
        } else {
            EXPECT_EQ(static_cast<void *>(&params), variable);
        }
        EXPECT_TRUE(fresh.OpenSockets().empty());
        fresh.Uninstall();
    }
    net.Install();
}

TEST_F(LifecycleTest, NullArgumentsAreRefused)
{
    CreateParams params = {};
    void *variable = nullptr;
    EXPECT_EQ(-1, Varnholt_Create(nullptr, &params));
    EXPECT_EQ(-1, Varnholt_Create(&variable, nullptr));
    EXPECT_EQ(-1, Varnholt_Close(nullptr));
    EXPECT_EQ(-1, Varnholt_Close(&variable));
    Create();
    EXPECT_EQ(-1, Varnholt_SetCallback(handle, 1, nullptr));
    EXPECT_EQ(-1, Varnholt_DiscoveryByMAC(handle, nullptr));
    EXPECT_EQ(0, net.Count(NetCall::Socket) - 2);  // nothing more was opened
}

// ---- The worker's states ------------------------------------------------

TEST_F(LifecycleTest, StopThenCloseEndsTheWorkerWithoutForcing)
{
    Create();
    ASSERT_EQ(0, Varnholt_Start(handle));
    ASSERT_EQ(0, Varnholt_Stop(handle));
    Clock::time_point start = Clock::now();
    EXPECT_EQ(0, Varnholt_Close(&handle));
    // A forced end would take 3 s at least; the stop needs one pass.
    EXPECT_LT(SecondsSince(start), 2.5);
    std::vector<RecordedEvent> events = recorder.Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(EventWorkerStopped, events[0].code);
    EXPECT_EQ(UserValue, events[0].userValue);
    EXPECT_NE(nullptr, events[0].data);  // the handle, checked below by value
}

TEST_F(LifecycleTest, StoppedEventCarriesTheHandle)
{
    Create();
    ASSERT_EQ(0, Varnholt_Start(handle));
    ASSERT_EQ(0, Varnholt_Stop(handle));
    ASSERT_TRUE(recorder.WaitFor(EventWorkerStopped, 1, 5));
    EXPECT_EQ(handle, recorder.Events()[0].data);
}

TEST_F(LifecycleTest, StartIsRefusedWhileAThreadIsHeldUntilAForcedStop)
{
    Create();
    ASSERT_EQ(0, Varnholt_Start(handle));
    EXPECT_EQ(-1, Varnholt_Start(handle));  // running
    ASSERT_EQ(0, Varnholt_Stop(handle));
    ASSERT_TRUE(recorder.WaitFor(EventWorkerStopped, 1, 5));
    EXPECT_EQ(-1, Varnholt_Start(handle));  // ended, still held

    // A full queue turns a stop into a forced one, which releases the
    // ended thread at once; the next start gets a new worker, and it
    // carries out the commands that waited.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(0, Varnholt_Discovery(handle));
    Clock::time_point start = Clock::now();
    EXPECT_EQ(-2, Varnholt_Stop(handle));
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(0, Instance()->running.load());
    net.ClearCalls();
    ASSERT_EQ(0, Varnholt_Start(handle));
    EXPECT_TRUE(WaitForSends(2 * 3 * 2, 5));  // two discoveries at least, three copies per socket
    ASSERT_EQ(0, Varnholt_Stop(handle));
    EXPECT_TRUE(recorder.WaitFor(EventWorkerStopped, 2, 5));
}

TEST_F(LifecycleTest, StopBeforeStartEndsTheFirstPass)
{
    Create();
    ASSERT_EQ(0, Varnholt_Stop(handle));
    net.ClearCalls();
    ASSERT_EQ(0, Varnholt_Start(handle));
    ASSERT_TRUE(recorder.WaitFor(EventWorkerStopped, 1, 5));
    EXPECT_EQ(0, net.Count(NetCall::Select));
    EXPECT_EQ(0, net.Count(NetCall::SendTo));
}

TEST_F(LifecycleTest, TenCommandsWaitAndTheEleventhIsRefused)
{
    Create();
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(0, i % 2 ? Varnholt_Discovery(handle) : Varnholt_DiscoveryByMAC(handle, "001122334455"));
    EXPECT_EQ(-2, Varnholt_Discovery(handle));
    EXPECT_EQ(-2, Varnholt_DiscoveryByMAC(handle, "001122334455"));
    // No thread was ever started: the forced path returns at once.
    Clock::time_point start = Clock::now();
    EXPECT_EQ(-2, Varnholt_Stop(handle));
    EXPECT_LT(SecondsSince(start), 1.0);
}

TEST_F(LifecycleTest, CommandsQueuedBeforeTheStartRunInOrder)
{
    Create();
    ASSERT_EQ(0, Varnholt_DiscoveryByMAC(handle, "001122334455"));
    ASSERT_EQ(0, Varnholt_Discovery(handle));
    ASSERT_EQ(0, Varnholt_Stop(handle));
    ASSERT_EQ(0, Varnholt_Start(handle));
    ASSERT_TRUE(recorder.WaitFor(EventWorkerStopped, 1, 5));
    // Three copies from each of the two sockets, the named device first.
    EXPECT_EQ(std::vector<size_t>({13, 13, 13, 13, 13, 13, 5, 5, 5, 5, 5, 5}), RequestLengths());
}

TEST_F(LifecycleTest, SetCallbackWithNullKeepsTheEarlierOne)
{
    Create();
    EXPECT_EQ(-1, Varnholt_SetCallback(handle, 7, nullptr));
    ASSERT_EQ(0, Varnholt_Start(handle));
    ASSERT_EQ(0, Varnholt_Stop(handle));
    ASSERT_TRUE(recorder.WaitFor(EventWorkerStopped, 1, 5));
    EXPECT_EQ(UserValue, recorder.Events()[0].userValue);
}

// ---- The worker loop ----------------------------------------------------

// The host's text reaches the request through the command: at most 12
// characters up to the first NUL, then the worker's rule on the first four.
TEST_F(LifecycleTest, MacTextDecidesTheRequest)
{
    struct Case {
        const char *what;
        std::vector<char> macText;  // the host's bytes, exactly as many as given
        size_t length;              // request length
        std::vector<uint8_t> filter;
    } cases[] = {
        {"twelve digits", {'0', '0', '1', '1', '2', '2', '3', '3', '4', '4', '5', '5'}, 13,
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"more than twelve", {'A', 'A', 'B', 'B', 'C', 'C', 'D', 'D', 'E', 'E', 'F', 'F', '9', 0}, 13,
         {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"short text", {'A', 'B', 'C', 0}, 5, {0, 0, 0, 0, 0, 0}},
        {"eleven digits", {'0', '0', '1', '1', '2', '2', '3', '3', '4', '4', '5', 0}, 5, {0, 0, 0, 0, 0, 0}},
        {"twelve zero digits", std::vector<char>(12, '0'), 5, {0, 0, 0, 0, 0, 0}},
        {"empty", {0}, 5, {0, 0, 0, 0, 0, 0}},
    };
    Create();
    ASSERT_EQ(0, Varnholt_Start(handle));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        net.ClearCalls();
        // A heap copy of exactly the host's bytes: reading past them is a fault.
        char *text = static_cast<char *>(std::malloc(c.macText.size()));
        std::memcpy(text, c.macText.data(), c.macText.size());
        ASSERT_EQ(0, Varnholt_DiscoveryByMAC(handle, text));
        std::free(text);
        ASSERT_TRUE(WaitForSends(6, 5));
        EXPECT_EQ(std::vector<size_t>(6, c.length), RequestLengths());
    }
    ASSERT_EQ(0, Varnholt_Stop(handle));
    ASSERT_TRUE(recorder.WaitFor(EventWorkerStopped, 1, 5));
}

// Commands put straight into the queue show the worker's own rule: zero
// in the first four characters names no device, whatever follows, and the
// text ends at its first NUL.
TEST_F(LifecycleTest, WorkerReadsTheFirstFourCharactersAndTheNul)
{
    struct Case {
        const char *what;
        char macText[12];
        size_t length;
    } cases[] = {
        {"zero first four", {0, 0, 0, 0, 'A', 'A', 'B', 'B', 'C', 'C', 'D', 'D'}, 5},
        {"NUL among the last eight", {'0', '0', '1', '1', 0, '2', '3', '3', '4', '4', '5', '5'}, 5},
        {"no NUL at all", {'0', '0', '1', '1', '2', '2', '3', '3', '4', '4', '5', '5'}, 13},
    };
    Create();
    ASSERT_EQ(0, Varnholt_Start(handle));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        net.ClearCalls();
        WorkerCommand command = {};
        command.code = CommandDiscover;
        std::memcpy(command.macText, c.macText, sizeof command.macText);
        ASSERT_EQ(0, CommandQueue_Put(Instance()->commandQueue, &command));
        ASSERT_TRUE(WaitForSends(6, 5));
        EXPECT_EQ(std::vector<size_t>(6, c.length), RequestLengths());
    }
    ASSERT_EQ(0, Varnholt_Stop(handle));
    ASSERT_TRUE(recorder.WaitFor(EventWorkerStopped, 1, 5));
}

TEST_F(LifecycleTest, FailedRequestIsReportedOnceAndPollingGoesOn)
{
    Create();
    FakeReply reply;
    reply.name = "after the failure";
    net.Deliver(Instance()->sockets[1], FakeReplyBytes(reply), "198.19.0.9", 10000);
    net.Fail(NetCall::SendTo, 1, 10050);  // network down, not would-block
    ASSERT_EQ(0, Varnholt_Discovery(handle));
    ASSERT_EQ(0, Varnholt_Start(handle));
    ASSERT_TRUE(recorder.WaitFor(EventDeviceFound, 1, 5));
    ASSERT_EQ(0, Varnholt_Stop(handle));
    ASSERT_TRUE(recorder.WaitFor(EventWorkerStopped, 1, 5));

    std::vector<RecordedEvent> events = recorder.Events();
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(EventSendFailed, events[0].code);
    EXPECT_EQ(nullptr, events[0].data);
    EXPECT_EQ(EventDeviceFound, events[1].code);
    EXPECT_STREQ("after the failure", events[1].report.name);
    EXPECT_EQ(EventWorkerStopped, events[2].code);
    // The request stopped at the first failure: one send, the failed one,
    // then the acknowledgement of the device.
    std::vector<size_t> lengths = RequestLengths();
    ASSERT_EQ(2u, lengths.size());
}

TEST_F(LifecycleTest, IdleWorkerPollsAboutEvery120Milliseconds)
{
    Create();
    ASSERT_EQ(0, Varnholt_Start(handle));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int before = net.Count(NetCall::Select);
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    int polls = net.Count(NetCall::Select) - before;
    double expected = SecondsSince(start) / 0.120;
    // Wide bounds: the pause and the command wait set the pace, not the machine.
    EXPECT_GT(polls, expected * 0.4);
    EXPECT_LT(polls, expected * 1.3);
    ASSERT_EQ(0, Varnholt_Stop(handle));
    ASSERT_TRUE(recorder.WaitFor(EventWorkerStopped, 1, 5));
}

// The slow path, in virtual time: Close of a running worker waits 5 s, then
// forces the end (3 s more), and the forced worker raises nothing. (Both
// waits in real time: CallbackLifetimeTest's slow callback.)
TEST_F(LifecycleTest, CloseOfARunningWorkerForcesItsEnd)
{
    UseFastClock();
    Create();
    ASSERT_EQ(0, Varnholt_Start(handle));
    std::this_thread::sleep_for(std::chrono::milliseconds(FastClock::RealMilliseconds(100)));
    const uint32_t start = FastClock::Now();
    EXPECT_EQ(0, Varnholt_Close(&handle));
    const uint32_t elapsed = FastClock::Now() - start;
    EXPECT_GT(elapsed, 7500u);
    EXPECT_LT(elapsed, 60000u);
    EXPECT_EQ(nullptr, handle);
    EXPECT_EQ(0u, recorder.Count(EventWorkerStopped));
    EXPECT_TRUE(net.OpenSockets().empty());
}

TEST_F(LifecycleTest, FullQueueForcesARunningWorkerToEnd)
{
    Create();
    ASSERT_EQ(0, Varnholt_Start(handle));
    // The worker takes one command a pass; put until the queue refuses.
    int refused = 0;
    for (int i = 0; i < 40 && refused == 0; ++i)
        refused = Varnholt_Discovery(handle) == -2;
    ASSERT_TRUE(refused);
    EXPECT_EQ(-2, Varnholt_Stop(handle));
    EXPECT_EQ(0, Instance()->running.load());
    EXPECT_EQ(0u, recorder.Count(EventWorkerStopped));
    // Forced, so a new worker may start; it carries out what still waits,
    // a command a pass, so there is soon room for a stop again.
    ASSERT_EQ(0, Varnholt_Start(handle));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(0, Varnholt_Stop(handle));
    EXPECT_TRUE(recorder.WaitFor(EventWorkerStopped, 1, 5));
}

// Host threads queue commands at once while the worker runs and the host
// replaces the callback; the sanitizer builds look for races here.
TEST_F(LifecycleTest, HostThreadsQueueCommandsAtOnce)
{
    UseFastClock();
    Create();
    ASSERT_EQ(0, Varnholt_Start(handle));
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                int32_t result = t == 3 && i == 29  ? Varnholt_Stop(handle)
                                 : i % 3 == 0      ? Varnholt_DiscoveryByMAC(handle, "AABBCCDDEEFF")
                                                   : Varnholt_Discovery(handle);
                if (result != 0 && result != -2)
                    unexpected.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    for (int i = 0; i < 50; ++i)
        Varnholt_SetCallback(handle, UserValue, EventRecorder::Callback);
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(0, unexpected.load());
    EXPECT_EQ(0, Varnholt_Close(&handle));
    for (const RecordedEvent &event : recorder.Events())
        EXPECT_EQ(UserValue, event.userValue);
}

// Busy for a few microseconds, too short for a sleep to measure.
void SpinFor(int microseconds)
{
    Clock::time_point end = Clock::now() + std::chrono::microseconds(microseconds);
    while (Clock::now() < end) {
    }
}

// One host thread starts while another forces the stop (the queue full of
// discoveries) of an instance that is Forced already, in rounds, the start
// or the stop up to about 0.1 ms later, a little more each round. The two calls take turns, so each round ends
// in one of three ways: a worker runs and carries out the waiting commands,
// or the instance is Forced again, where a start succeeds, or the start's
// worker made room for the stop, which it then takes. A start that
// returned 0 for a worker that ended at once, with every later start
// refused, fails the round; the thread sanitizer build looks for races
// between the two calls. In virtual time, so that a round's commands and
// waits pass quickly.
TEST_F(LifecycleTest, StartRacingAForcedStopLeavesAWorkerOrAStartableInstance)
{
    Watchdog watchdog(280);
    UseFastClock();
    Create();
    ASSERT_EQ(0, Varnholt_Start(handle));
    ASSERT_EQ(0, Varnholt_Stop(handle));
    ASSERT_TRUE(recorder.WaitFor(EventWorkerStopped, 1, 10));
    enum { Rounds = 100, Delays = 12 };
    int startsFirst = 0;
    for (int round = 0; round < Rounds; ++round) {
        // Ended; a forced stop alone makes it Forced, with no room for a stop.
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(0, Varnholt_Discovery(handle)) << "round " << round;
        ASSERT_EQ(-2, Varnholt_Stop(handle)) << "round " << round;
        const size_t stoppedBefore = recorder.Count(EventWorkerStopped);
        net.ClearCalls();

        std::atomic<int> ready{0};
        std::atomic<int32_t> stopResult{1};
        std::thread stopper([&] {
            ready.fetch_add(1);
            for (int spin = 0; spin < 100000000 && ready.load() < 2; ++spin) {
            }
            if (round % 2 == 1)
                SpinFor(round / 2 % Delays * 10);
            stopResult.store(Varnholt_Stop(handle));
        });
        ready.fetch_add(1);
        for (int spin = 0; spin < 100000000 && ready.load() < 2; ++spin) {
        }
        if (round % 2 == 0)
            SpinFor(round / 2 % Delays * 10);
        const int32_t started = Varnholt_Start(handle);
        stopper.join();
        if (stopResult.load() == 0) {
            // The start came first, and its worker made room for the stop.
            ASSERT_EQ(0, started) << "round " << round;
            ASSERT_TRUE(recorder.WaitFor(EventWorkerStopped, stoppedBefore + 1, 20)) << "round " << round;
            continue;
        }
        ASSERT_EQ(-2, stopResult.load()) << "round " << round;

        const int32_t again = Varnholt_Start(handle);
        if (again != 0) {
            ASSERT_EQ(0, started) << "round " << round << ": every start refused after the forced stop";
            ++startsFirst;
        }
        // A worker runs: it sends the waiting discoveries, which frees room
        // for the stop, and it raises nothing until it takes that stop.
        ASSERT_TRUE(WaitForSends(1, 10)) << "round " << round << ": no worker runs; the starts returned " << started
                                         << " and " << again;
        ASSERT_EQ(stoppedBefore, recorder.Count(EventWorkerStopped)) << "round " << round;
        EXPECT_EQ(1, Instance()->running.load());
        ASSERT_EQ(0, Varnholt_Stop(handle));
        ASSERT_TRUE(recorder.WaitFor(EventWorkerStopped, stoppedBefore + 1, 20)) << "round " << round;
    }
    std::printf("rounds in which the start got the worker that ran on: %d of %d\n", startsFirst,
                static_cast<int>(Rounds));
}

}  // namespace
