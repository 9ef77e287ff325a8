// The millisecond clock: the performance counter divided by its counts per
// millisecond, calibrated once for the whole process on the first reading,
// or the tick count where the counter cannot serve; and the seam through
// which every pause and time limit of the runtime layer passes.
#include <atomic>

#include "runtime/runtime.h"
#include "runtime/runtime_sys.h"

namespace {

// A pointer to a constant is constant-initialised, so the clock can be read
// from any static initialiser.
const ClockOps *currentOps = &Clock_PlatformOps;
ClockOps replacedOps;

// Both values change at most once, on the first reading. Threads that make
// their first reading at the same moment each compute the same quotient
// from a frequency of their own and store only that, so the race is
// harmless; each value is stored and read as one unit.
std::atomic<int32_t> useCounter{1};
std::atomic<int64_t> countsPerMillisecond{0};

}  // namespace

void Clock_Milliseconds(uint32_t *reading)
{
    int64_t perMillisecond = countsPerMillisecond.load(std::memory_order_relaxed);
    if (useCounter.load(std::memory_order_relaxed) != 0 && perMillisecond == 0) {
        int64_t frequency = 0;
        if (currentOps->queryFrequency(&frequency) != 0)
            perMillisecond = frequency / 1000;
        // A counter that cannot be read, or that counts fewer than 1000
        // times a second, cannot give milliseconds: the tick count serves
        // from now on.
        if (perMillisecond <= 0)
            useCounter.store(0, std::memory_order_relaxed);
        else
            countsPerMillisecond.store(perMillisecond, std::memory_order_relaxed);
    }
    if (useCounter.load(std::memory_order_relaxed) != 0 && perMillisecond > 0) {
        int64_t count = 0;
        currentOps->queryCounter(&count);
        *reading = static_cast<uint32_t>(static_cast<uint64_t>(count / perMillisecond));
        return;
    }
    *reading = currentOps->tickCount();
}

void Clock_Sleep(uint32_t milliseconds)
{
    if (currentOps->sleep != nullptr)
        currentOps->sleep(milliseconds);
    else
        Sys_Sleep(milliseconds);
}

int32_t Clock_Wait(ClockWaitBody body, void *object, uint32_t milliseconds)
{
    if (currentOps->wait != nullptr)
        return currentOps->wait(body, object, milliseconds);
    return body(object, milliseconds);
}

void Clock_SetOps(const ClockOps *ops)
{
    if (ops == nullptr) {
        currentOps = &Clock_PlatformOps;
    } else {
        replacedOps = *ops;
        currentOps = &replacedOps;
    }
    useCounter.store(1, std::memory_order_relaxed);
    countsPerMillisecond.store(0, std::memory_order_relaxed);
}
