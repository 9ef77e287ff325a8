#include "search.h"

#include <algorithm>

namespace discover {

namespace {

int64_t Milliseconds(double seconds) { return static_cast<int64_t>(seconds * 1000.0 + 0.5); }

// The quiet period runs from the request until the first report, then from
// the latest report.
int64_t QuietSince(int64_t lastReportMs) { return lastReportMs < 0 ? 0 : lastReportMs; }

bool QuietHolds(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs)
{
    return rule.quietMs > 0 && nowMs - QuietSince(lastReportMs) >= rule.quietMs;
}

// The look made for the present latest report, or null.
const QueueLook *Current(const QueueLook *look, int64_t lastReportMs)
{
    return look != nullptr && look->lastReportMs == lastReportMs ? look : nullptr;
}

}  // namespace

SearchRule SearchRule_From(const Options &options)
{
    // A positive quiet period shorter than a millisecond is one: 0 is the
    // fixed wait, another rule altogether.
    const int64_t quietMs = options.quietSeconds > 0 ? std::max<int64_t>(1, Milliseconds(options.quietSeconds)) : 0;
    return SearchRule{quietMs, Milliseconds(options.timeoutSeconds)};
}

QueueLook Search_Look(int64_t nowMs, int64_t lastReportMs, uint64_t datagrams)
{
    // Far beyond any timeout, and still far from overflowing.
    const uint64_t passes = datagrams == 0 ? 0 : std::min<uint64_t>(datagrams, 1u << 30) + 1;
    return QueueLook{lastReportMs, nowMs + static_cast<int64_t>(passes) * WorkerPassMs};
}

bool Search_LookDue(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs, const QueueLook &look)
{
    return QuietHolds(rule, nowMs, lastReportMs) && look.lastReportMs != lastReportMs;
}

SearchState Search_State(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs, const QueueLook *look)
{
    if (QuietHolds(rule, nowMs, lastReportMs)) {
        const QueueLook *current = Current(look, lastReportMs);
        if (look == nullptr || (current != nullptr && nowMs >= current->drainedMs))
            return SearchState::Quiet;
    }
    if (nowMs >= rule.timeoutMs)
        return SearchState::TimedOut;
    return SearchState::Searching;
}

int64_t Search_WaitMs(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs, const QueueLook *look)
{
    if (Search_State(rule, nowMs, lastReportMs, look) != SearchState::Searching)
        return 0;
    int64_t wait = rule.timeoutMs - nowMs;
    if (rule.quietMs > 0 && !QuietHolds(rule, nowMs, lastReportMs)) {
        wait = std::min(wait, QuietSince(lastReportMs) + rule.quietMs - nowMs);
    } else if (rule.quietMs > 0) {
        const QueueLook *current = Current(look, lastReportMs);
        wait = current == nullptr ? 0 : std::min(wait, current->drainedMs - nowMs);
    }
    return wait;
}

bool Search_Complete(const SearchRule &rule, SearchState end, int64_t endMs, int64_t lastReportMs, bool queued)
{
    if (end == SearchState::Quiet)
        return true;
    return end == SearchState::TimedOut && rule.quietMs == 0 && !queued &&
           endMs - QuietSince(lastReportMs) >= Milliseconds(DefaultQuietSeconds);
}

}  // namespace discover
