#include "support/fake_clock.h"

#include <atomic>

#include "runtime/runtime_sys.h"

namespace {

FakeClock *activeClock = nullptr;
std::atomic<uint32_t> fastClockStart{0};

}  // namespace

// ---- FakeClock -------------------------------------------------------------

FakeClock::~FakeClock()
{
    Uninstall();
}

void FakeClock::Install(const std::vector<uint32_t> &readings)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readings_ = readings.empty() ? std::vector<uint32_t>{0} : readings;
        next_ = 0;
        reads_ = 0;
    }
    activeClock = this;
    installed_ = true;
    // Without a counter frequency the clock reads the tick count, which
    // this fake supplies.
    const ClockOps ops = {NoFrequency, NoCounter, Ticks, nullptr, nullptr};
    Clock_SetOps(&ops);
}

void FakeClock::Uninstall()
{
    if (!installed_)
        return;
    Clock_SetOps(nullptr);
    if (activeClock == this)
        activeClock = nullptr;
    installed_ = false;
}

int FakeClock::Reads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

uint32_t FakeClock::Ticks(void)
{
    FakeClock &clock = *activeClock;
    std::lock_guard<std::mutex> lock(clock.mutex_);
    ++clock.reads_;
    const uint32_t reading = clock.readings_[clock.next_];
    if (clock.next_ + 1 < clock.readings_.size())
        ++clock.next_;
    return reading;
}

int32_t FakeClock::NoFrequency(int64_t *)
{
    return 0;
}

void FakeClock::NoCounter(int64_t *count)
{
    *count = 0;
}

// ---- FastClock -------------------------------------------------------------

FastClock::~FastClock()
{
    Uninstall();
}

void FastClock::Install()
{
    fastClockStart.store(Clock_PlatformOps.tickCount());
    installed_ = true;
    // Without a counter frequency the clock reads the tick count.
    const ClockOps ops = {FakeClock::NoFrequency, FakeClock::NoCounter, Ticks, Sleep, Wait};
    Clock_SetOps(&ops);
}

void FastClock::Uninstall()
{
    if (!installed_)
        return;
    Clock_SetOps(nullptr);
    installed_ = false;
}

uint32_t FastClock::Now()
{
    return (Clock_PlatformOps.tickCount() - fastClockStart.load()) * Speedup;
}

uint32_t FastClock::RealMilliseconds(uint32_t virtualMilliseconds)
{
    if (virtualMilliseconds == WaitForever)
        return WaitForever;
    return (virtualMilliseconds + Speedup - 1) / Speedup;
}

uint32_t FastClock::Ticks(void)
{
    return Now();
}

// Also a pause of 0 goes to the platform's pause: on a worker thread it is
// where a forced stop ends the thread.
void FastClock::Sleep(uint32_t milliseconds)
{
    Sys_Sleep(RealMilliseconds(milliseconds));
}

int32_t FastClock::Wait(ClockWaitBody body, void *object, uint32_t milliseconds)
{
    return body(object, RealMilliseconds(milliseconds));
}
