// The rule that ends a search, and the messages about a search and the
// network.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reports.h"
#include "text.h"

namespace {

using namespace discover_test;

// ---- the end of a search -------------------------------------------------

struct SearchCase {
    const char *what;
    double quiet, timeout;  // seconds, as the options give them
    // Both are in milliseconds from the start of the search. A lastReport of -1 means that no
    // report has come yet, and the quiet period then counts from 0.
    int64_t now, lastReport;
    discover::SearchState state;
    // The time left until the nearer of the two ends, and 0 once the state is Quiet or TimedOut.
    int64_t waitMs;
    // Compared only in rows whose state is Quiet or TimedOut; Searching rows carry false.
    bool completeIfEndedHere;
};

TEST(DiscoverSearch, EndsQuietAfterTheLatestReportOrAtTheTimeout)
{
    using S = discover::SearchState;
    // With quiet 1 and a report at 600, the quiet end is 1600, so at 1500 the wait is 100. With
    // timeout 2 and a report at 1200, the quiet end of 2200 lies past 2000, so the wait at 1500 is
    // 500. Quiet 0 turns the early end off, yet completeness is still judged by the silence before
    // the timeout: 3000 - 1999 = 1001 ms is enough, 3000 - 2999 = 1 ms is not.
    const SearchCase cases[] = {
        {"just asked", 1, 120, 0, -1, S::Searching, 1000, false},
        {"no reply for the quiet period", 1, 120, 1000, -1, S::Quiet, 0, true},
        {"quiet counts from the latest report", 1, 120, 1500, 600, S::Searching, 100, false},
        {"quiet after the latest report", 1, 120, 1600, 600, S::Quiet, 0, true},
        {"replies still coming at the timeout", 1, 120, 120000, 119950, S::TimedOut, 0, false},
        {"the nearer end is the timeout", 1, 2, 1500, 1200, S::Searching, 500, false},
        {"quiet wins when both hold", 1, 2, 2000, 1000, S::Quiet, 0, true},
        {"a report later than now", 1, 120, 500, 520, S::Searching, 1020, false},
        {"quiet 0 waits the whole timeout", 0, 3, 2999, -1, S::Searching, 1, false},
        {"quiet 0: a quiet last period is complete", 0, 3, 3000, 1999, S::TimedOut, 0, true},
        {"quiet 0: a report in the last period is not", 0, 3, 3000, 2999, S::TimedOut, 0, false},
        {"timeout 0 ends at once", 1, 0, 0, -1, S::TimedOut, 0, false},
        {"a long quiet period", 5, 120, 4999, 10, S::Searching, 11, false},
        {"fractions round to milliseconds", 0.25, 0.5, 250, -1, S::Quiet, 0, true},
        {"a quiet period under a millisecond is one", 0.0004, 120, 1, -1, S::Quiet, 0, true},
    };
    for (const SearchCase &c : cases) {
        SCOPED_TRACE(c.what);
        const discover::SearchRule rule = RuleOf(c.quiet, c.timeout);
        EXPECT_EQ(discover::Search_State(rule, c.now, c.lastReport), c.state);
        EXPECT_EQ(discover::Search_WaitMs(rule, c.now, c.lastReport), c.waitMs);
        const S end = c.state == S::Searching ? S::TimedOut : c.state;
        if (c.state != S::Searching) {
            // A quiet end is complete in every row, while a timed-out one depends on how long the
            // replies had been silent, so the times are passed along with the state.
            EXPECT_EQ(discover::Search_Complete(rule, end, c.now, c.lastReport), c.completeIfEndedHere);
        }
        // An interrupted search, still searching, is never complete.
        EXPECT_FALSE(discover::Search_Complete(rule, S::Searching, c.now, c.lastReport));
    }
}

TEST(DiscoverSearch, WaitingTheGivenTimeReachesTheEndExactly)
{
    // Reports every 120 ms for 3 s, then none: the search ends quiet one
    // period after the last report, and never earlier.
    const discover::SearchRule rule = RuleOf(1, 120);
    int64_t now = 0;
    int64_t last = -1;
    int steps = 0;
    // The bound on steps turns a rule that never ends into a failed expectation instead of an
    // endless loop.
    while (discover::Search_State(rule, now, last) == discover::SearchState::Searching && steps < 1000) {
        // Steps are capped at 120 ms so that the clock lands on each report time. After the last
        // report at 3000 come eight steps to 3960, then one of the remaining 40 ms, which ends the
        // loop at exactly 4000.
        const int64_t step = std::min<int64_t>(discover::Search_WaitMs(rule, now, last), 120);
        // A wait of 0 while the state is still Searching would make a caller that sleeps for it
        // spin without progress.
        ASSERT_GT(step, 0);
        now += step;
        if (now <= 3000 && now % 120 == 0)
            last = now;
        ++steps;
    }
    EXPECT_EQ(discover::Search_State(rule, now, last), discover::SearchState::Quiet);
    EXPECT_EQ(last, 3000 - 3000 % 120);
    EXPECT_EQ(now, last + 1000);
}

// ---- messages ------------------------------------------------------------

TEST(DiscoverMessages, AnIncompleteSearchSaysHowToWaitLonger)
{
    // timeoutSeconds keeps its default here, which the first expected text shows to be 120.
    Options options;
    options.quietSeconds = 1;
    const std::string text = discover::IncompleteText(options);
    EXPECT_NE(text.find("reached --timeout 120 s without a quiet period (1 s without replies)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("may be incomplete"), std::string::npos) << text;
    // The advice is twice the timeout in use: 120 becomes 240, and 0.5 becomes 1 below.
    EXPECT_NE(text.find("--timeout 240"), std::string::npos) << text;
    options.timeoutSeconds = 0.5;
    options.quietSeconds = 2.5;
    EXPECT_NE(discover::IncompleteText(options).find("(2.5 s without replies)"), std::string::npos);
    EXPECT_NE(discover::IncompleteText(options).find("--timeout 1 "), std::string::npos);
    options.quietSeconds = 0;  // a fixed wait is judged by the platform's default quiet period
    EXPECT_NE(discover::IncompleteText(options).find("(" + discover::SecondsText(discover::DefaultQuietSeconds) +
                                                     " s without replies)"),
              std::string::npos);
    // Doubling would give 172800, but the suggestion stays at 86400. The space after the number in
    // the searched text keeps a longer number from matching.
    options.timeoutSeconds = 86400;
    EXPECT_NE(discover::IncompleteText(options).find("--timeout 86400 "), std::string::npos);
}

struct CreateFailureCase {
    const char *what;
    bool counted;
    // In order: the adapters, their addresses, and the room they take in the adapter list, as the
    // row with 18, 70 and 23 shows in its message.
    discover::AdapterCount count;
    const char *messagePart;
};

TEST(DiscoverMessages, AFailedCreationNamesTheLikelyCause)
{
    // The third number is the one held against the limit of 20: a room of 20 still blames the
    // port, while 18 adapters with a room of 23 are too many.
    const CreateFailureCase cases[] = {
        {"not counted", false, {0, 0, 0}, "the port may be in use (choose another with --port) or no network adapter"},
        {"a few adapters", true, {3, 4, 3}, "the port is probably in use (choose another with --port)"},
        {"exactly the limit", true, {20, 20, 20}, "the port is probably in use"},
        {"one adapter too many", true, {21, 21, 21},
         "this machine has 21 network adapters with IPv4 addresses; the library serves at most 20"},
        {"addresses take the room", true, {18, 70, 23},
         "this machine has 18 network adapters whose 70 addresses take the room of 23 in the adapter list; the "
         "library serves at most 20"},
        {"no adapter", true, {0, 0, 0}, "no network adapter with an IPv4 address is up"},
    };
    for (const CreateFailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A null count means the adapters could not be counted, so the text has to offer both
        // causes.
        const std::string text = discover::CreateFailureText(10777, c.counted ? &c.count : nullptr);
        // Searching backwards from position 0 can match only at the very start, so this checks the
        // prefix.
        EXPECT_EQ(text.rfind("cannot open the network on local UDP port 10777: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.messagePart), std::string::npos) << text;
    }
}

}  // namespace
