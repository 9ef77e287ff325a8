// varnholt-discover: one discovery through the library's public interface.
// It creates an instance, asks for every device (or one MAC address),
// gathers the reports until the search is complete (a quiet period without
// any report) or its longest wait is over, ends the worker, closes the
// instance and only then prints, so that no report can arrive while the
// output is written. The library acknowledges each device itself once the
// callback has returned.
//
// With --watch it keeps one instance for search after search and prints
// what changed after each. An instance's sockets are fixed when it is
// created, and a request that fails to go out stops the requests of its
// adapter and of the adapters after it, so the watch closes the instance
// and creates a new one when a send failed or the adapters changed.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backlog.h"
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

extern "C" void OnInterrupt(int signalNumber)
{
    interrupted = 1;
    // A second one ends the program at once.
    std::signal(signalNumber, SIG_DFL);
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
// searching; atMs, lastReportMs and the queued bytes as the rule saw them
// then.
struct SearchEnd {
    discover::SearchState state;
    bool interrupted;
    int64_t atMs;
    int64_t lastReportMs;
    uint64_t queuedBytes;
};

// Gathers reports until the search's rule ends it or an interrupt comes,
// updating the live line meanwhile. The rule's timeout bounds the wait.
SearchEnd Collect(RunState *state, const discover::SearchRule &rule, uint16_t port, Progress *progress)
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
        uint64_t queuedBytes = 0;
        const bool queued = Platform_QueuedBytes(port, &queuedBytes) && queuedBytes > 0;
        const discover::SearchState searchState = discover::Search_State(rule, now, last, queued);
        if (searchState != discover::SearchState::Searching || interrupted)
            return SearchEnd{searchState, searchState == discover::SearchState::Searching, now, last, queuedBytes};
        const int64_t wait =
            std::min<int64_t>(discover::Search_WaitMs(rule, now, last, queued), ProgressInterval.count());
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

// An instance with its worker running, and the state its callback writes,
// which lives as long as the instance.
struct Instance {
    void *handle = nullptr;
    std::unique_ptr<RunState> state;
};

// Creates the instance, registers the callback and starts the worker; false
// with the message for the user when any of that fails.
bool Instance_Open(Instance *instance, uint16_t port, std::string *error)
{
    instance->state.reset(new RunState());
    CreateParams params = {};
    params.localPort = port;
    if (Varnholt_Create(&instance->handle, &params) != VARNHOLT_OK) {
        discover::AdapterCount count = {};
        const bool counted = Platform_CountAdapters(&count);
        *error = discover::CreateFailureText(port, counted ? &count : nullptr);
        return false;
    }
    Varnholt_SetCallback(instance->handle, reinterpret_cast<uintptr_t>(instance->state.get()), OnEvent);
    if (Varnholt_Start(instance->handle) != VARNHOLT_OK) {
        *error = "cannot start the discovery worker";
        Varnholt_Close(&instance->handle);
        return false;
    }
    return true;
}

void Instance_Close(Instance *instance)
{
    if (instance->handle != nullptr)
        StopAndClose(&instance->handle, instance->state.get());
}

// Forgets what earlier searches left, then asks: the request's result.
int32_t Instance_Request(Instance *instance, const discover::Options &options)
{
    RunState *state = instance->state.get();
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->devices.devices.clear();
        state->lastReportMs = -1;
        state->reports = 0;
        state->sendFailures = 0;
        state->droppedReports = 0;
        state->requestAt = Clock::now();
    }
    return options.macText.empty() ? Varnholt_Discovery(instance->handle)
                                   : Varnholt_DiscoveryByMAC(instance->handle, options.macText.c_str());
}

// What a search found, taken from the state under its lock.
struct SearchResult {
    std::vector<discover::Device> devices;  // sorted for the output
    uint32_t sendFailures;
    uint32_t droppedReports;
};

SearchResult TakeResult(RunState *state)
{
    std::lock_guard<std::mutex> guard(state->lock);
    return SearchResult{discover::DeviceList_Sorted(state->devices), state->sendFailures, state->droppedReports};
}

bool WriteOutput(const std::string &output)
{
    if (std::fwrite(output.data(), 1, output.size(), stdout) != output.size() || std::fflush(stdout) != 0) {
        PrintError("cannot write the result to standard output");
        return false;
    }
    return true;
}

