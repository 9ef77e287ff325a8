// varnholt-discover: one discovery through the library's public interface.
// It creates an instance, asks for every device (or one MAC address),
// gathers the reports until the search is complete (a quiet period without
// any report) or its longest wait is over, ends the worker, closes the
// instance and only then prints, so that no report can arrive while the
// output is written. The library acknowledges each device itself once the
// callback has returned.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discover.h"
#include "platform.h"
#include "varnholt/varnholt.h"

namespace {

using Clock = std::chrono::steady_clock;

const char ProgramName[] = "varnholt-discover";

// The worker normally takes a stop within one pass (about 120 ms, longer
// when a device report is being handled); beyond this the tool leaves the
// rest to Varnholt_Close, which forces the worker's end.
const std::chrono::milliseconds StopWaitLimit(3000);
const std::chrono::milliseconds ProgressInterval(100);

// Shared between the host thread and the library's worker, which calls
// OnEvent. Everything in it is guarded by `lock`.
struct RunState {
    std::mutex lock;
    std::condition_variable changed;
    discover::DeviceList devices;
    Clock::time_point requestAt = Clock::now();  // reset right before the request; reports are timed from it
    int64_t lastReportMs = -1;    // since requestAt; -1 before the first report
    uint64_t reports = 0;
    uint32_t sendFailures = 0;
    uint32_t droppedReports = 0;
    bool workerStopped = false;
};

volatile std::sig_atomic_t interrupted = 0;

int64_t MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

extern "C" void OnInterrupt(int)
{
    interrupted = 1;
    // A second interrupt ends the program at once.
    std::signal(SIGINT, SIG_DFL);
}

// Runs on the worker thread. It only copies: the report is valid until it
// returns, and nothing may leave it as an exception.
void VARNHOLT_CALL OnEvent(uintptr_t userValue, int32_t eventCode, void *eventData)
{
    RunState *state = reinterpret_cast<RunState *>(userValue);
    std::lock_guard<std::mutex> guard(state->lock);
    switch (eventCode) {
    case EventDeviceFound: {
        if (eventData == nullptr)
            break;
        const int64_t at = std::max<int64_t>(0, MillisecondsSince(state->requestAt));
        try {
            discover::DeviceList_Add(&state->devices, *static_cast<const DeviceReport *>(eventData), at);
        } catch (...) {
            ++state->droppedReports;
        }
        state->lastReportMs = at;
        ++state->reports;
        break;
    }
    case EventSendFailed:
        ++state->sendFailures;
        break;
    case EventWorkerStopped:
        state->workerStopped = true;
        break;
    default:
        break;
    }
    state->changed.notify_all();
}

void PrintError(const std::string &message) { std::fprintf(stderr, "%s: %s\n", ProgramName, message.c_str()); }

// The live line on a terminal; nothing otherwise.
struct Progress {
    bool enabled;
    size_t shownLength;
};

void Progress_Show(Progress *progress, const std::string &text)
{
    if (!progress->enabled)
        return;
    std::string padding(progress->shownLength > text.size() ? progress->shownLength - text.size() : 0, ' ');
    std::fprintf(stderr, "\r%s%s", text.c_str(), padding.c_str());
    std::fflush(stderr);
    progress->shownLength = text.size();
}

void Progress_Clear(Progress *progress)
{
    if (!progress->enabled || progress->shownLength == 0)
        return;
    std::fprintf(stderr, "\r%s\r", std::string(progress->shownLength, ' ').c_str());
    std::fflush(stderr);
    progress->shownLength = 0;
}

// How a search ended: by its rule, or by an interrupt while it was still
// searching; atMs and lastReportMs as the rule saw them then.
struct SearchEnd {
    discover::SearchState state;
    bool interrupted;
    int64_t atMs;
    int64_t lastReportMs;
};

// Gathers reports until the search's rule ends it or an interrupt comes,
// updating the live line meanwhile. The rule's timeout bounds the wait.
SearchEnd Collect(RunState *state, const discover::SearchRule &rule, Progress *progress)
{
    for (;;) {
        int64_t now;
        int64_t last;
        size_t devices;
        uint64_t reports;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            now = MillisecondsSince(state->requestAt);
            last = state->lastReportMs;
            devices = state->devices.devices.size();
            reports = state->reports;
        }
        Progress_Show(progress, discover::ProgressText(devices, reports, now));
        const discover::SearchState searchState = discover::Search_State(rule, now, last);
        if (searchState != discover::SearchState::Searching || interrupted)
            return SearchEnd{searchState, searchState == discover::SearchState::Searching, now, last};
        const int64_t wait = std::min<int64_t>(discover::Search_WaitMs(rule, now, last), ProgressInterval.count());
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(wait, 1)));
    }
}

