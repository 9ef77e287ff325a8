// Discovery in the lab, timed from the host's side: one instance per run,
// started and left to settle for a random part of a pass, then one
// Varnholt_Discovery. Measured from that call: the first request handed to
// the network (its sendto returned), the first and the last report, the
// reports against the replies the devices sent, and the namespace's count
// of datagrams dropped for a full receive queue. Then the time from
// Varnholt_Stop to Varnholt_Close returning.
//
//   varnholt_bench_lab [--runs N] [--expect REPLIES] [--port P] [--timeout-ms MS] [--quiet-ms MS]
//   varnholt_bench_lab --calibrate [--expect REPLIES] [--port P]
//
// --expect is the number of replies the devices send for one discovery (all
// links together); a run ends when that many were reported, or when no
// report came for --quiet-ms and every socket's queue is empty, or at the
// time limit. --calibrate measures how many replies a socket's receive
// queue holds: it sends one discovery request from an instance whose worker
// never runs, waits, and counts what waits in each socket.
//
// Prints one JSON object per run. Runs only in a namespace whose addresses
// all lie in 198.18.0.0/15.
#include <sys/ioctl.h>
#include <time.h>
#include <sys/socket.h>
#include <linux/sock_diag.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "core/instance.h"
#include "probe.h"
#include "protocol/discovery.h"
#include "varnholt/varnholt.h"

namespace {

constexpr int64_t Ms = 1000000;

struct Options {
    int runs = 5;
    long expect = 0;
    uint16_t port = 10123;
    int64_t timeoutMs = 60000;
    int64_t quietMs = 500;
    bool calibrate = false;
};

bool ParseOptions(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--calibrate") {
            o->calibrate = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "varnholt_bench_lab: %s needs a value\n", a.c_str());
            return false;
        }
        const long long v = std::atoll(argv[++i]);
        if (a == "--runs" && v >= 1 && v <= 100)
            o->runs = static_cast<int>(v);
        else if (a == "--expect" && v >= 0 && v <= 100000)
            o->expect = static_cast<long>(v);
        else if (a == "--port" && v >= 1 && v <= 65535)
            o->port = static_cast<uint16_t>(v);
        else if (a == "--timeout-ms" && v >= 100 && v <= 600000)
            o->timeoutMs = v;
        else if (a == "--quiet-ms" && v >= 50 && v <= 60000)
            o->quietMs = v;
        else {
            std::fprintf(stderr, "varnholt_bench_lab: bad option %s %s\n", a.c_str(), argv[i]);
            return false;
        }
    }
    return true;
}

// What the callback saw. It runs on the worker thread and only stores.
enum { ReportMarks = 16384 };
struct Events {
    std::atomic<uint64_t> reports{0};
    std::atomic<uint64_t> stopped{0};
    std::atomic<uint64_t> sendFailed{0};
    std::atomic<int64_t> reportMarks[ReportMarks];
};
Events events;

void VARNHOLT_CALL OnEvent(uintptr_t, int32_t code, void *)
{
    if (code == EventDeviceFound) {
        const uint64_t n = events.reports.fetch_add(1);
        events.reportMarks[n % ReportMarks].store(Probe_Now());
    } else if (code == EventWorkerStopped) {
        events.stopped.fetch_add(1);
    } else if (code == EventSendFailed) {
        events.sendFailed.fetch_add(1);
    }
}

void ResetEvents()
{
    events.reports = 0;
    events.stopped = 0;
    events.sendFailed = 0;
}

std::vector<VarnholtSocket> SocketsOf(const ControlInstance *instance)
{
    std::vector<VarnholtSocket> sockets;
    for (int i = 0; i < instance->socketCount && i < InstanceSocketSlots; ++i)
        if (instance->sockets[i] != NoSocket)
            sockets.push_back(instance->sockets[i]);
    return sockets;
}

bool QueuesEmpty(const std::vector<VarnholtSocket> &sockets)
{
    for (VarnholtSocket s : sockets) {
        int waiting = 0;
        if (ioctl(s, FIONREAD, &waiting) == 0 && waiting > 0)
            return false;
    }
    return true;
}

int ReceiveBufferOf(VarnholtSocket s)
{
    int size = 0;
    socklen_t length = sizeof size;
    return getsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size : -1;
}

// The bytes the kernel charges to the socket's receive queue now.
long QueuedBytesOf(VarnholtSocket s)
{
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (getsockopt(s, SOL_SOCKET, SO_MEMINFO, info, &length) != 0)
        return -1;
    return static_cast<long>(info[SK_MEMINFO_RMEM_ALLOC]);
}

std::string Join(const std::vector<long> &values)
{
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i)
        text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

