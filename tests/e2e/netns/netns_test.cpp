// The library's real POSIX sockets in a host namespace with two links to
// simulated devices (varnholt-devsim), in the lab that scripts/lab.sh
// builds from netns.conf; the test program runs inside the lab's host
// namespace. Without the lab the tests skip.
//
// Host namespace (index order): lo; link a 198.18.41.1/24 and, labelled
// <iface>:1, 198.18.41.11/24; link b 198.18.42.1/24; a point-to-point tun
// link 198.18.43.1 (when the kernel offers tun). Devices: 198.18.41.2 on
// link a, 198.18.42.2 on link b.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/instance.h"
#include "support/event_recorder.h"
#include "net/net.h"
#include "varnholt/varnholt.h"

namespace {

const uint16_t LocalPort = 47123;
const char MacB[] = "02B0000000B2";

std::string Env(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

// ---- The simulators' logs (DIR/link-NAME.jsonl): one flat JSON object a
// line; only the string and number values of requests, acknowledgements
// and other datagrams are read here.
struct Datagram {
    std::string kind, interface, source, destination, hex;
    long port = 0;
    long long transaction = -1;
};

std::string JsonValue(const std::string &line, const std::string &key)
{
    const std::string quoted = "\"" + key + "\": ";
    size_t at = line.find(quoted);
    if (at == std::string::npos)
        return "";
    at += quoted.size();
    if (line[at] == '"') {
        const size_t end = line.find('"', at + 1);
        return line.substr(at + 1, end - at - 1);
    }
    const size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

// The interface of link n on the devices' side, as scripts/lab.sh names it.
std::string DeviceInterface(int link)
{
    return Env("VARNHOLT_LAB_NAME") + "d" + std::to_string(link);
}

void ReadLinkLog(const std::string &link, std::vector<Datagram> &datagrams)
{
    std::ifstream in(Env("VARNHOLT_LAB_DIR") + "/link-" + link + ".jsonl");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.back() != '}')
            continue;  // a line still being written
        Datagram d;
        d.kind = JsonValue(line, "event");
        if (d.kind != "request" && d.kind != "ack" && d.kind != "datagram")
            continue;
        d.interface = JsonValue(line, "iface");
        const std::string from = JsonValue(line, "from");
        const size_t colon = from.find(':');
        d.source = from.substr(0, colon);
        d.port = colon == std::string::npos ? 0 : std::atol(from.c_str() + colon + 1);
        d.destination = JsonValue(line, "to");
        d.hex = JsonValue(line, "hex");
        const std::string transaction = JsonValue(line, "transaction");
        if (!transaction.empty() && transaction != "null")
            d.transaction = std::atoll(transaction.c_str());
        datagrams.push_back(d);
    }
}

std::vector<Datagram> ReadLog()
{
    std::vector<Datagram> datagrams;
    ReadLinkLog("a", datagrams);
    ReadLinkLog("b", datagrams);
    return datagrams;
}

std::vector<Datagram> Select(const std::vector<Datagram> &all, const std::string &kind, const std::string &source)
{
    std::vector<Datagram> selected;
    for (const Datagram &d : all) {
        if (d.kind == kind && (source.empty() || d.source == source))
            selected.push_back(d);
    }
    return selected;
}

// Polls until the condition holds or the time is up; bounded in time.
template <typename Condition>
bool WaitFor(Condition condition, int milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// The host's side: the events, collected on the worker thread. It outlives
// the test, so that a worker left running by a failed assertion still has
// somewhere to report to.
EventRecorder recorder;

std::string BoundAddress(int s)
{
    sockaddr_in local;
    socklen_t length = sizeof local;
    std::memset(&local, 0, sizeof local);
    if (getsockname(s, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return "?";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

std::string Hex(const uint8_t *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t k = 0; k < length; ++k) {
        out += digits[bytes[k] >> 4];
        out += digits[bytes[k] & 15];
    }
    return out;
}

class NamespaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (Env("VARNHOLT_LAB_DIR").empty() || Env("VARNHOLT_LAB_NAME").empty())
            GTEST_SKIP() << "needs the lab of netns.conf (scripts/lab.sh run netns.conf -- ...)";
        haveTun = if_nametoindex((Env("VARNHOLT_LAB_NAME") + "t0").c_str()) != 0;
    }
    bool haveTun = false;
};

TEST_F(NamespaceTest, DiscoveryOverTwoLinksIsReportedAndAcknowledged)
{
    CreateParams params = {};
    params.localPort = LocalPort;
    void *handle = nullptr;
    ASSERT_EQ(0, Varnholt_Create(&handle, &params));
    ControlInstance *instance = static_cast<ControlInstance *>(handle);

    // One slot per interface in index order; loopback and the tun link get
    // none; link A's socket is bound to its last address.
    EXPECT_EQ(haveTun ? 4 : 3, instance->socketCount);
    EXPECT_EQ(NoSocket, instance->sockets[0]);
    ASSERT_NE(NoSocket, instance->sockets[1]);
    ASSERT_NE(NoSocket, instance->sockets[2]);
    EXPECT_EQ(NoSocket, instance->sockets[3]);
    EXPECT_EQ("198.18.41.11:47123", BoundAddress(instance->sockets[1]));
    EXPECT_EQ("198.18.42.1:47123", BoundAddress(instance->sockets[2]));

    // A second instance on the same port cannot bind.
    void *second = nullptr;
    EXPECT_EQ(-1, Varnholt_Create(&second, &params));
    EXPECT_EQ(nullptr, second);

    EventRecorder::current = &recorder;
    ASSERT_EQ(0, Varnholt_SetCallback(handle, 0xB0B, EventRecorder::Callback));
    ASSERT_EQ(0, Varnholt_Start(handle));
    ASSERT_EQ(0, Varnholt_Discovery(handle));

    // Link b's oversized datagram comes first and is dropped; each link's
    // reply is reported.
    EXPECT_TRUE(recorder.WaitFor(EventDeviceFound, 2, 5));
    const bool acknowledged = WaitFor([] { return Select(ReadLog(), "ack", "").size() >= 2; }, 3000);
    EXPECT_TRUE(acknowledged);
    const uint32_t lastTransaction = instance->lastTransaction.load();

    std::vector<Datagram> log = ReadLog();
    // Every request left through its own socket's link, three identical
    // copies to the limited broadcast address.
    const std::vector<Datagram> fromA = Select(log, "request", "198.18.41.11");
    const std::vector<Datagram> fromB = Select(log, "request", "198.18.42.1");
    ASSERT_EQ(3u, fromA.size());
    ASSERT_EQ(3u, fromB.size());
    for (const std::vector<Datagram> *copies : {&fromA, &fromB}) {
        for (const Datagram &d : *copies) {
            EXPECT_EQ(DeviceInterface(copies == &fromA ? 0 : 1), d.interface);
            EXPECT_EQ("255.255.255.255", d.destination);
            EXPECT_EQ(LocalPort, d.port);
            EXPECT_EQ(10u, d.hex.size()) << d.hex;  // the 5-byte request for every device
            EXPECT_EQ(copies->front().hex, d.hex);
        }
    }
    EXPECT_EQ(6u, Select(log, "request", "").size()) << "no request from any other address";
    // Slot 2 reads the clock after slot 1 and adds one more.
    EXPECT_EQ(static_cast<long long>(lastTransaction), fromB.front().transaction);
    EXPECT_LE(fromA.front().transaction + 1, fromB.front().transaction);
    EXPECT_GT(fromA.front().transaction + 1000, fromB.front().transaction);

    // The acknowledgements: 5 bytes of type 3 with lastTransaction, from
    // the receiving socket to the device's port.
    const std::vector<Datagram> acks = Select(log, "ack", "");
    ASSERT_EQ(2u, acks.size());
    std::map<std::string, std::string> ackSources;
    for (const Datagram &d : acks) {
        ackSources[d.interface] = d.source + ":" + std::to_string(d.port);
        EXPECT_EQ(static_cast<long long>(lastTransaction), d.transaction);
        EXPECT_EQ(10u, d.hex.size());
        EXPECT_EQ("198.18.4", d.destination.substr(0, 8));
    }
    EXPECT_EQ("198.18.41.11:47123", ackSources[DeviceInterface(0)]);
    EXPECT_EQ("198.18.42.1:47123", ackSources[DeviceInterface(1)]);

    {
        for (const RecordedEvent &e : recorder.Events())
            EXPECT_EQ(0xB0Bu, e.userValue);
        EXPECT_EQ(0u, recorder.Count(EventSendFailed));
        const std::vector<DeviceReport> found = recorder.Reports();
        std::map<std::string, DeviceReport> byName;
        for (const DeviceReport &report : found)
            byName[report.name] = report;
        ASSERT_EQ(1u, byName.count("vhB-dev-a"));
        ASSERT_EQ(1u, byName.count("vhB-dev-b"));
        for (const DeviceReport &report : found)
            EXPECT_NE(0, std::strncmp(report.name, "OVERSIZE", 8)) << "the first 150 bytes were decoded";
        const DeviceReport &a = byName["vhB-dev-a"];
        EXPECT_STREQ("198.18.41.2", a.ipText);
        EXPECT_EQ("02b0000000a1", Hex(a.mac, 6));
        EXPECT_STREQ("link a", a.groupText9);
        EXPECT_STREQ("ab", a.groupText8);
        EXPECT_EQ(0x0102, a.groupValue6);
        EXPECT_EQ(0x0707, a.groupValue7);
        EXPECT_EQ(0xA1B2C3D4u, a.groupValue16);
        EXPECT_STREQ("198.18.42.2", byName["vhB-dev-b"].ipText);
        recorder.Clear();
    }

    // By MAC: both devices answer, and only the one named is reported and
    // acknowledged.
    ASSERT_EQ(0, Varnholt_DiscoveryByMAC(handle, MacB));
    EXPECT_TRUE(recorder.WaitFor(EventDeviceFound, 1, 5));
    const bool acknowledgedB = WaitFor([] { return Select(ReadLog(), "ack", "").size() >= 3; }, 3000);
    EXPECT_TRUE(acknowledgedB);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a few more passes
    {
        const std::vector<DeviceReport> found = recorder.Reports();
        ASSERT_EQ(1u, found.size());
        EXPECT_STREQ("vhB-dev-b", found[0].name);
    }
    log = ReadLog();
    const std::vector<Datagram> byMac = Select(log, "request", "198.18.42.1");
    ASSERT_EQ(6u, byMac.size());
    EXPECT_EQ("01", byMac.back().hex.substr(0, 2));
    EXPECT_EQ("020602b0000000b2", byMac.back().hex.substr(10));
    EXPECT_EQ(3u, Select(log, "ack", "").size());

    EXPECT_EQ(0, Varnholt_Stop(handle));
    EXPECT_EQ(0, Varnholt_Close(&handle));
}

// The translations of the POSIX table, on the host namespace's own
// loopback.
TEST_F(NamespaceTest, PosixTableKeepsTheWindowsResults)
{
    const NetOps *ops = Net_PlatformOps();
    const NetSocket receiver = ops->socket(NetAfInet, NetSockDgram, 0);
    const NetSocket sender = ops->socket(NetAfInet, NetSockDgram, 0);
    ASSERT_NE(NoSocket, receiver);
    ASSERT_NE(NoSocket, sender);
    NetAddress local = {};
    local.family = NetAfInet;
    local.port = Net_Htons(47200);
    local.address = ops->inetAddr("127.0.0.1");
    ASSERT_EQ(0, ops->bind(receiver, &local, NetAddressSize));

    // No SO_REUSEADDR: the same address and port cannot be bound twice.
    const NetSocket other = ops->socket(NetAfInet, NetSockDgram, 0);
    EXPECT_EQ(-1, ops->bind(other, &local, NetAddressSize));
    EXPECT_EQ(NetErrorAddressInUse, ops->lastError());
    ops->closeSocket(other);

    // Broadcasts need the permission (the bound source gives the route).
    NetAddress senderAddress = local;
    senderAddress.port = 0;
    ASSERT_EQ(0, ops->bind(sender, &senderAddress, NetAddressSize));
    NetAddress broadcast = local;
    broadcast.address = ops->inetAddr("255.255.255.255");
    const uint8_t probe[5] = {1, 0, 0, 0, 0};
    EXPECT_EQ(-1, ops->sendTo(sender, probe, 5, 0, &broadcast, NetAddressSize));
    EXPECT_EQ(NetErrorAccess, ops->lastError());

    NetReadSet set;
    set.count = 0;
    NetReadSet_Add(&set, receiver);
    EXPECT_EQ(0, ops->select(static_cast<int32_t>(receiver) + 1, &set, 0, 500));
    EXPECT_EQ(0, set.readable[0]);

    // 151 bytes: the receive fails and the datagram is gone; 150 arrive whole.
    uint8_t big[151];
    std::memset(big, 0x5A, sizeof big);
    ASSERT_EQ(151, ops->sendTo(sender, big, 151, 0, &local, NetAddressSize));
    ASSERT_EQ(150, ops->sendTo(sender, big, 150, 0, &local, NetAddressSize));
    EXPECT_TRUE(WaitFor([&] { return ops->select(static_cast<int32_t>(receiver) + 1, &set, 0, 500) == 1; }, 2000));
    EXPECT_EQ(1, set.readable[0]);
    uint8_t buffer[150];
    NetAddress from = {};
    int32_t fromLength = NetAddressSize;
    EXPECT_EQ(-1, ops->recvFrom(receiver, buffer, 150, 0, &from, &fromLength));
    EXPECT_EQ(NetErrorMessageSize, ops->lastError());
    fromLength = NetAddressSize;
    EXPECT_EQ(150, ops->recvFrom(receiver, buffer, 150, 0, &from, &fromLength));
    EXPECT_EQ(16, fromLength);
    EXPECT_EQ(NetAfInet, from.family);
    EXPECT_EQ(ops->inetAddr("127.0.0.1"), from.address);
    // Nothing left: the receive does not block.
    EXPECT_EQ(-1, ops->recvFrom(receiver, buffer, 150, 0, &from, &fromLength));
    EXPECT_EQ(NetWouldBlock, ops->lastError());

    // A closed socket in the set fails the wait, as with Windows Sockets.
    ops->closeSocket(receiver);
    EXPECT_EQ(-1, ops->select(static_cast<int32_t>(receiver) + 1, &set, 0, 500));
    EXPECT_EQ(NetErrorNotSocket, ops->lastError());
    ops->closeSocket(sender);
}

TEST_F(NamespaceTest, AdapterListOfTheNamespace)
{
    const NetOps *ops = Net_PlatformOps();
    uint32_t size = 0;
    ASSERT_EQ(NetBufferOverflow, ops->getAdaptersInfo(nullptr, &size));
    const uint32_t adapters = haveTun ? 4 : 3;
    EXPECT_EQ(adapters * NetAdapterRecordSize, size);
    std::vector<uint64_t> storage(size / sizeof(uint64_t) + 1);
    ASSERT_EQ(NetAdaptersOk, ops->getAdaptersInfo(storage.data(), &size));

    std::vector<std::string> seen;
    for (const void *adapter = storage.data(); adapter != nullptr; adapter = ops->adapterNext(adapter)) {
        std::string line = std::to_string(ops->adapterType(adapter));
        for (const void *entry = ops->adapterFirstAddress(adapter); entry != nullptr; entry = ops->addressNext(entry))
            line += std::string(" ") + ops->addressText(entry);
        seen.push_back(line);
    }
    std::vector<std::string> expected = {"24 127.0.0.1", "6 198.18.41.1 198.18.41.11", "6 198.18.42.1"};
    if (haveTun)
        expected.push_back("23 198.18.43.1");
    EXPECT_EQ(expected, seen);
}

}  // namespace
