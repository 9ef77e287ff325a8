// The counter functions behind the millisecond clock, on CLOCK_MONOTONIC
// (Linux).
#include <time.h>

#include "runtime/runtime.h"
#include "runtime/runtime_sys.h"
#include "runtime/sys_posix.h"

namespace {

// The monotonic clock in nanoseconds plays the performance counter.
int32_t QueryFrequency(int64_t *countsPerSecond)
{
    *countsPerSecond = 1000000000;
    return 1;
}

void QueryCounter(int64_t *count)
{
    timespec now = Posix_MonotonicNow();
    *count = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

uint32_t TickCount(void)
{
    timespec now = Posix_MonotonicNow();
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

}  // namespace

const ClockOps Clock_PlatformOps = {QueryFrequency, QueryCounter, TickCount, nullptr, nullptr};
