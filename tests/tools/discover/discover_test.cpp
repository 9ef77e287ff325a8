/*
 * Checks the discover tool's functions from the command line to the printed output: parsing
 * arguments, folding reports into devices, deciding when a search ends, wording messages and
 * comparing one search with the next. Most tests walk a table of cases and name the current row
 * with SCOPED_TRACE, so a failure points to its row. Report builds the zeroed raw reports that
 * feed the device list, the formatters and the watch list. Times are handed in as numbers, so the
 * timing rules are checked without waiting. The SharedCases tests take their inputs and expected
 * results from JSON files, so a change of wording or format there has to be made in those files
 * too.
 */
#include "discover.h"
#include "text.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using discover::Device;
using discover::DeviceList;
using discover::Options;

// Builds a report with the given identity and everything else zero. The vector must hold at least
// six bytes, because six are copied whatever its size.
DeviceReport Report(const char *name, std::vector<uint8_t> mac, const char *ip, uint16_t value6 = 1)
{
    DeviceReport report;
    // Clearing the whole struct also gives the bytes behind each text a known value. The tests
    // that compare raw bytes, or set a byte after a text's NUL on purpose, build on that.
    std::memset(&report, 0, sizeof report);
    // Copying at most one byte less than the field leaves the zero from the memset as terminator.
    // A longer name is cut without notice, so a test's texts have to fit.
    std::strncpy(report.name, name, sizeof report.name - 1);
    std::memcpy(report.mac, mac.data(), 6);
    std::strncpy(report.ipText, ip, sizeof report.ipText - 1);
    report.groupValue6 = value6;
    return report;
}

// Reduces devices to their names in the given order, so that one comparison checks both which
// devices are there and how they are sorted.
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
    // This text only labels a failing case. An empty argument shows up as an extra space, and an
    // empty command line as an empty label.
    std::string joined;
    for (const std::string &a : args)
        joined += a + " ";
    return joined;
}

// A command line and the whole of the options it must give. Rows are filled by position, and those
// that stop after help get the defaults of the last three members; a new option therefore belongs
// at the end with a default, or the values of the existing rows shift.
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

// Every field is compared in each row, so a row also shows that an option leaves the others at
// their defaults. The empty command line pins these: port 10001, a quiet period of 1 s and a
// timeout of 120 s.
TEST(DiscoverArguments, AcceptsWellFormedCommandLines)
{
    // The limits 1 and 65535 for ports and 86400 for seconds are themselves accepted. A MAC
    // address may come bare, with colons or with hyphens and in either case, but ends up as twelve
    // upper-case digits without separators.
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
        {{"--watch", "1"}, 10001, "", 1.0, 120.0, false, false, 1.0},
        {{"--watch=2.5", "--json", "--quiet", "0.3"}, 10001, "", 0.3, 120.0, true, false, 2.5},
        {{"--watch", "86400", "--mac", "00a0b1c2d3e4"}, 10001, "00A0B1C2D3E4", 1.0, 120.0, false, false, 86400.0},
        {{"--csv", "--verbose"}, 10001, "", 1.0, 120.0, false, false, 0, true, true},
        {{"-v", "--json"}, 10001, "", 1.0, 120.0, true, false, 0, false, true},
    };
    for (const AcceptedCase &c : cases) {
        SCOPED_TRACE(Joined(c.args));
        Options options;
        std::string error;
        // A refused line ends the whole test here, since comparing options from a failed parse
        // would only add misleading failures. The rows after it are then not run.
        ASSERT_TRUE(discover::ParseArguments(c.args, &options, &error)) << error;
        EXPECT_EQ(options.port, c.port);
        EXPECT_EQ(options.macText, c.macText);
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
    // The same Options object is parsed into again on purpose. With no arguments version must be
    // false again, so parsing starts from the defaults and does not add to what an earlier call
    // left behind.
    ASSERT_TRUE(discover::ParseArguments({}, &options, &error)) << error;
    EXPECT_FALSE(options.version);
    EXPECT_FALSE(discover::ParseArguments({"--version=1"}, &options, &error));
    EXPECT_NE(error.find("--version takes no value"), std::string::npos) << error;
    // The spaces around the name tie the match to an entry in the list of options; a mention
    // inside a sentence, with one space before it, would not do.
    EXPECT_NE(discover::UsageText().find("  --version "), std::string::npos);
}

// messagePart is only a piece of the message, enough to tell which reason was given; the rest of
// the wording may change without touching the row.
struct RejectedCase {
    std::vector<std::string> args;
    const char *messagePart;
};

TEST(DiscoverArguments, RejectsBadArgumentsWithAMessageNamingTheProblem)
{
    // The rows sit just outside each rule. "0:A0:B1:C2:D3:E4F" has the right twelve digits but the
    // wrong grouping. "inf", "nan", "1e3" and "0x10" are forms that strtod would take, and they
    // must be refused. "-0" fails for its sign although its value is zero. A watch interval of
    // "-5" is told that it is negative, not that it is below 1 second, so the sign is judged
    // before the minimum.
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
    // Only the arrival time changes, from 0 to 10 to 20 ms. The count must reach 3 while
    // firstReportMs stays at the 0 of the first copy.
    for (int i = 0; i < 3; ++i)
        discover::DeviceList_Add(&list, report, 10 * i);
    ASSERT_EQ(list.devices.size(), 1u);
    EXPECT_EQ(list.devices[0].replies, 3u);
    EXPECT_EQ(list.devices[0].firstReportMs, 0);
    // The report was cleared before it was filled, so this raw comparison does not depend on
    // leftover bytes behind the texts.
    EXPECT_EQ(std::memcmp(&list.devices[0].report, &report, sizeof report), 0);
}

