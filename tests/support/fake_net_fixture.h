// The fixture of the unit tests over the fake network: the fake installed,
// a fresh control instance, and the fake clocks at hand.
#ifndef VARNHOLT_TESTS_SUPPORT_FAKE_NET_FIXTURE_H
#define VARNHOLT_TESTS_SUPPORT_FAKE_NET_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/instance.h"
#include "support/fake_clock.h"
#include "support/fake_net.h"

// A fixture with the fake installed and a fresh instance: every slot -1,
// socketCount 0, localPort 0. TearDown restores the platform's layer and
// clock.
class FakeNetTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Fixes the clock readings that the code under test will see.
    void UseClock(const std::vector<uint32_t> &readings) { clock.Install(readings); }
    // Runs the library's pauses and time limits in virtual time.
    void UseFastClock() { fastClock.Install(); }
    // Puts a fresh fake socket into a slot, raises socketCount to cover it
    // and returns the socket.
    NetSocket PlaceSocket(int32_t slot, const std::string &ip = "198.18.0.1");

    FakeNet net;
    FakeClock clock;
    FastClock fastClock;
    ControlInstance instance{};
};

#endif
