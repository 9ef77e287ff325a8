// A time limit for one test that may hang. When the limit runs out the
// test program ends at once with a message naming the test, so that a hang
// fails the run instead of holding the suite until CTest's own limit.
//
//   TEST(Area, MayHang) { Watchdog watchdog(60); ... }
#ifndef VARNHOLT_TESTS_SUPPORT_WATCHDOG_H
#define VARNHOLT_TESTS_SUPPORT_WATCHDOG_H

#include <condition_variable>
#include <mutex>
#include <thread>

class Watchdog {
public:
    explicit Watchdog(double seconds);
    ~Watchdog();  // disarms it
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex mutex_;
    std::condition_variable disarmed_;
    bool done_ = false;
    std::thread thread_;
};

#endif
