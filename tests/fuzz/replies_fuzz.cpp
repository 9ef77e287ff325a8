// Fuzz target for the whole receive path: PollReplies over the fake network
// layer. The input is a script: which sockets sit in which slots, the MAC
// filter, whether a callback is registered, then up to eight polls, each
// with the datagrams that arrive before it, the sockets that the readiness
// wait reports (whether or not a datagram waits on them) and the calls
// that fail.
//
// A model of the poll, built from the rules of the receive path with the
// decoder as its only shared part (the decoder has its own target), tells
// which datagram each poll takes and which of them are to be reported.
// Every report is checked as the host sees it: texts NUL-terminated within
// their widths and zero behind the NUL, groupValue6 never 0, the stated
// address as dotted text; and every acknowledgement: one right after each
// report (or in its place while no callback is registered), on the socket
// the reply came in on, to its sender, carrying lastTransaction. Nothing
// else may be sent, and no socket may give more than one datagram a poll.
//
// Input layout, each field one byte unless said otherwise (a missing byte
// reads as 0):
//   socketCount (mod 21); then per slot below it: 0 empty, else one of four
//   sockets ((b - 1) % 4), so a socket may sit in two slots
//   flags: bit 0 a callback is registered, bit 1 a MAC filter follows
//   [6 bytes MAC filter]; 4 bytes lastTransaction
//   per poll: control (bits 0-2 datagrams to deliver, bit 3 the wait fails,
//   bit 4 the next receive fails, bit 5 the next send (an acknowledgement)
//   fails, either of them in a later poll when this one makes none,
//   bit 6 with bit 7 that failure is "would block"), readable mask (bit k
//   for socket k), error code choice; per datagram: target socket (% 4),
//   sender (low bits: address, high bits: port), length, the bytes (a
//   datagram of length 0 is left out).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "core/instance.h"
#include "net/net.h"
#include "protocol/codec.h"
#include "protocol/discovery.h"
#include "protocol/replies.h"
#include "support/fake_net.h"

namespace {

enum { PoolSize = 4, MaxPolls = 8, ReceiveBuffer = 150 };

const int32_t ReceiveErrors[] = {NetWouldBlock, NetErrorMessageSize, NetErrorConnectionReset,
                                 NetErrorNetworkDown, NetErrorNoBuffers};
const int32_t SendErrors[] = {NetErrorNetworkUnreachable, NetErrorHostUnreachable, NetErrorNoBuffers,
                              NetErrorAddressNotAvailable, NetErrorAccess};

[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "replies_fuzz: %s\n", what);
    std::abort();
}

