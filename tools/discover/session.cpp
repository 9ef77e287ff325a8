/*
 * Runs searches for devices through one library instance and turns their outcome into messages.
 * Instance_Open prepares the shared state, then starts the worker; each search is an
 * Instance_Request, a Collect that waits for its end and a TakeResult that copies out what was
 * found. OnEvent fills the state from the worker's thread while Collect polls it, both under its
 * lock. Instance_Close ends the worker, and SearchNotes_Say compares a search with the one before
 * to decide what to print.
 */
#include "session.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "backlog.h"
#include "messages.h"
#include "platform.h"

volatile std::sig_atomic_t interrupted = 0;

extern "C" void OnInterrupt(int signalNumber)
{
    // The handler only stores a flag, which Collect reads on each pass. Restoring the default
    // action makes a second signal end the process even if that loop is stuck.
    interrupted = 1;
    std::signal(signalNumber, SIG_DFL);
}

namespace {

// The worker normally takes a stop within one pass (about 120 ms, longer
// when a device report is being handled); beyond this the tool leaves the
// rest to Varnholt_Close, which forces the worker's end.
const std::chrono::milliseconds StopWaitLimit(3000);

int64_t MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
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
        const DeviceReport &report = *static_cast<const DeviceReport *>(eventData);
        // The length is bounded by the array, since the text may fill it without a terminator. A
        // report that the filter rejects leaves before the counters, so it does not put off the
        // quiet end of a search.
        if (!state->filter.Keeps(std::string(report.ipText, strnlen(report.ipText, sizeof report.ipText))))
            break;
        // Kept at zero or more, so that it is never taken for the -1 that means no report yet.
        const int64_t at = std::max<int64_t>(0, MillisecondsSince(state->requestAt));
        try {
            discover::DeviceList_Add(&state->devices, report, at);
        } catch (...) {
            // A report that could not be stored still counts below as one that arrived, so the
            // search sees that devices are answering.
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

// Ends the worker with a stop command and waits, within a bound, for its
// stopped event; Varnholt_Close then finds it ended and frees everything.
void StopAndClose(void **handle, RunState *state)
{
    if (Varnholt_Stop(*handle) == VARNHOLT_OK) {
        std::unique_lock<std::mutex> guard(state->lock);
        // The wait releases the lock so that OnEvent can set the flag; if the event came earlier,
        // the predicate ends the wait at once. The guard is gone before Varnholt_Close, so a late
        // callback can still take the lock.
        state->changed.wait_for(guard, StopWaitLimit, [state] { return state->workerStopped; });
    }
    Varnholt_Close(handle);
}

}  // namespace

SearchEnd Collect(RunState *state, const discover::SearchRule &rule, uint16_t port, Progress *progress)
{
    discover::QueueLook look;
    uint64_t looked = 0;  // the datagrams the latest look found on the fullest socket
    for (;;) {
        int64_t now;
        int64_t last;
        size_t devices;
        uint64_t reports;
        {
            // One consistent snapshot: as the time is read under the lock, no report in it can be
            // later than now. Printing and reading the queues happen after the lock is released,
            // so they do not hold up the worker.
            std::lock_guard<std::mutex> guard(state->lock);
            now = MillisecondsSince(state->requestAt);
            last = state->lastReportMs;
            devices = state->devices.devices.size();
            reports = state->reports;
        }
        Progress_Show(progress, discover::ProgressText(devices, reports, now));
        std::vector<uint64_t> queues;
        if (discover::Search_LookDue(rule, now, last, look)) {
            // Queues that cannot be read count as empty.
            looked = Platform_QueuedBytes(port, &queues) ? discover::Backlog_Count(queues).fullest : 0;
            look = discover::Search_Look(now, last, looked);
        }
        const discover::SearchState searchState = discover::Search_State(rule, now, last, &look);
        // If the rule ends the search on the same pass as an interrupt comes, the rule's end is
        // the one reported.
        if (searchState != discover::SearchState::Searching || interrupted) {
            SearchEnd end = {searchState, searchState == discover::SearchState::Searching, now, last, 0, 0, false};
            const bool quiet = searchState == discover::SearchState::Quiet;
            // With 3 datagrams still queued, both ends report 3, but only a quiet one sets
            // queuedAfterQuiet.
            if ((quiet && looked > 0) || searchState == discover::SearchState::TimedOut) {
                if (Platform_QueuedBytes(port, &queues)) {
                    const discover::QueuedDatagrams count = discover::Backlog_Count(queues);
                    end.queuedBytes = count.bytes;
                    end.queuedDatagrams = count.total;
                    end.queuedAfterQuiet = quiet && count.total > 0;
                }
            }
            return end;
        }
        // A wait of 250 ms is cut to 100, one of 40 stays, and 0 becomes 1 so that the loop never
        // spins.
        const int64_t wait =
            std::min<int64_t>(discover::Search_WaitMs(rule, now, last, &look), ProgressInterval.count());
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(wait, 1)));
    }
}

