/*
 * Measures the library from inside its own process by standing between it and the platform's
 * network operations. Once ProbeNet_Install has run, select, send and receive calls pass through
 * wrappers that forward them and record counts and times in one shared state, which callers read
 * through ProbeNet_State and clear with ProbeNet_Reset. The counters are atomic because the worker
 * thread writes them while another thread reads. The rest reads clocks, sleeps, lists threads, and
 * parses the kernel's UDP counters.
 */
#include "probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/net.h"
#include "protocol/codec.h"

namespace {

ProbeNet state;
// Net_SetOps is given a pointer to this table, so it has static storage and outlives every
// instance.
NetOps wrapped;
const NetOps *platform = nullptr;

// Whole nanoseconds of the given clock, or -1 when it cannot be read.
int64_t Read(clockid_t clock)
{
    timespec ts;
    if (clock_gettime(clock, &ts) != 0)
        return -1;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int32_t ProbeSelect(int32_t nfds, NetReadSet *readSet, int32_t seconds, int32_t microseconds)
{
    // The mark is taken before the wait, so the gap between two marks spans one wait plus the work
    // up to the next poll. The count before the increment picks the slot, and old marks are
    // overwritten once the ring is full.
    const uint64_t n = state.selects.fetch_add(1, std::memory_order_relaxed);
    state.selectMarks[n % ProbeSelectMarks].store(Probe_Now(), std::memory_order_relaxed);
    return platform->select(nfds, readSet, seconds, microseconds);
}

int32_t ProbeSendTo(NetSocket s, const void *data, int32_t length, int32_t flags, const void *address,
                    int32_t addressLength)
{
    const int32_t result = platform->sendTo(s, data, length, flags, address, addressLength);
    // Taken after the platform call, so a request's time is when its send returned.
    const int64_t now = Probe_Now();
    // The first byte of a packet is its type; an empty send reads as 0.
    const uint8_t type = (data != nullptr && length > 0) ? *static_cast<const uint8_t *>(data) : 0;
    if (result < 0) {
        state.sendFailures.fetch_add(1, std::memory_order_relaxed);
    } else if (type == PacketDiscoveryRequest) {
        int64_t none = 0;
        // The exchange succeeds only while the field is still 0, so later copies of the request
        // leave the first time in place. ProbeNet_Reset restores the 0.
        state.firstRequest.compare_exchange_strong(none, now);
        state.lastRequest.store(now, std::memory_order_relaxed);
        state.requests.fetch_add(1, std::memory_order_relaxed);
    } else if (type == PacketAcknowledgement) {
        state.acks.fetch_add(1, std::memory_order_relaxed);
    } else {
        state.otherSends.fetch_add(1, std::memory_order_relaxed);
    }
    return result;
}

int32_t ProbeRecvFrom(NetSocket s, void *buffer, int32_t length, int32_t flags, void *address,
                      int32_t *addressLength)
{
    const int32_t result = platform->recvFrom(s, buffer, length, flags, address, addressLength);
    if (result < 0) {
        state.receiveFailures.fetch_add(1, std::memory_order_relaxed);
        return result;
    }
    const uint64_t n = state.receives.fetch_add(1, std::memory_order_relaxed);
    state.receiveMarks[n % ProbeReceiveMarks].store(Probe_Now(), std::memory_order_relaxed);
    state.receiveSockets[n % ProbeReceiveMarks].store(s, std::memory_order_relaxed);
    // A descriptor outside the array is still counted in the total, but not per socket.
    if (s >= 0 && s < ProbeMaxSocket)
        state.receivesPerSocket[s].fetch_add(1, std::memory_order_relaxed);
    return result;
}


}  // namespace

int64_t Probe_Now() { return Read(CLOCK_MONOTONIC); }

void Probe_SleepUntil(int64_t deadline)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(deadline / 1000000000);
    ts.tv_nsec = static_cast<long>(deadline % 1000000000);
    // The deadline is absolute, so a sleep cut short by a signal resumes towards the same moment
    // and does not grow longer.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

void Probe_SleepFor(int64_t nanoseconds) { Probe_SleepUntil(Probe_Now() + nanoseconds); }

int64_t Probe_ProcessCpu() { return Read(CLOCK_PROCESS_CPUTIME_ID); }

int64_t Probe_ThisThreadCpu() { return Read(CLOCK_THREAD_CPUTIME_ID); }

// Linux names the CPU clock of a thread by its id: the bitwise complement
// of the id shifted by three, the per-thread bit (4) and the scheduler's
// clock (2), as pthread_getcpuclockid builds it.
int64_t Probe_ThreadCpu(pid_t tid)
{
    // For thread 1000 the complement is -1001, shifted -8008, and with the low bits 6 the clock is
    // -8002. The unsigned cast avoids shifting a negative number.
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 4 | 2);
    return Read(clock);
}

