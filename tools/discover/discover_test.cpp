/*
 * Google Test cases for the pure functions behind the discover tool: parsing arguments, folding
 * reports into devices, ending a search, and wording the table, JSON and messages. Reports are
 * built in memory and times are passed in as plain millisecond values, so no test waits or needs a
 * device. Where many inputs share one check, a table of cases runs through one loop and
 * SCOPED_TRACE names the row that failed. Each test builds its own lists and options, so the order
 * of the tests does not matter.
 */
#include "discover.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using discover::Device;
using discover::DeviceList;
using discover::Options;

// Builds a report with just the fields the folding and output tests care about; the rest stay
// zero. The mac vector must hold at least six bytes, because memcpy reads six whatever its size.
DeviceReport Report(const char *name, std::vector<uint8_t> mac, const char *ip, uint16_t value6 = 1)
{
    DeviceReport report;
    // Clearing the whole struct does two jobs: it supplies the final NUL that strncpy leaves out
    // when a text fills its limit, and it gives padding bytes a known value for the test that
    // compares whole reports with memcmp.
    std::memset(&report, 0, sizeof report);
    std::strncpy(report.name, name, sizeof report.name - 1);
    std::memcpy(report.mac, mac.data(), 6);
    std::strncpy(report.ipText, ip, sizeof report.ipText - 1);
    report.groupValue6 = value6;
    return report;
}

std::vector<std::string> Names(const std::vector<Device> &devices)
{
    std::vector<std::string> names;
    for (const Device &device : devices)
        names.push_back(device.report.name);
    return names;
}

// ---- command line --------------------------------------------------------

std::string Joined(const std::vector<std::string> &args)
{
    // The joined text serves only as a trace label. An empty argument shows up in it as nothing
    // but an extra space.
    std::string joined;
    for (const std::string &a : args)
        joined += a + " ";
    return joined;
}

// One command line and the options it must produce. Values the arguments do not mention are
// spelled out too, so each row also checks the defaults: port 10001, 1 s quiet, 120 s timeout.
struct AcceptedCase {
    std::vector<std::string> args;
    uint16_t port;
    // The address after parsing: twelve upper-case digits without separators, or empty when --mac
    // was not given.
    std::string macText;
    double quietSeconds;
    double timeoutSeconds;
    bool json;
    bool help;
};

