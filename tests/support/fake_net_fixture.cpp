/*
 * Empties the instance's sockets and installs the fake network before each test, then removes the
 * clocks and the network after it.
 */
#include "support/fake_net_fixture.h"

void FakeNetTest::SetUp()
{
    for (VarnholtSocket &slot : instance.sockets)
        slot = NoSocket;
    instance.socketCount = 0;
    instance.localPort = 0;
    net.Install();
}

void FakeNetTest::TearDown()
{
    fastClock.Uninstall();
    clock.Uninstall();
    net.Uninstall();
}

NetSocket FakeNetTest::PlaceSocket(int32_t slot, const std::string &ip)
{
    const NetSocket s = net.OpenSocket(ip, 0);
    instance.sockets[slot] = s;
    // Only ever raised: slot 2 makes it 3, and slot 0 afterwards leaves 3.
    if (instance.socketCount < slot + 1)
        instance.socketCount = slot + 1;
    return s;
}