bool Instance_Open(Instance *instance, uint16_t port, const discover::AdapterChoice &choice, std::string *error)
{
    instance->state.reset(new RunState());
    if (choice.Any()) {
        // Without the list no subnet is known: --adapter then keeps no
        // device, --exclude every one.
        std::vector<discover::AdapterAddress> adapters;
        Platform_ListAdapters(&adapters);
        instance->state->filter = discover::AdapterFilter(choice, adapters);
    }
    CreateParams params = {};
    params.localPort = port;
    if (Varnholt_Create(&instance->handle, &params) != VARNHOLT_OK) {
        discover::AdapterCount count = {};
        const bool counted = Platform_CountAdapters(&count);
        discover::CreateDiagnosis diagnosis;
        Platform_DiagnoseCreate(port, &diagnosis);
        *error = discover::CreateFailureText(port, counted ? &count : nullptr, diagnosis);
        return false;
    }
    // Registered before the start so that no event is missed. The worker gets the bare address of
    // the state, which must therefore not be replaced while the instance is open.
    Varnholt_SetCallback(instance->handle, reinterpret_cast<uintptr_t>(instance->state.get()), OnEvent);
    if (Varnholt_Start(instance->handle) != VARNHOLT_OK) {
        *error = "cannot start the discovery worker";
        // No worker is running, so there is no stopped event to wait for.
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

int32_t Instance_Request(Instance *instance, const std::string &macText)
{
    RunState *state = instance->state.get();
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->devices.devices.clear();
        state->lastReportMs = -1;
        state->reports = 0;
        state->sendFailures = 0;
        state->droppedReports = 0;
        // Stamped last and before the request goes out, so that even the fastest answer is timed
        // from it.
        state->requestAt = Clock::now();
    }
    return macText.empty() ? Varnholt_Discovery(instance->handle)
                           : Varnholt_DiscoveryByMAC(instance->handle, macText.c_str());
}

SearchResult TakeResult(RunState *state)
{
    std::lock_guard<std::mutex> guard(state->lock);
    return SearchResult{discover::DeviceList_Sorted(state->devices), state->sendFailures, state->droppedReports};
}

void SearchNotes_Say(SearchNotes *notes, const discover::Options &options, bool incomplete, const SearchEnd &end,
                     const SearchResult &result)
{
    if (incomplete && !notes->warnedIncomplete)
        PrintError(end.queuedBytes > 0 ? discover::BacklogText(options, end.queuedBytes)
                                       : discover::IncompleteText(options));
    // Set after every search, so a complete one rearms the warning: incomplete, incomplete,
    // complete, incomplete warns at the first and the fourth.
    notes->warnedIncomplete = incomplete;
    // A stream of datagrams to the port goes on from search to search: said
    // once, until a search ends without it.
    if (end.queuedAfterQuiet && !notes->notedQueued)
        PrintError(discover::QueuedAfterQuietText(options, end.queuedDatagrams));
    notes->notedQueued = end.queuedAfterQuiet;
    if (result.sendFailures != 0 && !notes->sendFailing)
        PrintError(discover::SendFailedText());
    else if (result.sendFailures == 0 && notes->sendFailing)
        PrintError("the discovery requests go out again");
    // Failure counts of 0, 2, 1, 0 print the failure at the second search and the recovery at the
    // fourth.
    notes->sendFailing = result.sendFailures != 0;
    if (result.droppedReports != 0)
        PrintError("warning: " + std::to_string(result.droppedReports) + " reports were lost for lack of memory");
}
