#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/runtime_sys.h"
#include "support/watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls a condition for at most five seconds.
template <typename Condition>
bool Eventually(Condition condition)
{
    Clock::time_point start = Clock::now();
    while (!condition()) {
        if (MillisecondsSince(start) > 5000)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

enum : int32_t { NoReading = 1000 };

// What a body saw and what it is told; atomics, as the test thread reads
// them while the body runs.
struct Probe {
    std::atomic<int32_t> runs{0};
    std::atomic<int32_t> priorityAtStart{NoReading};
    std::atomic<bool> release{false};
    std::atomic<uint32_t> passes{0};
    std::atomic<uint32_t> afterHost{0};
    std::atomic<uint32_t> pausedInHost{0};
    std::atomic<WorkerThread *> thread{nullptr};  // the body's own object
    std::atomic<WorkerThread *> other{nullptr};   // the object StopsAnother stops
    std::atomic<int32_t> selfStop{1};
    std::atomic<long long> selfStopMs{-1};
};

uint32_t RecordAndWait(void *argument)
{
    Probe *probe = static_cast<Probe *>(argument);
    probe->priorityAtStart.store(Thread_CurrentPriority());
    probe->runs.fetch_add(1);
    while (!probe->release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 4242;
}

uint32_t RecordAndReturn(void *argument)
{
    Probe *probe = static_cast<Probe *>(argument);
    probe->priorityAtStart.store(Thread_CurrentPriority());
    probe->runs.fetch_add(1);
    return 17;
}

// The worker's shape: a loop whose only pause is the layer's own.
uint32_t KeepPausing(void *argument)
{
    Probe *probe = static_cast<Probe *>(argument);
    for (;;) {
        probe->passes.fetch_add(1);
        Clock_Sleep(10);
    }
}

// A loop that is held in the host's code until released. Once released,
// the host's code pauses through this layer before it returns, as a
// callback does that acknowledges a device on a send that would block.
uint32_t HeldByTheHost(void *argument)
{
    Probe *probe = static_cast<Probe *>(argument);
    for (;;) {
        probe->passes.fetch_add(1);
        WorkerThread_BeginHostCall();
        while (!probe->release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Clock_Sleep(1);
        probe->pausedInHost.fetch_add(1);
        WorkerThread_EndHostCall();
        probe->afterHost.fetch_add(1);
    }
}

// The host's code forces the stop of another object's thread (a callback
// that stops another instance), then returns, and the body ends.
uint32_t StopsAnother(void *argument)
{
    Probe *probe = static_cast<Probe *>(argument);
    WorkerThread_BeginHostCall();
    Clock::time_point start = Clock::now();
    probe->selfStop.store(WorkerThread_ForceStop(probe->other.load()));
    probe->selfStopMs.store(MillisecondsSince(start));
    WorkerThread_EndHostCall();
    return 0;
}

// The host's code forces the stop of its own thread (a callback that stops
// its own instance), then goes on.
uint32_t StopsItself(void *argument)
{
    Probe *probe = static_cast<Probe *>(argument);
    probe->passes.fetch_add(1);
    WorkerThread_BeginHostCall();
    Clock::time_point start = Clock::now();
    probe->selfStop.store(WorkerThread_ForceStop(probe->thread.load()));
    probe->selfStopMs.store(MillisecondsSince(start));
    Clock_Sleep(50);
    probe->pausedInHost.fetch_add(1);
    WorkerThread_EndHostCall();
    probe->afterHost.fetch_add(1);
    return 5;
}

// A loop that holds a lock of this layer for all of each pass but its
// pause (a pause of 0), as the worker holds the queue's lock (or the
// network layer's, or the heap's) for moments between its pauses.
struct LockHolder {
    Lock *lock = nullptr;
    std::atomic<uint32_t> passes{0};
};

uint32_t HoldsALockBetweenPauses(void *argument)
{
    LockHolder *holder = static_cast<LockHolder *>(argument);
    for (;;) {
        Lock_Enter(holder->lock);
        holder->passes.fetch_add(1);
        Clock::time_point start = Clock::now();
        while (MillisecondsSince(start) < 200) {
        }
        Lock_Leave(holder->lock);
        Clock_Sleep(0);
    }
}

WorkerThread *MakeThread(ThreadBody body, void *argument, int32_t level = 124)
{
    ThreadParams params = {1048576, argument, level, body};
    WorkerThread *thread = nullptr;
    EXPECT_EQ(WorkerThread_Create(&thread, &params), 0);
    return thread;
}

TEST(WorkerThreadPriority, LevelsMapOntoTheSevenWindowsPriorities)
{
    struct Case {
        int32_t level, priority;
    };
    const Case cases[] = {
        {0, -15},   {51, -15},  {52, -2},  {107, -2}, {108, -1}, {115, -1}, {116, 0}, {123, 0},
        {124, 1},   {131, 1},   {132, 2},  {187, 2},  {188, 15}, {255, 15},
        {300, 15},  {-1, 15},  // beyond the scale counts as its top
    };
    for (const Case &c : cases)
        EXPECT_EQ(WorkerThread_PriorityFromLevel(c.level), c.priority) << "level " << c.level;
}

TEST(WorkerThreadPriority, CreateStoresLevelsBeyondTheScaleAs255)
{
    struct Case {
        int32_t given, stored;
    };
    const Case cases[] = {{300, 255}, {-1, 255}, {256, 255}, {255, 255}, {124, 124}, {0, 0}};
    for (const Case &c : cases) {
        WorkerThread *thread = MakeThread(RecordAndReturn, nullptr, c.given);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(thread->priorityLevel, c.stored) << "level " << c.given;
        EXPECT_EQ(WorkerThread_PriorityFromLevel(thread->priorityLevel), c.stored == 255 ? 15 : WorkerThread_PriorityFromLevel(c.given));
        WorkerThread_Destroy(&thread);
    }
}

TEST(WorkerThreadPriority, NiceValuesFollowTheCreatorsAndStayInRange)
{
    struct Case {
        int32_t priority, creatorNice, nice;
    };
    const Case cases[] = {
        {-15, 0, 19}, {-2, 0, 10}, {-1, 0, 5},   {0, 0, 0},     {1, 0, -5},   {2, 0, -10}, {15, 0, -20},
        {0, 7, 7},    {1, 7, 2},   {-2, 15, 19}, {-15, -20, -1}, {2, -15, -20}, {15, 19, -1},
        {WorkerThread_PriorityFromLevel(300), 0, -20}, {WorkerThread_PriorityFromLevel(-1), 3, -17},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WorkerThread_NiceFromPriority(c.priority, c.creatorNice), c.nice)
            << "priority " << c.priority << " from nice " << c.creatorNice;
}

TEST(WorkerThreadPriority, BodySeesItsPriorityFromItsFirstInstruction)
{
    // Levels below normal are granted to every process and must be exact;
    // one above normal may be refused, and the thread then keeps its
    // creator's priority.
    const int32_t levels[] = {0, 60, 110, 120, 124, 255};
    int32_t creator = Thread_CurrentPriority();
    for (int32_t level : levels) {
        Probe probe;
        WorkerThread *thread = MakeThread(RecordAndReturn, &probe, level);
        ASSERT_EQ(WorkerThread_Start(thread), 0);
        ASSERT_EQ(WorkerThread_Wait(thread, 5000, nullptr), 0);
        int32_t priority = WorkerThread_PriorityFromLevel(level);
        int32_t expected = Thread_PriorityFor(priority, creator);
        int32_t seen = probe.priorityAtStart.load();
        if (priority <= 0)
            EXPECT_EQ(seen, expected) << "level " << level;
        else
            EXPECT_TRUE(seen == expected || seen == creator) << "level " << level << " saw " << seen;
        WorkerThread_Destroy(&thread);
    }
}

TEST(WorkerThreadState, NeverStartedObjectIsIdle)
{
    WorkerThread *thread = MakeThread(RecordAndReturn, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->handle, nullptr);
    EXPECT_EQ(thread->suspended.load(), 1);
    EXPECT_EQ(thread->result, 0u);
    EXPECT_EQ(thread->stackSize, 1048576u);

    uint32_t result = 77;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(WorkerThread_Wait(thread, 5000, &result), 0);
    EXPECT_LT(MillisecondsSince(start), 1000);
    EXPECT_EQ(result, 77u);  // not written
    EXPECT_EQ(WorkerThread_ForceStop(thread), -1);

    EXPECT_EQ(WorkerThread_Destroy(&thread), 0);
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(WorkerThread_Destroy(&thread), 0);
    EXPECT_EQ(WorkerThread_Destroy(nullptr), 0);
}

TEST(WorkerThreadState, StartIsRefusedWhileAThreadIsHeldUntilAForcedStop)
{
    Probe probe;
    WorkerThread *thread = MakeThread(RecordAndWait, &probe);
    ASSERT_EQ(WorkerThread_Start(thread), 0);
    void *first = thread->handle;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(thread->suspended.load(), 0);
    ASSERT_TRUE(Eventually([&] { return probe.runs.load() == 1; }));

    // Running: refused, and no second thread appears.
    EXPECT_EQ(WorkerThread_Start(thread), -1);
    EXPECT_EQ(thread->handle, first);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(probe.runs.load(), 1);

    // Ended: the body's value is there, and the ended thread still holds.
    probe.release.store(true);
    uint32_t result = 0;
    ASSERT_EQ(WorkerThread_Wait(thread, 5000, &result), 0);
    EXPECT_EQ(result, 4242u);
    EXPECT_EQ(thread->result, 4242u);
    EXPECT_EQ(WorkerThread_Start(thread), -1);
    EXPECT_EQ(thread->handle, first);

    // A forced stop releases the ended thread at once.
    Clock::time_point start = Clock::now();
    EXPECT_EQ(WorkerThread_ForceStop(thread), 0);
    EXPECT_LT(MillisecondsSince(start), 1500);
    EXPECT_EQ(thread->handle, nullptr);
    EXPECT_EQ(thread->suspended.load(), 1);
    EXPECT_EQ(WorkerThread_ForceStop(thread), -1);

    // Idle again: the body runs a second time.
    ASSERT_EQ(WorkerThread_Start(thread), 0);
    ASSERT_TRUE(Eventually([&] { return probe.runs.load() == 2; }));
    ASSERT_EQ(WorkerThread_Wait(thread, 5000, &result), 0);
    EXPECT_EQ(WorkerThread_Destroy(&thread), 0);
    EXPECT_EQ(thread, nullptr);
}

TEST(WorkerThreadState, WaitRunsOutOnABodyThatKeepsRunning)
{
    Probe probe;
    WorkerThread *thread = MakeThread(RecordAndWait, &probe);
    ASSERT_EQ(WorkerThread_Start(thread), 0);
    uint32_t result = 5;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(WorkerThread_Wait(thread, 200, &result), -1);
    long long waited = MillisecondsSince(start);
    EXPECT_GE(waited, 150);
    EXPECT_LT(waited, 3000);
    EXPECT_EQ(result, 5u);
    EXPECT_EQ(WorkerThread_Wait(thread, 0, &result), -1);

    probe.release.store(true);
    EXPECT_EQ(WorkerThread_Wait(thread, 5000, &result), 0);
    EXPECT_EQ(result, 4242u);
    WorkerThread_Destroy(&thread);
}

TEST(WorkerThreadState, PauseOnAWorkerThreadLastsItsTime)
{
    struct Pause {
        static uint32_t Body(void *argument)
        {
            Clock::time_point start = Clock::now();
            Clock_Sleep(100);
            *static_cast<long long *>(argument) = MillisecondsSince(start);
            return 0;
        }
    };
    long long paused = 0;
    WorkerThread *thread = MakeThread(Pause::Body, &paused);
    ASSERT_EQ(WorkerThread_Start(thread), 0);
    ASSERT_EQ(WorkerThread_Wait(thread, 5000, nullptr), 0);
    EXPECT_GE(paused, 90);
    EXPECT_LT(paused, 3000);
    WorkerThread_Destroy(&thread);
}

TEST(WorkerThreadState, HostCallHooksDoNothingOnOtherThreads)
{
    WorkerThread_BeginHostCall();
    WorkerThread_EndHostCall();
    Clock::time_point start = Clock::now();
    Clock_Sleep(20);
    EXPECT_GE(MillisecondsSince(start), 15);
}

// The two slow cases: each waits out the 3000 ms of a forced stop. Their
// probes last as long as the program, since a thread that is let go may
// outlive the test.
Probe &LastingProbe()
{
    static std::deque<Probe> &probes = *new std::deque<Probe>;  // never destroyed
    probes.emplace_back();
    return probes.back();
}

TEST(WorkerThreadForcedStop, BodyThatKeepsRunningEndsAfterTheWait)
{
    Probe &probe = LastingProbe();
    WorkerThread *thread = MakeThread(KeepPausing, &probe);
    ASSERT_EQ(WorkerThread_Start(thread), 0);
    ASSERT_TRUE(Eventually([&] { return probe.passes.load() > 2; }));

    Clock::time_point start = Clock::now();
    EXPECT_EQ(WorkerThread_ForceStop(thread), 0);
    long long waited = MillisecondsSince(start);
    EXPECT_GE(waited, 2900);
    EXPECT_LT(waited, 10000);
    EXPECT_EQ(thread->handle, nullptr);
    EXPECT_EQ(thread->suspended.load(), 1);

    uint32_t passes = probe.passes.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(probe.passes.load(), passes);  // no more of the body's work
    EXPECT_EQ(WorkerThread_Wait(thread, 0, nullptr), 0);  // holds nothing
    WorkerThread_Destroy(&thread);
}

// A thread inside the host's code cannot be ended there: the forced stop
// waits until the host's code returns, a pause inside it included, and the
// thread then ends without doing more of its body's work. Windows
// terminates the thread after the wait instead, wherever it is.
TEST(WorkerThreadForcedStop, DestroyWaitsForABodyHeldInTheHostsCode)
{
    Probe &probe = LastingProbe();
    WorkerThread *thread = MakeThread(HeldByTheHost, &probe);
    ASSERT_EQ(WorkerThread_Start(thread), 0);
    ASSERT_TRUE(Eventually([&] { return probe.passes.load() == 1; }));

    const long long releaseMs = 4500;
    std::thread host([&probe, releaseMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(releaseMs));
        probe.release.store(true);
    });
    Clock::time_point start = Clock::now();
    EXPECT_EQ(WorkerThread_Destroy(&thread), 0);
    long long waited = MillisecondsSince(start);
    host.join();
    EXPECT_EQ(thread, nullptr);
    EXPECT_GE(waited, 2900);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (Thread_EndsAnywhere) {
        EXPECT_LT(waited, releaseMs - 200);  // terminated after the wait
        EXPECT_EQ(probe.pausedInHost.load(), 0u);
    } else {
        EXPECT_GE(waited, releaseMs - 100) << "the forced stop returned while the host's code ran";
        EXPECT_EQ(probe.pausedInHost.load(), 1u) << "the pause inside the host's code ended the thread";
    }
    EXPECT_EQ(probe.afterHost.load(), 0u);
    EXPECT_EQ(probe.passes.load(), 1u);
}

// A thread outside the host's code that outlives the forced stop's wait
// ends at its next pause, not wherever it happens to be: ended while it
// held a lock, it would leave the lock held for good, and the next thread
// to take it (a host thread queueing a command) would wait for good.
TEST(WorkerThreadForcedStop, ThreadOutsideTheHostsCodeEndsWithNoLockHeld)
{
    Watchdog watchdog(60);
    // They outlive the test: a thread left waiting for the lock uses them.
    static LockHolder holder;
    static std::atomic<bool> entered;
    entered.store(false);
    holder.passes.store(0);
    ASSERT_EQ(Lock_Create(&holder.lock), 0);
    WorkerThread *thread = MakeThread(HoldsALockBetweenPauses, &holder);
    ASSERT_EQ(WorkerThread_Start(thread), 0);
    ASSERT_TRUE(Eventually([&] { return holder.passes.load() > 2; }));

    Clock::time_point start = Clock::now();
    EXPECT_EQ(WorkerThread_ForceStop(thread), 0);
    EXPECT_GE(MillisecondsSince(start), 2900);
    EXPECT_EQ(thread->handle, nullptr);
    const uint32_t passes = holder.passes.load();

    std::thread user([] {
        Lock_Enter(holder.lock);
        entered.store(true);
        Lock_Leave(holder.lock);
    });
    const bool free = Eventually([&] { return entered.load(); });
    if (free)
        user.join();
    else
        user.detach();  // waits for good on the lock the thread took with it
    EXPECT_TRUE(free) << "the thread ended holding the lock";
    EXPECT_EQ(holder.passes.load(), passes);  // no more of the body's work
    if (free)
        Lock_Destroy(&holder.lock);
    WorkerThread_Destroy(&thread);
}

// A forced stop cannot wait for its own thread: from the host's code on
// that thread it returns at once and keeps the thread, which ends when the
// host's code returns. Until a forced stop from outside releases it, the
// object holds it as an ended thread.
TEST(WorkerThreadForcedStop, StopFromTheThreadItselfEndsItAfterTheHostsCode)
{
    Probe &probe = LastingProbe();
    WorkerThread *thread = MakeThread(StopsItself, &probe);
    probe.thread.store(thread);
    ASSERT_EQ(WorkerThread_Start(thread), 0);
    ASSERT_TRUE(Eventually([&] { return probe.selfStopMs.load() >= 0; }));
    EXPECT_EQ(probe.selfStop.load(), 0);
    EXPECT_LT(probe.selfStopMs.load(), 1500);
    EXPECT_EQ(WorkerThread_Wait(thread, 5000, nullptr), 0);
    EXPECT_EQ(probe.pausedInHost.load(), 1u);  // the rest of the host's code ran
    EXPECT_EQ(probe.afterHost.load(), 0u);     // and nothing of the body after it
    EXPECT_NE(thread->handle, nullptr);
    EXPECT_EQ(WorkerThread_Start(thread), -1);

    Clock::time_point start = Clock::now();
    EXPECT_EQ(WorkerThread_ForceStop(thread), 0);
    EXPECT_LT(MillisecondsSince(start), 1500);
    EXPECT_EQ(thread->handle, nullptr);
    WorkerThread_Destroy(&thread);
}

// A forced stop from the host's code on another thread of this layer waits
// as usual for a thread outside the host's code (3000 ms, then it ends it),
// but never for one inside it: that one is asked to end when its host code
// returns and stays held, so two such threads never wait for each other.
TEST(WorkerThreadForcedStop, StopFromAnotherWorkerThreadNeverWaitsForTheHostsCode)
{
    Watchdog watchdog(60);
    struct Case {
        const char *name;
        ThreadBody body;
        bool inHostCode;
    };
    const Case cases[] = {
        {"held in the host's code", HeldByTheHost, true},
        {"pausing outside it", KeepPausing, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Probe &target = LastingProbe();
        Probe &stopper = LastingProbe();
        WorkerThread *stopped = MakeThread(c.body, &target);
        ASSERT_EQ(WorkerThread_Start(stopped), 0);
        ASSERT_TRUE(Eventually([&] { return target.passes.load() >= 1; }));
        stopper.other.store(stopped);
        WorkerThread *stopping = MakeThread(StopsAnother, &stopper);
        ASSERT_EQ(WorkerThread_Start(stopping), 0);
        ASSERT_EQ(WorkerThread_Wait(stopping, 10000, nullptr), 0) << "the stop waited for the host's code";
        EXPECT_EQ(stopper.selfStop.load(), 0);
        if (c.inHostCode) {
            EXPECT_LT(stopper.selfStopMs.load(), 1500);
            EXPECT_NE(stopped->handle, nullptr);
            EXPECT_NE(WorkerThread_Wait(stopped, 0, nullptr), 0);  // still in the host's code
            target.release.store(true);
            EXPECT_EQ(WorkerThread_Wait(stopped, 5000, nullptr), 0);
            EXPECT_EQ(target.pausedInHost.load(), 1u);  // the host's code ran to its end
            EXPECT_EQ(target.afterHost.load(), 0u);     // and nothing of the body after it
        } else {
            EXPECT_GE(stopper.selfStopMs.load(), 2900);  // the forced stop's wait ran out first
            EXPECT_EQ(stopped->handle, nullptr);
        }
        WorkerThread_Destroy(&stopping);
        WorkerThread_Destroy(&stopped);
    }
}

}  // namespace
