// Clocks for the tests of timing, installed through Clock_SetOps in place
// of the platform's.
#ifndef VARNHOLT_TESTS_SUPPORT_FAKE_CLOCK_H
#define VARNHOLT_TESTS_SUPPORT_FAKE_CLOCK_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/runtime.h"

// A millisecond clock that gives the readings listed, one per reading, and
// the last one from then on. Installed through Clock_SetOps.
class FakeClock {
public:
    ~FakeClock();
    void Install(const std::vector<uint32_t> &readings);
    void Uninstall();
    int Reads() const;
    // The counter functions of a clock that has only a tick count.
    static int32_t NoFrequency(int64_t *countsPerSecond);
    static void NoCounter(int64_t *count);

private:
    static uint32_t Ticks(void);
    mutable std::mutex mutex_;
    std::vector<uint32_t> readings_;
    size_t next_ = 0;
    int reads_ = 0;
    bool installed_ = false;
};

// Virtual time for the tests of timing: a clock that runs Speedup times
// faster than real time. Its readings are real milliseconds times Speedup
// (counted from its installation), and every pause and time limit of the
// runtime layer (the worker's pass, the command wait, the waits of Close
// and of a forced stop) lasts its time divided by Speedup, so that every
// rule keeps its proportions. Installed through Clock_SetOps.
class FastClock {
public:
    enum { Speedup = 10 };
    ~FastClock();
    void Install();
    void Uninstall();
    // Virtual milliseconds since the installation.
    static uint32_t Now();
    // Real milliseconds of a virtual pause, at least 1 for a pause of 1 or more.
    static uint32_t RealMilliseconds(uint32_t virtualMilliseconds);

private:
    static uint32_t Ticks(void);
    static void Sleep(uint32_t milliseconds);
    static int32_t Wait(ClockWaitBody body, void *object, uint32_t milliseconds);
    bool installed_ = false;
};

#endif
