// What the worker and lab benchmarks observe of the library from outside:
// clocks (wall and CPU, per process and per thread), the network layer
// wrapped so that every poll, send and receive is counted and timed, the
// UDP counters of the namespace, and the check that the process runs in a
// namespace of test addresses only.
//
// Nothing here allocates after ProbeNet_Install, so the allocation count of
// a benchmark is the library's alone.
#ifndef VARNHOLT_BENCH_PROBE_H
#define VARNHOLT_BENCH_PROBE_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// LabGuard_InTestNamespace: the benchmarks that open real sockets run only
// inside a lab namespace.
#include "lab_guard.h"

// Monotonic clock, nanoseconds.
int64_t Probe_Now();
void Probe_SleepUntil(int64_t deadline);
void Probe_SleepFor(int64_t nanoseconds);

// CPU time in nanoseconds: the whole process, the calling thread, and any
// thread of this process by its id (-1 when that thread is gone).
int64_t Probe_ProcessCpu();
int64_t Probe_ThisThreadCpu();
int64_t Probe_ThreadCpu(pid_t tid);

// The ids of the threads of this process.
std::vector<pid_t> Probe_Threads();
// The one thread in `after` that is not in `before`, or 0.
pid_t Probe_NewThread(const std::vector<pid_t> &before, const std::vector<pid_t> &after);

// The namespace's UDP counters (/proc/net/snmp).
struct UdpCounters {
    long long inDatagrams = 0;
    long long inErrors = 0;
    long long rcvbufErrors = 0;
};
bool Probe_UdpCounters(UdpCounters *counters);

// Counts and times of the wrapped network layer. Select marks are the
// moments polls began, kept in a ring.
enum { ProbeSelectMarks = 16384, ProbeReceiveMarks = 16384, ProbeMaxSocket = 1024 };

struct ProbeNet {
    std::atomic<uint64_t> selects{0};
    std::atomic<uint64_t> requests{0};     // sendto of a discovery request (type 1)
    std::atomic<uint64_t> acks{0};         // sendto of an acknowledgement (type 3)
    std::atomic<uint64_t> otherSends{0};
    std::atomic<uint64_t> sendFailures{0};
    std::atomic<uint64_t> receives{0};     // recvfrom that returned a datagram
    std::atomic<uint64_t> receiveFailures{0};
    std::atomic<int64_t> firstRequest{0};  // when the first request's sendto returned; 0: none yet
    std::atomic<int64_t> lastRequest{0};
    std::atomic<int64_t> selectMarks[ProbeSelectMarks];
    // Each datagram received: when, and on which socket.
    std::atomic<int64_t> receiveMarks[ProbeReceiveMarks];
    std::atomic<int32_t> receiveSockets[ProbeReceiveMarks];
    std::atomic<uint32_t> receivesPerSocket[ProbeMaxSocket];
};

// Installs the wrapper over the platform's table.
void ProbeNet_Install();
// Clears every count and mark; only while the worker is idle or absent.
void ProbeNet_Reset();
ProbeNet &ProbeNet_State();

// The median of the gaps between successive marks in [from, to), in
// nanoseconds; 0 with fewer than two marks.
int64_t ProbeNet_MedianPollGap(uint64_t from, uint64_t to);

// The median of sorted values (sorts a copy).
double Probe_Median(std::vector<double> values);

#endif
