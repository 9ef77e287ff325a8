// What a host may rely on about its callback, over the fake network layer,
// with the callbacks a slow or careless host writes: one that outlives the
// waits of Close and of a forced stop, one that acknowledges a device while
// the stop is forced, one that stops its own instance, and two host threads
// that replace the callback at once. Each test runs under a watchdog, so a
// hang fails it instead of holding the suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/instance.h"
#include "protocol/codec.h"
#include "runtime/runtime_sys.h"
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

template <typename Condition>
bool WaitUntil(Condition condition, double seconds)
{
    Clock::time_point start = Clock::now();
    while (!condition() && SecondsSince(start) < seconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return condition();
}

// Tries a start until it returns 0, for a bounded time; its last result.
int32_t StartWithin(void *handle, double seconds)
{
    Clock::time_point start = Clock::now();
    int32_t result = Varnholt_Start(handle);
    while (result != 0 && SecondsSince(start) < seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        result = Varnholt_Start(handle);
    }
    return result;
}

// What the host keeps behind its user value. It lives on the heap, and the
// tests free it as soon as Varnholt_Close has returned, as the hosts' guide
// allows: a callback that touched it later would be a use after free, which
// the address sanitizer build reports.
struct HostState {
    enum Action { Nothing, Acknowledge, StopOwnInstance };

    std::atomic<int> inside{0};  // callbacks running now
    std::atomic<int> mostAtOnce{0};
    std::atomic<int> reports{0};
    std::atomic<int> finished{0};  // callbacks that ran to their end
    std::atomic<int> stoppedEvents{0};

    // What the callback of the first report does: it sleeps, takes the
    // action, then sleeps again.
    int sleepBeforeMs = 0;
    Action action = Nothing;
    int sleepAfterMs = 0;
    int speedup = 1;  // FastClock::Speedup when the test runs in virtual time
    void *handle = nullptr;
    NetSocket socket = NoSocket;  // Acknowledge: the socket and the device
    NetAddress device = {};
    std::atomic<bool> actionTaken{false};
    std::atomic<int32_t> actionResult{1};
    std::atomic<double> actionSeconds{-1};
};

void Sleep(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int32_t FillQueue(void *handle)
{
    int32_t result = 0;
    for (int i = 0; i < 20 && result == 0; ++i)
        result = Varnholt_Discovery(handle);
    return result;
}

void TakeAction(HostState *state)
{
    Clock::time_point start = Clock::now();
    int32_t result = 0;
    if (state->action == HostState::Acknowledge) {
        result = VarnholtReplyACK(state->handle, state->socket, &state->device);
    } else if (state->action == HostState::StopOwnInstance) {
        FillQueue(state->handle);
        result = Varnholt_Stop(state->handle);
    }
    state->actionResult.store(result);
    state->actionSeconds.store(SecondsSince(start));
    state->actionTaken.store(true);
}

// noexcept, as a C++ host may well declare it: nothing may unwind through it.
void VARNHOLT_CALL OnEvent(uintptr_t userValue, int32_t code, void *) noexcept
{
    HostState *state = reinterpret_cast<HostState *>(userValue);
    const int now = state->inside.fetch_add(1) + 1;
    int most = state->mostAtOnce.load();
    while (now > most && !state->mostAtOnce.compare_exchange_weak(most, now)) {
    }
    if (code == EventDeviceFound && state->reports.fetch_add(1) == 0) {
        Sleep(state->sleepBeforeMs / state->speedup);
        if (state->action != HostState::Nothing)
            TakeAction(state);
        Sleep(state->sleepAfterMs / state->speedup);
    }
    if (code == EventWorkerStopped)
        state->stoppedEvents.fetch_add(1);
    state->finished.fetch_add(1);
    state->inside.fetch_sub(1);
}

// One adapter; the host's state is made fresh for every test.
class CallbackLifetimeTest : public FakeNetTest {
protected:
    void SetUp() override
    {
        FakeNetTest::SetUp();
        net.AddAdapter(NetAdapterTypeEthernet, {"198.18.0.1"});
        state = new HostState;
    }

    void TearDown() override
    {
        if (handle != nullptr)
            Varnholt_Close(&handle);
        delete state;
        FakeNetTest::TearDown();
    }

    // Runs the test in virtual time; the callback's pauses scale with it.
    void UseVirtualTime()
    {
        UseFastClock();
        state->speedup = FastClock::Speedup;
    }

    // Virtual seconds since a reading of FastClock::Now().
    static double VirtualSecondsSince(uint32_t start) { return (FastClock::Now() - start) / 1000.0; }

    void Open()
    {
        CreateParams params = {};
        params.localPort = 10001;
        ASSERT_EQ(0, Varnholt_Create(&handle, &params));
        state->handle = handle;
        state->socket = Instance()->sockets[0];
        state->device = FakeAddress("198.18.0.9", 10000);
        ASSERT_EQ(0, Varnholt_SetCallback(handle, reinterpret_cast<uintptr_t>(state), OnEvent));
        ASSERT_EQ(0, Varnholt_Start(handle));
    }

    // Closes and frees the host's state right away, as a host may.
    void CloseAndFreeTheHostsState()
    {
        ASSERT_EQ(0, Varnholt_Close(&handle));
        delete state;
        state = nullptr;
    }

    ControlInstance *Instance() { return static_cast<ControlInstance *>(handle); }

    void DeliverReply(const char *name)
    {
        FakeReply reply;
        reply.name = name;
        net.Deliver(Instance()->sockets[0], FakeReplyBytes(reply), "198.18.0.9", 10000);
    }

    // Opens and delivers a reply whose callback stops its own instance and
    // then sleeps for sleepAfterMs.
    void DeliverToACallbackThatStopsItsOwnInstance(int sleepAfterMs)
    {
        state->action = HostState::StopOwnInstance;
        state->sleepAfterMs = sleepAfterMs;
        Open();
        if (HasFatalFailure())
            return;
        DeliverReply("stops its own instance");
    }

    // Opens, lets a reply's callback begin a sleep of sleepMs and closes at
    // once: the seconds Close took, or -1 when the callback did not begin.
    double CloseDuringASlowCallback(int sleepMs)
    {
        state->sleepBeforeMs = sleepMs;
        Open();
        DeliverReply("slow");
        if (!WaitUntil([&] { return state->reports.load() == 1; }, 5))
            return -1.0;
        Clock::time_point start = Clock::now();
        EXPECT_EQ(0, Varnholt_Close(&handle));
        return SecondsSince(start);
    }

    int AcknowledgementsSent()
    {
        int count = 0;
        for (const FakeCall &send : net.Sends())
            count += send.bytes.size() == 5 && send.bytes[0] == PacketAcknowledgement;
        return count;
    }

    HostState *state = nullptr;
    void *handle = nullptr;
};

// The slow path of Close, with a callback still running when its waits
// (5000 ms, then the forced stop's 3000 ms) have run out. Windows
// terminates the thread there, inside the callback, and has nothing to show.
TEST_F(CallbackLifetimeTest, CloseReturnsOnlyAfterASlowCallbackReturned)
{
    if (Thread_EndsAnywhere)
        GTEST_SKIP() << "the forced stop terminates the thread inside the callback here";
    Watchdog watchdog(90);
    const double closeSeconds = CloseDuringASlowCallback(9500);
    ASSERT_GE(closeSeconds, 0.0) << "the callback did not begin";
    const int finished = state->finished.load();
    const int inside = state->inside.load();
    delete state;
    state = nullptr;

    EXPECT_EQ(1, finished) << "Close returned while the callback still ran";
    EXPECT_EQ(0, inside);
    EXPECT_GT(closeSeconds, 7.5);  // both waits ran out first
    // The thread ended as the callback returned, with nothing more done.
    EXPECT_EQ(0, AcknowledgementsSent());
    if (finished != 1)
        Sleep(3000);  // lets the callback come back to the freed state, for the sanitizer to see
}

// The same slow path where the forced stop terminates the thread: Close
// returns once both waits have run out, long before the callback would
// have, and the callback never comes back. In real time, the one test of
// Close's waits on this platform.
TEST_F(CallbackLifetimeTest, CloseCutsOffASlowCallbackAfterItsWaits)
{
    if (!Thread_EndsAnywhere)
        GTEST_SKIP() << "the forced stop waits for the callback here";
    Watchdog watchdog(90);
    const double closeSeconds = CloseDuringASlowCallback(30000);
    ASSERT_GE(closeSeconds, 0.0) << "the callback did not begin";
    EXPECT_GT(closeSeconds, 7.5);   // both waits ran out first
    EXPECT_LT(closeSeconds, 25.0);  // and the callback's sleep did not
    EXPECT_EQ(0, state->finished.load());
    EXPECT_EQ(0, AcknowledgementsSent());
    delete state;
    state = nullptr;
}

// A forced stop (a full queue) while the callback sleeps past the 3000 ms
// wait, then a new start at once: the new worker's callbacks never overlap
// the old one's. In virtual time.
TEST_F(CallbackLifetimeTest, ForcedStopAndRestartNeverRunTwoCallbacksAtOnce)
{
    Watchdog watchdog(90);
    UseVirtualTime();
    state->sleepBeforeMs = 4500;
    Open();
    DeliverReply("first");
    ASSERT_TRUE(WaitUntil([&] { return state->reports.load() == 1; }, 5));
    ASSERT_EQ(-2, FillQueue(handle));

    const uint32_t start = FastClock::Now();
    EXPECT_EQ(-2, Varnholt_Stop(handle));
    const double stopSeconds = VirtualSecondsSince(start);
    EXPECT_GT(stopSeconds, 2.5);  // the forced stop's wait ran out
    EXPECT_EQ(0, Instance()->running.load());
    if (Thread_EndsAnywhere) {
        // Terminated inside the callback, which therefore never leaves it.
        EXPECT_EQ(0, state->finished.load());
        state->inside.fetch_sub(1);
    } else {
        EXPECT_EQ(1, state->finished.load()) << "Stop returned while the callback still ran";
    }

    ASSERT_EQ(0, Varnholt_Start(handle));
    DeliverReply("second");
    EXPECT_TRUE(WaitUntil([&] { return state->reports.load() == 2; }, 5));
    Sleep(400 / state->speedup);  // the new worker takes a queued command a pass: room for a stop
    EXPECT_EQ(0, Varnholt_Stop(handle));
    EXPECT_TRUE(WaitUntil([&] { return state->stoppedEvents.load() == 1; }, 5));
    EXPECT_EQ(1, state->mostAtOnce.load()) << "two callbacks ran at once";
    CloseAndFreeTheHostsState();
    if (!Thread_EndsAnywhere && stopSeconds < 4.0)
        Sleep(2000 / FastClock::Speedup);  // lets a callback that outlived Stop touch the freed state
}

// The callback acknowledges a device after the forced stop has asked its
// thread to end, on a send that would block, so the acknowledgement pauses
// 1 ms: that pause lies inside the host's code and must not end the thread.
// The callback is noexcept, so a thread ended there would abort the test.
// In virtual time.
TEST_F(CallbackLifetimeTest, AcknowledgementInsideTheCallbackDuringAForcedStop)
{
    if (Thread_EndsAnywhere)
        GTEST_SKIP() << "the forced stop terminates the thread inside the callback here";
    Watchdog watchdog(90);
    UseVirtualTime();
    state->sleepBeforeMs = 3800;
    state->action = HostState::Acknowledge;
    Open();
    DeliverReply("acknowledged by the host");
    ASSERT_TRUE(WaitUntil([&] { return state->reports.load() == 1; }, 5));
    net.FailFromNow(NetCall::SendTo, NetWouldBlock);
    ASSERT_EQ(-2, FillQueue(handle));

    EXPECT_EQ(-2, Varnholt_Stop(handle));
    EXPECT_TRUE(state->actionTaken.load());
    EXPECT_EQ(1, state->finished.load()) << "the rest of the callback did not run";
    EXPECT_EQ(0, state->actionResult.load());  // would block: counts as sent
    EXPECT_EQ(1, AcknowledgementsSent());      // the host's; the worker sent none after it
    if (!state->actionTaken.load())
        WaitUntil([&] { return state->actionTaken.load(); }, 3);
    CloseAndFreeTheHostsState();
}

// A callback that stops its own instance with a full queue, which the
// guide forbids: the stop cannot wait for its own thread, so it returns at
// once; the thread ends when the callback returns, and until then no new
// worker starts and Close waits.
TEST_F(CallbackLifetimeTest, CallbackThatForcesTheStopOfItsOwnInstance)
{
    Watchdog watchdog(90);
    DeliverToACallbackThatStopsItsOwnInstance(600);
    ASSERT_TRUE(WaitUntil([&] { return state->actionTaken.load(); }, 10));
    EXPECT_EQ(-2, state->actionResult.load());
    EXPECT_LT(state->actionSeconds.load(), 1.5);  // it waited for nothing
    EXPECT_EQ(-1, Varnholt_Start(handle));        // the thread is still held, in the callback

    Clock::time_point start = Clock::now();
    ASSERT_EQ(0, Varnholt_Close(&handle));
    const double closeSeconds = SecondsSince(start);
    EXPECT_EQ(1, state->finished.load()) << "Close returned while the callback still ran";
    // The thread ended as the callback returned: no more events, and no
    // acknowledgement of the report.
    EXPECT_EQ(1, state->reports.load());
    EXPECT_EQ(0, state->stoppedEvents.load());
    EXPECT_EQ(0, AcknowledgementsSent());
    EXPECT_LT(closeSeconds, 2.9);  // no wait of a forced stop ran out
}

// Two host threads replace the callback at once, in rounds, while a device
// keeps replying. Calling it from two threads is the host's mistake; it may
// cost a mismatched pair, never a worker that spins or a Close that hangs.
std::atomic<int> pairCalls{0};

void VARNHOLT_CALL PairA(uintptr_t, int32_t, void *) { pairCalls.fetch_add(1); }
void VARNHOLT_CALL PairB(uintptr_t, int32_t, void *) { pairCalls.fetch_add(1); }

TEST_F(CallbackLifetimeTest, TwoHostThreadsSettingTheCallbackAtOnce)
{
    Watchdog watchdog(120);
    Open();
    std::atomic<bool> writing{true};
    std::thread device([&] {
        for (int i = 0; i < 20000 && writing.load(); ++i) {
            if (net.Pending(Instance()->sockets[0]) == 0)
                DeliverReply("keeps replying");
            Sleep(5);
        }
    });
    enum { Rounds = 40, WritesPerThread = 20000 };
    bool even = true;
    for (int round = 0; round < Rounds && even; ++round) {
        std::atomic<int> ready{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < 2; ++t) {
            writers.emplace_back([&, t] {
                ready.fetch_add(1);
                for (int spin = 0; spin < 100000000 && ready.load() < 2; ++spin) {
                }
                for (int i = 0; i < WritesPerThread; ++i)
                    Varnholt_SetCallback(handle, t ? 0xB : 0xA, (i + t) % 2 ? PairB : PairA);
            });
        }
        for (std::thread &writer : writers)
            writer.join();
        even = Instance()->callbackSequence.load() % 2 == 0;
        EXPECT_TRUE(even) << "round " << round << " left the pair's sequence odd";
        Sleep(20);
    }
    EXPECT_GT(pairCalls.load(), 0);

    // One writer again: the next report reaches the pair it set.
    ASSERT_EQ(0, Varnholt_SetCallback(handle, reinterpret_cast<uintptr_t>(state), OnEvent));
    EXPECT_TRUE(WaitUntil([&] { return state->reports.load() >= 1; }, 5)) << "the worker delivers no more events";
    writing.store(false);
    device.join();
    ASSERT_EQ(0, Varnholt_Stop(handle));
    Clock::time_point start = Clock::now();
    CloseAndFreeTheHostsState();
    EXPECT_LT(SecondsSince(start), 4.5);  // the stop was taken, nothing forced
}

// After its callback forced the stop of its own instance and returned, the
// thread has ended, and a start succeeds with no further call: the
// instance is Forced. The new worker delivers reports.
TEST_F(CallbackLifetimeTest, StartSucceedsOnceTheCallbackThatForcedItsOwnStopReturned)
{
    Watchdog watchdog(90);
    DeliverToACallbackThatStopsItsOwnInstance(300);
    ASSERT_TRUE(WaitUntil([&] { return state->finished.load() == 1; }, 10));
    EXPECT_EQ(-2, state->actionResult.load());
    ASSERT_EQ(0, StartWithin(handle, 5)) << "Start still refused after the callback returned";
    DeliverReply("after the restart");
    EXPECT_TRUE(WaitUntil([&] { return state->reports.load() == 2; }, 5)) << "the new worker reports nothing";
    EXPECT_EQ(0, state->stoppedEvents.load());
    EXPECT_EQ(1, state->mostAtOnce.load());
    Sleep(400);  // room in the queue for a stop
    ASSERT_EQ(0, Varnholt_Stop(handle));
    EXPECT_TRUE(WaitUntil([&] { return state->stoppedEvents.load() == 1; }, 5));
    CloseAndFreeTheHostsState();
}

// Two instances whose callbacks, both running, fill the other's queue and
// force its stop. Neither stop may wait for the other's worker, which is
// inside its callback and waits in turn: both return -2 at once, each
// worker ends when its callback returns, and both instances start again.
struct CrossStop {
    void *own = nullptr;
    void *other = nullptr;
    std::atomic<int> *inside = nullptr;  // callbacks of the pair that have begun
    std::atomic<int> reports{0};
    std::atomic<int> finished{0};
    std::atomic<int32_t> stopResult{1};
    std::atomic<double> stopSeconds{-1};
};

void VARNHOLT_CALL OnCrossEvent(uintptr_t userValue, int32_t code, void *) noexcept
{
    CrossStop *pair = reinterpret_cast<CrossStop *>(userValue);
    if (code != EventDeviceFound || pair->reports.fetch_add(1) != 0) {
        pair->finished.fetch_add(1);
        return;
    }
    pair->inside->fetch_add(1);
    for (int i = 0; i < 5000 && pair->inside->load() < 2; ++i)
        Sleep(1);
    Clock::time_point start = Clock::now();
    FillQueue(pair->other);
    pair->stopResult.store(Varnholt_Stop(pair->other));
    pair->stopSeconds.store(SecondsSince(start));
    Sleep(200);  // the other callback is still inside too
    pair->finished.fetch_add(1);
}

TEST_F(CallbackLifetimeTest, CallbacksForcingEachOthersStopDoNotWaitForEachOther)
{
    Watchdog watchdog(90);
    std::atomic<int> inside{0};
    CrossStop pairs[2];
    void *handles[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        CreateParams params = {};
        params.localPort = static_cast<uint16_t>(10001 + i);
        ASSERT_EQ(0, Varnholt_Create(&handles[i], &params));
    }
    for (int i = 0; i < 2; ++i) {
        pairs[i].own = handles[i];
        pairs[i].other = handles[1 - i];
        pairs[i].inside = &inside;
        ASSERT_EQ(0, Varnholt_SetCallback(handles[i], reinterpret_cast<uintptr_t>(&pairs[i]), OnCrossEvent));
        ASSERT_EQ(0, Varnholt_Start(handles[i]));
    }
    FakeReply reply;
    reply.name = "answers both";
    for (void *handle : handles)
        net.Deliver(static_cast<ControlInstance *>(handle)->sockets[0], FakeReplyBytes(reply), "198.18.0.9", 10000);
    for (CrossStop &pair : pairs)
        ASSERT_TRUE(WaitUntil([&] { return pair.finished.load() == 1; }, 30)) << "a forced stop hung";
    for (CrossStop &pair : pairs) {
        EXPECT_EQ(-2, pair.stopResult.load());
        EXPECT_LT(pair.stopSeconds.load(), 2.9);  // no wait of a forced stop ran out
    }
    // Each worker ended as its callback returned; both instances are Forced.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0, StartWithin(handles[i], 5)) << "instance " << i;
        net.Deliver(static_cast<ControlInstance *>(handles[i])->sockets[0], FakeReplyBytes(reply), "198.18.0.9", 10000);
        EXPECT_TRUE(WaitUntil([&] { return pairs[i].reports.load() == 2; }, 5)) << "instance " << i;
    }
    for (void *&handle : handles) {
        Sleep(400);  // room in the queue for a stop
        EXPECT_EQ(0, Varnholt_Stop(handle));
        EXPECT_EQ(0, Varnholt_Close(&handle));
    }
}

}  // namespace