TEST(DiscoverFolding, ADeviceKeepsTheTimeOfItsFirstReport)
{
    DeviceList list;
    // The device added first has the later time, 250 against 12 ms, which shows that the list
    // keeps the order of adding. Its second report, at 370 ms, must not move the first time.
    discover::DeviceList_Add(&list, Report("late", {1, 2, 3, 4, 5, 6}, "198.18.1.3"), 250);
    discover::DeviceList_Add(&list, Report("early", {1, 2, 3, 4, 5, 7}, "198.18.1.2"), 12);
    discover::DeviceList_Add(&list, Report("late", {1, 2, 3, 4, 5, 6}, "198.18.1.3"), 370);
    ASSERT_EQ(list.devices.size(), 2u);
    EXPECT_EQ(list.devices[0].firstReportMs, 250);
    EXPECT_EQ(list.devices[0].replies, 2u);
    EXPECT_EQ(list.devices[1].firstReportMs, 12);
}

// A device may be renamed or get another address between two reports, so with a MAC address
// present nothing else takes part in the match. The newest report replaces the old one in place,
// and the count carries on from 1 to 2.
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

TEST(DiscoverFolding, DevicesWithoutMacAreToldApartByAddressAndName)
{
    DeviceList list;
    // With six zero bytes the MAC address cannot tell devices apart. Were it used as the key all
    // the same, these four reports would fold into one device instead of three.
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
    // 513 needs more than one byte and 4000000000 more than 31 bits, so a value cut short or
    // printed as signed shows up in the expected texts. The space in "hall 3" checks that a text
    // is kept whole in its column.
    DeviceReport pump = Report("pump-7", {0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}, "198.18.1.20", 513);
    pump.groupValue7 = 2;
    std::strcpy(pump.groupText8, "v1.2");
    std::strcpy(pump.groupText9, "hall 3");
    pump.groupValue16 = 4000000000u;
    DeviceReport bare = Report("", {0, 0, 0, 0, 0, 0}, "0.0.0.0", 1);
    // The numbers after the report are the replies and then the time of the first report in ms:
    // the second device has 3 replies, the first of them at 1234 ms.
    return {Device{bare, 1, 0}, Device{pump, 3, 1234}};
}

TEST(DiscoverOutput, TableAlignsColumnsUnderAHeader)
{
    // The expected text fixes each space. MAC is widened from 3 to 17 characters by its values,
    // while VALUE6 keeps the width of its heading because 513 is shorter, and its numbers are set
    // to the right.
    EXPECT_EQ(discover::FormatTable(TwoDevices()),
              "NAME    MAC                IP ADDRESS   VALUE6  VALUE7  TEXT8  TEXT9      VALUE16  REPLIES\n"
              "-       00:00:00:00:00:00  0.0.0.0           1       0  -      -                0        1\n"
              "pump-7  00:A0:B1:C2:D3:E4  198.18.1.20     513       2  v1.2   hall 3  4000000000        3\n");
}

TEST(DiscoverOutput, TableOfNoDeviceIsItsHeader)
{
    // Without rows nothing widens a column, so the headings stand two spaces apart.
    EXPECT_EQ(discover::FormatTable({}),
              "NAME  MAC  IP ADDRESS  VALUE6  VALUE7  TEXT8  TEXT9  VALUE16  REPLIES\n");
}

TEST(DiscoverOutput, JsonGivesTheSearchThenEveryFieldOfEachDevice)
{
    // Each device takes one line, with a comma after all but the last, and its numbers are written
    // without quotes. The search's own result comes first, so a reader knows whether the list is
    // complete before reading it.
    EXPECT_EQ(discover::FormatJson(TwoDevices(), discover::SearchSummary{true, 3456}),
              "{\"complete\": true, \"elapsed_ms\": 3456, \"devices\": [\n"
              "  {\"name\": \"\", \"mac\": \"00:00:00:00:00:00\", \"ip\": \"0.0.0.0\", \"value6\": 1, "
              "\"value7\": 0, \"text8\": \"\", \"text9\": \"\", \"value16\": 0, \"replies\": 1, "
              "\"first_report_ms\": 0},\n"
              "  {\"name\": \"pump-7\", \"mac\": \"00:A0:B1:C2:D3:E4\", \"ip\": \"198.18.1.20\", \"value6\": 513, "
              "\"value7\": 2, \"text8\": \"v1.2\", \"text9\": \"hall 3\", \"value16\": 4000000000, \"replies\": 3, "
              "\"first_report_ms\": 1234}\n"
              "]}\n");
    // An empty list closes its bracket on the same line, with no line break inside.
    EXPECT_EQ(discover::FormatJson({}, discover::SearchSummary{false, 120000}),
              "{\"complete\": false, \"elapsed_ms\": 120000, \"devices\": []}\n");
}

