// The cost of an idle started instance: the CPU time its worker takes over
// a fixed wall time, the polls it makes in that time (one per pass), and
// the heap allocations of the process meanwhile, while the main thread only
// sleeps. Then the time from Varnholt_Stop to Varnholt_Close returning.
//
//   varnholt_bench_worker [--runs N] [--window-ms MS] [--warmup-ms MS] [--port P]
//
// Each run first measures the floor of the same design: a plain thread of
// this program that makes only the waits a pass consists of (20 ms on a
// condition variable, a 500 microsecond poll of as many idle sockets, a
// 100 ms pause), so the worker's CPU time can be given as a ratio to it.
//
// Prints one JSON object per run. Uses the real network layer, so it runs
// only in a namespace whose addresses all lie in 198.18.0.0/15 (the lab);
// idle, the instance sends nothing, and the count of sends proves it.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "alloc_hook.h"
#include "bench_main.h"
#include "json_writer.h"
#include "probe.h"
#include "varnholt/varnholt.h"
#include "core/instance.h"

namespace {

struct Options {
    long long runs = 5;
    long long windowMs = 5000;
    long long warmupMs = 1000;
    long long port = 10123;
};

struct Snapshot {
    int64_t wall, process, main, worker;
    uint64_t allocations, polls, sends;
};

Snapshot Take(pid_t worker)
{
    Snapshot s;
    const ProbeNet &net = ProbeNet_State();
    s.wall = Probe_Now();
    s.process = Probe_ProcessCpu();
    s.main = Probe_ThisThreadCpu();
    s.worker = Probe_ThreadCpu(worker);
    s.allocations = AllocHook_Count();
    s.polls = net.selects.load();
    s.sends = net.requests.load() + net.acks.load() + net.otherSends.load() + net.sendFailures.load();
    return s;
}

struct FloorResult {
    int64_t wall = 0, cpu = 0;
    uint64_t passes = 0;
};

// The waits of one idle pass, and nothing else, for a window.
void FloorLoop(int sockets, int64_t windowNs, FloorResult *result)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_t condition;
    pthread_cond_init(&condition, &attributes);
    pthread_condattr_destroy(&attributes);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pollfd descriptors[InstanceSocketSlots];
    const int count = sockets < 1 ? 1 : (sockets > InstanceSocketSlots ? InstanceSocketSlots : sockets);
    for (int i = 0; i < count; ++i) {
        descriptors[i].fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // never bound, never used
        descriptors[i].events = POLLIN;
    }
    const int64_t start = Probe_Now();
    const int64_t cpuStart = Probe_ThisThreadCpu();
    const int64_t end = start + windowNs;
    uint64_t passes = 0;
    while (Probe_Now() < end) {
        const int64_t wake = Probe_Now() + 20 * 1000000LL;
        timespec deadline = {static_cast<time_t>(wake / 1000000000), static_cast<long>(wake % 1000000000)};
        pthread_mutex_lock(&mutex);
        while (pthread_cond_timedwait(&condition, &mutex, &deadline) == 0) {
        }
        pthread_mutex_unlock(&mutex);
        const timespec limit = {0, 500000};
        for (int i = 0; i < count; ++i)
            descriptors[i].revents = 0;
        ppoll(descriptors, static_cast<nfds_t>(count), &limit, nullptr);
        Probe_SleepFor(100 * 1000000LL);
        ++passes;
    }
    result->cpu = Probe_ThisThreadCpu() - cpuStart;
    result->wall = Probe_Now() - start;
    result->passes = passes;
    for (int i = 0; i < count; ++i)
        close(descriptors[i].fd);
    pthread_cond_destroy(&condition);
}

