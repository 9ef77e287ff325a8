#include "discover.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using discover::Device;
using discover::DeviceList;
using discover::Options;

DeviceReport Report(const char *name, std::vector<uint8_t> mac, const char *ip, uint16_t value6 = 1)
{
    DeviceReport report;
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
    std::string joined;
    for (const std::string &a : args)
        joined += a + " ";
    return joined;
}

struct AcceptedCase {
    std::vector<std::string> args;
    uint16_t port;
    std::string macText;
    double timeoutSeconds;
    bool json;
    bool help;
};

TEST(DiscoverArguments, AcceptsWellFormedCommandLines)
{
    const AcceptedCase cases[] = {
        {{}, 10001, "", 3.0, false, false},
        {{"--port", "1"}, 1, "", 3.0, false, false},
        {{"--port=65535"}, 65535, "", 3.0, false, false},
        {{"--mac", "00a0b1c2d3e4"}, 10001, "00A0B1C2D3E4", 3.0, false, false},
        {{"--mac", "00:A0:b1:C2:d3:E4"}, 10001, "00A0B1C2D3E4", 3.0, false, false},
        {{"--mac=00-a0-b1-c2-d3-e4"}, 10001, "00A0B1C2D3E4", 3.0, false, false},
        {{"--timeout", "0.5"}, 10001, "", 0.5, false, false},
        {{"--timeout", "0"}, 10001, "", 0.0, false, false},
        {{"--timeout", ".25"}, 10001, "", 0.25, false, false},
        {{"--timeout=10"}, 10001, "", 10.0, false, false},
        {{"--timeout", "86400"}, 10001, "", 86400.0, false, false},
        {{"--json", "--port", "20000", "--timeout", "1.5"}, 20000, "", 1.5, true, false},
        {{"--port", "5", "--port", "6"}, 6, "", 3.0, false, false},  // the last one counts
        {{"-h"}, 10001, "", 3.0, false, true},
        {{"--help"}, 10001, "", 3.0, false, true},
    };
    for (const AcceptedCase &c : cases) {
        SCOPED_TRACE(Joined(c.args));
        Options options;
        std::string error;
        ASSERT_TRUE(discover::ParseArguments(c.args, &options, &error)) << error;
        EXPECT_EQ(options.port, c.port);
        EXPECT_EQ(options.macText, c.macText);
        EXPECT_DOUBLE_EQ(options.timeoutSeconds, c.timeoutSeconds);
        EXPECT_EQ(options.json, c.json);
        EXPECT_EQ(options.help, c.help);
    }
}

struct RejectedCase {
    std::vector<std::string> args;
    const char *messagePart;
};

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
    for (int i = 0; i < 3; ++i)
        discover::DeviceList_Add(&list, report);
    ASSERT_EQ(list.devices.size(), 1u);
    EXPECT_EQ(list.devices[0].replies, 3u);
    EXPECT_EQ(std::memcmp(&list.devices[0].report, &report, sizeof report), 0);
}

TEST(DiscoverFolding, AMacAddressNamesOneDeviceAndItsLatestReportWins)
{
    DeviceList list;
    discover::DeviceList_Add(&list, Report("old name", {1, 2, 3, 4, 5, 6}, "198.18.1.2", 7));
    discover::DeviceList_Add(&list, Report("other", {1, 2, 3, 4, 5, 7}, "198.18.1.2"));
    discover::DeviceList_Add(&list, Report("new name", {1, 2, 3, 4, 5, 6}, "198.18.1.9", 8));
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
    const std::vector<uint8_t> none = {0, 0, 0, 0, 0, 0};
    discover::DeviceList_Add(&list, Report("a", none, "198.18.1.2"));
    discover::DeviceList_Add(&list, Report("a", none, "198.18.1.3"));
    discover::DeviceList_Add(&list, Report("b", none, "198.18.1.2"));
    discover::DeviceList_Add(&list, Report("a", none, "198.18.1.2"));
    ASSERT_EQ(list.devices.size(), 3u);
    EXPECT_EQ(list.devices[0].replies, 2u);
}

TEST(DiscoverFolding, DevicesAreSortedByAddressAsANumberThenByMac)
{
    DeviceList list;
    discover::DeviceList_Add(&list, Report("ten", {9, 0, 0, 0, 0, 1}, "198.18.0.10"));
    discover::DeviceList_Add(&list, Report("broken", {0, 0, 0, 0, 0, 1}, "not an address"));
    discover::DeviceList_Add(&list, Report("nine-b", {2, 0, 0, 0, 0, 1}, "198.18.0.9"));
    discover::DeviceList_Add(&list, Report("zero", {3, 0, 0, 0, 0, 1}, "0.0.0.0"));
    discover::DeviceList_Add(&list, Report("nine-a", {1, 0, 0, 0, 0, 1}, "198.18.0.9"));
    discover::DeviceList_Add(&list, Report("high", {4, 0, 0, 0, 0, 1}, "199.0.0.1"));
    discover::DeviceList_Add(&list, Report("dot", {5, 0, 0, 0, 0, 1}, "198.18.0.256"));
    // Texts that are no address go last, in the order of their text.
    EXPECT_EQ(Names(discover::DeviceList_Sorted(list)),
              (std::vector<std::string>{"zero", "nine-a", "nine-b", "ten", "high", "dot", "broken"}));
}