TEST(DiscoverOutput, TextsAreNeverReadBeyondTheirField)
{
    // A report whose texts fill their whole width without a NUL: the output
    // stops at the field's end instead of running into the next field.
    DeviceReport report = Report("", {1, 2, 3, 4, 5, 6}, "198.18.0.1");
    std::memset(report.groupText8, 'x', sizeof report.groupText8);
    // A value left at zero could end an overlong read by itself and hide the error; these nonzero
    // bytes would show up as extra letters before the closing quote.
    report.groupValue16 = 0x41414141;  // "AAAA" if the text ran on
    std::string json = discover::FormatJson({Device{report, 1, 0}}, discover::SearchSummary{true, 0});
    EXPECT_NE(json.find("\"text8\": \"xxxxxx\""), std::string::npos) << json;
}

TEST(DiscoverOutput, MacAndProgressTexts)
{
    // The bytes cover a leading zero, which must stay as two digits, and hexadecimal letters,
    // which must come out in upper case.
    const uint8_t mac[6] = {0x00, 0x0a, 0xbc, 0xde, 0xf0, 0xff};
    EXPECT_EQ(discover::FormatMac(mac), "00:0A:BC:DE:F0:FF");
    EXPECT_EQ(discover::ProgressText(0, 0, 0), "searching... 0 devices, 0 replies, 0.0 s");
    // 99 ms prints as 0.0 and 4250 ms as 4.2, because the tenths are cut and not rounded. The
    // shown time therefore does not run ahead of the real one.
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
    // How long the search may sleep before its state has to be looked at again; 0 once it has
    // ended.
    int64_t waitMs;
    // Checked only in rows whose state is an end; in the searching rows it is just a filler.
    bool completeIfEndedHere;
};

