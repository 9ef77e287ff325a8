// varnholt-fault-host: a host program of the library for the fault, soak
// and memory-checker runs in the lab. It uses only the public header and
// the shared library, as any host does.
//
// It reads one command a line from standard input and answers each with
// one JSON line on standard output ({"op": ..., ...}); the callback's
// events appear as JSON lines of their own ({"event": ...}) whenever they
// happen. Every "t" is CLOCK_MONOTONIC in seconds, the clock of Python's
// time.monotonic(), so a driver can order the events against what it did
// to the network.
//
//   create PORT            Varnholt_Create on the local port; the
//                          callback's state for the instance is made on the
//                          heap and freed as soon as Varnholt_Close returns
//   callback record        register the recording callback
//   callback sleep MS      the same, but the next device report sleeps MS
//                          in the callback (once)
//   callback ack-blocked MS ADDRESS
//                          the same, and after its sleep that callback fills
//                          the send buffer of a socket of its own towards
//                          ADDRESS (a broadcast address on a stalled link)
//                          and acknowledges ADDRESS on it with
//                          VarnholtReplyACK, whose send then would block
//   callbacks              how many callbacks run now, and the most at once
//   race-callback ROUNDS WRITES
//                          two threads call Varnholt_SetCallback WRITES times
//                          each at the same time, ROUNDS times
//   start | discover | stop | close
//   discover-mac TEXT      Varnholt_DiscoveryByMAC
//   fill                   Varnholt_Discovery until the queue refuses one
//   cpu                    CPU time of the worker thread and of the process
//   resources              open descriptors, threads, heap in use, RSS
//   wait-callback MS       wait until a sleeping callback has returned and
//                          its thread has ended
//   churn                  allocate, fill and free memory of the sizes the
//                          library frees, so stray writes land in live blocks
//   soak CYCLES LANES PORT LIMIT_MS [SECONDS]
//                          CYCLES create/start/discover/stop/close cycles
//                          (each with a creation on the port in use, which
//                          must fail) over LANES threads, each lane on its own port,
//                          each cycle waiting up to LIMIT_MS for a report;
//                          with SECONDS, as many as fit in that time (at
//                          most CYCLES); resources measured before and after
//   quit
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "varnholt/varnholt.h"
#include "lab_guard.h"

