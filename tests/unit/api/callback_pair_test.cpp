#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "core/instance.h"
#include "support/watchdog.h"

namespace {

// Each callback expects the user value it was registered with; a mix of an
// old callback with a new value, or the reverse, counts as torn.
std::atomic<int> torn{0};
std::atomic<int> calls{0};

void VARNHOLT_CALL CallbackA(uintptr_t userValue, int32_t, void *)
{
    calls.fetch_add(1, std::memory_order_relaxed);
    if (userValue != 0xA)
        torn.fetch_add(1, std::memory_order_relaxed);
}

void VARNHOLT_CALL CallbackB(uintptr_t userValue, int32_t, void *)
{
    calls.fetch_add(1, std::memory_order_relaxed);
    if (userValue != 0xB)
        torn.fetch_add(1, std::memory_order_relaxed);
}

TEST(CallbackPair, EventsNeverSeeATornPair)
{
    ControlInstance *instance = new ControlInstance();
    Instance_SetCallback(instance, 0xA, CallbackA);
    calls.store(0);
    torn.store(0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 200000 && !done.load(); ++i)
            Instance_SetCallback(instance, i % 2 ? 0xB : 0xA, i % 2 ? CallbackB : CallbackA);
    });
    for (int i = 0; i < 200000; ++i)
        Instance_RaiseEvent(instance, EventSendFailed, nullptr);
    done.store(true);
    writer.join();
    EXPECT_EQ(0, torn.load());
    EXPECT_EQ(200000, calls.load());
    delete instance;
}

// A writer that stops between its stores (a host may suspend or end its
// thread anywhere) leaves the sequence odd for good: the next event still
// reaches the callback, after a bounded wait, with the pair as it stands.
TEST(CallbackPair, SequenceLeftOddCostsAtMostAMismatchedPair)
{
    Watchdog watchdog(60);
    ControlInstance *instance = new ControlInstance();
    Instance_SetCallback(instance, 0xA, CallbackA);
    instance->callbackSequence.fetch_add(1);
    calls.store(0);
    torn.store(0);
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    Instance_RaiseEvent(instance, EventSendFailed, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(1, calls.load());
    EXPECT_EQ(0, torn.load());
    delete instance;
}

TEST(CallbackPair, NoCallbackDropsTheEvent)
{
    ControlInstance *instance = new ControlInstance();
    calls.store(0);
    Instance_RaiseEvent(instance, EventDeviceFound, instance);
    EXPECT_EQ(0, calls.load());
    delete instance;
}

}  // namespace