// Covers both spellings of a value, "--port 1" and "--port=65535", and the ends of each range:
// ports 1 and 65535, times 0 and 86400. The three MAC notations, bare, with colons and with
// hyphens, must all end as the same 00A0B1C2D3E4.
TEST(DiscoverArguments, AcceptsWellFormedCommandLines)
{
    const AcceptedCase cases[] = {
        {{}, 10001, "", 1.0, 120.0, false, false},
        {{"--port", "1"}, 1, "", 1.0, 120.0, false, false},
        {{"--port=65535"}, 65535, "", 1.0, 120.0, false, false},
        {{"--mac", "00a0b1c2d3e4"}, 10001, "00A0B1C2D3E4", 1.0, 120.0, false, false},
        {{"--mac", "00:A0:b1:C2:d3:E4"}, 10001, "00A0B1C2D3E4", 1.0, 120.0, false, false},
        {{"--mac=00-a0-b1-c2-d3-e4"}, 10001, "00A0B1C2D3E4", 1.0, 120.0, false, false},
        {{"--timeout", "0.5"}, 10001, "", 1.0, 0.5, false, false},
        {{"--timeout", "0"}, 10001, "", 1.0, 0.0, false, false},
        {{"--timeout", ".25"}, 10001, "", 1.0, 0.25, false, false},
        {{"--timeout=10"}, 10001, "", 1.0, 10.0, false, false},
        {{"--timeout", "86400"}, 10001, "", 1.0, 86400.0, false, false},
        {{"--quiet", "0"}, 10001, "", 0.0, 120.0, false, false},
        {{"--quiet", "2.5"}, 10001, "", 2.5, 120.0, false, false},
        {{"--quiet=0.3", "--timeout", "5"}, 10001, "", 0.3, 5.0, false, false},
        {{"--quiet", "86400"}, 10001, "", 86400.0, 120.0, false, false},
        {{"--json", "--port", "20000", "--timeout", "1.5"}, 20000, "", 1.0, 1.5, true, false},
        {{"--port", "5", "--port", "6"}, 6, "", 1.0, 120.0, false, false},  // the last one counts
        {{"-h"}, 10001, "", 1.0, 120.0, false, true},
        {{"--help"}, 10001, "", 1.0, 120.0, false, true},
    };
    for (const AcceptedCase &c : cases) {
        SCOPED_TRACE(Joined(c.args));
        Options options;
        std::string error;
        // ASSERT rather than EXPECT: after a failed parse the options say nothing useful, so the
        // test stops at that row and later rows do not run.
        ASSERT_TRUE(discover::ParseArguments(c.args, &options, &error)) << error;
        EXPECT_EQ(options.port, c.port);
        EXPECT_EQ(options.macText, c.macText);
        EXPECT_DOUBLE_EQ(options.quietSeconds, c.quietSeconds);
        EXPECT_DOUBLE_EQ(options.timeoutSeconds, c.timeoutSeconds);
        EXPECT_EQ(options.json, c.json);
        EXPECT_EQ(options.help, c.help);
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
    // Reuses the options object that still has version and json set from the parse above. The flag
    // must come back false, so parsing has to start from the defaults instead of adding to what
    // the caller passes in.
    ASSERT_TRUE(discover::ParseArguments({}, &options, &error)) << error;
    EXPECT_FALSE(options.version);
    EXPECT_FALSE(discover::ParseArguments({"--version=1"}, &options, &error));
    EXPECT_NE(error.find("--version takes no value"), std::string::npos) << error;
    // The spaces around the name pin it to an entry of its own in the option list, not a mention
    // inside a sentence.
    EXPECT_NE(discover::UsageText().find("  --version "), std::string::npos);
}

// A command line that must be refused, with a part of the message that tells the user why. Only
// that part is compared, so the rest of the wording may change freely.
struct RejectedCase {
    std::vector<std::string> args;
    const char *messagePart;
};

// Several rows guard against handing the text straight to the C conversion functions: strtol would
// skip the blank in " 80", and strtod would take "inf", "nan", "1e3" and "0x10". "-0" is refused
// for its sign although its value is zero. "0:A0:B1:C2:D3:E4F" has the right twelve digits but
// uneven groups, so counting digits is not enough. "--port -1" must complain about the port, which
// means a value that starts with a dash is still consumed as the value.
TEST(DiscoverArguments, RejectsBadArgumentsWithAMessageNamingTheProblem)
{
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
        {{"--verbose"}, "unknown option '--verbose'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--json=yes"}, "--json takes no value"},
        {{"devices"}, "unexpected argument 'devices'"},
    };
    for (const RejectedCase &c : cases) {
        SCOPED_TRACE(Joined(c.args));
        Options options;
        std::string error;
        EXPECT_FALSE(discover::ParseArguments(c.args, &options, &error));
        EXPECT_NE(error.find(c.messagePart), std::string::npos) << error;
    }
}

// ---- folding and order ---------------------------------------------------

TEST(DiscoverFolding, TheCopiesOfOneReplyBecomeOneDeviceWithTheirCount)
{
    DeviceList list;
    DeviceReport report = Report("pump", {0, 0x11, 0x22, 0x33, 0x44, 0x55}, "198.18.1.2");
    // The copies arrive at 0, 10 and 20 ms; the device must count all three and keep 0 as its
    // first time.
    for (int i = 0; i < 3; ++i)
        discover::DeviceList_Add(&list, report, 10 * i);
    // ASSERT because the lines below index into the list, which would be out of bounds if it were
    // empty.
    ASSERT_EQ(list.devices.size(), 1u);
    EXPECT_EQ(list.devices[0].replies, 3u);
    EXPECT_EQ(list.devices[0].firstReportMs, 0);
    EXPECT_EQ(std::memcmp(&list.devices[0].report, &report, sizeof report), 0);
}