namespace {

std::mutex outputLock;

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void Emit(const char *format, ...)
{
    char line[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(outputLock);
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int ThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

std::string Hex(const void *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    std::string out;
    for (size_t k = 0; k < size; ++k) {
        out += digits[bytes[k] >> 4];
        out += digits[bytes[k] & 15];
    }
    return out;
}

// The text up to its NUL, as hex; the field is checked by Sound().
std::string TextHex(const char *text, size_t width)
{
    const void *nul = std::memchr(text, 0, width);
    size_t length = nul ? static_cast<const char *>(nul) - text : width;
    return Hex(text, length);
}

bool TextSound(const char *text, size_t width, size_t limit)
{
    const char *nul = static_cast<const char *>(std::memchr(text, 0, width));
    if (nul == nullptr || static_cast<size_t>(nul - text) > limit)
        return false;
    for (const char *p = nul; p < text + width; ++p) {
        if (*p != 0)
            return false;
    }
    return true;
}

// What the report promises the host: texts NUL-terminated within their
// widths and zero behind the NUL, groupValue6 never 0, ipText dotted decimal.
bool Sound(const DeviceReport &r)
{
    if (!TextSound(r.name, sizeof r.name, 40) || !TextSound(r.groupText9, sizeof r.groupText9, 40) ||
        !TextSound(r.groupText8, sizeof r.groupText8, 5) || !TextSound(r.ipText, sizeof r.ipText, 15))
        return false;
    if (r.groupValue6 == 0)
        return false;
    unsigned a, b, c, d;
    char rest;
    if (std::sscanf(r.ipText, "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) != 4)
        return false;
    return a < 256 && b < 256 && c < 256 && d < 256;
}

// ---- Resources of the process ----

int CountEntries(const char *path)
{
    DIR *dir = opendir(path);
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count;
}

struct Resources {
    int descriptors;  // without the one that reads the list
    int threads;
    long long heap;   // bytes in use, all arenas, mapped chunks included
    long long rss;    // bytes
};

Resources Measure()
{
    Resources r;
    r.descriptors = CountEntries("/proc/self/fd") - 1;
    r.threads = CountEntries("/proc/self/task");
    struct mallinfo2 info = mallinfo2();
    r.heap = static_cast<long long>(info.uordblks + info.hblkhd);
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    r.rss = static_cast<long long>(resident) * sysconf(_SC_PAGESIZE);
    return r;
}

std::string ResourcesJson(const Resources &r)
{
    char text[200];
    std::snprintf(text, sizeof text, "{\"descriptors\": %d, \"threads\": %d, \"heap\": %lld, \"rss\": %lld}",
                  r.descriptors, r.threads, r.heap, r.rss);
    return text;
}

// CPU time of one thread of this process, in seconds; -1 when it is gone.
// Read from the thread's own CPU clock, which counts in nanoseconds (the
// tick counts in /proc are 10 ms coarse, more than an idle worker spends
// in seconds). Linux names the clock of thread TID (~TID << 3) | 6: the
// scheduler's clock (2) of a single thread (4).
double ThreadCpu(int tid)
{
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec t;
    if (clock_gettime(clock, &t) != 0)
        return -1;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ProcessCpu()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// ---- The interactive instance ----

// What the callback works on, one for each instance. It lives on the heap
// and is freed as soon as Varnholt_Close has returned, as the hosts' guide
// allows; a callback that still ran after Close would touch freed memory,
// which the sanitizer builds of this program report.
struct CallbackState {
    std::atomic<long> sleepNextMs{0};
    std::atomic<bool> acknowledgeNext{false};
    uint32_t blockedAddress = 0;  // network byte order
    std::atomic<int> inside{0};  // callbacks running now
    std::atomic<int> mostAtOnce{0};
};

struct Interactive {
    void *handle = nullptr;
    CallbackState *state = nullptr;
    std::atomic<int> workerTid{0};
    std::atomic<int> sleepingCallbacks{0};
    std::atomic<int> callbacksReturnedFromSleep{0};
    std::atomic<int> threadsBeforeStart{0};
};

Interactive session;

// Fills the send buffer of a new UDP socket towards address (port 10000)
// until a send would block, so that the next send on it would block too.
// The socket, or -1; *sent tells how many datagrams went out before.
int FilledSocket(uint32_t address, int *sent)
{
    *sent = 0;
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return -1;
    const int one = 1, smallest = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);  // the kernel's minimum
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(10000);
    to.sin_addr.s_addr = address;
    const char filler[64] = {};
    for (int k = 0; k < 100000; ++k) {
        if (sendto(s, filler, sizeof filler, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? s : (close(s), -1);
        ++*sent;
    }
    close(s);
    return -1;
}

// Acknowledges the blocked address from inside the callback, on a socket
// whose send would block: the library pauses 1 ms in there and must return.
void AcknowledgeBlocked(CallbackState *state)
{
    int sent = 0;
    const double started = Now();
    const int s = FilledSocket(state->blockedAddress, &sent);
    int32_t result = 99;
    if (s >= 0) {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(10000);
        to.sin_addr.s_addr = state->blockedAddress;
        result = VarnholtReplyACK(session.handle, s, &to);
        close(s);
    }
    Emit("{\"event\": \"ack_in_callback\", \"t\": %.6f, \"blocked\": %s, \"sent_before\": %d, \"result\": %d, "
         "\"ms\": %.1f}",
         Now(), s >= 0 ? "true" : "false", sent, result, (Now() - started) * 1000);
}

// The events go out as JSON lines the moment they arrive, for the driver
// (faults_check.py) to time and check, and the callback itself sleeps,
// acknowledges or counts overlaps on command: not the tests' shared
// EventRecorder (tests/support), which only collects them for a test in
// the same process.
// noexcept, as a C++ host may declare its callback: the library must never
// unwind through it.
void VARNHOLT_CALL OnEvent(uintptr_t userValue, int32_t code, void *data) noexcept
{
    CallbackState *state = reinterpret_cast<CallbackState *>(userValue);
    Interactive *s = &session;
    const double t = Now();
    const int now = state->inside.fetch_add(1) + 1;
    int most = state->mostAtOnce.load();
    while (now > most && !state->mostAtOnce.compare_exchange_weak(most, now)) {
    }
    s->workerTid.store(ThreadId());
    if (code == EventDeviceFound) {
        if (data == nullptr) {
            Emit("{\"event\": \"found\", \"t\": %.6f, \"null_data\": true, \"sound\": false}", t);
            state->inside.fetch_sub(1);
            return;
        }
        DeviceReport r;
        std::memcpy(&r, data, sizeof r);
        const long sleepMs = state->sleepNextMs.exchange(0);
        const bool acknowledge = sleepMs > 0 && state->acknowledgeNext.exchange(false);
        Emit("{\"event\": \"found\", \"t\": %.6f, \"tid\": %d, \"name\": \"%s\", \"mac\": \"%s\", \"ip\": \"%s\", "
             "\"value6\": %u, \"value7\": %u, \"text8\": \"%s\", \"text9\": \"%s\", \"value16\": %u, "
             "\"sound\": %s, \"sleep_ms\": %ld, \"inside\": %d}",
             t, ThreadId(), TextHex(r.name, sizeof r.name).c_str(), Hex(r.mac, 6).c_str(),
             Sound(r) ? r.ipText : "", r.groupValue6, r.groupValue7, TextHex(r.groupText8, sizeof r.groupText8).c_str(),
             TextHex(r.groupText9, sizeof r.groupText9).c_str(), r.groupValue16, Sound(r) ? "true" : "false",
             sleepMs, now);
        if (sleepMs > 0) {
            s->sleepingCallbacks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
            if (acknowledge)
                AcknowledgeBlocked(state);
            // The report lives on the worker's stack while the callback
            // runs; read it again after the sleep.
            DeviceReport again;
            std::memcpy(&again, data, sizeof again);
            const bool same = std::memcmp(&again, &r, sizeof r) == 0;
            Emit("{\"event\": \"callback_returns\", \"t\": %.6f, \"report_intact\": %s}", Now(),
                 same ? "true" : "false");
            s->callbacksReturnedFromSleep.fetch_add(1);
        }
    } else if (code == EventSendFailed) {
        Emit("{\"event\": \"send_failed\", \"t\": %.6f, \"null_data\": %s}", t, data == nullptr ? "true" : "false");
    } else if (code == EventWorkerStopped) {
        Emit("{\"event\": \"stopped\", \"t\": %.6f, \"is_handle\": %s}", t, data == s->handle ? "true" : "false");
    } else {
        Emit("{\"event\": \"unknown\", \"t\": %.6f, \"code\": %d}", t, code);
    }
    state->inside.fetch_sub(1);
}

// Two host threads replace the callback at the same time, which the guide
// forbids: the library must come out of it with a worker that still
// delivers events and a Close that returns.
void RaceCallback(long rounds, long writes)
{
    const double before = Now();
    for (long round = 0; round < rounds; ++round) {
        std::atomic<int> ready{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < 2; ++t) {
            writers.emplace_back([&ready, writes] {
                ready.fetch_add(1);
                for (long spin = 0; spin < 100000000 && ready.load() < 2; ++spin) {
                }
                for (long i = 0; i < writes; ++i)
                    Varnholt_SetCallback(session.handle, reinterpret_cast<uintptr_t>(session.state), OnEvent);
            });
        }
        for (std::thread &writer : writers)
            writer.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Emit("{\"op\": \"race-callback\", \"result\": 0, \"t\": %.6f, \"ms\": %.1f}", Now(), (Now() - before) * 1000);
}

void Timed(const char *op, int32_t (*call)(void *), void *handle)
{
    const double before = Now();
    const int32_t result = call(handle);
    const double after = Now();
    Emit("{\"op\": \"%s\", \"result\": %d, \"t\": %.6f, \"ms\": %.1f}", op, result, after, (after - before) * 1000);
}

// Closes the instance, then at once frees the callback's state and tells
// how many callbacks were still running when Close returned.
void CloseSession()
{
    const double before = Now();
    const int32_t result = Varnholt_Close(&session.handle);
    const double after = Now();
    int inside = -1, most = -1;
    if (result == 0 && session.state != nullptr) {
        inside = session.state->inside.load();
        most = session.state->mostAtOnce.load();
        delete session.state;
        session.state = nullptr;
    }
    Emit("{\"op\": \"close\", \"result\": %d, \"t\": %.6f, \"ms\": %.1f, \"inside\": %d, \"most_at_once\": %d}", result,
         after, (after - before) * 1000, inside, most);
}

// ---- The soak ----

struct Lane {
    int index = 0;
    uint16_t port = 0;
    int cycles = 0;
    int limitMs = 0;
    void *handle = nullptr;

    std::mutex lock;
    std::condition_variable changed;
    int reports = 0;
    int unsound = 0;
    int stopped = 0;
    int stoppedWrongData = 0;
    int sendFailed = 0;
    int other = 0;

    // Totals over the lane's cycles.
    int failures = 0;
    long long totalReports = 0;
    int cyclesWithoutReport = 0;
    double slowestCloseMs = 0;
    std::string firstFailure;
};

void VARNHOLT_CALL OnLaneEvent(uintptr_t userValue, int32_t code, void *data)
{
    Lane *lane = reinterpret_cast<Lane *>(userValue);
    std::lock_guard<std::mutex> guard(lane->lock);
    if (code == EventDeviceFound) {
        ++lane->reports;
        if (data == nullptr || !Sound(*static_cast<const DeviceReport *>(data)))
            ++lane->unsound;
    } else if (code == EventWorkerStopped) {
        ++lane->stopped;
        if (data != lane->handle)
            ++lane->stoppedWrongData;
    } else if (code == EventSendFailed) {
        ++lane->sendFailed;
    } else {
        ++lane->other;
    }
    lane->changed.notify_all();
}

void LaneFail(Lane *lane, int cycle, const std::string &what)
{
    ++lane->failures;
    if (lane->firstFailure.empty())
        lane->firstFailure = "lane " + std::to_string(lane->index) + " cycle " + std::to_string(cycle) + ": " + what;
}

// When the soak is bounded by time rather than by cycles: its end.
double soakDeadline = 0;

void RunLane(Lane *lane, int firstCycle, int cycles, int *ran)
{
    *ran = 0;
    for (int cycle = firstCycle; cycle < firstCycle + cycles; ++cycle) {
        if (soakDeadline > 0 && Now() >= soakDeadline)
            return;
        ++*ran;
        {
            std::lock_guard<std::mutex> guard(lane->lock);
            lane->reports = lane->unsound = lane->stopped = lane->stoppedWrongData = 0;
            lane->sendFailed = lane->other = 0;
        }
        CreateParams params = {};
        params.localPort = lane->port;
        void *handle = nullptr;
        int32_t result = Varnholt_Create(&handle, &params);
        if (result != 0 || handle == nullptr) {
            LaneFail(lane, cycle, "Varnholt_Create returned " + std::to_string(result));
            // The port may be held a moment longer by a socket of another
            // process; a later cycle tries again.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(lane->lock);
            lane->handle = handle;
        }
        if ((result = Varnholt_SetCallback(handle, reinterpret_cast<uintptr_t>(lane), OnLaneEvent)) != 0)
            LaneFail(lane, cycle, "Varnholt_SetCallback returned " + std::to_string(result));
        if ((result = Varnholt_Start(handle)) != 0)
            LaneFail(lane, cycle, "Varnholt_Start returned " + std::to_string(result));
        // A second instance on the port in use cannot bind its sockets: the
        // creation fails, leaves the handle variable as it was and must
        // leave no socket open behind it (the descriptors are counted).
        void *second = lane;
        if ((result = Varnholt_Create(&second, &params)) != VARNHOLT_ERROR_ARGUMENT || second != lane)
            LaneFail(lane, cycle, "a second Varnholt_Create on the port in use returned " + std::to_string(result));
        if ((result = Varnholt_Discovery(handle)) != 0)
            LaneFail(lane, cycle, "Varnholt_Discovery returned " + std::to_string(result));
        bool reported;
        {
            std::unique_lock<std::mutex> guard(lane->lock);
            reported = lane->changed.wait_for(guard, std::chrono::milliseconds(lane->limitMs),
                                              [lane] { return lane->reports > 0; });
        }
        if ((result = Varnholt_Stop(handle)) != 0)
            LaneFail(lane, cycle, "Varnholt_Stop returned " + std::to_string(result));
        const double before = Now();
        result = Varnholt_Close(&handle);
        const double closeMs = (Now() - before) * 1000;
        if (result != 0 || handle != nullptr)
            LaneFail(lane, cycle, "Varnholt_Close returned " + std::to_string(result));
        if (closeMs > lane->slowestCloseMs)
            lane->slowestCloseMs = closeMs;
        std::lock_guard<std::mutex> guard(lane->lock);
        if (!reported)
            ++lane->cyclesWithoutReport;
        lane->totalReports += lane->reports;
        if (lane->unsound != 0)
            LaneFail(lane, cycle, std::to_string(lane->unsound) + " unsound reports");
        if (lane->stopped != 1 || lane->stoppedWrongData != 0)
            LaneFail(lane, cycle, "EventWorkerStopped raised " + std::to_string(lane->stopped) +
                                      " times (wrong data: " + std::to_string(lane->stoppedWrongData) + ")");
        if (lane->sendFailed != 0 || lane->other != 0)
            LaneFail(lane, cycle, "unexpected events");
        lane->handle = nullptr;
    }
}

// Runs `cycles` cycles spread over the lanes, at the same time.
void RunLanes(std::vector<Lane> &lanes, int cycles, int *done)
{
    std::vector<std::thread> threads;
    const int count = static_cast<int>(lanes.size());
    std::vector<int> ran(static_cast<size_t>(count), 0);
    int first = *done;
    for (int k = 0; k < count; ++k) {
        const int share = cycles / count + (k < cycles % count ? 1 : 0);
        threads.emplace_back(RunLane, &lanes[k], first, share, &ran[k]);
        first += share;
    }
    for (int k = 0; k < count; ++k) {
        threads[k].join();
        *done += ran[k];
    }
}

bool Soak(int cycles, int laneCount, uint16_t basePort, int limitMs, double seconds)
{
    std::vector<Lane> lanes(static_cast<size_t>(laneCount));
    for (int k = 0; k < laneCount; ++k) {
        lanes[k].index = k;
        lanes[k].port = static_cast<uint16_t>(basePort + k);
        lanes[k].limitMs = limitMs;
    }
    // The first cycles make what the C library keeps for later (thread
    // stacks, arenas, the resolver's state); the level is taken after them.
    int done = 0;
    const int warmUp = 2 * laneCount;
    RunLanes(lanes, warmUp, &done);
    const Resources start = Measure();
    Resources early = start;
    const double started = Now();
    const int measured = cycles > warmUp ? cycles - warmUp : 0;
    // In slices, of cycles or of time, so that a trend shows in the
    // progress lines; the level after the second slice is where any growth
    // that is no leak (caches that fill once) has ended.
    const int slices = 10;
    for (int s = 0; s < slices; ++s) {
        int slice = measured / slices + (s < measured % slices ? 1 : 0);
        if (seconds > 0) {
            soakDeadline = started + seconds * (s + 1) / slices;
            slice = measured - (done - warmUp);
        }
        if (slice <= 0)
            continue;
        RunLanes(lanes, slice, &done);
        const Resources now = Measure();
        if (s == 1)
            early = now;
        Emit("{\"op\": \"soak_progress\", \"cycles\": %d, \"resources\": %s, \"elapsed\": %.1f}", done,
             ResourcesJson(now).c_str(), Now() - started);
    }
    // Threads that a forced stop let go would still be ending; none should.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Resources end = Measure();
    int failures = 0, withoutReport = 0;
    long long reports = 0;
    double slowestClose = 0;
    std::string firstFailure;
    for (Lane &lane : lanes) {
        failures += lane.failures;
        withoutReport += lane.cyclesWithoutReport;
        reports += lane.totalReports;
        if (lane.slowestCloseMs > slowestClose)
            slowestClose = lane.slowestCloseMs;
        if (firstFailure.empty())
            firstFailure = lane.firstFailure;
    }
    // Descriptors and threads must come back exactly. The heap may grow a
    // little while the C library's caches fill (within 16 KiB of the level
    // after the warm-up), and not at all after the second slice: a leak of
    // even a few bytes a cycle would show over the remaining cycles.
    // Resident memory, which also holds the thread stacks that the C
    // library caches, within 4 MiB.
    const bool descriptorsBack = end.descriptors == start.descriptors;
    const bool threadsBack = end.threads == start.threads;
    const bool heapBack = end.heap - start.heap <= 16 * 1024 && end.heap - early.heap <= 1024;
    const bool rssBack = end.rss - start.rss <= 4 * 1024 * 1024;
    const bool ok = failures == 0 && withoutReport == 0 && descriptorsBack && threadsBack && heapBack && rssBack;
    std::string failureText;
    for (char c : firstFailure)
        failureText += (c == '"' || c == '\\') ? '\'' : c;
    Emit("{\"op\": \"soak\", \"ok\": %s, \"cycles\": %d, \"lanes\": %d, \"warm_up\": %d, \"seconds\": %.1f, "
         "\"reports\": %lld, \"cycles_without_report\": %d, \"failures\": %d, \"first_failure\": \"%s\", "
         "\"slowest_close_ms\": %.1f, \"start\": %s, \"early\": %s, \"end\": %s, \"descriptors_back\": %s, "
         "\"threads_back\": %s, \"heap_back\": %s, \"rss_back\": %s}",
         ok ? "true" : "false", done, laneCount, warmUp, Now() - started, reports, withoutReport, failures,
         failureText.c_str(), slowestClose, ResourcesJson(start).c_str(), ResourcesJson(early).c_str(),
         ResourcesJson(end).c_str(),
         descriptorsBack ? "true" : "false", threadsBack ? "true" : "false", heapBack ? "true" : "false",
         rssBack ? "true" : "false");
    return ok;
}

// Blocks of the sizes that the library allocates and frees (the instance,
// the queue, thread records), filled with a pattern: memory freed by Close
// is handed out again and overwritten here, so a worker that still wrote
// to it would corrupt these blocks, and the check below would see it.
bool Churn()
{
    std::vector<unsigned char *> blocks;
    bool intact = true;
    for (int round = 0; round < 4; ++round) {
        for (size_t size = 16; size <= 1024; size += 8) {
            unsigned char *b = static_cast<unsigned char *>(std::malloc(size));
            if (b == nullptr)
                continue;
            std::memset(b, 0xA5, size);
            blocks.push_back(b);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    size_t k = 0;
    for (int round = 0; round < 4; ++round) {
        for (size_t size = 16; size <= 1024; size += 8) {
            if (k >= blocks.size())
                break;
            for (size_t i = 0; i < size; ++i)
                intact &= blocks[k][i] == 0xA5;
            std::free(blocks[k++]);
        }
    }
    return intact;
}

}  // namespace

int main()
{
    std::string why;
    if (!LabGuard_InTestNamespace(&why)) {
        std::fprintf(stderr, "varnholt-fault-host: refused: %s\n", why.c_str());
        return 2;
    }
    // A first thread, at once joined, so that threads a runtime starts with
    // the first one (ThreadSanitizer's own) exist before any measurement.
    std::thread([] {}).join();
    std::string line;
    session.threadsBeforeStart = Measure().threads;
    while (std::getline(std::cin, line)) {
        char word[32] = {};
        char argument[128] = {};
        long number = 0;
        if (std::sscanf(line.c_str(), "%31s", word) != 1)
            continue;
        const std::string op = word;
        if (op == "create") {
            std::sscanf(line.c_str(), "%*s %ld", &number);
            CreateParams params = {};
            params.localPort = static_cast<uint16_t>(number);
            const double before = Now();
            const int32_t result = Varnholt_Create(&session.handle, &params);
            if (result == 0 && session.state == nullptr)
                session.state = new CallbackState;
            Emit("{\"op\": \"create\", \"result\": %d, \"t\": %.6f, \"ms\": %.1f}", result, Now(),
                 (Now() - before) * 1000);
        } else if (op == "callback") {
            char address[32] = {};
            std::sscanf(line.c_str(), "%*s %127s %ld %31s", argument, &number, address);
            const bool sleeps = std::strcmp(argument, "sleep") == 0 || std::strcmp(argument, "ack-blocked") == 0;
            const bool acknowledge = std::strcmp(argument, "ack-blocked") == 0;
            int32_t result = -100;  // no instance
            if (session.state != nullptr) {
                session.state->blockedAddress = inet_addr(address);
                session.state->acknowledgeNext = acknowledge;
                session.state->sleepNextMs = sleeps ? number : 0;
                result = Varnholt_SetCallback(session.handle, reinterpret_cast<uintptr_t>(session.state), OnEvent);
            }
            Emit("{\"op\": \"callback\", \"result\": %d, \"t\": %.6f}", result, Now());
        } else if (op == "callbacks") {
            const int inside = session.state ? session.state->inside.load() : -1;
            const int most = session.state ? session.state->mostAtOnce.load() : -1;
            Emit("{\"op\": \"callbacks\", \"t\": %.6f, \"inside\": %d, \"most_at_once\": %d}", Now(), inside, most);
        } else if (op == "race-callback") {
            long rounds = 0, writes = 0;
            std::sscanf(line.c_str(), "%*s %ld %ld", &rounds, &writes);
            if (session.state == nullptr || rounds < 1 || rounds > 1000 || writes < 1 || writes > 1000000)
                Emit("{\"op\": \"race-callback\", \"result\": -100}");
            else
                RaceCallback(rounds, writes);
        } else if (op == "start") {
            session.threadsBeforeStart = Measure().threads;
            Timed("start", Varnholt_Start, session.handle);
        } else if (op == "discover") {
            Timed("discover", Varnholt_Discovery, session.handle);
        } else if (op == "discover-mac") {
            std::sscanf(line.c_str(), "%*s %127s", argument);
            const int32_t result = Varnholt_DiscoveryByMAC(session.handle, argument);
            Emit("{\"op\": \"discover-mac\", \"result\": %d, \"t\": %.6f}", result, Now());
        } else if (op == "fill") {
            int accepted = 0;
            int32_t result = 0;
            while (accepted < 100 && (result = Varnholt_Discovery(session.handle)) == 0)
                ++accepted;
            Emit("{\"op\": \"fill\", \"accepted\": %d, \"result\": %d, \"t\": %.6f}", accepted, result, Now());
        } else if (op == "stop") {
            Timed("stop", Varnholt_Stop, session.handle);
        } else if (op == "close") {
            CloseSession();
        } else if (op == "cpu") {
            const int tid = session.workerTid.load();
            Emit("{\"op\": \"cpu\", \"t\": %.6f, \"worker_tid\": %d, \"worker\": %.6f, \"process\": %.6f}", Now(), tid,
                 tid ? ThreadCpu(tid) : -1.0, ProcessCpu());
        } else if (op == "resources") {
            Emit("{\"op\": \"resources\", \"t\": %.6f, \"resources\": %s}", Now(), ResourcesJson(Measure()).c_str());
        } else if (op == "wait-callback") {
            std::sscanf(line.c_str(), "%*s %ld", &number);
            const double deadline = Now() + number / 1000.0;
            while (Now() < deadline && session.callbacksReturnedFromSleep.load() < session.sleepingCallbacks.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The thread ends right after the callback has returned.
            while (Now() < deadline && Measure().threads > session.threadsBeforeStart.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Emit("{\"op\": \"wait-callback\", \"t\": %.6f, \"returned\": %d, \"sleeping\": %d, \"threads\": %d, "
                 "\"threads_before_start\": %d}",
                 Now(), session.callbacksReturnedFromSleep.load(), session.sleepingCallbacks.load(), Measure().threads,
                 session.threadsBeforeStart.load());
        } else if (op == "churn") {
            const bool intact = Churn();
            Emit("{\"op\": \"churn\", \"t\": %.6f, \"intact\": %s}", Now(), intact ? "true" : "false");
        } else if (op == "soak") {
            long cycles = 0, lanes = 1, port = 0, limit = 2000, seconds = 0;
            std::sscanf(line.c_str(), "%*s %ld %ld %ld %ld %ld", &cycles, &lanes, &port, &limit, &seconds);
            if (cycles < 1 || lanes < 1 || lanes > 32 || port < 1 || port + lanes > 65535 || limit < 1) {
                Emit("{\"op\": \"soak\", \"ok\": false, \"first_failure\": \"bad arguments\"}");
                continue;
            }
            Soak(static_cast<int>(cycles), static_cast<int>(lanes), static_cast<uint16_t>(port),
                 static_cast<int>(limit), static_cast<double>(seconds));
        } else if (op == "quit") {
            Emit("{\"op\": \"quit\", \"t\": %.6f}", Now());
            break;
        } else {
            Emit("{\"op\": \"unknown\", \"line\": \"%s\"}", Hex(line.data(), line.size()).c_str());
        }
    }
    return 0;
}
