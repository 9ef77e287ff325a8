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
#include "bench_main.h"
#include "core/instance.h"
#include "json_writer.h"
#include "probe.h"
#include "protocol/discovery.h"
#include "varnholt/varnholt.h"

namespace {

constexpr int64_t Ms = 1000000;

struct Options {
    long long runs = 5;
    long long expect = 0;
    long long port = 10123;
    long long timeoutMs = 60000;
    long long quietMs = 500;
    bool calibrate = false;
};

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

void *CreateInstance(const Options &o)
{
    CreateParams params = {};
    params.localPort = static_cast<uint16_t>(o.port);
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
    JsonLine()
        .Bool("calibrate", true)
        .Unsigned("sockets", sockets.size())
        .Int("broadcast_result", sent)
        .Unsigned("requests", ProbeNet_State().requests.load())
        .Int("expect", o.expect)
        .Ints("queued", queued)
        .Ints("queued_bytes", bytes)
        .Ints("rcvbuf", buffers)
        .Int("udp_in", after.inDatagrams - before.inDatagrams)
        .Int("rcvbuf_errors", after.rcvbufErrors - before.rcvbufErrors)
        .Print();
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
    JsonLine()
        .Int("run", run)
        .Seconds("asked_realtime", wallClock.tv_sec, wallClock.tv_nsec)
        .Unsigned("sockets", sockets.size())
        .Int("discovery_result", discovery)
        .Int("expect", o.expect)
        .Unsigned("reports", reports)
        .Int("lost", lost)
        .Bool("timed_out", timedOut)
        .Int("first_request_ns", firstRequest)
        .Int("last_request_ns", lastRequest)
        .Int("first_report_ns", firstReport)
        .Int("last_report_ns", lastReport)
        .Unsigned("requests", net.requests.load())
        .Unsigned("acks", net.acks.load())
        .Unsigned("send_failures", net.sendFailures.load())
        .Unsigned("send_failed_events", events.sendFailed.load())
        .Unsigned("receives", receives)
        .Unsigned("receive_failures", net.receiveFailures.load())
        .Ints("receives_per_socket", perSocket)
        .Int("median_drain_gap_ns", drainGap)
        .Unsigned("polls", polls1 - polls0)
        .Bool("alloc_hook", AllocHook_Available())
        .Unsigned("allocations", allocations1 - allocations0)
        .Int("udp_in", after.inDatagrams - before.inDatagrams)
        .Int("rcvbuf_errors", after.rcvbufErrors - before.rcvbufErrors)
        .Int("rcvbuf", rcvbuf)
        .Int("stop_result", stopped)
        .Int("close_result", closed)
        .Unsigned("stopped_events", events.stopped.load())
        .Int("stop_to_close_ns", closedAt - stopAt)
        .Print();
    return discovery == 0 && stopped == 0 && closed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    const BenchOption options[] = {
        {"--runs", &o.runs, 1, 100, nullptr},
        {"--expect", &o.expect, 0, 100000, nullptr},
        {"--port", &o.port, 1, 65535, nullptr},
        {"--timeout-ms", &o.timeoutMs, 100, 600000, nullptr},
        {"--quiet-ms", &o.quietMs, 50, 60000, nullptr},
        {"--calibrate", nullptr, 0, 0, &o.calibrate},
    };
    if (const int status = Bench_Start("varnholt_bench_lab", argc, argv, options); status >= 0)
        return status;
    if (o.calibrate)
        return Calibrate(o);
    return Bench_Runs(o.runs, [&o](int run, std::mt19937 &random) { return RunOnce(o, run, random); });
}