// The list keeps devices in the order they first appeared, not by time: "late" stays at index 0
// with 250 although "early" reports 12. The repeat at 370 raises the reply count to 2 and leaves
// 250 alone.
TEST(DiscoverFolding, ADeviceKeepsTheTimeOfItsFirstReport)
{
    DeviceList list;
    discover::DeviceList_Add(&list, Report("late", {1, 2, 3, 4, 5, 6}, "198.18.1.3"), 250);
    discover::DeviceList_Add(&list, Report("early", {1, 2, 3, 4, 5, 7}, "198.18.1.2"), 12);
    discover::DeviceList_Add(&list, Report("late", {1, 2, 3, 4, 5, 6}, "198.18.1.3"), 370);
    ASSERT_EQ(list.devices.size(), 2u);
    EXPECT_EQ(list.devices[0].firstReportMs, 250);
    EXPECT_EQ(list.devices[0].replies, 2u);
    EXPECT_EQ(list.devices[1].firstReportMs, 12);
}

// The MAC address alone decides identity here. The first and third reports share one and merge
// despite a new name and address, with the later contents replacing the earlier ones. The second
// has the same IP address as the first but another MAC, so it stays a separate device.
TEST(DiscoverFolding, AMacAddressNamesOneDeviceAndItsLatestReportWins)
{
    DeviceList list;
    discover::DeviceList_Add(&list, Report("old name", {1, 2, 3, 4, 5, 6}, "198.18.1.2", 7), 0);
    discover::DeviceList_Add(&list, Report("other", {1, 2, 3, 4, 5, 7}, "198.18.1.2"), 0);
    discover::DeviceList_Add(&list, Report("new name", {1, 2, 3, 4, 5, 6}, "198.18.1.9", 8), 0);
    ASSERT_EQ(list.devices.size(), 2u);
    EXPECT_STREQ(list.devices[0].report.name, "new name");
    EXPECT_STREQ(list.devices[0].report.ipText, "198.18.1.9");
    EXPECT_EQ(list.devices[0].report.groupValue6, 8);
    EXPECT_EQ(list.devices[0].replies, 2u);
    EXPECT_EQ(list.devices[1].replies, 1u);
}

// An all-zero MAC cannot identify anything, so address and name together take its place. Of the
// four reports, the second differs in address and the third in name; only the fourth matches the
// first in both, giving three devices and a count of 2 for the first.
TEST(DiscoverFolding, DevicesWithoutMacAreToldApartByAddressAndName)
{
    DeviceList list;
    const std::vector<uint8_t> none = {0, 0, 0, 0, 0, 0};
    discover::DeviceList_Add(&list, Report("a", none, "198.18.1.2"), 0);
    discover::DeviceList_Add(&list, Report("a", none, "198.18.1.3"), 0);
    discover::DeviceList_Add(&list, Report("b", none, "198.18.1.2"), 0);
    discover::DeviceList_Add(&list, Report("a", none, "198.18.1.2"), 0);
    ASSERT_EQ(list.devices.size(), 3u);
    EXPECT_EQ(list.devices[0].replies, 2u);
}

TEST(DiscoverFolding, DevicesAreSortedByAddressAsANumberThenByMac)
{
    DeviceList list;
    discover::DeviceList_Add(&list, Report("ten", {9, 0, 0, 0, 0, 1}, "198.18.0.10"), 0);
    discover::DeviceList_Add(&list, Report("broken", {0, 0, 0, 0, 0, 1}, "not an address"), 0);
    discover::DeviceList_Add(&list, Report("nine-b", {2, 0, 0, 0, 0, 1}, "198.18.0.9"), 0);
    discover::DeviceList_Add(&list, Report("zero", {3, 0, 0, 0, 0, 1}, "0.0.0.0"), 0);
    discover::DeviceList_Add(&list, Report("nine-a", {1, 0, 0, 0, 0, 1}, "198.18.0.9"), 0);
    discover::DeviceList_Add(&list, Report("high", {4, 0, 0, 0, 0, 1}, "199.0.0.1"), 0);
    discover::DeviceList_Add(&list, Report("dot", {5, 0, 0, 0, 0, 1}, "198.18.0.256"), 0);
    // Texts that are no address go last, in the order of their text.
    EXPECT_EQ(Names(discover::DeviceList_Sorted(list)),
              (std::vector<std::string>{"zero", "nine-a", "nine-b", "ten", "high", "dot", "broken"}));
}

