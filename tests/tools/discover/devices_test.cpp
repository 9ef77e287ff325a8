// The folding of the reports into devices, their order, and the single
// search's outputs.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reports.h"
#include "text.h"

namespace {

using namespace discover_test;

// ---- folding and order ---------------------------------------------------

TEST(DiscoverFolding, TheCopiesOfOneReplyBecomeOneDeviceWithTheirCount)
{
    DeviceList list;
    DeviceReport report = Report("pump", {0, 0x11, 0x22, 0x33, 0x44, 0x55}, "198.18.1.2");
    // The three copies arrive at 0, 10 and 20 ms and differ in nothing else, so they must fold
    // into one entry with 3 replies whose first time stays 0.
    for (int i = 0; i < 3; ++i)
        discover::DeviceList_Add(&list, report, 10 * i);
    ASSERT_EQ(list.devices.size(), 1u);
    EXPECT_EQ(list.devices[0].replies, 3u);
    EXPECT_EQ(list.devices[0].firstReportMs, 0);
    // The comparison covers the whole struct, not just the visible texts, so folding has to hand
    // the report back byte for byte.
    EXPECT_EQ(std::memcmp(&list.devices[0].report, &report, sizeof report), 0);
}

TEST(DiscoverFolding, ADeviceKeepsTheTimeOfItsFirstReport)
{
    DeviceList list;
    // Entries stand in the order they were added, not by time: "late" keeps index 0 with 250 ms
    // although "early" came at 12 ms. The third add, at 370 ms, raises the count of "late" to 2
    // and leaves its first time alone.
    discover::DeviceList_Add(&list, Report("late", {1, 2, 3, 4, 5, 6}, "198.18.1.3"), 250);
    discover::DeviceList_Add(&list, Report("early", {1, 2, 3, 4, 5, 7}, "198.18.1.2"), 12);
    discover::DeviceList_Add(&list, Report("late", {1, 2, 3, 4, 5, 6}, "198.18.1.3"), 370);
    ASSERT_EQ(list.devices.size(), 2u);
    EXPECT_EQ(list.devices[0].firstReportMs, 250);
    EXPECT_EQ(list.devices[0].replies, 2u);
    EXPECT_EQ(list.devices[1].firstReportMs, 12);
}

// Name, address and value6 all differ between the first and third report, yet the equal MAC
// address folds them together. The entry keeps its place and goes on counting, while its report is
// replaced by the newer one.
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

// A MAC address of six zeros identifies nobody, so address and name together decide. The first
// three reports differ in one of the two and make three devices; the fourth repeats the first and
// raises its count to 2.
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
    // One device fills its fields and the other leaves them empty or zero, so the column widths
    // and the display of missing texts show side by side. 4000000000 lies above the largest signed
    // 32-bit number, 2147483647, and would turn negative if printed as signed.
    DeviceReport pump = Report("pump-7", {0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}, "198.18.1.20", 513);
    pump.groupValue7 = 2;
    std::strcpy(pump.groupText8, "v1.2");
    std::strcpy(pump.groupText9, "hall 3");
    pump.groupValue16 = 4000000000u;
    DeviceReport bare = Report("", {0, 0, 0, 0, 0, 0}, "0.0.0.0", 1);
    return {Device{bare, 1, 0}, Device{pump, 3, 1234}};
}

TEST(DiscoverOutput, TableAlignsColumnsUnderAHeader)
{
    // A column is as wide as its widest cell, heading included, with two spaces between columns;
    // texts align left and numbers right. "pump-7" widens NAME to 6 characters and 4000000000
    // widens VALUE16 to 10. An empty text shows as "-", so no cell is blank.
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

TEST(DiscoverOutput, JsonGivesTheSearchThenEveryFieldOfEachDevice)
{
    // Here an empty text stays "", unlike the "-" of the table, so a reader can tell it from a
    // device really named "-".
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

TEST(DiscoverOutput, TextsAreNeverReadBeyondTheirField)
{
    // A report whose texts fill their whole width without a NUL: the output
    // stops at the field's end instead of running into the next field.
    DeviceReport report = Report("", {1, 2, 3, 4, 5, 6}, "198.18.0.1");
    // The fill covers the last byte too, so no NUL is left in the field. The six x before the
    // closing quote are its full width.
    std::memset(report.groupText8, 'x', sizeof report.groupText8);
    report.groupValue16 = 0x41414141;  // "AAAA" if the text ran on
    std::string json = discover::FormatJson({Device{report, 1, 0}}, discover::SearchSummary{true, 0});
    EXPECT_NE(json.find("\"text8\": \"xxxxxx\""), std::string::npos) << json;
}

TEST(DiscoverOutput, MacAndProgressTexts)
{
    const uint8_t mac[6] = {0x00, 0x0a, 0xbc, 0xde, 0xf0, 0xff};
    EXPECT_EQ(discover::FormatMac(mac), "00:0A:BC:DE:F0:FF");
    EXPECT_EQ(discover::ProgressText(0, 0, 0), "searching... 0 devices, 0 replies, 0.0 s");
    // The count 1 takes the singular for both words. Tenths of a second are cut off, not rounded:
    // 99 ms shows as 0.0, where rounding would give 0.1.
    EXPECT_EQ(discover::ProgressText(1, 1, 99), "searching... 1 device, 1 reply, 0.0 s");
    EXPECT_EQ(discover::ProgressText(12, 36, 4250), "searching... 12 devices, 36 replies, 4.2 s");
    EXPECT_EQ(discover::ProgressText(200, 600, 37012), "searching... 200 devices, 600 replies, 37.0 s");
}


// The table's cut, beyond the fixed reports: never inside a character or
// an escape, and only for a text longer than its column.
TEST(DiscoverOutput, ACutTextEndsWithAnEllipsisBetweenCharacters)
{
    struct CutCase {
        const char *shown;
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
