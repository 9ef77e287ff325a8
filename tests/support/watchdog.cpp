#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

enum { WatchdogExitCode = 3 };  // not 124, which timeout(1) gives

Watchdog::Watchdog(double seconds)
{
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "a test";
    thread_ = std::thread([this, seconds, name] {
        std::unique_lock<std::mutex> lock(mutex_);
        if (disarmed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; }))
            return;
        // The test is stuck: nothing can be unwound safely, so the program
        // ends here, with the reason where CTest shows it.
        std::fprintf(stderr, "watchdog: %s did not end within %.0f s; the test program stops here\n",
                     name.c_str(), seconds);
        std::fflush(stderr);
        std::fflush(stdout);
        std::_Exit(WatchdogExitCode);
    });
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    disarmed_.notify_all();
    thread_.join();
}
