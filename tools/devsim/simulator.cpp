/*
 * Answers discovery requests for many simulated devices from a single thread and logs the traffic
 * as JSON lines. Setup must come first, because it fills the tables that link devices to sockets
 * and that LogStart and Run index. Run then loops: it sends the replies that are due, waits on the
 * sockets, and lets Receive sort what arrived into requests, acknowledgements and the rest. A
 * request does not send anything itself; it puts one entry per answering device into the pending
 * list, which a later pass of the loop empties. All state lives in the Simulator object, and
 * devices are referred to by their index, so the device list must not change after Setup.
 */
#include "simulator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config.h"

namespace devsim {
namespace {

// Limit on replies waiting at one time, over all devices; Schedule drops what goes beyond it.
constexpr size_t kMaxPending = 10000;
// Transaction numbers remembered per device in "first" mode. The 257th new one pushes out the
// oldest, so a copy of that oldest request would be answered again.
constexpr size_t kFirstCopyMemory = 256;
constexpr int kPollSliceMs = 100;  // upper bound of every wait, so a stop is seen soon
constexpr size_t kReceiveBuffer = 2048;

std::string Endpoint_Text(uint32_t address, uint16_t port)
{
    return Ipv4Text(address) + ":" + std::to_string(port);
}

std::string AddressText(const UdpAddress &a) { return Endpoint_Text(a.address, a.port); }

// Reads four bytes, lowest first, whatever the host's byte order: 01 02 00 00 gives 1 + 2 * 256 =
// 513. The casts come before the shifts because a byte would otherwise be promoted to int, where a
// shift by 24 can reach the sign bit.
uint32_t Le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string DeviceMacs(const Simulator &sim, const std::vector<size_t> &indices)
{
    std::vector<std::string> macs;
    for (size_t i : indices)
        macs.push_back(MacText(sim.devices[i].mac));
    return JsonStringArray(macs);
}

// The MAC address a request names, if any. A request is the 5-byte header,
// optionally followed by fields; the MAC field has tag 2 and length 6.
// false when the fields do not walk to the end of the datagram.
bool ParseRequest(const uint8_t *data, size_t length, bool &named, uint8_t mac[6])
{
    named = false;
    // Starts behind the header, which the caller has checked to be there. A request of exactly 5
    // bytes skips the loop and is well formed without naming a device.
    size_t pos = 5;
    while (pos < length) {
        if (length - pos < 2)
            return false;
        uint8_t tag = data[pos], len = data[pos + 1];
        pos += 2;
        // pos is at most length here, because two bytes were known to remain, so the unsigned
        // subtraction cannot wrap. For a 13-byte request with one MAC field, pos is 7, 6 bytes
        // remain and 6 are needed.
        if (length - pos < len)
            return false;
        // Other tags, and tag 2 with another length, are stepped over. If the field is repeated,
        // the last one counts.
        if (tag == 2 && len == 6) {
            named = true;
            std::memcpy(mac, data + pos, 6);
        }
        pos += len;
    }
    return true;
}

void Schedule(Simulator &sim, size_t device, uint32_t transaction, const UdpAddress &to)
{
    // The message is logged once per run, so that a flood of requests does not also flood the log.
    if (sim.pending.size() >= kMaxPending) {
        if (!sim.pendingFullLogged) {
            JsonLog_Write(sim.log, "error", JsonObject().Str("what", "too many replies waiting; dropping"));
            sim.pendingFullLogged = true;
        }
        return;
    }
    Pending p;
    // Even with a delay of 0 the reply is not sent from here but on the next pass of Run's loop.
    p.due = Clock_MonotonicMs() + sim.devices[device].delayMs;
    p.device = device;
    p.transaction = transaction;
    p.to = to;
    sim.pending.push_back(p);
}

// Makes one attempt at a pending reply. Run removes the entry whatever the outcome, so a reply
// that fails or meets the limit is not tried again.
void SendReply(Simulator &sim, const Pending &p)
{
    const Device &d = sim.devices[p.device];
    const Endpoint &ep = sim.endpoints[sim.endpointOf[p.device]];
    // Only replies that the system accepted are counted, so failed sends do not use up the limit.
    if (sim.replies >= sim.options.maxReplies) {
        if (!sim.limitLogged) {
            JsonLog_Write(sim.log, "error", JsonObject().Str("what", "reply limit reached; no more replies")
                                                .Int("max_replies", (long long)sim.options.maxReplies));
            sim.limitLogged = true;
        }
        return;
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if (!EncodeReply(d, p.transaction, bytes, error)) {
        JsonLog_Write(sim.log, "error", JsonObject().Str("what", error).Str("mac", MacText(d.mac)));
        return;
    }
    int errorNumber = 0;
    std::string message;
    if (!Udp_Send(ep.socket, bytes.data(), bytes.size(), p.to, &errorNumber, &message)) {
        ++sim.errors;
        JsonLog_Write(sim.log, "error", JsonObject().Str("what", "sendto").Str("device", d.name)
                                            .Str("mac", MacText(d.mac)).Str("to", AddressText(p.to))
                                            .Int("errno", errorNumber).Str("message", message));
        return;
    }
    ++sim.replies;
    JsonObject o;
    o.Str("device", d.name).Str("mac", MacText(d.mac))
        .Str("kind", d.malformed == Malformed::None ? "valid" : MalformedName(d.malformed))
        .Str("from", Endpoint_Text(ep.address, ep.port)).Str("to", AddressText(p.to))
        .Int("transaction", p.transaction).Int("len", (long long)bytes.size())
        .Str("hex", HexText(bytes.data(), bytes.size()));
    JsonLog_Write(sim.log, "reply", o);
}

// Decides which devices answer, logs the request, then schedules the replies. The caller
// guarantees at least 5 bytes and passes o with the addresses and raw bytes already in it.
void HandleRequest(Simulator &sim, const uint8_t *data, size_t length, const UdpAddress &from,
                   const std::string &iface, JsonObject &o)
{
    ++sim.requests;
    uint32_t transaction = Le32(data + 1);
    bool named = false;
    uint8_t mac[6] = {};
    bool wellFormed = ParseRequest(data, length, named, mac);
    o.Int("transaction", transaction);
    if (named)
        o.Str("mac", MacText(mac));
    else
        o.Null("mac");
    o.Bool("well_formed", wellFormed);
    std::vector<size_t> answer, suppressed;
    // A request whose fields do not add up is still logged, with both device lists empty, but
    // nobody answers it.
    if (wellFormed) {
        for (size_t i = 0; i < sim.devices.size(); ++i) {
            Device &d = sim.devices[i];
            // A device without an interface of its own listens on all of them.
            if (!d.iface.empty() && d.iface != iface)
                continue;
            // A request that names no MAC address is for every device; one that names a MAC is for
            // that device and for those with matchAny set.
            if (named && !d.matchAny && std::memcmp(mac, d.mac, 6) != 0)
                continue;
            std::deque<uint32_t> &seen = sim.answered[i];
            if (d.answer == AnswerMode::First) {
                if (std::find(seen.begin(), seen.end(), transaction) != seen.end()) {
                    suppressed.push_back(i);
                    continue;
                }
                // Remembered when the request arrives, not when the reply leaves, so a second copy
                // that comes during the device's delay is suppressed too.
                seen.push_back(transaction);
                if (seen.size() > kFirstCopyMemory)
                    seen.pop_front();
            }
            answer.push_back(i);
        }
    }
    o.Raw("answered", DeviceMacs(sim, answer)).Raw("suppressed", DeviceMacs(sim, suppressed));
    // Logged before anything is scheduled, so a request's line stands before the lines of its
    // replies.
    JsonLog_Write(sim.log, "request", o);
    for (size_t i : answer)
        Schedule(sim, i, transaction, from);
}

// ep is the endpoint that owns the socket, or nullptr for the wildcard socket, which belongs to no
// device.
void Receive(Simulator &sim, UdpSocket socket, const Endpoint *ep)
{
    // A bounded number of datagrams per wake-up keeps the replies that are
    // due flowing even under a flood.
    for (int round = 0; round < 64; ++round) {
        uint8_t buffer[kReceiveBuffer];
        UdpReceived got;
        if (!Udp_Receive(socket, buffer, sizeof buffer, &got))
            return;
        // A device's socket takes what is sent to its device. On Linux no
        // broadcast reaches it; Windows hands broadcasts to it too, and
        // those are the receiving socket's.
        if (ep && got.hasDestination && got.destination != ep->address)
            continue;
        const UdpAddress &from = got.from;
        const std::string &iface = got.iface;
        const std::string to = got.hasDestination ? Ipv4Text(got.destination) : "";
        const size_t n = got.length;
        // The reported length can exceed the buffer, so only the part that is really there is
        // read. A datagram reported as 3000 bytes is logged with len 3000 and the hex text of its
        // first 2048.
        const size_t length = std::min<size_t>(n, sizeof buffer);
        JsonObject o;
        o.Str("from", AddressText(from)).Str("to", to).Str("iface", iface)
            .Str("local", ep ? Endpoint_Text(ep->address, ep->port) : Endpoint_Text(0, sim.options.port))
            .Int("len", (long long)n).Str("hex", HexText(buffer, length));
        if (got.truncated)
            o.Bool("truncated", true);
        // The first byte tells the kind, and the next four are the transaction number, hence the
        // minimum of 5 for both kinds. Anything shorter or of another kind is logged as a plain
        // datagram.
        if (length >= 5 && buffer[0] == 1) {
            HandleRequest(sim, buffer, length, from, iface, o);
        } else if (length >= 5 && buffer[0] == 3) {
            ++sim.acks;
            o.Int("transaction", Le32(buffer + 1));
            // An acknowledgement is matched by the socket it came in on, so it lists all devices
            // that share that address and port.
            o.Raw("devices", ep ? DeviceMacs(sim, ep->devices) : "[]");
            JsonLog_Write(sim.log, "ack", o);
        } else {
            ++sim.others;
            JsonLog_Write(sim.log, "datagram", o);
        }
    }
}

}  // namespace

// Groups the devices by address and port, then opens the sockets. It appends to its tables, so it
// is meant to run once per Simulator.
bool Setup(Simulator &sim, std::string &error)
{
    for (size_t i = 0; i < sim.devices.size(); ++i) {
        Device &d = sim.devices[i];
        // Port 0 in a device means that it has none of its own and uses the listening port.
        uint16_t port = d.port ? d.port : sim.options.port;
        size_t e = 0;
        while (e < sim.endpoints.size() && !(sim.endpoints[e].address == d.address && sim.endpoints[e].port == port))
            ++e;
        // Two devices with the same address and port share one endpoint and one socket. With
        // devices at A, B and A on one port, endpointOf becomes 0, 1, 0.
        if (e == sim.endpoints.size()) {
            Endpoint ep;
            ep.address = d.address;
            ep.port = port;
            sim.endpoints.push_back(ep);
        }
        sim.endpoints[e].devices.push_back(i);
        sim.endpointOf.push_back(e);
    }
    // One history per device, needed before the first request because HandleRequest indexes it
    // directly.
    sim.answered.resize(sim.devices.size());
    sim.receiveSocket = Udp_Open(0, sim.options.port, true, error);  // 0.0.0.0, the wildcard address
    if (sim.receiveSocket == kNoSocket)
        return false;
    for (Endpoint &ep : sim.endpoints) {
        ep.socket = Udp_Open(ep.address, ep.port, false, error);
        if (ep.socket == kNoSocket)
            return false;
    }
    return true;
}

void LogStart(Simulator &sim)
{
    std::string list = "[";
    for (size_t i = 0; i < sim.devices.size(); ++i) {
        const Device &d = sim.devices[i];
        const Endpoint &ep = sim.endpoints[sim.endpointOf[i]];
        // Indexed by the numeric value of Field, so the order must follow that enum, and a new
        // field needs its name added here.
        static const char *fieldNames[] = {"", "name", "mac", "ip", "group", "value5"};
        std::vector<std::string> fields;
        for (Field f : d.fields)
            fields.push_back(fieldNames[int(f)]);
        std::string group = "[";
        // The text starts as "[" with size 1, so the first number gets no comma: 1 and 2 become
        // [1, 2].
        for (uint8_t sub : d.group)
            group += (group.size() > 1 ? ", " : "") + std::to_string(sub);
        group += "]";
        JsonObject o;
        o.Str("name", d.name).Str("mac", MacText(d.mac)).Str("ip", Ipv4Text(d.address))
            .Int("port", ep.port).Str("kind", d.malformed == Malformed::None ? "valid" : MalformedName(d.malformed))
            .Str("answer", d.answer == AnswerMode::Each ? "each" : "first").Int("delay", d.delayMs)
            .Bool("match_any", d.matchAny).Str("iface", d.iface)
            // What the device states in its replies, byte for byte.
            .Str("name_hex", HexText(reinterpret_cast<const uint8_t *>(d.name.data()), d.name.size()))
            .Str("stated_ip", Ipv4Text(d.statedAddress)).Int("type", d.packetType)
            .Int("value6", d.value6).Int("value7", d.value7)
            .Str("text8_hex", HexText(reinterpret_cast<const uint8_t *>(d.text8.data()), d.text8.size()))
            .Str("text9_hex", HexText(reinterpret_cast<const uint8_t *>(d.text9.data()), d.text9.size()))
            .Int("value16", d.value16);
        if (d.hasValue5)
            o.Int("value5", d.value5);
        else
            o.Null("value5");
        o.Raw("fields", JsonStringArray(fields)).Raw("group", group).Int("pad", d.pad);
        if (i)
            list += ", ";
        list += o.Close();
    }
    list += "]";
    JsonObject o;
    o.Int("pid", Process_Id()).Int("port", sim.options.port).Num("duration", sim.options.duration).Raw("devices", list);
    JsonLog_Write(sim.log, "start", o);
}

bool WriteReadyFile(const std::string &path)
{
    // The temporary file lies beside the target, so the rename stays within one file system.
    std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    std::fprintf(f, "%lld\n", Process_Id());
    // Closing flushes the buffered text, so a full disk can show up only here. The rename must
    // wait for that result, or a reader could find an incomplete file.
    bool ok = std::fclose(f) == 0;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

int Run(Simulator &sim)
{
    const double start = Clock_MonotonicMs();
    const double deadline = start + sim.options.duration * 1000.0;
    const char *reason = "duration";
    // The wildcard socket is at 0 and endpoint k at k + 1; the loop over ready below relies on
    // this order.
    std::vector<UdpSocket> sockets = {sim.receiveSocket};
    for (const Endpoint &ep : sim.endpoints)
        sockets.push_back(ep.socket);
    std::vector<bool> ready;

    while (true) {
        // Checked before the deadline, so when both apply the log names the signal as the reason.
        if (const char *stop = Stop_Reason()) {
            reason = stop;
            break;
        }
        double now = Clock_MonotonicMs();
        if (now >= deadline)
            break;

        // Replies that are due, in the order they fell due.
        std::stable_sort(sim.pending.begin(), sim.pending.end(),
                         [](const Pending &a, const Pending &b) { return a.due < b.due; });
        // The list is sorted by due time, so the replies to send are at its front. With due times
        // 5, 8 and 20 and now at 8, the first two go out. SendReply gets a reference into the list
        // and must therefore not add to it.
        size_t due = 0;
        while (due < sim.pending.size() && sim.pending[due].due <= now)
            SendReply(sim, sim.pending[due++]);
        sim.pending.erase(sim.pending.begin(), sim.pending.begin() + due);

        // Sleeps until the deadline, the next reply or the poll slice, whichever comes first.
        double wait = std::min<double>(kPollSliceMs, deadline - now);
        if (!sim.pending.empty())
            wait = std::min(wait, sim.pending.front().due - now);
        // Rounded up, since cutting 2.4 ms to 2 would wake the loop just before the reply is due
        // and make it spin. A full slice therefore waits 101 ms.
        Udp_Wait(sockets, wait <= 0 ? 0 : int(wait) + 1, &ready);
        if (ready[0])
            Receive(sim, sim.receiveSocket, nullptr);
        for (size_t i = 1; i < ready.size(); ++i)
            if (ready[i])
                Receive(sim, sockets[i], &sim.endpoints[i - 1]);
    }
    JsonObject o;
    // Replies still waiting for their delay at the end are not sent, only counted as unsent.
    o.Str("reason", reason).Int("requests", (long long)sim.requests).Int("replies", (long long)sim.replies)
        .Int("acks", (long long)sim.acks).Int("other", (long long)sim.others).Int("errors", (long long)sim.errors)
        .Int("unsent", (long long)sim.pending.size());
    JsonLog_Write(sim.log, "stop", o);
    return 0;
}

}  // namespace devsim
