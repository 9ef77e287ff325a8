// A scriptable network layer for unit tests, installed in place of the
// platform's through Net_SetOps. It keeps adapters, sockets and queued
// datagrams in memory, records every call, and fails any call on request
// with any code. It behaves as Windows Sockets and IP Helper do where the
// library relies on them (errors, the adapter list's sizes, a datagram too
// long for the buffer, an address already in use).
//
//   class MyTest : public FakeNetTest {};      // net and instance ready
//                                              (support/fake_net_fixture.h)
//   net.AddAdapter(6, {"198.18.0.1"});         // adapter list in order
//   net.Fail(NetCall::SendTo, 1, 10035);       // the first sendto would block
//   net.Deliver(s, bytes, "198.18.0.2", 10000);  // s becomes readable
//   net.Sends()                                // every sendto, in order
//
// Every method is safe to call while a worker thread uses the fake.
#ifndef VARNHOLT_TESTS_SUPPORT_FAKE_NET_H
#define VARNHOLT_TESTS_SUPPORT_FAKE_NET_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/instance.h"  // NoSocket
#include "net/net.h"
#include "support/bytes.h"

enum class NetCall {
    Socket,
    SetSockOpt,
    Bind,
    SendTo,
    Select,
    RecvFrom,
    CloseSocket,
    LastError,
    InetAddr,
    GetAdaptersInfo,
};

const char *NetCallName(NetCall op);

// One recorded call. Only the fields that belong to the operation are set.
struct FakeCall {
    NetCall op = NetCall::Socket;
    NetSocket socket = NoSocket;  // the socket operated on; for Socket, the one returned
    int32_t result = 0;           // what the operation returned
    int32_t error = 0;            // the code lastError reports after it; 0 on success
    Bytes bytes;                  // SendTo: the bytes sent; RecvFrom: the datagram taken
    NetAddress address = {};      // Bind: local; SendTo: destination; RecvFrom: sender
    int32_t addressLength = 0;
    int32_t flags = 0;
    int32_t family = 0, type = 0, protocol = 0;  // Socket
    int32_t level = 0, option = 0, value = 0;    // SetSockOpt (value: the 4-byte integer)
    int32_t length = 0;                          // SetSockOpt: value length; RecvFrom: buffer size
    int32_t nfds = 0, seconds = 0, microseconds = 0;  // Select
    std::vector<NetSocket> readSet;                   // Select: the sockets waited on
    std::string text;                                 // InetAddr: the text
    uint32_t size = 0;                                // GetAdaptersInfo: *size on entry
    bool buffer = false;                              // GetAdaptersInfo: a buffer was given
    std::chrono::steady_clock::time_point when;
};

// 16-byte IPv4 socket addresses from and to text, for scripts and checks.
NetAddress FakeAddress(const std::string &ip, uint16_t port);
std::string FakeAddressIp(const NetAddress &address);
uint16_t FakeAddressPort(const NetAddress &address);

class FakeNet {
public:
    FakeNet();
    ~FakeNet();
    FakeNet(const FakeNet &) = delete;
    FakeNet &operator=(const FakeNet &) = delete;

    // Makes this fake the network layer (Net_SetOps); Uninstall restores
    // the platform's. The destructor uninstalls.
    void Install();
    void Uninstall();

    // ---- The adapter list, in list order.
    FakeNet &AddAdapter(uint32_t type, const std::vector<std::string> &addresses);
    // The byte size the list reports; by default 640 per adapter. Without
    // adapters and without a size the list answers 232 (no data).
    void SetReportedSize(uint32_t bytes);

    // ---- Failures. Calls of each operation are counted from 1. The nth
    // call and the times - 1 after it fail with code: for GetAdaptersInfo
    // the code is the answer (111 also reports the size); for the others
    // the result is the failure value (-1) and lastError gives the code. A
    // failing call has no other effect (a recvfrom keeps its datagram).
    void Fail(NetCall op, int nth, int32_t code, int times = 1);
    // Every call of op from the next one on.
    void FailFromNow(NetCall op, int32_t code);
    // The same for the setsockopt calls of one option only, counted among
    // themselves from 1 (times <= 0: from the nth on, for good).
    void FailOption(int32_t option, int nth, int32_t code, int times = 1);

