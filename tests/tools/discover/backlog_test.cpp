// The queued bytes read from a socket table, and the search's end while
// datagrams still wait.
#include <gtest/gtest.h>

#include "backlog.h"
#include "discover.h"
#include "reports.h"

namespace {

using discover::Options;
using discover_test::RuleOf;
using S = discover::SearchState;

const std::string Header =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
    "drops\n";

// Port 10001 is 2711 in hexadecimal; 10011 is 271B.
std::string Row(const char *local, const char *queues)
{
    return std::string("  418: ") + local + " 00000000:0000 07 " + queues +
           " 00:00000000 00000000     0        0 53121 2 0000000000000000 0\n";
}

TEST(DiscoverBacklog, SumsTheReceiveQueuesOfThePortsSockets)
{
    struct Case {
        const char *what;
        std::string table;
        bool parsed;
        uint64_t bytes;
    };
    const Case cases[] = {
        {"two sockets of the port, both queued",
         Header + Row("0100C6C6:2711", "00000000:00000340") + Row("0101C6C6:2711", "00000000:0000a000"), true,
         0x340 + 0xa000},
        {"other ports and the send queue do not count",
         Header + Row("0100C6C6:271B", "00000000:00010000") + Row("0100C6C6:2711", "00000680:00000000") +
             Row("00000000:0711", "00000000:00000340"),
         true, 0},
        {"empty queues", Header + Row("0100C6C6:2711", "00000000:00000000"), true, 0},
        {"no socket at all", Header, true, 0},
        {"a line that does not parse is skipped",
         Header + "  419: garbage\n" + Row("0100C6C6:2711", "00000000:0000ZZZZ") +
             Row("0100C6C6:2711", "00000000:00000340"),
         true, 0x340},
        {"the largest queue a socket can show", Header + Row("0100C6C6:2711", "00000000:7FFFFFFF"), true, 0x7FFFFFFF},
        {"no table", "", false, 0},
        {"some other text", "Udp: InDatagrams NoPorts\nUdp: 5 0\n", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t bytes = 12345;
        EXPECT_EQ(discover::Backlog_Parse(c.table, 10001, &bytes), c.parsed);
        if (c.parsed) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

// A burst that is not made of replies brings no report while it drains:
// the quiet period passes, yet the search goes on as long as anything
// waits, and one cut by its timeout then is not complete.
TEST(DiscoverBacklog, QueuedDatagramsHoldTheSearchOpen)
{
    struct Case {
        const char *what;
        double quiet, timeout;
        int64_t now, lastReport;
        bool queued;
        S state;
        bool completeIfEndedHere;
    };
    const Case cases[] = {
        {"quiet, but datagrams wait", 1, 120, 5000, 1000, true, S::Searching, false},
        {"quiet and drained", 1, 120, 5000, 1000, false, S::Quiet, true},
        {"the timeout with datagrams waiting", 1, 120, 120000, 1000, true, S::TimedOut, false},
        {"a fixed wait with datagrams waiting at its end", 0, 3, 3000, -1, true, S::TimedOut, false},
        {"a fixed wait, drained at its end", 0, 3, 3000, -1, false, S::TimedOut, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const discover::SearchRule rule = RuleOf(c.quiet, c.timeout);
        EXPECT_EQ(discover::Search_State(rule, c.now, c.lastReport, c.queued), c.state);
        if (c.state == S::Searching) {
            // Waiting on the queue, the next look is due before the timeout,
            // never at once.
            const int64_t wait = discover::Search_WaitMs(rule, c.now, c.lastReport, c.queued);
            EXPECT_GT(wait, 0);
            EXPECT_LE(wait, rule.timeoutMs - c.now);
        } else {
            EXPECT_EQ(discover::Search_Complete(rule, c.state, c.now, c.lastReport, c.queued), c.completeIfEndedHere);
        }
    }
}

TEST(DiscoverBacklog, TheWarningNamesTheQueuedBytesAndThePort)
{
    Options options;
    options.port = 10011;
    options.timeoutSeconds = 7.5;
    const std::string text = discover::BacklogText(options, 8320);
    EXPECT_NE(text.find("reached --timeout 7.5 s while 8320 bytes still waited in the receive queues of port 10011"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("may be incomplete"), std::string::npos) << text;
}

}  // namespace
