// The watch: one instance for search after search, and after each what
// changed. An instance's sockets are fixed when it is created, and a request
// that fails to go out stops the requests of its adapter and of the
// adapters after it, so the watch closes the instance and creates a new one
// when a send failed or the adapters changed.
#include <csignal>
#include <ctime>
#include <thread>

#include "backlog.h"
#include "messages.h"
#include "output.h"
#include "platform.h"
#include "runs.h"
#include "session.h"

namespace {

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
    bool reopen = false;      // the instance is to be made again before the next search
    std::string lastFailure;  // the message of the latest creation that failed, until one succeeds
    SearchNotes notes;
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
    if (!Instance_Open(&run->instance, options.port, options.adapters, &failure)) {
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

// After a search: the messages about it on standard error; an instance
// that could not send is made again.
void Watch_Report(WatchRun *run, const discover::Options &options, bool incomplete, const SearchEnd &end,
                  const SearchResult &result)
{
    SearchNotes_Say(&run->notes, options, incomplete, end, result);
    if (result.sendFailures != 0)
        run->reopen = true;
}

}  // namespace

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
        const int32_t asked = Instance_Request(&run.instance, options.macText);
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
        // A search cut by its timeout while datagrams were still queued
        // counts no miss; one that ended quiet does, also with datagrams
        // that came after its look.
        const bool complete =
            discover::Search_Complete(rule, end.state, end.atMs, end.lastReportMs, end.queuedBytes > 0);
        const SearchResult result = TakeResult(run.instance.state.get());
        Watch_Report(&run, options, !complete, end, result);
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