int Run(const discover::Options &options)
{
    std::string error;
    if (!Platform_StartSockets(&error)) {
        PrintError(error);
        return discover::ExitNetwork;
    }

    // A machine with nothing but loopback up would look like a quiet
    // network: every search would end complete and empty.
    std::vector<discover::AdapterAddress> searched;
    const bool listed = Platform_ListSearchedAdapters(&searched);
    if (listed && searched.empty()) {
        PrintError(discover::NoAdapterText());
        Platform_StopSockets();
        return discover::ExitNetwork;
    }
    if (options.verbose && listed)
        std::fputs(discover::AdaptersSearchedText(searched).c_str(), stderr);

    Instance instance;
    if (!Instance_Open(&instance, options.port, &error)) {
        PrintError(error);
        Platform_StopSockets();
        return discover::ExitNetwork;
    }

    const int32_t asked = Instance_Request(&instance, options);
    if (asked != VARNHOLT_OK) {
        PrintError("the discovery request was refused (result " + std::to_string(asked) + ")");
        Instance_Close(&instance);
        Platform_StopSockets();
        return discover::ExitNetwork;
    }

    Progress progress = {Platform_StderrIsTerminal(), 0};
    std::signal(SIGINT, OnInterrupt);
    const discover::SearchRule rule = discover::SearchRule_From(options);
    const SearchEnd end = Collect(instance.state.get(), rule, options.port, &progress);
    Instance_Close(&instance);
    Platform_StopSockets();
    std::signal(SIGINT, SIG_DFL);
    Progress_Clear(&progress);

    // The worker has ended and the instance is gone: nothing writes the
    // state any more.
    const discover::SearchSummary summary = {
        !end.interrupted && discover::Search_Complete(rule, end.state, end.atMs, end.lastReportMs, end.queuedBytes > 0),
        end.atMs};
    const SearchResult result = TakeResult(instance.state.get());
    if (end.state == discover::SearchState::TimedOut && !summary.complete)
        PrintError(end.queuedBytes > 0 ? discover::BacklogText(options, end.queuedBytes)
                                       : discover::IncompleteText(options));
    if (result.sendFailures != 0)
        PrintError("warning: a discovery request could not be sent; devices on some networks may be missing");
    if (result.droppedReports != 0)
        PrintError("warning: " + std::to_string(result.droppedReports) + " reports were lost for lack of memory");
    if (end.interrupted)
        PrintError(discover::InterruptedText());
    if (result.devices.empty() && !options.json && !options.csv && progress.enabled)
        std::fprintf(stderr, "no devices found\n");

    const std::string output = options.json  ? discover::FormatJson(result.devices, summary,
                                                                     options.verbose && listed ? &searched : nullptr)
                               : options.csv ? discover::FormatCsv(result.devices)
                                             : discover::FormatTable(result.devices);
    if (options.csv)
        Platform_BinaryOutput();
    if (!WriteOutput(output))
        return discover::ExitOutput;
    return end.interrupted ? discover::ExitInterrupted : discover::ExitOk;
}

// The calendar time of a moment, in UTC or in the local time zone.
discover::WallTime WallTimeOf(std::chrono::system_clock::time_point at, bool local)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    // Only the main thread asks, so the shared result of gmtime and
    // localtime is safe here.
    const std::tm *parts = local ? std::localtime(&seconds) : std::gmtime(&seconds);
    if (parts == nullptr)
        return discover::WallTime{1970, 1, 1, 0, 0, 0, 0};
    return discover::WallTime{parts->tm_year + 1900, parts->tm_mon + 1, parts->tm_mday, parts->tm_hour,
                              parts->tm_min,         parts->tm_sec,     static_cast<int>(ms < 0 ? 0 : ms)};
}

// ---- The watch.

// Sleeps until `until` or an interrupt, in slices so that one is seen soon.
void WaitUntil(Clock::time_point until)
{
    while (!interrupted) {
        const Clock::time_point now = Clock::now();
        if (now >= until)
            return;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, ProgressInterval));
    }
}

// What a watch carries from one search to the next besides its devices.
struct WatchRun {
    Instance instance;
    std::vector<discover::AdapterAddress> adapters;  // the list when the instance was made
    bool adaptersListed = false;
    bool reopen = false;       // the instance is to be made again before the next search
    bool sendFailing = false;  // the latest search could not send a request (and said so)
    std::string lastFailure;   // the message of the latest creation that failed, until one succeeds
    bool warnedIncomplete = false;
};