// Ends the worker with a stop command and waits, within a bound, for its
// stopped event; Varnholt_Close then finds it ended and frees everything.
void StopAndClose(void **handle, RunState *state)
{
    if (Varnholt_Stop(*handle) == VARNHOLT_OK) {
        std::unique_lock<std::mutex> guard(state->lock);
        state->changed.wait_for(guard, StopWaitLimit, [state] { return state->workerStopped; });
    }
    Varnholt_Close(handle);
}

int Run(const discover::Options &options)
{
    std::string error;
    if (!Platform_StartSockets(&error)) {
        PrintError(error);
        return 1;
    }

    RunState state;
    CreateParams params = {};
    params.localPort = options.port;
    void *handle = nullptr;
    if (Varnholt_Create(&handle, &params) != VARNHOLT_OK) {
        discover::AdapterCount count = {};
        const bool counted = Platform_CountAdapters(&count);
        PrintError(discover::CreateFailureText(options.port, counted ? &count : nullptr));
        Platform_StopSockets();
        return 1;
    }

    Varnholt_SetCallback(handle, reinterpret_cast<uintptr_t>(&state), OnEvent);
    if (Varnholt_Start(handle) != VARNHOLT_OK) {
        PrintError("cannot start the discovery worker");
        Varnholt_Close(&handle);
        Platform_StopSockets();
        return 1;
    }

    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.requestAt = Clock::now();
    }
    int32_t asked = options.macText.empty() ? Varnholt_Discovery(handle)
                                            : Varnholt_DiscoveryByMAC(handle, options.macText.c_str());
    if (asked != VARNHOLT_OK) {
        PrintError("the discovery request was refused (result " + std::to_string(asked) + ")");
        StopAndClose(&handle, &state);
        Platform_StopSockets();
        return 1;
    }

    Progress progress = {Platform_StderrIsTerminal(), 0};
    std::signal(SIGINT, OnInterrupt);
    const discover::SearchRule rule = discover::SearchRule_From(options);
    const SearchEnd end = Collect(&state, rule, &progress);
    StopAndClose(&handle, &state);
    Platform_StopSockets();
    std::signal(SIGINT, SIG_DFL);
    Progress_Clear(&progress);

    // The worker has ended and the instance is gone: nothing writes the
    // state any more.
    const discover::SearchSummary summary = {
        !end.interrupted && discover::Search_Complete(rule, end.state, end.atMs, end.lastReportMs), end.atMs};
    std::vector<discover::Device> devices = discover::DeviceList_Sorted(state.devices);
    if (end.state == discover::SearchState::TimedOut && !summary.complete)
        PrintError(discover::IncompleteText(options));
    if (state.sendFailures != 0)
        PrintError("warning: a discovery request could not be sent; devices on some networks may be missing");
    if (state.droppedReports != 0)
        PrintError("warning: " + std::to_string(state.droppedReports) + " reports were lost for lack of memory");
    if (devices.empty() && !options.json && progress.enabled)
        std::fprintf(stderr, "no devices found\n");

    std::string output = options.json ? discover::FormatJson(devices, summary) : discover::FormatTable(devices);
    if (std::fwrite(output.data(), 1, output.size(), stdout) != output.size() || std::fflush(stdout) != 0) {
        PrintError("cannot write the result to standard output");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    discover::Options options;
    std::string error;
    if (!discover::ParseArguments(args, &options, &error)) {
        PrintError(error);
        std::fprintf(stderr, "Try '%s --help'.\n", ProgramName);
        return 2;
    }
    if (options.help) {
        std::fputs(discover::UsageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s %s\n", ProgramName, VARNHOLT_TOOL_VERSION);
        return 0;
    }
    return Run(options);
}