std::vector<pid_t> Probe_Threads()
{
    std::vector<pid_t> ids;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return ids;
    while (dirent *entry = readdir(dir)) {
        // Thread directories are named by number; this skips "." and "..".
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
            ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(dir);
    return ids;
}

// Finds the one thread started between two lists: {10, 11} then {10, 11, 12} gives 12. The result
// is 0 when there is no new thread or more than one.
pid_t Probe_NewThread(const std::vector<pid_t> &before, const std::vector<pid_t> &after)
{
    pid_t found = 0;
    for (pid_t id : after) {
        if (std::find(before.begin(), before.end(), id) != before.end())
            continue;
        if (found != 0)
            return 0;  // more than one: ambiguous
        found = id;
    }
    return found;
}

bool Probe_UdpCounters(UdpCounters *counters)
{
    FILE *file = std::fopen("/proc/net/snmp", "r");
    if (file == nullptr)
        return false;
    char names[1024], values[1024];
    bool found = false;
    while (std::fgets(names, sizeof names, file) != nullptr) {
        // The colon keeps the "UdpLite:" lines from matching.
        if (std::strncmp(names, "Udp:", 4) != 0)
            continue;
        if (std::fgets(values, sizeof values, file) == nullptr)
            break;
        // A line of names, then a line of values in the same order.
        char *nameSave = nullptr, *valueSave = nullptr;
        char *name = strtok_r(names + 4, " \n", &nameSave);
        char *value = strtok_r(values + 4, " \n", &valueSave);
        // Columns are found by name, not position, so a kernel with more of them still parses. A
        // counter whose name is absent keeps the value the caller had in it.
        while (name != nullptr && value != nullptr) {
            const long long v = std::atoll(value);
            if (std::strcmp(name, "InDatagrams") == 0)
                counters->inDatagrams = v;
            else if (std::strcmp(name, "InErrors") == 0)
                counters->inErrors = v;
            else if (std::strcmp(name, "RcvbufErrors") == 0)
                counters->rcvbufErrors = v;
            name = strtok_r(nullptr, " \n", &nameSave);
            value = strtok_r(nullptr, " \n", &valueSave);
        }
        found = true;
        break;
    }
    std::fclose(file);
    return found;
}

void ProbeNet_Install()
{
    platform = Net_PlatformOps();
    // The whole table is copied first, so the operations that are not replaced still go straight
    // to the platform. The platform pointer must be set before Net_SetOps, since the wrappers call
    // through it.
    wrapped = *platform;
    wrapped.select = ProbeSelect;
    wrapped.sendTo = ProbeSendTo;
    wrapped.recvFrom = ProbeRecvFrom;
    Net_SetOps(&wrapped);
}

// The fields are cleared one after another, so call this while no worker is running. The rings of
// marks keep their old values; the counts tell which slots belong to the current run.
void ProbeNet_Reset()
{
    state.selects = 0;
    state.requests = 0;
    state.acks = 0;
    state.otherSends = 0;
    state.sendFailures = 0;
    state.receives = 0;
    state.receiveFailures = 0;
    state.firstRequest = 0;
    state.lastRequest = 0;
    for (auto &count : state.receivesPerSocket)
        count = 0;
}

ProbeNet &ProbeNet_State() { return state; }

int64_t ProbeNet_MedianPollGap(uint64_t from, uint64_t to)
{
    // Older marks have been overwritten, so only the last ring's worth is used.
    if (to > from + ProbeSelectMarks)
        from = to - ProbeSelectMarks;
    std::vector<double> gaps;
    // The bounds are values of the select count: from 10 to 13 covers marks 10, 11 and 12, which
    // gives two gaps.
    for (uint64_t n = from + 1; n < to; ++n) {
        gaps.push_back(static_cast<double>(state.selectMarks[n % ProbeSelectMarks].load() -
                                           state.selectMarks[(n - 1) % ProbeSelectMarks].load()));
    }
    return gaps.empty() ? 0 : static_cast<int64_t>(Probe_Median(gaps));
}

double Probe_Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even count averages the middle pair: 1, 2, 4, 9 gives 3. The values came by copy, so the
    // sort leaves the caller's order alone.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
