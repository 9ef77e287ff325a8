// The rule that ends a search. Times are milliseconds since the discovery
// request; lastReportMs is -1 before the first report.
#ifndef VARNHOLT_TOOLS_DISCOVER_SEARCH_H
#define VARNHOLT_TOOLS_DISCOVER_SEARCH_H

#include <cstdint>

#include "options.h"

namespace discover {

struct SearchRule {
    int64_t quietMs;    // 0: no quiet rule, the search lasts the whole timeout
    int64_t timeoutMs;  // the longest search
};

SearchRule SearchRule_From(const Options &options);

enum class SearchState {
    Searching,
    Quiet,     // no report for the quiet period, and what the queues held then has been taken
    TimedOut,  // the longest search is over
};

// The worker takes one datagram per socket per pass, so replies that wait
// behind other datagrams bring no report for a while. When the quiet rule
// would end the search, its sockets' receive queues are looked at once: the
// search then waits until what the fullest of them held has been taken, and
// no longer, so that datagrams that keep coming after that moment (a
// trickle faster than the worker's pace) cannot hold it open.
struct QueueLook {
    int64_t lastReportMs = -2;  // the latest report when the queues were looked at; -2: no look yet
    int64_t drainedMs = 0;      // what they held then has been taken by this time
};

// The worker's pass (20 ms command wait, 0.5 ms poll, 100 ms pause) in
// whole milliseconds.
constexpr int64_t WorkerPassMs = 121;

// The look at nowMs that found `datagrams` waiting on the fullest socket:
// they leave one per pass, the first within one pass.
QueueLook Search_Look(int64_t nowMs, int64_t lastReportMs, uint64_t datagrams);

// Whether the queues are to be looked at now: the quiet rule would end the
// search, and they were not looked at since the latest report.
bool Search_LookDue(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs, const QueueLook &look);

// The quiet rule wins when both hold at once. look: the latest look at the
// queues, null where they are not in view (the quiet rule stands alone);
// a look due and not yet made keeps the search open.
SearchState Search_State(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs,
                         const QueueLook *look = nullptr);

// How long the state stays as it is if no report arrives: the time to the
// nearer of the two ends; 0 once the search has ended or a look is due.
int64_t Search_WaitMs(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs,
                      const QueueLook *look = nullptr);

// Whether a search that ended in `end` at endMs saw every device: it ended
// quiet (datagrams queued after the look count for nothing: what waited
// then held no reply, or one would have restarted the quiet period), or,
// without a quiet rule, its last DefaultQuietSeconds brought no report and
// nothing was left queued. An interrupted search is not complete.
bool Search_Complete(const SearchRule &rule, SearchState end, int64_t endMs, int64_t lastReportMs,
                     bool queued = false);

// What a search came to, for the output.
struct SearchSummary {
    bool complete;
    int64_t elapsedMs;                  // from the request to the search's end
    uint64_t queuedDatagrams = 0;       // still waiting in the sockets' queues at the end, where in view
    bool queuedAfterQuiet = false;      // those came after the quiet rule's look
};

}  // namespace discover

#endif  // VARNHOLT_TOOLS_DISCOVER_SEARCH_H