TEST(DiscoverSearch, EndsQuietAfterTheLatestReportOrAtTheTimeout)
{
    using S = discover::SearchState;
    // The quiet period counts from the latest report, or from the start if there is none. With a
    // report at 600 and now at 1500, 900 ms have passed and 100 remain. With a timeout of 2 s and
    // a report at 1200, quiet would come at 2200 but the timeout at 2000, so the wait is 500.
    // Quiet 0 leaves only the timeout as an end, and completeness is then judged by one second:
    // 3000 - 1999 = 1001 is enough, 3000 - 2500 = 500 is not. A quiet period of 0.4 ms becomes 1
    // ms, since rounding it to 0 would switch it off.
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
        {"a quiet period under a millisecond is one", 0.0004, 120, 1, -1, S::Quiet, 0, true},
    };
    for (const SearchCase &c : cases) {
        SCOPED_TRACE(c.what);
        Options options;
        options.quietSeconds = c.quiet;
        options.timeoutSeconds = c.timeout;
        // The options hold seconds as fractions; the rule made from them works in whole
        // milliseconds, so the boundary cases can be compared exactly.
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

TEST(DiscoverSearch, WaitingTheGivenTimeReachesTheEndExactly)
{
    // Reports every 120 ms for 3 s, then none: the search ends quiet one
    // period after the last report, and never earlier.
    Options options;
    // Default options: a quiet period of 1000 ms and a timeout of 120000 ms, far enough away that
    // only quiet can end this search.
    const discover::SearchRule rule = discover::SearchRule_From(options);
    int64_t now = 0;
    int64_t last = -1;
    int steps = 0;
    // The limit of 1000 steps keeps a broken rule from looping forever. A correct run needs 34: 25
    // steps to 3000 ms, eight more to 3960 and a last one of 40 to 4000.
    while (discover::Search_State(rule, now, last) == discover::SearchState::Searching && steps < 1000) {
        // Sleeping is cut to 120 ms so that the clock stops at each moment a report is due. Only
        // near the end, when less than 120 ms of quiet is missing, does the search's own wait
        // decide.
        const int64_t step = std::min<int64_t>(discover::Search_WaitMs(rule, now, last), 120);
        // A wait of zero while still searching would make a real caller spin without sleeping, and
        // here the clock would stand still.
        ASSERT_GT(step, 0);
        now += step;
        // Reports come at multiples of 120 up to and including 3000. After that last stays fixed
        // and the quiet period can run out.
        if (now <= 3000 && now % 120 == 0)
            last = now;
        ++steps;
    }
    EXPECT_EQ(discover::Search_State(rule, now, last), discover::SearchState::Quiet);
    EXPECT_EQ(last, 3000 - 3000 % 120);
    // Equality, not merely "at least": the waits must add up to the end of the quiet period
    // without overshooting it.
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
    // The suggestion is twice the timeout in use, here 2 x 120.
    EXPECT_NE(text.find("--timeout 240"), std::string::npos) << text;
    options.timeoutSeconds = 0.5;
    options.quietSeconds = 2.5;
    EXPECT_NE(discover::IncompleteText(options).find("(2.5 s without replies)"), std::string::npos);
    // Doubling 0.5 gives 1, written without decimals. The space after the number keeps a longer
    // one such as 10 or 120 from matching too.
    EXPECT_NE(discover::IncompleteText(options).find("--timeout 1 "), std::string::npos);
    options.quietSeconds = 0;  // a fixed wait is judged by the default quiet period
    EXPECT_NE(discover::IncompleteText(options).find("(1 s without replies)"), std::string::npos);
    options.timeoutSeconds = 86400;
    // Twice 86400 would be more than --timeout accepts, so the suggestion stays at the maximum and
    // remains a value the user can type.
    EXPECT_NE(discover::IncompleteText(options).find("--timeout 86400 "), std::string::npos);
}

// One reason why the network could not be opened. When counted is false, the test passes a null
// pointer instead of count, which stands for a count that is not known.
struct CreateFailureCase {
    const char *what;
    bool counted;
    // In the order of the numbers in the messages: the adapters, their addresses, and the room the
    // adapter list has for them.
    discover::AdapterCount count;
    const char *messagePart;
};

TEST(DiscoverMessages, AFailedCreationNamesTheLikelyCause)
{
    // The limit is 20 adapters, so 20 still point to a port in use and 21 do not. 18 adapters are
    // below the limit, yet their 70 addresses do not fit a room of 23, which is a reason of its
    // own. Without a count the message has to offer both the port and the adapters as causes.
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
        const std::string text = discover::CreateFailureText(10777, c.counted ? &c.count : nullptr);
        // Searching backwards from position 0 can match only at the very start, so this checks
        // that the message begins with the text and the port.
        EXPECT_EQ(text.rfind("cannot open the network on local UDP port 10777: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.messagePart), std::string::npos) << text;
    }
}

// ---- watching -----------------------------------------------------------

using discover::WatchEvent;
using discover::WatchEventKind;

// A search's devices as the tool folds them.
std::vector<Device> Found(const std::vector<DeviceReport> &reports)
{
    // The reply count and time are the same for all devices, because the watching tests look only
    // at the reports. The order is kept, since appearances are expected in it.
    std::vector<Device> devices;
    for (const DeviceReport &report : reports)
        devices.push_back(Device{report, 3, 0});
    return devices;
}

// "+name", "~name:field,field", "-name": an event in short.
std::string Short(const WatchEvent &event)
{
    // Writes an event as one short string, so a search's events can be compared as a list.
    // Appearing and leaving need only the name; a change adds the fields that differ between the
    // previous and the new report, in the order ChangedFields gives them.
    if (event.kind == WatchEventKind::Appeared)
        return std::string("+") + event.report.name;
    if (event.kind == WatchEventKind::Left)
        return std::string("-") + event.report.name;
    std::string fields;
    for (const std::string &field : discover::ChangedFields(event.previous, event.report))
        fields += (fields.empty() ? "" : ",") + field;
    return std::string("~") + event.report.name + ":" + fields;
}

// One search within a sequence. What a step must report depends on the steps before it, so steps
// cannot be reordered or removed alone.
struct WatchStep {
    std::vector<DeviceReport> found;
    bool counted;                   // the search reached every device it could
    std::vector<std::string> want;  // its events in short
};

struct WatchCase {
    const char *what;
    std::vector<WatchStep> steps;
};

// Works on its own copy, so the report passed in stays as it was and can serve as the base of
// several variants. The plain function pointer takes only lambdas that capture nothing.
DeviceReport Changed(DeviceReport report, void (*change)(DeviceReport *))
{
    change(&report);
    return report;
}

TEST(DiscoverWatch, ReportsAppearingChangingAndLeavingDevicesByTheTwoMissesRule)
{
    // The two MAC addresses differ in the last byte alone, which is enough to make two devices.
    // The variants below keep the MAC address of pump and so count as the same device.
    const DeviceReport pump = Report("pump", {2, 0, 0, 0, 0, 1}, "198.18.1.2", 7);
    const DeviceReport valve = Report("valve", {2, 0, 0, 0, 0, 2}, "198.18.1.3", 9);
    const DeviceReport moved = Changed(pump, [](DeviceReport *r) { std::strcpy(r->ipText, "198.18.1.20"); });
    // Built on moved, not on pump, so that the step from moved to retuned changes three fields and
    // leaves the address alone.
    const DeviceReport retuned = Changed(moved, [](DeviceReport *r) {
        r->groupValue6 = 8;
        r->groupValue16 = 70000;
        std::strcpy(r->groupText9, "hall 2");
    });
    // Built on pump again. Coming after retuned, it puts the address, value6, text9 and value16
    // back and also changes value7 and text8, which gives the six fields expected there.
    const DeviceReport renamed = Changed(pump, [](DeviceReport *r) {
        std::strcpy(r->name, "pump");  // same name: only the text8 changes
        std::strcpy(r->groupText8, "v2");
        r->groupValue7 = 1;
    });
    const DeviceReport bare = Report("bare", {0, 0, 0, 0, 0, 0}, "198.18.1.9", 1);
    // Without a MAC address the address is part of the identity, so this is a new device and the
    // old one starts to miss. Changing only value6, as the next report does, keeps the identity
    // and is an ordinary change.
    const DeviceReport bareMoved = Changed(bare, [](DeviceReport *r) { std::strcpy(r->ipText, "198.18.1.10"); });
    const DeviceReport bareRetuned = Changed(bare, [](DeviceReport *r) { r->groupValue6 = 2; });
    // Bytes after a text's NUL are no part of it.
    const DeviceReport pumpNoise = Changed(pump, [](DeviceReport *r) { r->groupText9[30] = 'x'; });

    // A device leaves at its second counted miss in a row, and an answer in between starts the
    // count anew. In the case with uncounted searches valve misses once, two uncounted searches
    // add nothing, and the fifth search is its second miss. In the case without MAC address the
    // final "-bare" is the old address, which missed the third and fourth search.
    const WatchCase cases[] = {
        {"the first search reports every device, an equal one nothing",
         {{{pump, valve}, true, {"+pump", "+valve"}}, {{valve, pump}, true, {}}}},
        {"two misses in a row make a device leave; one does not",
         {{{pump, valve}, true, {"+pump", "+valve"}},
          {{pump}, true, {}},
          {{pump, valve}, true, {}},
          {{pump}, true, {}},
          {{pump}, true, {"-valve"}},
          {{pump}, true, {}}}},
        {"a device that left and answers again appears again",
         {{{pump}, true, {"+pump"}}, {{}, true, {}}, {{}, true, {"-pump"}}, {{pump}, true, {"+pump"}}}},
        {"a search that is not counted keeps the misses as they are",
         {{{pump, valve}, true, {"+pump", "+valve"}},
          {{pump}, true, {}},
          {{pump}, false, {}},
          {{}, false, {}},
          {{pump}, true, {"-valve"}}}},
        {"changes name every field that differs, once",
         {{{pump}, true, {"+pump"}},
          {{moved}, true, {"~pump:ip"}},
          {{retuned}, true, {"~pump:value6,text9,value16"}},
          {{retuned}, true, {}},
          {{renamed}, true, {"~pump:ip,value6,value7,text8,text9,value16"}}}},
        {"a change is reported also by a search that is not counted",
         {{{pump}, true, {"+pump"}}, {{moved}, false, {"~pump:ip"}}}},
        {"a device without MAC address is its address and name",
         {{{bare}, true, {"+bare"}},
          {{bareRetuned}, true, {"~bare:value6"}},
          {{bareMoved}, true, {"+bare"}},
          {{bareMoved}, true, {"-bare"}}}},
        {"leaving comes after what the search found, in the order of appearance",
         {{{pump, valve, bare}, true, {"+pump", "+valve", "+bare"}},
          {{}, true, {}},
          {{moved}, true, {"~pump:ip", "-valve", "-bare"}}}},
        {"bytes behind a text's end change nothing", {{{pump}, true, {"+pump"}}, {{pumpNoise}, true, {}}}},
    };
    for (const WatchCase &c : cases) {
        SCOPED_TRACE(c.what);
        // One list lives through all steps of a case, because it carries the known devices and
        // their misses from search to search. A fresh one for each case keeps the cases
        // independent.
        discover::WatchList list;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("search " + std::to_string(i + 1));
            std::vector<std::string> got;
            for (const WatchEvent &event :
                 discover::WatchList_Update(&list, Found(c.steps[i].found), c.steps[i].counted))
                got.push_back(Short(event));
            // Comparing whole lists also catches an event too many and a wrong order, not just a
            // missing one.
            EXPECT_EQ(got, c.steps[i].want);
        }
    }
}

TEST(DiscoverWatch, AChangeCarriesTheOldAndTheNewReport)
{
    discover::WatchList list;
    DeviceReport before = Report("pump", {2, 0, 0, 0, 0, 1}, "198.18.1.2", 7);
    DeviceReport after = before;
    after.groupValue6 = 8;
    // The events of this first search are not looked at; it only makes the device known, so that
    // the second search has something to compare with.
    discover::WatchList_Update(&list, Found({before}), true);
    const std::vector<WatchEvent> events = discover::WatchList_Update(&list, Found({after}), true);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].previous.groupValue6, 7);
    EXPECT_EQ(events[0].report.groupValue6, 8);
    ASSERT_EQ(list.devices.size(), 1u);
    // The list must take over the new report. If it kept the old one, the next equal search would
    // report the same change once more.
    EXPECT_EQ(list.devices[0].report.groupValue6, 8);
}