// ---- output --------------------------------------------------------------

std::vector<Device> TwoDevices()
{
    DeviceReport pump = Report("pump-7", {0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}, "198.18.1.20", 513);
    pump.groupValue7 = 2;
    std::strcpy(pump.groupText8, "v1.2");
    std::strcpy(pump.groupText9, "hall 3");
    pump.groupValue16 = 4000000000u;
    DeviceReport bare = Report("", {0, 0, 0, 0, 0, 0}, "0.0.0.0", 1);
    return {Device{bare, 1}, Device{pump, 3}};
}

TEST(DiscoverOutput, TableAlignsColumnsUnderAHeader)
{
    EXPECT_EQ(discover::FormatTable(TwoDevices()),
              "NAME    MAC                IP ADDRESS   VALUE6  VALUE7  TEXT8  TEXT9      VALUE16  REPLIES\n"
              "-       00:00:00:00:00:00  0.0.0.0           1       0  -      -                0        1\n"
              "pump-7  00:A0:B1:C2:D3:E4  198.18.1.20     513       2  v1.2   hall 3  4000000000        3\n");
}

TEST(DiscoverOutput, TableOfNoDeviceIsItsHeader)
{
    EXPECT_EQ(discover::FormatTable({}),
              "NAME  MAC  IP ADDRESS  VALUE6  VALUE7  TEXT8  TEXT9  VALUE16  REPLIES\n");
}

TEST(DiscoverOutput, JsonListsEveryField)
{
    EXPECT_EQ(discover::FormatJson(TwoDevices()),
              "{\"devices\": [\n"
              "  {\"name\": \"\", \"mac\": \"00:00:00:00:00:00\", \"ip\": \"0.0.0.0\", \"value6\": 1, "
              "\"value7\": 0, \"text8\": \"\", \"text9\": \"\", \"value16\": 0, \"replies\": 1},\n"
              "  {\"name\": \"pump-7\", \"mac\": \"00:A0:B1:C2:D3:E4\", \"ip\": \"198.18.1.20\", \"value6\": 513, "
              "\"value7\": 2, \"text8\": \"v1.2\", \"text9\": \"hall 3\", \"value16\": 4000000000, \"replies\": 3}\n"
              "]}\n");
    EXPECT_EQ(discover::FormatJson({}), "{\"devices\": []}\n");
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
        std::vector<Device> devices = {Device{Report(c.name, {1, 2, 3, 4, 5, 6}, "198.18.0.1"), 1}};
        std::string table = discover::FormatTable(devices);
        std::string row = table.substr(table.find('\n') + 1);
        EXPECT_EQ(row.substr(0, std::strlen(c.inTable) + 2), std::string(c.inTable) + "  ");
        std::string json = discover::FormatJson(devices);
        EXPECT_NE(json.find(std::string("{\"name\": ") + c.inJson + ", "), std::string::npos) << json;
    }
}

TEST(DiscoverOutput, TextsAreNeverReadBeyondTheirField)
{
    // A report whose texts fill their whole width without a NUL: the output
    // stops at the field's end instead of running into the next field.
    DeviceReport report = Report("", {1, 2, 3, 4, 5, 6}, "198.18.0.1");
    std::memset(report.groupText8, 'x', sizeof report.groupText8);
    report.groupValue16 = 0x41414141;  // "AAAA" if the text ran on
    std::string json = discover::FormatJson({Device{report, 1}});
    EXPECT_NE(json.find("\"text8\": \"xxxxxx\""), std::string::npos) << json;
}

TEST(DiscoverOutput, MacAndProgressTexts)
{
    const uint8_t mac[6] = {0x00, 0x0a, 0xbc, 0xde, 0xf0, 0xff};
    EXPECT_EQ(discover::FormatMac(mac), "00:0A:BC:DE:F0:FF");
    EXPECT_EQ(discover::ProgressText(0), "searching... 0 devices");
    EXPECT_EQ(discover::ProgressText(1), "searching... 1 device");
    EXPECT_EQ(discover::ProgressText(12), "searching... 12 devices");
}

}  // namespace
