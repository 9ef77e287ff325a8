#include "search.h"

#include <algorithm>

namespace discover {

namespace {

int64_t Milliseconds(double seconds) { return static_cast<int64_t>(seconds * 1000.0 + 0.5); }

// The quiet period runs from the request until the first report, then from
// the latest report.
int64_t QuietSince(int64_t lastReportMs) { return lastReportMs < 0 ? 0 : lastReportMs; }

}  // namespace

SearchRule SearchRule_From(const Options &options)
{
    // A positive quiet period shorter than a millisecond is one: 0 is the
    // fixed wait, another rule altogether.
    const int64_t quietMs = options.quietSeconds > 0 ? std::max<int64_t>(1, Milliseconds(options.quietSeconds)) : 0;
    return SearchRule{quietMs, Milliseconds(options.timeoutSeconds)};
}

SearchState Search_State(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs, bool queued)
{
    if (rule.quietMs > 0 && !queued && nowMs - QuietSince(lastReportMs) >= rule.quietMs)
        return SearchState::Quiet;
    if (nowMs >= rule.timeoutMs)
        return SearchState::TimedOut;
    return SearchState::Searching;
}

int64_t Search_WaitMs(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs, bool queued)
{
    if (Search_State(rule, nowMs, lastReportMs, queued) != SearchState::Searching)
        return 0;
    int64_t wait = rule.timeoutMs - nowMs;
    if (rule.quietMs > 0 && !queued)
        wait = std::min(wait, QuietSince(lastReportMs) + rule.quietMs - nowMs);
    return wait;
}

bool Search_Complete(const SearchRule &rule, SearchState end, int64_t endMs, int64_t lastReportMs, bool queued)
{
    if (queued)
        return false;
    if (end == SearchState::Quiet)
        return true;
    return end == SearchState::TimedOut && rule.quietMs == 0 &&
           endMs - QuietSince(lastReportMs) >= Milliseconds(DefaultQuietSeconds);
}

}  // namespace discover