// A report with a text that needs escaping: the quotes in text9 must get a backslash both in the
// line and in the JSON. The name holds a space, which is why the line puts texts in quotes.
DeviceReport Pump()
{
    DeviceReport pump = Report("Pump 7", {0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}, "198.18.1.20", 513);
    pump.groupValue7 = 2;
    std::strcpy(pump.groupText8, "v1.2");
    std::strcpy(pump.groupText9, "hall \"3\"");
    pump.groupValue16 = 4000000000u;
    return pump;
}

struct WatchFormatCase {
    const char *what;
    // Filled as kind, current report, previous report. Events that are not a change have no older
    // state to show and give the same report twice.
    WatchEvent event;
    const char *line;
    const char *json;
};

TEST(DiscoverWatch, EachEventIsOneLineOfTheTableOrOneJsonObject)
{
    const DeviceReport pump = Pump();
    DeviceReport moved = pump;
    // Three fields differ from pump, among them a text that becomes empty, so the change has to
    // show an empty new value as "" and not leave it out.
    std::strcpy(moved.ipText, "198.18.1.21");
    moved.groupValue6 = 1;
    std::strcpy(moved.groupText8, "");
    // The tab and the backslash are escaped differently by the two outputs: the line shows the tab
    // as \x09, JSON as \t. The empty address becomes "-" in the line but stays "" in JSON.
    DeviceReport odd = Report("a\tb\\c", {0, 0, 0, 0, 0, 0}, "", 1);
    // A valid UTF-8 character of two bytes, which both outputs must pass through unescaped.
    std::strcpy(odd.groupText9, "K\xc3\xbc");

    // The same instant twice, one hour apart. The line for people takes local time in whole
    // seconds; the JSON takes UTC with milliseconds and a closing Z, so passing the wrong one
    // shows at once.
    const discover::WallTime local = {2026, 12, 25, 21, 5, 9, 250};
    const discover::WallTime utc = {2026, 12, 25, 20, 5, 9, 250};
    // A changed line lists just the differing fields as old -> new, while the JSON object carries
    // all current fields and adds the differences under "changed". The expected texts end in a
    // line break, so events can be written one after another.
    const WatchFormatCase cases[] = {
        {"appeared", {WatchEventKind::Appeared, pump, pump},
         "2026-12-25 21:05:09 + 00:A0:B1:C2:D3:E4 198.18.1.20 \"Pump 7\" value6=513 value7=2 text8=\"v1.2\" text9=\"hall \\\"3\\\"\" "
         "value16=4000000000\n",
         "{\"time\": \"2026-12-25T20:05:09.250Z\", \"event\": \"appeared\", \"name\": \"Pump 7\", \"mac\": \"00:A0:B1:C2:D3:E4\", \"ip\": \"198.18.1.20\", "
         "\"value6\": 513, \"value7\": 2, \"text8\": \"v1.2\", \"text9\": \"hall \\\"3\\\"\", \"value16\": 4000000000}\n"},
        {"changed", {WatchEventKind::Changed, moved, pump},
         "2026-12-25 21:05:09 ~ 00:A0:B1:C2:D3:E4 198.18.1.21 \"Pump 7\" ip 198.18.1.20 -> 198.18.1.21, value6 513 -> 1, "
         "text8 \"v1.2\" -> \"\"\n",
         "{\"time\": \"2026-12-25T20:05:09.250Z\", \"event\": \"changed\", \"name\": \"Pump 7\", \"mac\": \"00:A0:B1:C2:D3:E4\", \"ip\": \"198.18.1.21\", "
         "\"value6\": 1, \"value7\": 2, \"text8\": \"\", \"text9\": \"hall \\\"3\\\"\", \"value16\": 4000000000, "
         "\"changed\": {\"ip\": {\"old\": \"198.18.1.20\", \"new\": \"198.18.1.21\"}, \"value6\": {\"old\": 513, "
         "\"new\": 1}, \"text8\": {\"old\": \"v1.2\", \"new\": \"\"}}}\n"},
        {"left", {WatchEventKind::Left, moved, moved},
         "2026-12-25 21:05:09 - 00:A0:B1:C2:D3:E4 198.18.1.21 \"Pump 7\" no answer to 2 searches in a row\n",
         "{\"time\": \"2026-12-25T20:05:09.250Z\", \"event\": \"left\", \"name\": \"Pump 7\", \"mac\": \"00:A0:B1:C2:D3:E4\", \"ip\": \"198.18.1.21\", "
         "\"value6\": 1, \"value7\": 2, \"text8\": \"\", \"text9\": \"hall \\\"3\\\"\", \"value16\": 4000000000}\n"},
        {"escaped texts, no address", {WatchEventKind::Appeared, odd, odd},
         "2026-12-25 21:05:09 + 00:00:00:00:00:00 - \"a\\x09b\\\\c\" value6=1 value7=0 text8=\"\" text9=\"K\xC3\xBC\" "
         "value16=0\n",
         "{\"time\": \"2026-12-25T20:05:09.250Z\", \"event\": \"appeared\", \"name\": \"a\\tb\\\\c\", \"mac\": \"00:00:00:00:00:00\", \"ip\": \"\", "
         "\"value6\": 1, \"value7\": 0, \"text8\": \"\", \"text9\": \"K\xC3\xBC\", \"value16\": 0}\n"},
    };
    for (const WatchFormatCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(discover::FormatWatchLine(c.event, local), c.line);
        EXPECT_EQ(discover::FormatWatchJson(c.event, utc), c.json);
    }
}

