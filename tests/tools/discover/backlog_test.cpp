// The queues of the instance's own sockets read from a socket table, and
// the search's end while datagrams wait in them: the cases that every front
// end shares (tests/cases/search_end.json).
#include <gtest/gtest.h>

#include "backlog.h"
#include "discover.h"
#include "reports.h"

namespace {

using discover::Options;
using discover_test::ReadCases;
using discover_test::RuleOf;
using S = discover::SearchState;

// Turns a state name of the case file into the enum. A name other than "quiet" or "timeout", even
// a misspelt one, becomes Searching.
S StateNamed(const std::string &name)
{
    return name == "quiet" ? S::Quiet : name == "timeout" ? S::TimedOut : S::Searching;
}

TEST(DiscoverBacklog, CountsTheQueuesOfTheInstancesOwnSocketsOnly)
{
    const nlohmann::json cases = ReadCases("search_end.json");
    // The cases are worked out for one datagram size, so a different constant in the code stops
    // the test before misleading failures follow.
    ASSERT_EQ(cases.at("bytes_per_datagram").get<uint64_t>(), discover::QueuedBytesPerDatagram);
    for (const nlohmann::json &c : cases.at("tables")) {
        SCOPED_TRACE(c.at("case").get<std::string>());
        const std::set<uint64_t> inodes = c.at("inodes").get<std::set<uint64_t>>();
        // Starts with a leftover value: a successful parse must replace the contents, not append
        // to them.
        std::vector<uint64_t> queues = {12345};
        const bool parsed = discover::Backlog_Parse(c.at("table"), c.at("port"), inodes, &queues);
        // A null in the case file stands for a table that must be refused.
        EXPECT_EQ(parsed, !c.at("queues").is_null());
        if (parsed) {
            EXPECT_EQ(queues, c.at("queues").get<std::vector<uint64_t>>());
        }
    }
    for (const nlohmann::json &c : cases.at("datagrams")) {
        EXPECT_EQ(discover::Backlog_Datagrams(c.at("bytes")), c.at("datagrams").get<uint64_t>()) << c.dump();
    }
    // Each queue is rounded up on its own: 0 bytes give 0 datagrams, 833 give 2 and 4160 give 5.
    // The fullest is therefore 5, the total 7 and the bytes 4993.
    const discover::QueuedDatagrams count = discover::Backlog_Count({0, 833, 832 * 5});
    EXPECT_EQ(count.fullest, 5u);
    EXPECT_EQ(count.total, 7u);
    EXPECT_EQ(count.bytes, 833u + 832 * 5);
}

// When the quiet rule would end the search, the queues are looked at once:
// the search waits for what they held then, and no longer.
TEST(DiscoverBacklog, TheSearchWaitsOnlyForWhatWasQueuedAtTheQuietMoment)
{
    const nlohmann::json cases = ReadCases("search_end.json");
    ASSERT_EQ(cases.at("pass_ms").get<int64_t>(), discover::WorkerPassMs);
    for (const nlohmann::json &c : cases.at("rules")) {
        SCOPED_TRACE(c.at("case").get<std::string>());
        const discover::SearchRule rule = RuleOf(c.at("quiet"), c.at("timeout"));
        const int64_t now = c.at("now");
        const int64_t last = c.at("last");
        // Left as constructed unless the case holds a look already taken, so Search_State also
        // meets a search that has not looked yet.
        discover::QueueLook look;
        const nlohmann::json &made = c.at("look");
        if (made.is_object())
            look = discover::Search_Look(made.at("at"), made.at("last"), made.at("datagrams"));
        // A null pointer tells the search rules that the queues cannot be seen at all, which
        // differs from a look not yet taken.
        const discover::QueueLook *seen = made == "not in view" ? nullptr : &look;
        const S state = discover::Search_State(rule, now, last, seen);
        EXPECT_EQ(state, StateNamed(c.at("state")));
        EXPECT_EQ(discover::Search_WaitMs(rule, now, last, seen), c.at("wait").get<int64_t>());
        // Whether a look is due is only asked where there are queues to look at.
        if (seen != nullptr) {
            EXPECT_EQ(discover::Search_LookDue(rule, now, last, look), c.at("look_due").get<bool>());
        }
        // A null means that the case makes no statement about completeness.
        if (!c.at("complete").is_null()) {
            EXPECT_EQ(discover::Search_Complete(rule, state, now, last, c.at("queued_at_end")),
                      c.at("complete").get<bool>());
        }
        // An interrupted search, still searching, is never complete.
        EXPECT_FALSE(discover::Search_Complete(rule, S::Searching, now, last));
    }
}

TEST(DiscoverBacklog, TheDefaultQuietPeriodIsThePlatformsAsEveryFrontEnds)
{
    // Where the tool sees the queues it waits for them, and the quiet
    // period is short.
    std::vector<uint64_t> queues;
    // Asked at run time: the result picks which default the case file must agree with, so the
    // constant has to match what this machine can really see.
    const bool inView = Platform_QueuedBytes(10001, &queues);
    EXPECT_EQ(discover::DefaultQuietSeconds,
              ReadCases("search_end.json").at("default_quiet").at(inView ? "linux" : "windows").get<double>());
}

TEST(DiscoverBacklog, TheMessagesNameTheQueuedDatagramsAndThePort)
{
    Options options;
    options.port = 10011;
    options.timeoutSeconds = 7.5;
    const std::string text = discover::BacklogText(options, 8320);
    EXPECT_NE(text.find("reached --timeout 7.5 s while 8320 bytes still waited in the receive queues of port 10011"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("may be incomplete"), std::string::npos) << text;
    // Searching backwards from position 0 can only match at the start, so this checks how the note
    // begins and leaves its ending free.
    const std::string note = discover::QueuedAfterQuietText(options, 7);
    EXPECT_EQ(note.rfind("note: the search ended with about 7 datagrams still waiting in the receive queues of port "
                         "10011, all come after the quiet period",
                         0),
              0u)
        << note;
}

}  // namespace