// ---- output --------------------------------------------------------------

std::vector<Device> TwoDevices()
{
    // One device with every reported field filled and one with nearly nothing, so the output tests
    // see both extremes. 4000000000 exceeds the largest signed 32-bit number, 2147483647, and
    // would print as negative if it were narrowed on the way. The bare device comes first, and the
    // expected outputs keep that order.
    DeviceReport pump = Report("pump-7", {0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}, "198.18.1.20", 513);
    pump.groupValue7 = 2;
    std::strcpy(pump.groupText8, "v1.2");
    std::strcpy(pump.groupText9, "hall 3");
    pump.groupValue16 = 4000000000u;
    DeviceReport bare = Report("", {0, 0, 0, 0, 0, 0}, "0.0.0.0", 1);
    return {Device{bare, 1, 0}, Device{pump, 3, 1234}};
}

// Each column is as wide as its longest cell or heading, with two spaces between: "pump-7" makes
// NAME six wide, and 4000000000 makes VALUE16 ten. Texts align left and numbers right. Empty texts
// show as "-", so a row never has a blank cell, while the empty JSON strings below stay empty.
TEST(DiscoverOutput, TableAlignsColumnsUnderAHeader)
{
    EXPECT_EQ(discover::FormatTable(TwoDevices()),
              "NAME    MAC                IP ADDRESS   VALUE6  VALUE7  TEXT8  TEXT9      VALUE16  REPLIES\n"
              "-       00:00:00:00:00:00  0.0.0.0           1       0  -      -                0        1\n"
              "pump-7  00:A0:B1:C2:D3:E4  198.18.1.20     513       2  v1.2   hall 3  4000000000        3\n");
}

// With no rows the headings alone set the widths, so the columns close up.
TEST(DiscoverOutput, TableOfNoDeviceIsItsHeader)
{
    EXPECT_EQ(discover::FormatTable({}),
              "NAME  MAC  IP ADDRESS  VALUE6  VALUE7  TEXT8  TEXT9  VALUE16  REPLIES\n");
}

// Unlike the table, JSON also carries first_report_ms. The text is compared byte for byte, so
// changing the order of keys or the spacing breaks this test and possibly scripts that match the
// text. An empty list must close on the same line as "[]".
TEST(DiscoverOutput, JsonGivesTheSearchThenEveryFieldOfEachDevice)
{
    EXPECT_EQ(discover::FormatJson(TwoDevices(), discover::SearchSummary{true, 3456}),
              "{\"complete\": true, \"elapsed_ms\": 3456, \"devices\": [\n"
              "  {\"name\": \"\", \"mac\": \"00:00:00:00:00:00\", \"ip\": \"0.0.0.0\", \"value6\": 1, "
              "\"value7\": 0, \"text8\": \"\", \"text9\": \"\", \"value16\": 0, \"replies\": 1, "
              "\"first_report_ms\": 0},\n"
              "  {\"name\": \"pump-7\", \"mac\": \"00:A0:B1:C2:D3:E4\", \"ip\": \"198.18.1.20\", \"value6\": 513, "
              "\"value7\": 2, \"text8\": \"v1.2\", \"text9\": \"hall 3\", \"value16\": 4000000000, \"replies\": 3, "
              "\"first_report_ms\": 1234}\n"
              "]}\n");
    EXPECT_EQ(discover::FormatJson({}, discover::SearchSummary{false, 120000}),
              "{\"complete\": false, \"elapsed_ms\": 120000, \"devices\": []}\n");
}

struct EscapeCase {
    const char *name;       // bytes of the device's name
    const char *inTable;    // as the table's name column shows it
    const char *inJson;     // as the JSON string holds it, quotes included
};

