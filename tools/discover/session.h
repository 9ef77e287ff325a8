// The instance session: one instance of the library with its worker
// running, the state that its callback writes from the worker's thread, and
// one search on it from the request to the end that its rule sets. The
// single search and the watch both drive it.
#ifndef VARNHOLT_TOOLS_DISCOVER_SESSION_H
#define VARNHOLT_TOOLS_DISCOVER_SESSION_H

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console.h"
#include "adapters.h"
#include "devices.h"
#include "search.h"
#include "varnholt/varnholt.h"

using Clock = std::chrono::steady_clock;

// The slice of every wait of the tool, so that an interrupt is seen soon;
// also the pace of the live line.
const std::chrono::milliseconds ProgressInterval(100);

// Set by SIGINT (and SIGTERM during a watch).
extern volatile std::sig_atomic_t interrupted;

// Counts an interrupt; a second one ends the program at once.
extern "C" void OnInterrupt(int signalNumber);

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
    discover::AdapterFilter filter;  // whose reports count (--adapter, --exclude); set before the worker starts
};

// How a search ended: by its rule, or by an interrupt while it was still
// searching; atMs and lastReportMs as the rule saw them then, and what
// still waited in the sockets' queues when it ended at its timeout or quiet
// after a look that found datagrams (else nothing is read, and 0).
struct SearchEnd {
    discover::SearchState state;
    bool interrupted;
    int64_t atMs;
    int64_t lastReportMs;
    uint64_t queuedBytes;
    uint64_t queuedDatagrams;
    bool queuedAfterQuiet;  // ended quiet: those came after the quiet rule's look
};

// Gathers reports until the search's rule ends it or an interrupt comes,
// updating the live line meanwhile. The rule's timeout bounds the wait. The
// queues of the process's sockets on `port` are read when the quiet rule
// would end the search and at its end, not on every slice of the wait.
SearchEnd Collect(RunState *state, const discover::SearchRule &rule, uint16_t port, Progress *progress);

// An instance with its worker running, and the state its callback writes,
// which lives as long as the instance.
struct Instance {
    void *handle = nullptr;
    std::unique_ptr<RunState> state;
};

// Creates the instance, registers the callback and starts the worker; false
// with the message for the user when any of that fails. Only the devices
// that the choice keeps, by the adapters of the moment, are reported.
bool Instance_Open(Instance *instance, uint16_t port, const discover::AdapterChoice &choice, std::string *error);

void Instance_Close(Instance *instance);

// Forgets what earlier searches left, then asks for every device, or for
// the one of macText when it is not empty: the request's result.
int32_t Instance_Request(Instance *instance, const std::string &macText);

// What a search found, taken from the state under its lock.
struct SearchResult {
    std::vector<discover::Device> devices;  // sorted for the output
    uint32_t sendFailures;
    uint32_t droppedReports;
};

SearchResult TakeResult(RunState *state);

// What a run of searches has said of them, so that a condition lasting
// from search to search is said once, and the end of a send failure once.
struct SearchNotes {
    bool warnedIncomplete = false;
    bool notedQueued = false;  // the latest search ended quiet with datagrams queued after its look
    bool sendFailing = false;  // the latest search could not send a request
};

// After a search of a watch or an agent: its messages on standard error.
void SearchNotes_Say(SearchNotes *notes, const discover::Options &options, bool incomplete, const SearchEnd &end,
                     const SearchResult &result);

#endif  // VARNHOLT_TOOLS_DISCOVER_SESSION_H
