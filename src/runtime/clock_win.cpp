// The counter functions behind the millisecond clock: the performance
// counter and the tick count of Windows.
#include <windows.h>

#include "runtime/runtime.h"
#include "runtime/runtime_sys.h"

namespace {

int32_t QueryFrequency(int64_t *countsPerSecond)
{
    LARGE_INTEGER frequency;
    if (!QueryPerformanceFrequency(&frequency))
        return 0;
    *countsPerSecond = frequency.QuadPart;
    return 1;
}

void QueryCounter(int64_t *count)
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    *count = counter.QuadPart;
}

uint32_t TickCount(void)
{
    return GetTickCount();
}

}  // namespace

const ClockOps Clock_PlatformOps = {QueryFrequency, QueryCounter, TickCount, nullptr, nullptr};
