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
    Quiet,     // no report for the quiet period since the request or the latest report
    TimedOut,  // the longest search is over
};

// The quiet rule wins when both hold at once. queued: datagrams still wait
// in the receive queues of the instance's sockets, so the search is not
// quiet whatever the time since the latest report.
SearchState Search_State(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs, bool queued = false);

// How long the state stays as it is if no report arrives: the time to the
// nearer of the two ends; 0 once the search has ended.
int64_t Search_WaitMs(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs, bool queued = false);

// Whether a search that ended in `end` at endMs saw every device: it ended
// quiet, or, without a quiet rule, its last DefaultQuietSeconds brought no
// report; either way with no datagram left queued. An interrupted search is
// not complete.
bool Search_Complete(const SearchRule &rule, SearchState end, int64_t endMs, int64_t lastReportMs,
                     bool queued = false);

// What a search came to, for the output.
struct SearchSummary {
    bool complete;
    int64_t elapsedMs;  // from the request to the search's end
};

}  // namespace discover

#endif  // VARNHOLT_TOOLS_DISCOVER_SEARCH_H