    // ---- Sockets: handles 100, 101, ... in the order they are opened.
    // A socket as if opened and bound to ip:port, for tests that place
    // sockets into slots themselves.
    NetSocket OpenSocket(const std::string &ip = "198.18.0.1", uint16_t port = 0);
    // The same, with a chosen handle.
    void AdoptSocket(NetSocket s, const std::string &ip = "198.18.0.1", uint16_t port = 0);
    bool IsOpen(NetSocket s) const;
    std::vector<NetSocket> OpenSockets() const;
    // The address a socket is bound to (family 0 when it is not bound).
    NetAddress BoundAddress(NetSocket s) const;
    bool BroadcastPermitted(NetSocket s) const;
    // The receive buffer size last set on s; 0 while it has its default.
    int32_t ReceiveBuffer(NetSocket s) const;

    // ---- Datagrams. Queues a datagram on s from ip:port; select finds s
    // readable while one waits. One longer than the receive buffer fails
    // the recvfrom that takes it (10040) and is gone.
    void Deliver(NetSocket s, const Bytes &datagram, const std::string &fromIp = "198.18.0.2",
                 uint16_t fromPort = 10000);
    size_t Pending(NetSocket s) const;

    // ---- Records.
    std::vector<FakeCall> Calls() const;
    std::vector<FakeCall> Calls(NetCall op) const;
    std::vector<FakeCall> Sends() const;  // every sendto, failed ones too
    std::vector<FakeCall> SendsOn(NetSocket s) const;
    int Count(NetCall op) const;
    std::vector<NetCall> Sequence() const;  // the operations in call order
    void ClearCalls();

    // The table the fake installs; for tests that wrap it.
    static const NetOps Ops;

private:
    struct Datagram {
        Bytes bytes;
        NetAddress from;
    };
    struct SocketState {
        NetAddress bound = {};
        bool broadcast = false;
        int32_t receiveBuffer = 0;
        std::deque<Datagram> queue;
    };
    struct Rule {
        NetCall op;
        int first;
        int last;
        int32_t code;
        int32_t option;  // SetSockOpt: 0 for every option, else the calls of this one
    };
    struct AddressEntry {
        const AddressEntry *next;
        const char *text;
    };
    struct AdapterRecord {
        const AdapterRecord *next;
        uint32_t type;
        const AddressEntry *first;
    };

    bool RuleFor(NetCall op, int32_t option, int number, int32_t *code) const;
    bool Failing(NetCall op, int32_t *code);
    bool FailingOption(int32_t option, int32_t *code);
    FakeCall &Record(NetCall op);
    int32_t Failure(FakeCall &call, int32_t code);
    bool FailedByRule(FakeCall &call);
    SocketState *StateOf(FakeCall &call);
    SocketState *Admit(FakeCall &call);
    const SocketState *Find(NetSocket s) const;

    static NetSocket OpSocket(int32_t family, int32_t type, int32_t protocol);
    static int32_t OpSetSockOpt(NetSocket s, int32_t level, int32_t option, const void *value, int32_t length);
    static int32_t OpBind(NetSocket s, const void *address, int32_t length);
    static int32_t OpSendTo(NetSocket s, const void *data, int32_t length, int32_t flags, const void *address,
                            int32_t addressLength);
    static int32_t OpSelect(int32_t nfds, NetReadSet *readSet, int32_t seconds, int32_t microseconds);
    static int32_t OpRecvFrom(NetSocket s, void *buffer, int32_t length, int32_t flags, void *address,
                              int32_t *addressLength);
    static int32_t OpCloseSocket(NetSocket s);
    static int32_t OpLastError(void);
    static uint32_t OpInetAddr(const char *text);
    static uint32_t OpGetAdaptersInfo(void *buffer, uint32_t *size);
    static const void *OpAdapterNext(const void *adapter);
    static uint32_t OpAdapterType(const void *adapter);
    static const void *OpAdapterFirstAddress(const void *adapter);
    static const void *OpAddressNext(const void *entry);
    static const char *OpAddressText(const void *entry);

    mutable std::mutex mutex_;
    bool installed_ = false;
    std::vector<std::pair<uint32_t, std::vector<std::string>>> adapters_;
    bool sizeSet_ = false;
    uint32_t reportedSize_ = 0;
    std::vector<Rule> rules_;
    std::map<NetCall, int> counts_;
    std::map<int32_t, int> optionCounts_;
    std::map<NetSocket, SocketState> sockets_;
    NetSocket nextHandle_ = 100;
    std::vector<FakeCall> calls_;
    // Address entries live here, so that chains written into a caller's
    // buffer stay valid while the fake lives.
    std::deque<std::string> texts_;
    std::deque<AddressEntry> entries_;
};

#endif
