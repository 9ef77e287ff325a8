// The command line: what it takes and what it refuses, with the message.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reports.h"
#include "text.h"

namespace {

using namespace discover_test;


// One command line and every option value expected after it is parsed. Rows fill the members by
// position, so their order here is the order of the columns in the table. The last three have
// defaults, so a row may stop after help and then expects watchSeconds 0, csv false and verbose
// false; a row that sets verbose must spell out the two before it.
struct AcceptedCase {
    std::vector<std::string> args;
    uint16_t port;
    std::string macText;
    double quietSeconds;
    double timeoutSeconds;
    bool json;
    bool help;
    double watchSeconds = 0;
    bool csv = false;
    bool verbose = false;
};

TEST(DiscoverArguments, AcceptsWellFormedCommandLines)
{
    const double D = discover::DefaultQuietSeconds;  // the platform's own
    // The rows sit on the edges of the ranges: ports 1 and 65535, and 0 and 86400 seconds
    // inclusive for --timeout and --quiet. A value may follow as the next argument or after an
    // equals sign. A MAC address comes out as 12 upper-case digits without separators, however it
    // was written. For example, --watch=2.5 --json --quiet 0.3 leaves the port at 10001 and the
    // timeout at 120, and sets quiet to 0.3, json to true and watch to 2.5.
    const AcceptedCase cases[] = {
        {{}, 10001, "", D, 120.0, false, false},
        {{"--port", "1"}, 1, "", D, 120.0, false, false},
        {{"--port=65535"}, 65535, "", D, 120.0, false, false},
        {{"--mac", "00a0b1c2d3e4"}, 10001, "00A0B1C2D3E4", D, 120.0, false, false},
        {{"--mac", "00:A0:b1:C2:d3:E4"}, 10001, "00A0B1C2D3E4", D, 120.0, false, false},
        {{"--mac=00-a0-b1-c2-d3-e4"}, 10001, "00A0B1C2D3E4", D, 120.0, false, false},
        {{"--timeout", "0.5"}, 10001, "", D, 0.5, false, false},
        {{"--timeout", "0"}, 10001, "", D, 0.0, false, false},
        {{"--timeout", ".25"}, 10001, "", D, 0.25, false, false},
        {{"--timeout=10"}, 10001, "", D, 10.0, false, false},
        {{"--timeout", "86400"}, 10001, "", D, 86400.0, false, false},
        {{"--quiet", "0"}, 10001, "", 0.0, 120.0, false, false},
        {{"--quiet", "2.5"}, 10001, "", 2.5, 120.0, false, false},
        {{"--quiet=0.3", "--timeout", "5"}, 10001, "", 0.3, 5.0, false, false},
        {{"--quiet", "86400"}, 10001, "", 86400.0, 120.0, false, false},
        {{"--json", "--port", "20000", "--timeout", "1.5"}, 20000, "", D, 1.5, true, false},
        {{"--port", "5", "--port", "6"}, 6, "", D, 120.0, false, false},  // the last one counts
        {{"-h"}, 10001, "", D, 120.0, false, true},
        {{"--help"}, 10001, "", D, 120.0, false, true},
        {{"--watch", "1"}, 10001, "", D, 120.0, false, false, 1.0},
        {{"--watch=2.5", "--json", "--quiet", "0.3"}, 10001, "", 0.3, 120.0, true, false, 2.5},
        {{"--watch", "86400", "--mac", "00a0b1c2d3e4"}, 10001, "00A0B1C2D3E4", D, 120.0, false, false, 86400.0},
        {{"--csv", "--verbose"}, 10001, "", D, 120.0, false, false, 0, true, true},
        {{"-v", "--json"}, 10001, "", D, 120.0, true, false, 0, false, true},
    };
    for (const AcceptedCase &c : cases) {
        // The joined arguments are added to each failure below, since every row fails on the same
        // source lines.
        SCOPED_TRACE(Joined(c.args));
        // Each row starts from new options, so a value set by one row cannot satisfy the next.
        Options options;
        std::string error;
        // A refused row ends the whole test here: the comparisons below mean nothing unless the
        // parse succeeded.
        ASSERT_TRUE(discover::ParseArguments(c.args, &options, &error)) << error;
        EXPECT_EQ(options.port, c.port);
        EXPECT_EQ(options.macText, c.macText);
        // Compares within a few units in the last place, which decimal fractions such as 0.3 may
        // need after being read from text.
        EXPECT_DOUBLE_EQ(options.quietSeconds, c.quietSeconds);
        EXPECT_DOUBLE_EQ(options.timeoutSeconds, c.timeoutSeconds);
        EXPECT_EQ(options.json, c.json);
        EXPECT_EQ(options.help, c.help);
        EXPECT_DOUBLE_EQ(options.watchSeconds, c.watchSeconds);
        EXPECT_EQ(options.csv, c.csv);
        EXPECT_EQ(options.verbose, c.verbose);
    }
}

// --version stands beside the other options and changes none of them;
// like them it takes no value.
TEST(DiscoverArguments, VersionIsAFlagOfItsOwn)
{
    Options options;
    std::string error;
    ASSERT_TRUE(discover::ParseArguments({"--json", "--version"}, &options, &error)) << error;
    EXPECT_TRUE(options.version);
    EXPECT_TRUE(options.json);
    EXPECT_FALSE(options.help);
    // The same object, with version and json still set from the first parse, is parsed into again.
    // The flag must be gone afterwards, so ParseArguments has to reset what it is given and not
    // merely add to it.
    ASSERT_TRUE(discover::ParseArguments({}, &options, &error)) << error;
    EXPECT_FALSE(options.version);
    EXPECT_FALSE(discover::ParseArguments({"--version=1"}, &options, &error));
    EXPECT_NE(error.find("--version takes no value"), std::string::npos) << error;
    // The two spaces before and the one after pick out the option's own entry in the usage text; a
    // mention inside a sentence would not match.
    EXPECT_NE(discover::UsageText().find("  --version "), std::string::npos);
}

// A command line that must be refused, with a part of the message it must give. Text outside that
// part may change without breaking the row.
struct RejectedCase {
    std::vector<std::string> args;
    const char *messagePart;
};

TEST(DiscoverArguments, RejectsBadArgumentsWithAMessageNamingTheProblem)
{
    // The order of the checks shows in the messages: --watch -5 is refused for its sign, not for
    // being under 1 second, and --quiet -0 is refused although its value is zero. The forms 1e3,
    // 0x10, inf and nan are refused, although strtod would read them. The MAC 0:A0:B1:C2:D3:E4F
    // has 12 digits and five separators, but in the wrong places. The --fleet row is well formed
    // option by option and fails only for the combination.
    const RejectedCase cases[] = {
        {{"--port", "0"}, "invalid port '0'"},
        {{"--port", "65536"}, "invalid port '65536'"},
        {{"--port", "100000"}, "invalid port"},
        {{"--port", "-1"}, "invalid port"},
        {{"--port", "12a"}, "invalid port"},
        {{"--port", ""}, "invalid port"},
        {{"--port", " 80"}, "invalid port"},
        {{"--port"}, "--port needs a value"},
        {{"--mac", "00A0B1C2D3E"}, "invalid MAC address"},     // 11 digits
        {{"--mac", "00A0B1C2D3E45"}, "invalid MAC address"},   // 13 digits
        {{"--mac", "00A0B1C2D3EG"}, "invalid MAC address"},    // not hexadecimal
        {{"--mac", "00:A0-B1:C2:D3:E4"}, "invalid MAC address"},  // mixed separators
        {{"--mac", "00:A0:B1:C2:D3:E4:"}, "invalid MAC address"},
        {{"--mac", "0:A0:B1:C2:D3:E4F"}, "invalid MAC address"},
        {{"--mac", ""}, "invalid MAC address"},
        {{"--mac"}, "--mac needs a value"},
        {{"--timeout", "-1"}, "must not be negative"},
        {{"--timeout", "-0.5"}, "must not be negative"},
        {{"--timeout", "abc"}, "expected a number of seconds"},
        {{"--timeout", "1.2.3"}, "expected a number of seconds"},
        {{"--timeout", "."}, "expected a number of seconds"},
        {{"--timeout", "inf"}, "expected a number of seconds"},
        {{"--timeout", "nan"}, "expected a number of seconds"},
        {{"--timeout", "1e3"}, "expected a number of seconds"},
        {{"--timeout", "86400.5"}, "at most 86400"},
        {{"--timeout"}, "--timeout needs a value"},
        {{"--quiet", "-1"}, "invalid quiet period '-1': it must not be negative"},
        {{"--quiet", "-0"}, "must not be negative"},
        {{"--quiet", "soon"}, "invalid quiet period 'soon': expected a number of seconds"},
        {{"--quiet", "1s"}, "expected a number of seconds"},
        {{"--quiet", ""}, "expected a number of seconds"},
        {{"--quiet", "0x10"}, "expected a number of seconds"},
        {{"--quiet", "86401"}, "invalid quiet period '86401': at most 86400"},
        {{"--quiet"}, "--quiet needs a value"},
        {{"--loud"}, "unknown option '--loud'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--json=yes"}, "--json takes no value"},
        {{"devices"}, "unexpected argument 'devices'"},
        {{"--watch"}, "--watch needs a value"},
        {{"--watch", "0"}, "invalid watch interval '0': at least 1 second"},
        {{"--watch", "0.99"}, "invalid watch interval '0.99': at least 1 second"},
        {{"--watch", "-5"}, "invalid watch interval '-5': it must not be negative"},
        {{"--watch", "often"}, "invalid watch interval 'often': expected a number of seconds"},
        {{"--watch", "86401"}, "invalid watch interval '86401': at most 86400"},
        {{"--fleet", "mqtt://b", "--exclude", "eth1"}, "options --adapter and --exclude are for searches"},
        {{"--exclude"}, "--exclude needs a value"},
    };
    for (const RejectedCase &c : cases) {
        SCOPED_TRACE(Joined(c.args));
        Options options;
        std::string error;
        // Not fatal, so one wrongly accepted row does not hide the results of the rows after it.
        EXPECT_FALSE(discover::ParseArguments(c.args, &options, &error));
        EXPECT_NE(error.find(c.messagePart), std::string::npos) << error;
    }
}