struct AdapterCase {
    const char *what;
    std::vector<discover::AdapterAddress> before, now;
    bool same;
    const char *text;  // when they differ
};

TEST(DiscoverWatch, AChangedAdapterListIsToldWithWhatCameAndWent)
{
    using A = discover::AdapterAddress;
    const A lo = {"lo", "127.0.0.1"};
    const A a = {"eth0", "198.18.10.1"};
    const A b = {"eth1", "198.18.20.1"};
    const A b2 = {"eth1", "198.18.20.2"};
    // The lists are compared without regard to order, but a repeated entry counts: two copies
    // against one differ. An entry is an adapter with one address, so an address moving from eth0
    // to eth1 is one added and one removed. The message names what was added before what was
    // removed and groups the addresses of one adapter behind its name.
    const AdapterCase cases[] = {
        {"equal", {lo, a, b}, {lo, a, b}, true, ""},
        {"another order", {lo, a, b}, {b, lo, a}, true, ""},
        {"both empty", {}, {}, true, ""},
        {"one added", {lo, a}, {lo, a, b},
         false, "the network adapters changed (added eth1 198.18.20.1): opening the network again"},
        {"one removed", {lo, a, b}, {lo, b},
         false, "the network adapters changed (removed eth0 198.18.10.1): opening the network again"},
        {"an address more", {lo, b}, {lo, b, b2},
         false, "the network adapters changed (added eth1 198.18.20.2): opening the network again"},
        {"an address moved", {lo, a}, {lo, A{"eth1", "198.18.10.1"}},
         false, "the network adapters changed (added eth1 198.18.10.1; removed eth0 198.18.10.1): opening the "
                "network again"},
        {"all gone", {a, b2, b}, {},
         false, "the network adapters changed (removed eth0 198.18.10.1, eth1 198.18.20.2 198.18.20.1): opening "
                "the network again"},
        {"names are escaped", {}, {A{"new\tone", "198.18.30.1"}},
         false, "the network adapters changed (added new\\x09one 198.18.30.1): opening the network again"},
        {"a repeated entry counts", {a, a}, {a},
         false, "the network adapters changed (removed eth0 198.18.10.1): opening the network again"},
    };
    for (const AdapterCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(discover::SameAdapters(c.before, c.now), c.same);
        // Equal lists have no message to check; their text in the table is only a placeholder.
        if (!c.same) {
            EXPECT_EQ(discover::AdaptersChangedText(c.before, c.now), c.text);
        }
    }
}