TEST(DiscoverOutput, TextBytesAreEscapedSoNoneReachesTheOutputRaw)
{
    const EscapeCase cases[] = {
        {"plain name", "plain name", "\"plain name\""},
        {"say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dev", "C:\\\\dev", "\"C:\\\\dev\""},
        {"a\tb\nc", "a\\x09b\\x0Ac", "\"a\\u0009b\\u000Ac\""},
        {"\x1b[31mred", "\\x1B[31mred", "\"\\u001B[31mred\""},
        {"del\x7f", "del\\x7F", "\"del\\u007F\""},
        {"K\xc3\xbc" "che", "K\\xC3\\xBCche", "\"K\\u00C3\\u00BCche\""},
        {"\xff", "\\xFF", "\"\\u00FF\""},
    };
    for (const EscapeCase &c : cases) {
        SCOPED_TRACE(c.inTable);
        std::vector<Device> devices = {Device{Report(c.name, {1, 2, 3, 4, 5, 6}, "198.18.0.1"), 1, 0}};
        std::string table = discover::FormatTable(devices);
        // Skips the header; the single device is the next line.
        std::string row = table.substr(table.find('\n') + 1);
        // Including the two spaces of the column gap proves that the cell ends there and has no
        // extra characters.
        EXPECT_EQ(row.substr(0, std::strlen(c.inTable) + 2), std::string(c.inTable) + "  ");
        std::string json = discover::FormatJson(devices, discover::SearchSummary{true, 0});
        EXPECT_NE(json.find(std::string("{\"name\": ") + c.inJson + ", "), std::string::npos) << json;
    }
}

TEST(DiscoverOutput, TextsAreNeverReadBeyondTheirField)
{
    // A report whose texts fill their whole width without a NUL: the output
    // stops at the field's end instead of running into the next field.
    DeviceReport report = Report("", {1, 2, 3, 4, 5, 6}, "198.18.0.1");
    // Overwrites the NUL that Report() left, which gives a text of exactly the field's six bytes.
    std::memset(report.groupText8, 'x', sizeof report.groupText8);
    report.groupValue16 = 0x41414141;  // "AAAA" if the text ran on
    std::string json = discover::FormatJson({Device{report, 1, 0}}, discover::SearchSummary{true, 0});
    EXPECT_NE(json.find("\"text8\": \"xxxxxx\""), std::string::npos) << json;
}

// Tenths of a second are cut, not rounded: 99 ms shows as 0.0, where rounding would give 0.1, and
// 4250 ms shows as 4.2. The singular forms apply at exactly 1, not at 0.
TEST(DiscoverOutput, MacAndProgressTexts)
{
    const uint8_t mac[6] = {0x00, 0x0a, 0xbc, 0xde, 0xf0, 0xff};
    EXPECT_EQ(discover::FormatMac(mac), "00:0A:BC:DE:F0:FF");
    EXPECT_EQ(discover::ProgressText(0, 0, 0), "searching... 0 devices, 0 replies, 0.0 s");
    EXPECT_EQ(discover::ProgressText(1, 1, 99), "searching... 1 device, 1 reply, 0.0 s");
    EXPECT_EQ(discover::ProgressText(12, 36, 4250), "searching... 12 devices, 36 replies, 4.2 s");
    EXPECT_EQ(discover::ProgressText(200, 600, 37012), "searching... 200 devices, 600 replies, 37.0 s");
}

// ---- the end of a search -------------------------------------------------

struct SearchCase {
    const char *what;
    double quiet, timeout;  // seconds, as the options give them
    // Milliseconds since the search began; a lastReport of -1 means that no report has come yet.
    int64_t now, lastReport;
    discover::SearchState state;
    int64_t waitMs;
    // Compared only on rows whose state is an end.
    bool completeIfEndedHere;
};

