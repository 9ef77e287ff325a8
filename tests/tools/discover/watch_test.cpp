// Watching: the events of search after search, their lines, and the
// adapters' comparison.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reports.h"
#include "text.h"

namespace {

using namespace discover_test;

// ---- watching -----------------------------------------------------------

// A search's devices as the tool folds them.
std::vector<Device> Found(const std::vector<DeviceReport> &reports)
{
    // Every device gets the same two trailing values, so the searches of a test differ only in
    // their reports and in the order of those reports.
    std::vector<Device> devices;
    for (const DeviceReport &report : reports)
        devices.push_back(Device{report, 3, 0});
    return devices;
}

// "+name", "~name:field,field", "-name": an event in short.
std::string Short(const WatchEvent &event)
{
    // The kind is settled first because the two reports are compared only for a change. Going from
    // pump to moved, for example, gives "~pump:ip".
    if (event.kind == WatchEventKind::Appeared)
        return std::string("+") + event.report.name;
    if (event.kind == WatchEventKind::Left)
        return std::string("-") + event.report.name;
    std::string fields;
    // The fields keep the order in which ChangedFields returns them, so an expected string such as
    // "value6,text9,value16" fixes that order too.
    for (const std::string &field : discover::ChangedFields(event.previous, event.report))
        fields += (fields.empty() ? "" : ",") + field;
    return std::string("~") + event.report.name + ":" + fields;
}

// One search of a sequence. The wanted events are compared as a whole list, so their order
// matters, and an empty list means the search must report nothing.
struct WatchStep {
    std::vector<DeviceReport> found;
    bool counted;                   // the search reached every device it could
    std::vector<std::string> want;  // its events in short
};

// The steps of a case run against one watch list, so what a step should report depends on the
// steps before it.
struct WatchCase {
    const char *what;
    std::vector<WatchStep> steps;
};

// Takes the report by value, so the constant it is derived from stays as it was. The plain
// function pointer accepts only lambdas that capture nothing.
DeviceReport Changed(DeviceReport report, void (*change)(DeviceReport *))
{
    change(&report);
    return report;
}

TEST(DiscoverWatch, ReportsAppearingChangingAndLeavingDevicesByTheTwoMissesRule)
{
    // The pump and the valve differ in their MAC addresses, which makes them two devices. The
    // variants of the pump below keep its MAC address and therefore count as changes of it, even
    // with another IP address.
    const DeviceReport pump = Report("pump", {2, 0, 0, 0, 0, 1}, "198.18.1.2", 7);
    const DeviceReport valve = Report("valve", {2, 0, 0, 0, 0, 2}, "198.18.1.3", 9);
    const DeviceReport moved = Changed(pump, [](DeviceReport *r) { std::strcpy(r->ipText, "198.18.1.20"); });
    // Built on moved, not on pump, so the IP address is already the new one and the step from
    // moved to retuned names only value6, text9 and value16.
    const DeviceReport retuned = Changed(moved, [](DeviceReport *r) {
        r->groupValue6 = 8;
        r->groupValue16 = 70000;
        std::strcpy(r->groupText9, "hall 2");
    });
    // Built on pump again. Coming after retuned, it therefore sets ip, value6, text9 and value16
    // back and also brings new values for value7 and text8: six fields in one event.
    const DeviceReport renamed = Changed(pump, [](DeviceReport *r) {
        std::strcpy(r->name, "pump");  // same name: only the text8 changes
        std::strcpy(r->groupText8, "v2");
        r->groupValue7 = 1;
    });
    // With a MAC address of zeros the device is told apart by its address and name. A new address
    // then makes another device (bareMoved), while a new value6 is a change of the same one
    // (bareRetuned).
    const DeviceReport bare = Report("bare", {0, 0, 0, 0, 0, 0}, "198.18.1.9", 1);
    const DeviceReport bareMoved = Changed(bare, [](DeviceReport *r) { std::strcpy(r->ipText, "198.18.1.10"); });
    const DeviceReport bareRetuned = Changed(bare, [](DeviceReport *r) { r->groupValue6 = 2; });
    // Bytes after a text's NUL are no part of it.
    const DeviceReport pumpNoise = Changed(pump, [](DeviceReport *r) { r->groupText9[30] = 'x'; });

    // In the case of the search that is not counted, valve misses search 2 and stands at one miss.
    // Searches 3 and 4 leave it there, and search 5 brings the second miss and "-valve". The pump
    // is absent only from search 4, so it never collects a miss. Where one miss is forgiven, the
    // answer in search 3 clears the count, so valve leaves only after missing searches 4 and 5.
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
        // A new list for each case: devices or misses carried over from the case before would turn
        // an expected "+" into a change or into nothing.
        discover::WatchList list;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("search " + std::to_string(i + 1));
            std::vector<std::string> got;
            for (const WatchEvent &event :
                 discover::WatchList_Update(&list, Found(c.steps[i].found), c.steps[i].counted))
                got.push_back(Short(event));
            // Comparing the whole vectors catches missing, extra and reordered events alike. The
            // traces above name the case and the search, counted from 1.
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
    // The events of this first search are dropped. It only puts the device into the list, so that
    // the next search has an old report to compare with.
    discover::WatchList_Update(&list, Found({before}), true);
    const std::vector<WatchEvent> events = discover::WatchList_Update(&list, Found({after}), true);
    // An assertion that ends the test, because the lines below index the first event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].previous.groupValue6, 7);
    EXPECT_EQ(events[0].report.groupValue6, 8);
    // The list still holds one device, now with the new report. If it kept the old one, the next
    // equal search would report the same change again.
    ASSERT_EQ(list.devices.size(), 1u);
    EXPECT_EQ(list.devices[0].report.groupValue6, 8);
}

DeviceReport Pump()
{
    DeviceReport pump = Report("Pump 7", {0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}, "198.18.1.20", 513);
    pump.groupValue7 = 2;
    std::strcpy(pump.groupText8, "v1.2");
    // The quotation marks inside the text show that both formats escape them, since both put texts
    // in quotation marks themselves.
    std::strcpy(pump.groupText9, "hall \"3\"");
    // Larger than a signed 32-bit number can hold. Printed as one it would come out as -294967296,
    // so the expected lines show that it is treated as unsigned.
    pump.groupValue16 = 4000000000u;
    return pump;
}

struct WatchFormatCase {
    const char *what;
    // The new report comes before the previous one: {Changed, moved, pump} reads as a change from
    // pump to moved, printed as "value6 513 -> 1".
    WatchEvent event;
    const char *line;
    const char *json;
};

TEST(DiscoverWatch, EachEventIsOneLineOfTheTableOrOneJsonObject)
{
    const DeviceReport pump = Pump();
    DeviceReport moved = pump;
    std::strcpy(moved.ipText, "198.18.1.21");
    moved.groupValue6 = 1;
    // A text that became empty must still show up in the change, as "" in both formats, and not be
    // left out.
    std::strcpy(moved.groupText8, "");
    // A tab, a backslash and an empty IP address in one report. The table line writes the tab as
    // \x09 and the missing address as "-", while the JSON object writes \t and an empty string.
    DeviceReport odd = Report("a\tb\\c", {0, 0, 0, 0, 0, 0}, "", 1);
    // The two bytes of a UTF-8 character, which both formats pass on unescaped.
    std::strcpy(odd.groupText9, "K\xc3\xbc");

    // The two times lie an hour apart, so a mix-up would show. The table line gets the local time
    // and prints whole seconds; the JSON object gets UTC and prints milliseconds and a Z.
    const discover::WallTime local = {2026, 12, 25, 21, 5, 9, 250};
    const discover::WallTime utc = {2026, 12, 25, 20, 5, 9, 250};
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
    // One entry is a pair of adapter name and address, so an adapter with two addresses appears
    // twice.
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
    // The order of the entries does not count but their number does: {a, a} against {a} is one
    // removal. An address that moves to another adapter is one entry added and one removed.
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
        // The text is asked for only when the lists differ, so the empty texts of the equal cases
        // are never compared.
        if (!c.same) {
            EXPECT_EQ(discover::AdaptersChangedText(c.before, c.now), c.text);
        }
    }
}

TEST(DiscoverWatch, MessagesOfTheNetworkOpenedAgain)
{
    EXPECT_EQ(discover::SendFailedText(),
              "a discovery request could not be sent (was an adapter removed?): opening the network again");
    // The retry text takes the finished failure message and appends the interval, keeping its
    // fraction: 2.5 becomes "every 2.5 s".
    EXPECT_EQ(discover::WatchRetryText(discover::CreateFailureText(10001, nullptr), 2.5),
              "cannot open the network on local UDP port 10001: the port may be in use (choose another with --port) "
              "or no network adapter is up; trying again every 2.5 s");
}

}  // namespace