// Before a search: closes an instance whose sockets no longer fit the
// machine's adapters or that is to be made again, and makes one when there
// is none. False when there is none after this.
bool Watch_Prepare(WatchRun *run, const discover::Options &options)
{
    std::vector<discover::AdapterAddress> adapters;
    const bool listed = Platform_ListAdapters(&adapters);
    if (run->instance.handle != nullptr && listed && run->adaptersListed &&
        !discover::SameAdapters(run->adapters, adapters)) {
        PrintError(discover::AdaptersChangedText(run->adapters, adapters));
        Instance_Close(&run->instance);
    } else if (run->instance.handle != nullptr && run->reopen) {
        Instance_Close(&run->instance);
    }
    run->reopen = false;
    if (run->instance.handle != nullptr)
        return true;

    run->adapters = adapters;
    run->adaptersListed = listed;
    std::string failure;
    if (!Instance_Open(&run->instance, options.port, &failure)) {
        // Said once, and again only when the cause changes.
        if (failure != run->lastFailure)
            PrintError(discover::WatchRetryText(failure, options.watchSeconds));
        run->lastFailure = failure;
        return false;
    }
    if (!run->lastFailure.empty())
        PrintError("the network is open again");
    run->lastFailure.clear();
    return true;
}

// After a search: the messages about it on standard error.
void Watch_Report(WatchRun *run, const discover::Options &options, bool incomplete, uint64_t queuedBytes,
                  const SearchResult &result)
{
    if (incomplete && !run->warnedIncomplete)
        PrintError(queuedBytes > 0 ? discover::BacklogText(options, queuedBytes) : discover::IncompleteText(options));
    run->warnedIncomplete = incomplete;
    // A failure that persists is said once, and its end once.
    if (result.sendFailures != 0) {
        if (!run->sendFailing)
            PrintError(discover::SendFailedText());
        run->reopen = true;
    } else if (run->sendFailing) {
        PrintError("the discovery requests go out again");
    }
    run->sendFailing = result.sendFailures != 0;
    if (result.droppedReports != 0)
        PrintError("warning: " + std::to_string(result.droppedReports) + " reports were lost for lack of memory");
}

int RunWatch(const discover::Options &options)
{
    std::string error;
    if (!Platform_StartSockets(&error)) {
        PrintError(error);
        return discover::ExitNetwork;
    }
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    Progress progress = {Platform_StderrIsTerminal(), 0};
    const discover::SearchRule rule = discover::SearchRule_From(options);
    const auto interval = std::chrono::milliseconds(static_cast<int64_t>(options.watchSeconds * 1000.0 + 0.5));
    discover::WatchList known;
    WatchRun run;
    int status = 0;
    while (!interrupted) {
        const Clock::time_point started = Clock::now();
        if (!Watch_Prepare(&run, options)) {
            WaitUntil(started + interval);
            continue;
        }
        const int32_t asked = Instance_Request(&run.instance, options);
        if (asked != VARNHOLT_OK) {
            PrintError("the discovery request was refused (result " + std::to_string(asked) +
                       "): opening the network again");
            run.reopen = true;
            WaitUntil(started + interval);
            continue;
        }
        const SearchEnd end = Collect(run.instance.state.get(), rule, options.port, &progress);
        Progress_Clear(&progress);
        if (end.interrupted)
            break;
        // A search that ended with datagrams still queued counts no miss.
        const bool complete =
            discover::Search_Complete(rule, end.state, end.atMs, end.lastReportMs, end.queuedBytes > 0);
        const SearchResult result = TakeResult(run.instance.state.get());
        Watch_Report(&run, options, !complete, end.queuedBytes, result);
        // Every line of a search carries the moment its search ended.
        const auto seen = std::chrono::system_clock::now();
        const discover::WallTime when = WallTimeOf(seen, !options.json);
        std::string output;
        for (const discover::WatchEvent &event :
             discover::WatchList_Update(&known, result.devices, complete && result.sendFailures == 0))
            output += options.json ? discover::FormatWatchJson(event, when) : discover::FormatWatchLine(event, when);
        if (!WriteOutput(output)) {
            status = discover::ExitOutput;
            break;
        }
        WaitUntil(started + interval);
    }
    Progress_Clear(&progress);
    Instance_Close(&run.instance);
    Platform_StopSockets();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    return status;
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
        return discover::ExitUsage;
    }
    if (options.help) {
        std::fputs(discover::UsageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s %s\n", ProgramName, VARNHOLT_TOOL_VERSION);
        return 0;
    }
    return options.watchSeconds > 0 ? RunWatch(options) : Run(options);
}