TEST(DiscoverWatch, MessagesOfTheNetworkOpenedAgain)
{
    EXPECT_EQ(discover::SendFailedText(),
              "a discovery request could not be sent (was an adapter removed?): opening the network again");
    // The retry message is the creation failure with the interval added, so the cause is told
    // along with when the next attempt comes. The null pointer selects the wording for an unknown
    // adapter count.
    EXPECT_EQ(discover::WatchRetryText(discover::CreateFailureText(10001, nullptr), 2.5),
              "cannot open the network on local UDP port 10001: the port may be in use (choose another with --port) "
              "or no network adapter is up; trying again every 2.5 s");
}

// ---- the cases that every front end shares (tests/cases) -----------------

nlohmann::json ReadCases(const std::string &name)
{
    // Binary mode hands the bytes to the parser as they are, without the translation of line ends
    // that text mode does on Windows.
    std::ifstream file(std::string(VARNHOLT_CASES_DIR) + "/" + name, std::ios::binary);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and an empty array returned. A test that loops straight over that array then runs no case
    // but still fails.
    EXPECT_TRUE(file.good()) << "cannot read " << VARNHOLT_CASES_DIR << "/" << name;
    return file.good() ? nlohmann::json::parse(file) : nlohmann::json::array();
}

// Turns pairs of hexadecimal digits into bytes, "C3BC" into the two bytes C3 and BC. The case
// files write raw texts this way because a JSON string cannot carry bytes that are not valid
// UTF-8.
std::string FromHex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Copies without adding a NUL, so the field must have been zeroed before; the check keeps at least
// one zero byte at its end. A text that is too long fails the test and leaves the field untouched,
// but the caller goes on, since the ASSERT leaves only this function.
void CopyText(char *field, size_t width, const std::string &bytes)
{
    ASSERT_LE(bytes.size(), width - 1);
    std::memcpy(field, bytes.data(), bytes.size());
}

TEST(SharedCases, TextsAreDecodedAndShownByTheOneRule)
{
    for (const nlohmann::json &c : ReadCases("texts.json")) {
        SCOPED_TRACE(c.at("case").get<std::string>());
        const std::string text = DecodeText(FromHex(c.at("bytes")));
        EXPECT_EQ(text, c.at("text").get<std::string>());
        EXPECT_EQ(TerminalText(text), c.at("terminal").get<std::string>());
        // JSON carries the characters: a reader gets the text back, and the
        // escapes are those of any strict writer.
        const std::string json = discover::JsonText(text);
        EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), text);
        EXPECT_EQ(json, nlohmann::json(text).dump());
    }
}

// Each input goes through ParseMac directly and through --mac on a command line. Both must agree
// on the result and on the exact message, so the option may not add words of its own.
TEST(SharedCases, MacAddressesAreAcceptedOrRefusedWithTheMessage)
{
    for (const nlohmann::json &c : ReadCases("macs.json")) {
        const std::string input = c.at("input");
        SCOPED_TRACE(input);
        std::string mac;
        std::string error;
        const bool accepted = discover::ParseMac(input, &mac, &error);
        Options options;
        std::string argumentError;
        const bool parsed = discover::ParseArguments({"--mac", input}, &options, &argumentError);
        // A case that holds "mac" is to be accepted with that normalised text; one without it must
        // hold the "error" to expect.
        if (c.contains("mac")) {
            EXPECT_TRUE(accepted) << error;
            EXPECT_EQ(mac, c.at("mac").get<std::string>());
            EXPECT_TRUE(parsed);
            EXPECT_EQ(options.macText, c.at("mac").get<std::string>());
        } else {
            EXPECT_FALSE(accepted);
            EXPECT_EQ(error, c.at("error").get<std::string>());
            EXPECT_FALSE(parsed);
            EXPECT_EQ(argumentError, c.at("error").get<std::string>());
        }
    }
}

TEST(SharedCases, RefusedCommandLinesGiveTheMessage)
{
    for (const nlohmann::json &c : ReadCases("cli.json").at("refused")) {
        const std::vector<std::string> args = c.at("args");
        SCOPED_TRACE(Joined(args));
        Options options;
        std::string error;
        EXPECT_FALSE(discover::ParseArguments(args, &options, &error));
        EXPECT_EQ(error, c.at("message").get<std::string>());
        EXPECT_EQ(c.at("status").get<int>(), discover::ExitUsage);
    }
}