// The wait is the distance to the nearer end. At 1500 with the last report at 600, the quiet end
// is 1600, so 100 remain; with a timeout of 2000 and a report at 1200, the timeout comes before
// 2200 and 500 remain. Without a report the quiet period runs from 0. A quiet setting of 0 turns
// the early end off, yet completeness is still judged by one second of silence: 3000 - 1999 = 1001
// passes, 3000 - 2500 = 500 does not.
TEST(DiscoverSearch, EndsQuietAfterTheLatestReportOrAtTheTimeout)
{
    using S = discover::SearchState;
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
        {"quiet 0: a quiet last second is complete", 0, 3, 3000, 1999, S::TimedOut, 0, true},
        {"quiet 0: a report in the last second is not", 0, 3, 3000, 2500, S::TimedOut, 0, false},
        {"timeout 0 ends at once", 1, 0, 0, -1, S::TimedOut, 0, false},
        {"a long quiet period", 5, 120, 4999, 10, S::Searching, 11, false},
        {"fractions round to milliseconds", 0.25, 0.5, 250, -1, S::Quiet, 0, true},
    };
    for (const SearchCase &c : cases) {
        SCOPED_TRACE(c.what);
        Options options;
        options.quietSeconds = c.quiet;
        options.timeoutSeconds = c.timeout;
        const discover::SearchRule rule = discover::SearchRule_From(options);
        EXPECT_EQ(discover::Search_State(rule, c.now, c.lastReport), c.state);
        EXPECT_EQ(discover::Search_WaitMs(rule, c.now, c.lastReport), c.waitMs);
        const S end = c.state == S::Searching ? S::TimedOut : c.state;
        if (c.state != S::Searching) {
            EXPECT_EQ(discover::Search_Complete(rule, end, c.now, c.lastReport), c.completeIfEndedHere);
        }
        // An interrupted search, still searching, is never complete.
        EXPECT_FALSE(discover::Search_Complete(rule, S::Searching, c.now, c.lastReport));
    }
}

// Drives the rule as a caller would, sleeping for the returned wait but at most 120 ms. The last
// report falls at 3000; eight full steps reach 3960, where the wait shrinks to 40 and lands on
// 4000 exactly. The limit of 1000 steps keeps a rule that never ends from hanging the test.
TEST(DiscoverSearch, WaitingTheGivenTimeReachesTheEndExactly)
{
    // Reports every 120 ms for 3 s, then none: the search ends quiet one
    // period after the last report, and never earlier.
    Options options;
    const discover::SearchRule rule = discover::SearchRule_From(options);
    int64_t now = 0;
    int64_t last = -1;
    int steps = 0;
    while (discover::Search_State(rule, now, last) == discover::SearchState::Searching && steps < 1000) {
        const int64_t step = std::min<int64_t>(discover::Search_WaitMs(rule, now, last), 120);
        // A wait of zero while still searching would make a caller spin without advancing the
        // time.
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
    Options options;
    const std::string text = discover::IncompleteText(options);
    EXPECT_NE(text.find("reached --timeout 120 s without a quiet period (1 s without replies)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("may be incomplete"), std::string::npos) << text;
    // The suggestion is twice the current timeout: 120 becomes 240, and 0.5 becomes 1 below.
    EXPECT_NE(text.find("--timeout 240"), std::string::npos) << text;
    options.timeoutSeconds = 0.5;
    options.quietSeconds = 2.5;
    EXPECT_NE(discover::IncompleteText(options).find("(2.5 s without replies)"), std::string::npos);
    // The trailing space matters: without it "--timeout 1" would also match "--timeout 10".
    EXPECT_NE(discover::IncompleteText(options).find("--timeout 1 "), std::string::npos);
    options.quietSeconds = 0;  // a fixed wait is judged by the default quiet period
    EXPECT_NE(discover::IncompleteText(options).find("(1 s without replies)"), std::string::npos);
    // Already the largest accepted value, so doubling must stop there; a suggestion of 172800
    // would be refused by the parser.
    options.timeoutSeconds = 86400;
    EXPECT_NE(discover::IncompleteText(options).find("--timeout 86400 "), std::string::npos);
}

struct CreateFailureCase {
    const char *what;
    bool counted;
    // In order: adapters, their addresses, and the room they take in the adapter list, as the
    // expected messages show.
    discover::AdapterCount count;
    const char *messagePart;
};

// The third count is held against the limit of 20, not the first: 18 adapters fail when their
// addresses take the room of 23, while exactly 20 still fits and points to the port instead. A
// count of zero gets its own message, and without a count the text has to name both possible
// causes.
TEST(DiscoverMessages, AFailedCreationNamesTheLikelyCause)
{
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
        // A null count stands for "could not be counted", which differs from a count of zero
        // adapters.
        const std::string text = discover::CreateFailureText(10777, c.counted ? &c.count : nullptr);
        // rfind with position 0 can match only at the start, so this checks the prefix.
        EXPECT_EQ(text.rfind("cannot open the network on local UDP port 10777: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.messagePart), std::string::npos) << text;
    }
}

}  // namespace