void *CreateInstance(const Options &o)
{
    CreateParams params = {};
    params.localPort = o.port;
    void *handle = nullptr;
    if (Varnholt_Create(&handle, &params) != 0) {
        std::fprintf(stderr, "varnholt_bench_lab: Varnholt_Create failed\n");
        return nullptr;
    }
    return handle;
}

int Calibrate(const Options &o)
{
    void *handle = CreateInstance(o);
    if (handle == nullptr)
        return 1;
    ControlInstance *instance = static_cast<ControlInstance *>(handle);
    const std::vector<VarnholtSocket> sockets = SocketsOf(instance);
    UdpCounters before, after;
    Probe_UdpCounters(&before);
    ProbeNet_Reset();
    const int32_t sent = BroadcastDiscovery(instance, nullptr);
    // The devices answer within milliseconds; nothing takes the replies.
    Probe_SleepFor(1500 * Ms);
    std::vector<long> queued, bytes, buffers;
    for (VarnholtSocket s : sockets) {
        bytes.push_back(QueuedBytesOf(s));
        buffers.push_back(ReceiveBufferOf(s));
        long count = 0;
        uint8_t datagram[2048];
        while (recv(s, datagram, sizeof datagram, MSG_DONTWAIT) >= 0 && count < 100000)
            ++count;
        queued.push_back(count);
    }
    Probe_UdpCounters(&after);
    std::printf("{\"calibrate\": true, \"sockets\": %zu, \"broadcast_result\": %d, \"requests\": %" PRIu64
                ", \"expect\": %ld, \"queued\": %s, \"queued_bytes\": %s, \"rcvbuf\": %s"
                ", \"udp_in\": %lld, \"rcvbuf_errors\": %lld}\n",
                sockets.size(), sent, ProbeNet_State().requests.load(), o.expect, Join(queued).c_str(),
                Join(bytes).c_str(), Join(buffers).c_str(), after.inDatagrams - before.inDatagrams,
                after.rcvbufErrors - before.rcvbufErrors);
    std::fflush(stdout);
    Varnholt_Close(&handle);
    return sent == 0 ? 0 : 1;
}

// The median gap between successive receives on one socket, over every
// socket: the drain rate of a queue, one datagram per pass.
int64_t MedianReceiveGap(uint64_t count)
{
    const ProbeNet &net = ProbeNet_State();
    std::vector<double> gaps;
    const uint64_t first = count > ProbeReceiveMarks ? count - ProbeReceiveMarks : 0;
    for (uint64_t n = first; n < count; ++n) {
        const int32_t s = net.receiveSockets[n % ProbeReceiveMarks].load();
        for (uint64_t m = n + 1; m < count; ++m) {
            if (net.receiveSockets[m % ProbeReceiveMarks].load() == s) {
                gaps.push_back(static_cast<double>(net.receiveMarks[m % ProbeReceiveMarks].load() -
                                                   net.receiveMarks[n % ProbeReceiveMarks].load()));
                break;
            }
        }
    }
    return static_cast<int64_t>(Probe_Median(gaps));
}