// Reads seven numbers in the order of the struct: year, month, day, hour, minute, second and
// millisecond. A shorter array makes at throw, which fails the test.
discover::WallTime WallTimeOf(const nlohmann::json &parts)
{
    return discover::WallTime{parts.at(0), parts.at(1), parts.at(2), parts.at(3),
                              parts.at(4), parts.at(5), parts.at(6)};
}

TEST(SharedCases, OutputsOfAFixedSetOfReports)
{
    // Kept in a variable for the whole test, because the watch part below refers into it.
    const nlohmann::json cases = ReadCases("outputs.json");
    std::vector<Device> devices;
    for (const nlohmann::json &d : cases.at("devices")) {
        SCOPED_TRACE(d.at("case").get<std::string>());
        DeviceReport report;
        // Has to come before the copies below, which rely on zeros behind the texts for their
        // terminators.
        std::memset(&report, 0, sizeof report);
        CopyText(report.name, sizeof report.name, FromHex(d.at("name")));
        const std::string mac = d.at("mac");
        // The file gives the MAC address with separators, so each byte starts three characters
        // after the last: byte 1 is at offset 3, byte 5 at offset 15.
        for (int i = 0; i < 6; ++i)
            report.mac[i] = static_cast<uint8_t>(std::stoi(mac.substr(3 * i, 2), nullptr, 16));
        CopyText(report.ipText, sizeof report.ipText, d.at("ip"));
        CopyText(report.groupText8, sizeof report.groupText8, FromHex(d.at("text8")));
        CopyText(report.groupText9, sizeof report.groupText9, FromHex(d.at("text9")));
        report.groupValue6 = d.at("value6");
        report.groupValue7 = d.at("value7");
        report.groupValue16 = d.at("value16");
        devices.push_back(Device{report, d.at("replies"), d.at("first_report_ms")});
    }
    const discover::SearchSummary summary = {cases.at("complete"), cases.at("elapsed_ms")};
    std::vector<discover::AdapterAddress> adapters;
    for (const nlohmann::json &a : cases.at("adapters"))
        adapters.push_back(discover::AdapterAddress{a.at("name"), a.at("address")});

    EXPECT_EQ(discover::FormatTable(devices), cases.at("table").get<std::string>());
    EXPECT_EQ(discover::FormatJson(devices, summary), cases.at("json").get<std::string>());
    // Passing the adapters is the sole difference from the call above, so the two expected texts
    // show what the verbose form adds.
    EXPECT_EQ(discover::FormatJson(devices, summary, &adapters), cases.at("json_verbose").get<std::string>());
    EXPECT_EQ(discover::FormatCsv(devices), cases.at("csv").get<std::string>());

    const nlohmann::json &watch = cases.at("watch");
    std::string lines;
    std::string jsonLines;
    for (const nlohmann::json &e : watch.at("events")) {
        const std::string kind = e.at("event");
        // The events name devices by their index in the list built above. The references stay
        // valid because nothing is added to that list any more.
        const DeviceReport &now = devices.at(e.at("device")).report;
        // An event without "previous" uses the current report for both sides, as the events that
        // are not changes do.
        const DeviceReport &before = e.contains("previous") ? devices.at(e.at("previous")).report : now;
        // Any kind other than "appeared" or "changed" is taken as a leaving device, so a misspelt
        // kind in the file shows only as a difference in the final texts.
        const WatchEvent event = {kind == "appeared"  ? WatchEventKind::Appeared
                                  : kind == "changed" ? WatchEventKind::Changed
                                                      : WatchEventKind::Left,
                                  now, before};
        lines += discover::FormatWatchLine(event, WallTimeOf(watch.at("local")));
        jsonLines += discover::FormatWatchJson(event, WallTimeOf(watch.at("utc")));
    }
    // The events are joined without anything in between, so this also checks that each one brings
    // its own line break.
    EXPECT_EQ(lines, watch.at("lines").get<std::string>());
    EXPECT_EQ(jsonLines, watch.at("json_lines").get<std::string>());
}

// The table's cut, beyond the fixed reports: never inside a character or
// an escape, and only for a text longer than its column.
TEST(DiscoverOutput, ACutTextEndsWithAnEllipsisBetweenCharacters)
{
    struct CutCase {
        const char *shown;
        // The room in characters, with the ellipsis counted as one of them.
        size_t chars;
        const char *cut;
    };
    const CutCase cases[] = {
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcde\xE2\x80\xA6"},
        {"\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC", 3, "\xC3\xBC\xC3\xBC\xE2\x80\xA6"},
        {"ab\\x1Bcd", 6, "ab\xE2\x80\xA6"},
        {"a\\u{202E}bcdefghij", 9, "a\xE2\x80\xA6"},
        {"a\\u{202E}bcdefghij", 11, "a\\u{202E}b\xE2\x80\xA6"},
        {"a\\\\bcdef", 3, "a\xE2\x80\xA6"},
        {"a\\\\bcdef", 4, "a\\\\\xE2\x80\xA6"},
    };
    for (const CutCase &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(CutText(c.shown, c.chars), c.cut);
    }
}

}  // namespace