TEST(DiscoverArguments, AdaptersAreChosenByRepeatedOptions)
{
    Options options;
    std::string error;
    // Both ways of giving a value are mixed, and --adapter stands between the two --exclude
    // options, so the lists must be gathered independently of each other.
    ASSERT_TRUE(discover::ParseArguments({"--exclude", "wg0", "--adapter", "eth0", "--exclude=eth9"}, &options, &error))
        << error;
    EXPECT_EQ(options.adapters.only, std::vector<std::string>({"eth0"}));
    // Repeats add up in the order given, unlike --port, where a later value replaces the earlier
    // one.
    EXPECT_EQ(options.adapters.excluded, std::vector<std::string>({"wg0", "eth9"}));
}

// Adapters of three subnets and a point-to-point /32, and with "wide" one
// more whose subnet holds the others; devices by the address they state.
TEST(AdapterChoice, ReportsCountByTheSubnetOfTheStatedAddress)
{
    std::vector<discover::AdapterAddress> adapters = {
        {"lo", "127.0.0.1", "255.0.0.0"},
        {"eth0", "198.18.1.1", "255.255.255.0"},
        {"eth0", "198.18.5.1", "255.255.255.0"},
        {"eth1", "198.18.2.1", "255.255.255.0"},
        {"wg0", "198.18.3.1", "255.255.255.255"},
    };
    std::vector<discover::AdapterAddress> wide = adapters;
    wide.push_back({"wide", "198.18.0.1", "255.254.0.0"});
    // The choice is written as the names given with --adapter, then those given with --exclude.
    // The overlapping flag selects the list that has the wide adapter.
    struct Case {
        const char *what;
        discover::AdapterChoice choice;
        const char *stated;
        bool kept;
        bool overlapping;
    } cases[] = {
        {"no choice", {}, "198.18.2.7", true, false},
        {"no choice, no address", {}, "0.0.0.0", true, false},
        {"excluded adapter's subnet", {{}, {"eth1"}}, "198.18.2.7", false, false},
        {"another adapter's subnet", {{}, {"eth1"}}, "198.18.1.7", true, false},
        {"the excluded adapter's second subnet", {{}, {"eth0"}}, "198.18.5.9", false, false},
        {"on no adapter's subnet, with --exclude", {{}, {"eth1"}}, "203.0.113.5", true, false},
        {"on no adapter's subnet, with --adapter", {{"eth1"}, {}}, "203.0.113.5", false, false},
        {"chosen adapter's subnet", {{"eth1"}, {}}, "198.18.2.7", true, false},
        {"a subnet of an adapter not chosen", {{"eth1"}, {}}, "198.18.1.7", false, false},
        {"chosen and excluded at once", {{"eth1"}, {"eth1"}}, "198.18.2.7", false, false},
        {"the /32 of an excluded adapter", {{}, {"wg0"}}, "198.18.3.1", false, false},
        {"not an address, with --adapter", {{"eth1"}, {}}, "nonsense", false, false},
        {"also on the subnet of an adapter kept", {{}, {"eth1"}}, "198.18.2.7", true, true},
        {"only on subnets left out", {{}, {"eth1", "wide"}}, "198.18.2.7", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(discover::AdapterFilter(c.choice, c.overlapping ? wide : adapters).Keeps(c.stated), c.kept);
    }
}

TEST(AdapterChoice, AnUnknownNameIsRefusedWithTheAdaptersThereAre)
{
    const std::vector<discover::AdapterAddress> adapters = {{"lo", "127.0.0.1", "255.0.0.0"},
                                                            {"eth0", "198.18.1.1", "255.255.255.0"}};
    std::string error;
    EXPECT_TRUE(discover::CheckAdapterChoice({{"eth0"}, {"lo"}}, adapters, &error));
    EXPECT_FALSE(discover::CheckAdapterChoice({{}, {"eth9"}}, adapters, &error));
    // The whole message is compared: it names the option at fault and lists the adapters in the
    // order they were passed in.
    EXPECT_EQ(error, "unknown adapter 'eth9' for --exclude: none of that name is up with an IPv4 address (the "
                     "adapters: lo, eth0)");
    // The name carries an escape character, as a terminal's clear-screen sequence does; printed
    // raw in the message, it would act on the user's terminal.
    EXPECT_FALSE(discover::CheckAdapterChoice({{"e\x1b[2J"}, {}}, adapters, &error));
    EXPECT_EQ(error.find('\x1b'), std::string::npos) << "the name is escaped";
}

}  // namespace