int RunOnce(const Options &o, int run, std::mt19937 &random)
{
    ProbeNet_Reset();
    CreateParams params = {};
    params.localPort = static_cast<uint16_t>(o.port);
    void *handle = nullptr;
    const std::vector<pid_t> before = Probe_Threads();
    if (Varnholt_Create(&handle, &params) != 0) {
        std::fprintf(stderr, "varnholt_bench_worker: Varnholt_Create failed\n");
        return 1;
    }
    int sockets = 0;
    const ControlInstance *instance = static_cast<const ControlInstance *>(handle);
    for (int i = 0; i < instance->socketCount && i < InstanceSocketSlots; ++i)
        sockets += instance->sockets[i] != NoSocket;
    if (Varnholt_Start(handle) != 0) {
        std::fprintf(stderr, "varnholt_bench_worker: Varnholt_Start failed\n");
        Varnholt_Close(&handle);
        return 1;
    }
    Probe_SleepFor(20 * 1000000LL);
    const pid_t worker = Probe_NewThread(before, Probe_Threads());
    Probe_SleepFor(o.warmupMs * 1000000LL);

    // The measured window: this thread only sleeps.
    const Snapshot a = Take(worker);
    Probe_SleepUntil(a.wall + o.windowMs * 1000000LL);
    const Snapshot b = Take(worker);

    const int64_t medianPass = ProbeNet_MedianPollGap(a.polls, b.polls);
    // A stop at a random moment of the pass, as a host's would come.
    std::uniform_int_distribution<int64_t> phase(0, 121 * 1000000LL);
    Probe_SleepFor(phase(random));
    const int64_t stopAt = Probe_Now();
    const int32_t stopped = Varnholt_Stop(handle);
    const int32_t closed = Varnholt_Close(&handle);
    const int64_t closedAt = Probe_Now();

    FloorResult floor;
    std::thread floorThread(FloorLoop, sockets, o.windowMs * 1000000LL, &floor);
    floorThread.join();

    const double wall = static_cast<double>(b.wall - a.wall);
    const uint64_t polls = b.polls - a.polls;
    JsonLine()
        .Int("run", run)
        .Int("sockets", sockets)
        .Int("worker_tid", static_cast<int>(worker))
        .Int("wall_ns", b.wall - a.wall)
        .Int("process_cpu_ns", b.process - a.process)
        .Int("main_cpu_ns", b.main - a.main)
        .Int("worker_cpu_ns", worker > 0 ? b.worker - a.worker : -1)
        .Real("worker_core_fraction", worker > 0 ? static_cast<double>(b.worker - a.worker) / wall : -1.0, 9)
        .Real("process_core_fraction", static_cast<double>((b.process - a.process) - (b.main - a.main)) / wall, 9)
        .Unsigned("polls", polls)
        .Int("median_pass_ns", medianPass)
        .Unsigned("sends", b.sends - a.sends)
        .Bool("alloc_hook", AllocHook_Available())
        .Unsigned("allocations", b.allocations - a.allocations)
        .Real("allocations_per_pass",
              polls ? static_cast<double>(b.allocations - a.allocations) / static_cast<double>(polls) : -1.0, 6)
        .Int("stop_result", stopped)
        .Int("close_result", closed)
        .Int("stop_to_close_ns", closedAt - stopAt)
        .Int("floor_wall_ns", floor.wall)
        .Int("floor_cpu_ns", floor.cpu)
        .Unsigned("floor_passes", floor.passes)
        .Real("floor_core_fraction", floor.wall ? static_cast<double>(floor.cpu) / static_cast<double>(floor.wall) : -1.0, 9)
        .Print();
    return stopped == 0 && closed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    const BenchOption options[] = {
        {"--runs", &o.runs, 1, 100, nullptr},
        {"--window-ms", &o.windowMs, 100, 600000, nullptr},
        {"--warmup-ms", &o.warmupMs, 0, 60000, nullptr},
        {"--port", &o.port, 1, 65535, nullptr},
    };
    if (const int status = Bench_Start("varnholt_bench_worker", argc, argv, options); status >= 0)
        return status;
    return Bench_Runs(o.runs, [&o](int run, std::mt19937 &random) { return RunOnce(o, run, random); });
}