int RunOnce(const Options &o, int run, std::mt19937 &random)
{
    ResetEvents();
    ProbeNet_Reset();
    void *handle = CreateInstance(o);
    if (handle == nullptr)
        return 1;
    const std::vector<VarnholtSocket> sockets = SocketsOf(static_cast<ControlInstance *>(handle));
    Varnholt_SetCallback(handle, 0, OnEvent);
    if (Varnholt_Start(handle) != 0) {
        std::fprintf(stderr, "varnholt_bench_lab: Varnholt_Start failed\n");
        Varnholt_Close(&handle);
        return 1;
    }
    // Settle, then ask at a random moment of a pass: the host's call does
    // not know where the worker is in its pass.
    std::uniform_int_distribution<int64_t> phase(0, 121 * Ms);
    Probe_SleepFor(300 * Ms + phase(random));

    const ProbeNet &net = ProbeNet_State();
    UdpCounters before, after;
    Probe_UdpCounters(&before);
    const uint64_t polls0 = net.selects.load();
    const uint64_t allocations0 = AllocHook_Count();
    timespec wallClock;
    clock_gettime(CLOCK_REALTIME, &wallClock);
    const int64_t asked = Probe_Now();
    const int32_t discovery = Varnholt_Discovery(handle);

    // Wait for the reports; this thread only sleeps and looks at counts.
    const int64_t deadline = asked + o.timeoutMs * Ms;
    uint64_t seen = 0;
    int64_t lastChange = asked;
    bool timedOut = false;
    while (true) {
        Probe_SleepFor(5 * Ms);
        const int64_t now = Probe_Now();
        const uint64_t reports = events.reports.load();
        const uint64_t received = net.receives.load();
        if (reports + received != seen) {
            seen = reports + received;
            lastChange = now;
        }
        if (o.expect > 0 && reports >= static_cast<uint64_t>(o.expect))
            break;
        if (now - lastChange >= o.quietMs * Ms && now - asked >= 1000 * Ms && QueuesEmpty(sockets))
            break;
        if (now >= deadline) {
            timedOut = true;
            break;
        }
    }
    const uint64_t allocations1 = AllocHook_Count();
    const uint64_t polls1 = net.selects.load();
    Probe_UdpCounters(&after);

    const uint64_t reports = events.reports.load();
    const int64_t firstReport = reports ? events.reportMarks[0].load() - asked : -1;
    const int64_t lastReport = reports ? events.reportMarks[(reports - 1) % ReportMarks].load() - asked : -1;
    const int64_t firstRequest = net.firstRequest.load() ? net.firstRequest.load() - asked : -1;
    const int64_t lastRequest = net.lastRequest.load() ? net.lastRequest.load() - asked : -1;
    const uint64_t receives = net.receives.load();
    std::vector<long> perSocket;
    for (VarnholtSocket s : sockets)
        perSocket.push_back(s >= 0 && s < ProbeMaxSocket ? static_cast<long>(net.receivesPerSocket[s].load()) : -1);
    const int64_t drainGap = MedianReceiveGap(receives);
    const int rcvbuf = sockets.empty() ? -1 : ReceiveBufferOf(sockets[0]);

    Probe_SleepFor(phase(random));
    const int64_t stopAt = Probe_Now();
    const int32_t stopped = Varnholt_Stop(handle);
    const int32_t closed = Varnholt_Close(&handle);
    const int64_t closedAt = Probe_Now();

    const long lost = o.expect > 0 ? o.expect - static_cast<long>(reports) : -1;
    // The wall-clock moment of the call, to find this run's datagrams in the
    // simulators' logs.
    std::printf("{\"run\": %d, \"asked_realtime\": %lld.%09ld, \"sockets\": %zu, \"discovery_result\": %d, \"expect\": %ld, \"reports\": %" PRIu64
                ", \"lost\": %ld, \"timed_out\": %s, \"first_request_ns\": %" PRId64 ", \"last_request_ns\": %" PRId64
                ", \"first_report_ns\": %" PRId64 ", \"last_report_ns\": %" PRId64 ", \"requests\": %" PRIu64
                ", \"acks\": %" PRIu64 ", \"send_failures\": %" PRIu64 ", \"send_failed_events\": %" PRIu64
                ", \"receives\": %" PRIu64 ", \"receive_failures\": %" PRIu64 ", \"receives_per_socket\": %s"
                ", \"median_drain_gap_ns\": %" PRId64 ", \"polls\": %" PRIu64 ", \"alloc_hook\": %s"
                ", \"allocations\": %" PRIu64 ", \"udp_in\": %lld, \"rcvbuf_errors\": %lld, \"rcvbuf\": %d"
                ", \"stop_result\": %d, \"close_result\": %d, \"stopped_events\": %" PRIu64
                ", \"stop_to_close_ns\": %" PRId64 "}\n",
                run, static_cast<long long>(wallClock.tv_sec), wallClock.tv_nsec, sockets.size(), discovery, o.expect, reports, lost, timedOut ? "true" : "false", firstRequest,
                lastRequest, firstReport, lastReport, net.requests.load(), net.acks.load(), net.sendFailures.load(),
                events.sendFailed.load(), receives, net.receiveFailures.load(), Join(perSocket).c_str(), drainGap,
                polls1 - polls0, AllocHook_Available() ? "true" : "false", allocations1 - allocations0,
                after.inDatagrams - before.inDatagrams, after.rcvbufErrors - before.rcvbufErrors,
                rcvbuf, stopped, closed,
                events.stopped.load(), closedAt - stopAt);
    std::fflush(stdout);
    return discovery == 0 && stopped == 0 && closed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!ParseOptions(argc, argv, &o))
        return 2;
    std::string why;
    if (!LabGuard_InTestNamespace(&why)) {
        std::fprintf(stderr, "varnholt_bench_lab: refused: %s\n", why.c_str());
        return 77;
    }
    ProbeNet_Install();
    if (o.calibrate)
        return Calibrate(o);
    std::random_device seed;
    std::mt19937 random(seed());
    int status = 0;
    for (int run = 0; run < o.runs; ++run)
        status |= RunOnce(o, run, random);
    return status;
}