struct Input {
    const uint8_t *data;
    size_t size;
    size_t at;
    bool Empty() const { return at >= size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    void Fill(uint8_t *out, size_t count)
    {
        for (size_t k = 0; k < count; ++k)
            out[k] = Byte();
    }
};

// ---- The readiness wait: the fake's checks, then the script's choice ----

uint8_t readableMask = 0;
NetSocket pool[PoolSize];
NetOps scriptedOps;
int sendCalls = 0;       // every sendto so far, failed ones too
bool oddReceive = false;  // a receive into a buffer of another size than 150

int32_t ScriptedSelect(int32_t nfds, NetReadSet *readSet, int32_t seconds, int32_t microseconds)
{
    const int32_t result = FakeNet::Ops.select(nfds, readSet, seconds, microseconds);
    if (result < 0)
        return result;
    int32_t marked = 0;
    for (uint32_t k = 0; k < readSet->count; ++k) {
        uint8_t readable = 0;
        for (int p = 0; p < PoolSize; ++p) {
            if (pool[p] == readSet->sockets[k] && (readableMask >> p & 1))
                readable = 1;
        }
        readSet->readable[k] = readable;
        marked += readable;
    }
    return marked;
}

int32_t CountedSendTo(NetSocket s, const void *data, int32_t length, int32_t flags, const void *address,
                      int32_t addressLength)
{
    ++sendCalls;
    return FakeNet::Ops.sendTo(s, data, length, flags, address, addressLength);
}

int32_t CheckedRecvFrom(NetSocket s, void *buffer, int32_t length, int32_t flags, void *address,
                        int32_t *addressLength)
{
    if (length != ReceiveBuffer)
        oddReceive = true;
    return FakeNet::Ops.recvFrom(s, buffer, length, flags, address, addressLength);
}

// ---- What the host's callback saw ----

struct Seen {
    uintptr_t userValue;
    int32_t code;
    bool data;
    DeviceReport report;
    int sendsBefore;
};

std::vector<Seen> seen;
const uintptr_t UserValue = 0xC0FFEE;

void VARNHOLT_CALL Record(uintptr_t userValue, int32_t code, void *data)
{
    Seen s = {};
    s.userValue = userValue;
    s.code = code;
    s.data = data != nullptr;
    if (data != nullptr)
        std::memcpy(&s.report, data, sizeof s.report);
    s.sendsBefore = sendCalls;
    seen.push_back(s);
}

bool TextSound(const char *text, size_t width)
{
    const void *nul = std::memchr(text, 0, width);
    if (nul == nullptr)
        return false;
    for (const char *p = static_cast<const char *>(nul); p < text + width; ++p) {
        if (*p != 0)
            return false;
    }
    return true;
}

std::string DottedText(uint32_t address)
{
    uint8_t o[4];
    std::memcpy(o, &address, 4);
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
    return text;
}

// ---- The model ----

struct Datagram {
    Bytes bytes;
    NetAddress from;
};

struct Expected {
    PacketFields fields;
    NetSocket socket;
    NetAddress from;
};

void CheckReport(const Seen &s, const Expected &e)
{
    const DeviceReport &r = s.report;
    if (s.userValue != UserValue || s.code != EventDeviceFound || !s.data)
        Fail("the callback was called with other arguments than a device report's");
    if (!TextSound(r.name, sizeof r.name) || !TextSound(r.groupText9, sizeof r.groupText9) ||
        !TextSound(r.groupText8, sizeof r.groupText8) || !TextSound(r.ipText, sizeof r.ipText))
        Fail("a text of a report is not NUL-terminated within its width, or not zero behind the NUL");
    if (r.groupValue6 == 0)
        Fail("a report with groupValue6 0");
    if (std::strlen(r.name) > 40 || std::strlen(r.groupText9) > 40 || std::strlen(r.groupText8) > 5 ||
        std::strlen(r.ipText) > 15)
        Fail("a text of a report is longer than its limit");
    // The fields themselves, against the decoded reply.
    const PacketFields &f = e.fields;
    if (std::strcmp(r.name, f.name) != 0 || std::strcmp(r.groupText9, f.groupText9) != 0 ||
        std::strcmp(r.groupText8, f.groupText8) != 0)
        Fail("a text of a report differs from the reply's");
    if (std::memcmp(r.mac, f.mac, 6) != 0 || r.groupValue6 != f.groupValue6 || r.groupValue7 != f.groupValue7 ||
        r.groupValue16 != f.groupValue16)
        Fail("a value of a report differs from the reply's");
    if (DottedText(f.ipAddress) != r.ipText)
        Fail("ipText is not the dotted text of the stated address");
}

void CheckAcknowledgement(const FakeCall &send, const Expected &e, uint32_t transaction)
{
    const uint8_t want[5] = {3, static_cast<uint8_t>(transaction), static_cast<uint8_t>(transaction >> 8),
                             static_cast<uint8_t>(transaction >> 16), static_cast<uint8_t>(transaction >> 24)};
    if (send.bytes.size() != 5 || std::memcmp(send.bytes.data(), want, 5) != 0)
        Fail("a send that is not the acknowledgement carrying lastTransaction");
    if (send.socket != e.socket)
        Fail("an acknowledgement left on another socket than the reply came in on");
    if (send.addressLength != NetAddressSize || send.address.family != e.from.family ||
        send.address.port != e.from.port || send.address.address != e.from.address)
        Fail("an acknowledgement went elsewhere than to the reply's sender");
}

struct Run {
    FakeNet fake;
    ControlInstance instance{};
    std::deque<Datagram> queue[PoolSize];  // the model's view of each socket
    int selects = 0, receives = 0, sends = 0;
    // Receives (numbered from 1, as the fake counts them) that are to
    // fail; a failure scripted for a poll that makes no receive falls on
    // the next receive made.
    std::set<int> failingReceives;
};

int PoolIndex(NetSocket s)
{
    for (int p = 0; p < PoolSize; ++p) {
        if (pool[p] == s)
            return p;
    }
    return -1;
}

void OnePoll(Run &run, Input &in, bool callbackSet, const uint8_t filter[6], uint32_t transaction)
{
    const uint8_t control = in.Byte();
    readableMask = in.Byte();
    const uint8_t errorChoice = in.Byte();
    const int arrivals = control & 7;
    for (int k = 0; k < arrivals && !in.Empty(); ++k) {
        const int target = in.Byte() % PoolSize;
        const uint8_t sender = in.Byte();
        const size_t length = in.Byte();
        Datagram d;
        for (size_t b = 0; b < length && !in.Empty(); ++b)
            d.bytes.push_back(in.Byte());
        // The fake cannot hand out an empty datagram (it copies from the
        // null data of an empty vector); the lab's flood sends them.
        if (d.bytes.empty())
            continue;
        const std::string ip = "198.18.7." + std::to_string(1 + (sender & 15));
        const uint16_t port = static_cast<uint16_t>(10000 + (sender >> 4));
        d.from = FakeAddress(ip, port);
        run.fake.Deliver(pool[target], d.bytes, ip, port);
        run.queue[target].push_back(d);
    }

    const bool waitFails = control & 8;
    const bool receiveFails = control & 16;
    const bool ackFails = control & 32;
    const bool ackWouldBlock = (control & 0xC0) == 0xC0;
    if (waitFails)
        run.fake.Fail(NetCall::Select, run.selects + 1, NetErrorNetworkDown);
    if (receiveFails) {
        run.fake.Fail(NetCall::RecvFrom, run.receives + 1, ReceiveErrors[errorChoice % 5]);
        run.failingReceives.insert(run.receives + 1);
    }
    if (ackFails)
        run.fake.Fail(NetCall::SendTo, run.sends + 1, ackWouldBlock ? NetWouldBlock : SendErrors[errorChoice % 5]);

    // What the poll is to do: the slots in order, each socket once, only
    // those the wait reported.
    std::vector<Expected> expected;
    bool anySocket = false;
    for (int32_t slot = 0; slot < run.instance.socketCount; ++slot)
        anySocket |= run.instance.sockets[slot] != NoSocket;
    // The wait is made on every poll; an empty read set is refused by it,
    // so then nothing is received.
    ++run.selects;
    if (anySocket && !waitFails) {
        bool taken[PoolSize] = {};
        for (int32_t slot = 0; slot < run.instance.socketCount; ++slot) {
            const NetSocket s = run.instance.sockets[slot];
            if (s == NoSocket)
                continue;
            const int p = PoolIndex(s);
            if (taken[p] || !(readableMask >> p & 1))
                continue;
            taken[p] = true;
            ++run.receives;
            if (run.failingReceives.count(run.receives) != 0 || run.queue[p].empty())
                continue;  // a failed receive keeps its datagram
            Datagram d = run.queue[p].front();
            run.queue[p].pop_front();
            if (d.bytes.size() > ReceiveBuffer)
                continue;  // too long for the buffer: a failed receive, and gone
            Expected e;
            std::memset(&e.fields, 0, sizeof e.fields);
            if (DecodePacket(d.bytes.data(), static_cast<int32_t>(d.bytes.size()), &e.fields) != 0)
                continue;
            static const uint8_t None[6] = {0, 0, 0, 0, 0, 0};
            if (std::memcmp(filter, None, 6) != 0 && std::memcmp(filter, e.fields.mac, 6) != 0)
                continue;
            e.socket = s;
            e.from = d.from;
            expected.push_back(e);
        }
    }

    const int sendsBefore = sendCalls;
    seen.clear();
    PollReplies(&run.instance);

    const std::vector<FakeCall> sends = run.fake.Sends();
    if (sends.size() != static_cast<size_t>(sendsBefore) + expected.size())
        Fail("the number of sends is not one acknowledgement per reply that passed");
    if (seen.size() != (callbackSet ? expected.size() : 0))
        Fail("the number of reports is not one per reply that decoded and passed the filter");
    for (size_t k = 0; k < expected.size(); ++k) {
        if (callbackSet) {
            CheckReport(seen[k], expected[k]);
            // Its acknowledgement is the very next send, after the callback.
            if (seen[k].sendsBefore != sendsBefore + static_cast<int>(k))
                Fail("a report was not followed by its acknowledgement before anything else");
        }
        CheckAcknowledgement(sends[sendsBefore + k], expected[k], transaction);
    }
    run.sends += static_cast<int>(expected.size());
    for (int p = 0; p < PoolSize; ++p) {
        if (run.fake.Pending(pool[p]) != run.queue[p].size())
            Fail("a socket gave more or fewer datagrams than one per poll");
    }
    if (oddReceive)
        Fail("a receive into a buffer of another size than 150 bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in = {data, size, 0};
    Run run;
    run.fake.Install();
    scriptedOps = FakeNet::Ops;
    scriptedOps.select = ScriptedSelect;
    scriptedOps.sendTo = CountedSendTo;
    scriptedOps.recvFrom = CheckedRecvFrom;
    Net_SetOps(&scriptedOps);
    sendCalls = 0;
    oddReceive = false;

    for (int p = 0; p < PoolSize; ++p)
        pool[p] = run.fake.OpenSocket("198.18.0." + std::to_string(1 + p), 10001);
    for (VarnholtSocket &slot : run.instance.sockets)
        slot = NoSocket;
    run.instance.socketCount = in.Byte() % (InstanceSocketSlots + 1);
    for (int32_t slot = 0; slot < run.instance.socketCount; ++slot) {
        const uint8_t b = in.Byte();
        run.instance.sockets[slot] = b == 0 ? NoSocket : pool[(b - 1) % PoolSize];
    }
    const uint8_t flags = in.Byte();
    const bool callbackSet = flags & 1;
    uint8_t filter[6] = {0, 0, 0, 0, 0, 0};
    if (flags & 2)
        in.Fill(filter, sizeof filter);
    std::memcpy(run.instance.macFilter, filter, 6);
    uint32_t transaction = 0;
    for (int k = 0; k < 4; ++k)
        transaction |= static_cast<uint32_t>(in.Byte()) << (8 * k);
    run.instance.lastTransaction.store(transaction);
    if (callbackSet)
        Instance_SetCallback(&run.instance, UserValue, Record);

    for (int poll = 0; poll < MaxPolls && !in.Empty(); ++poll)
        OnePoll(run, in, callbackSet, filter, transaction);

    run.fake.Uninstall();
    return 0;
}
