// The fleet view over records as a hostile site or device could publish
// them: every form survives, no raw control reaches the output, and the
// site and the MAC are always the topic's.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fleet.h"

namespace {

using Json = nlohmann::json;

// Topics are built as root, site, "devices" and the MAC as 12 digits without separators. The tests
// pass the root, "varnholt", separately to Fleet_Take.
const std::string Device = "varnholt/north/devices/025648000001";
const std::string Status = "varnholt/north/status";

// A time and the record texts of a well-behaved site.
const int64_t Heartbeat = 1798232709250;  // 2026-12-25T21:05:09.250Z
// Its MAC agrees with the Device topic and its last_seen is the Heartbeat moment, so the record
// itself gives no cause for a warning.
const std::string Good = R"({"name": "Pump", "mac": "02:56:48:00:00:01", "ip": "198.18.1.2", "present": true,
    "first_seen": "2026-12-25T21:00:00.000Z", "last_seen": "2026-12-25T21:05:09.250Z"})";

// Where OUT holds a byte that a terminal acts on (a C0 control but the
// line feed, DEL, a C1 control or a bidirectional control in UTF-8), or
// npos.
size_t RawControlAt(const std::string &out)
{
    for (size_t i = 0; i < out.size(); ++i) {
        // Past the end the following bytes read as 0, so a sequence cut off at the end of the text
        // matches none of the longer patterns.
        const unsigned char c = out[i], next = i + 1 < out.size() ? out[i + 1] : 0, third = i + 2 < out.size() ? out[i + 2] : 0;
        // The line feed is let through because the output consists of lines. C2 80 to C2 9F are
        // the C1 controls, and D8 9C is U+061C. E2 80 with 8E, 8F or AA to AE covers U+200E,
        // U+200F and U+202A to U+202E, and E2 81 with A6 to A9 covers the isolates U+2066 to
        // U+2069.
        if ((c < 0x20 && c != '\n') || c == 0x7F || (c == 0xC2 && next >= 0x80 && next <= 0x9F) ||
            (c == 0xD8 && next == 0x9C) ||
            (c == 0xE2 && next == 0x80 && (third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE))) ||
            (c == 0xE2 && next == 0x81 && third >= 0xA6 && third <= 0xA9))
            return i;
    }
    return std::string::npos;
}

// Every form of FLEET, written for a terminal: the table, the JSON and the
// watch's site lines.
std::vector<std::string> TerminalForms(const discover::Fleet &fleet, int64_t now)
{
    // The CSV is not among these forms; a test that cares about it has to call FormatFleetCsv
    // itself.
    std::vector<std::string> forms = {discover::FormatFleetTable(fleet, now),
                                      discover::FormatFleetJson(fleet, true, 1, now)};
    // Walks the status records, so a site known only by its devices adds no site line. Each state
    // is worked out for the same moment as the table, so the forms agree.
    for (const auto &site : fleet.statuses) {
        for (bool json : {false, true})
            forms.push_back(discover::FleetSiteLine(fleet, site.first,
                                                    discover::Fleet_SiteState(fleet, site.first, now), now, json));
    }
    return forms;
}

// Each hostile message goes into a fleet that already holds a good status and a good device.
// Fleet_Take must refuse it, explain why in a short warning, and leave both earlier records
// untouched, even when the bad message has the very topic of one of them.
TEST(FleetRecords, HostileRecordsAreSkippedWithAWarningNamingTheTopic)
{
    // The name alone is 1,048,576 letters, so any output that let it through would break the size
    // limits checked below.
    const std::string huge = "{\"present\": true, \"name\": \"" + std::string(1 << 20, 'A') + "\"}";
    struct Case {
        const char *what;
        std::string topic;
        std::string payload;
    } cases[] = {
        {"not JSON", Device, "not json"},
        {"an empty object", Device, "{}"},
        {"an array", Device, "[1,2,3]"},
        {"present as a text", Device, R"({"present": "yes"})"},
        {"a name as a number", Device, R"({"present": true, "name": 5})"},
        {"a value as a text", Device, R"({"present": true, "value6": "x"})"},
        {"a last_seen as an object", Device, R"({"present": true, "last_seen": {}})"},
        {"a 1 MB name", Device, huge},
        {"a record just over its bound", Device,
         "{\"present\": true, \"name\": \"" + std::string(discover::FleetRecordMaxBytes, 'B') + "\"}"},
        {"a lower-case MAC level", "varnholt/north/devices/025648abcdef", R"({"present": true})"},
        {"a MAC level with separators", "varnholt/north/devices/02:56:48:00", R"({"present": true})"},
        {"a status that is not JSON", Status, "x"},
        {"a status without a state", Status, R"({"since": "S"})"},
        {"a state of its own", Status, R"({"state": "maybe"})"},
        {"a status with a since as a number", Status, R"({"state": "online", "since": 7})"},
        {"a status with adapters of numbers", Status, R"({"state": "online", "adapters": [1]})"},
        {"a status with an interval as a text", Status, R"({"state": "online", "interval": "60"})"},
        {"a status with a negative interval", Status, R"({"state": "online", "interval": -2})"},
        {"a status over its bound", Status,
         "{\"state\": \"online\", \"version\": \"" + std::string(discover::FleetStatusMaxBytes, 'v') + "\"}"},
    };
    for (const Case &c : cases) {
        // Filled anew for each row, so that damage done by one message cannot show up under
        // another.
        discover::Fleet fleet;
        ASSERT_TRUE(discover::Fleet_Take(&fleet, "varnholt", Status, R"({"state": "online", "since": "S"})"));
        ASSERT_TRUE(discover::Fleet_Take(&fleet, "varnholt", Device, Good));
        std::string warning;
        EXPECT_FALSE(discover::Fleet_Take(&fleet, "varnholt", c.topic, c.payload, &warning)) << c.what;
        // Only the first 30 characters are looked for. That is the whole status topic, which has
        // 21, and a device topic up to the seventh character of its MAC level.
        EXPECT_NE(warning.find(c.topic.substr(0, 30)), std::string::npos) << c.what << ": " << warning;
        // A warning may quote a little of the payload but not carry it whole, which matters for
        // the 1 MB name.
        EXPECT_LT(warning.size(), 400u) << c.what;
        // The good records stay as they were.
        ASSERT_EQ(fleet.statuses.size(), 1u) << c.what;
        // The bad status rows use this same topic, so a refused message must not replace or clear
        // the record it was aimed at.
        EXPECT_EQ(fleet.statuses.at("north")["state"], "online") << c.what;
        EXPECT_EQ(fleet.devices.at("north").at("025648000001")["name"], "Pump") << c.what;
        for (const std::string &out : TerminalForms(fleet, Heartbeat))
            EXPECT_LT(out.size(), 2000u) << c.what;
        EXPECT_LT(discover::FormatFleetCsv(fleet, Heartbeat).size(), 2000u) << c.what;
    }
}

TEST(FleetRecords, EveryTextFieldGoesThroughTheTextRule)
{
    // A clear-screen sequence, colours, a right-to-left override, DEL, a C1
    // control, an isolate and quotes: in every text field of a record and
    // a status, and in the site's own topic level.
    const std::string hostile = "\\u001b[2J\\u001b[31mRed\\u202eabc\\u007f\\u0085\\u2066x\\\"";
    // The second site has a raw escape byte in its topic level. Topics are plain bytes and not
    // JSON, so nothing has to be decoded before it reaches the output.
    const std::string sites[] = {"north", "no\x1b[2Jrth"};
    for (const std::string &site : sites) {
        discover::Fleet fleet;
        const std::string base = "varnholt/" + site;
        std::string record = "{\"present\": true";
        // The hostile text is written with JSON escapes, so the record is well-formed and
        // accepted; the controls only come into being when the payload is parsed.
        for (const char *key : {"name", "ip", "text8", "text9", "first_seen", "last_seen"})
            record += std::string(", \"") + key + "\": \"" + hostile + "\"";
        ASSERT_TRUE(discover::Fleet_Take(&fleet, "varnholt", base + "/devices/025648000001", record + "}"));
        std::string status = "{\"state\": \"offline\", \"since\": null, \"online_since\": \"" + hostile + "\"";
        for (const char *key : {"version", "cause", "host", "instance"})
            status += std::string(", \"") + key + "\": \"" + hostile + "\"";
        status += ", \"adapters\": [{\"name\": \"" + hostile + "\", \"address\": \"" + hostile + "\"}]}";
        ASSERT_TRUE(discover::Fleet_Take(&fleet, "varnholt", base + "/status", status));

        for (const std::string &out : TerminalForms(fleet, Heartbeat))
            EXPECT_EQ(RawControlAt(out), std::string::npos) << site << ": " << out;
        const std::string table = discover::FormatFleetTable(fleet, Heartbeat);
        EXPECT_NE(table.find("\\x1B[2J\\x1B[31mRed\\u{202E}abc\\x7F\\x85\xE2\x80\xA6  "), std::string::npos) << table;
        // The JSON reads back to the very characters.
        const Json json = Json::parse(discover::FormatFleetJson(fleet, true, 1, Heartbeat));
        // Escaping in the JSON is only a matter of spelling: a reader gets back the original
        // characters, unlike in the table, where the escapes stay visible as text.
        EXPECT_EQ(json["devices"][0]["name"], Json::parse("\"" + hostile + "\"")) << site;
        EXPECT_EQ(json["devices"][0]["site"], site);
        EXPECT_EQ(json["sites"][0]["cause"], Json::parse("\"" + hostile + "\""));
        // Events are formatted straight from topic and payload without a fleet, so they have to
        // apply the text rule on their own, also to the old and new values nested under "changed".
        for (bool asJson : {false, true}) {
            const std::string event = discover::FleetEventLine(
                "varnholt", base + "/events",
                "{\"time\": \"" + hostile + "\", \"event\": \"changed\", \"name\": \"" + hostile + "\", \"ip\": \"" +
                    hostile + "\", \"changed\": {\"name\": {\"old\": \"" + hostile + "\", \"new\": \"" + hostile + "\"}}}",
                asJson);
            EXPECT_FALSE(event.empty());
            EXPECT_EQ(RawControlAt(event), std::string::npos) << event;
            if (!asJson) {
                // The event line does not cut the name as the table does: the isolate and the x
                // after it are still there. The name stands in quotes, so the quote inside it gets
                // a backslash.
                EXPECT_NE(event.find("\"\\x1B[2J\\x1B[31mRed\\u{202E}abc\\x7F\\x85\\u{2066}x\\\"\""), std::string::npos)
                    << event;
            }
        }
    }
}

// Three devices differ only in their names: one with a two-byte letter, one far too long and one
// plain. Their last_seen texts T1, T2 and T3 serve as marks for finding where that column begins
// on each line.
TEST(FleetRecords, TheTableCutsTextsAndCountsWhatItShows)
{
    discover::Fleet fleet;
    discover::Fleet_Take(&fleet, "varnholt", Status, R"({"state": "online", "since": "S"})");
    discover::Fleet_Take(&fleet, "varnholt", Device,
                         R"({"present": true, "name": "Pumpe Süd", "last_seen": "T1"})");
    discover::Fleet_Take(&fleet, "varnholt", "varnholt/north/devices/025648000002",
                         "{\"present\": true, \"name\": \"" + std::string(300, 'x') + "\", \"last_seen\": \"T2\"}");
    discover::Fleet_Take(&fleet, "varnholt", "varnholt/north/devices/025648000003",
                         R"({"present": true, "name": "Pump", "last_seen": "T3"})");
    const std::string table = discover::FormatFleetTable(fleet, -1);
    // A cut text keeps 39 characters and gains the ellipsis, 40 in all. The next check rules out a
    // longer run elsewhere in the table.
    EXPECT_NE(table.find(std::string(39, 'x') + "\xE2\x80\xA6"), std::string::npos) << table;
    EXPECT_EQ(table.find(std::string(41, 'x')), std::string::npos) << table;
    // LAST SEEN starts at one character column on every line.
    auto column = [&table](const std::string &mark) {
        const size_t at = table.find(mark);
        // On the first line there is no line feed to find; rfind then gives npos, and adding 1
        // wraps it to 0, the start of the table.
        const size_t start = table.rfind('\n', at) + 1;
        size_t chars = 0;
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. "Pumpe Süd"
        // is 10 bytes but 9 characters, so padding by bytes would shift T1 one column to the left
        // of T3.
        for (size_t i = start; i < at; ++i)
            chars += (static_cast<unsigned char>(table[i]) & 0xC0) != 0x80;
        return chars;
    };
    EXPECT_EQ(column("T1"), column("T3")) << table;
    EXPECT_EQ(column("T2"), column("T3")) << table;
    EXPECT_EQ(column("LAST SEEN"), column("T3")) << table;
}

// A payload may claim another site or MAC than its topic. The message is still taken, with a
// warning naming the topic, but the claim must not surface in the JSON, the CSV, the table or an
// event.
TEST(FleetRecords, TheSiteAndTheMacAreTheTopics)
{
    discover::Fleet fleet;
    std::string warning;
    ASSERT_TRUE(discover::Fleet_Take(&fleet, "varnholt", Device,
                                     R"({"site": "south", "mac": "02:56:48:00:00:99", "present": true})", &warning));
    EXPECT_NE(warning.find(Device), std::string::npos) << warning;
    ASSERT_TRUE(discover::Fleet_Take(&fleet, "varnholt", Status, R"({"site": "south", "state": "online"})", &warning));
    EXPECT_NE(warning.find(Status), std::string::npos) << warning;
    // A payload that agrees, or says nothing, is no warning.
    discover::Fleet_Take(&fleet, "varnholt", "varnholt/north/devices/025648000002",
                         R"({"site": "north", "mac": "02-56-48-00-00-02", "present": true})", &warning);
    // The string still held the warning about the status record, so a call with nothing to report
    // has to empty it. The hyphens in this MAC also show that it is compared with the topic's
    // digits regardless of separators.
    EXPECT_EQ(warning, "");

    const Json json = Json::parse(discover::FormatFleetJson(fleet, true, 1, -1));
    ASSERT_EQ(json["devices"].size(), 2u);
    EXPECT_EQ(json["devices"][0]["site"], "north");
    EXPECT_EQ(json["devices"][0]["mac"], "02:56:48:00:00:01");
    EXPECT_EQ(json["sites"][0]["site"], "north");
    const std::string csv = discover::FormatFleetCsv(fleet, -1);
    // The match begins at the line break before the row, which ties "north" to the first field.
    // The empty second field is the name, which the record does not give.
    EXPECT_NE(csv.find("\r\nnorth,,02:56:48:00:00:01,"), std::string::npos) << csv;
    EXPECT_EQ(csv.find("south"), std::string::npos) << csv;
    // The payload's false MAC ends in 99, and the record has no times or other numbers that could
    // bring these digits in.
    EXPECT_EQ(csv.find("99"), std::string::npos) << csv;
    EXPECT_EQ(discover::FormatFleetTable(fleet, -1).find("south"), std::string::npos);

    // Only the site is replaced by the topic's; the disagreement is reported through the warning
    // while the event is still shown.
    const std::string event = discover::FleetEventLine(
        "varnholt", "varnholt/north/events", R"({"time": "T", "site": "south", "event": "left", "mac": "M"})", true,
        &warning);
    EXPECT_EQ(Json::parse(event)["site"], "north") << event;
    EXPECT_NE(warning.find("varnholt/north/events"), std::string::npos) << warning;
}

// The level holds the single byte FC, which is not valid UTF-8 and has to appear as ü, the bytes
// C3 BC, everywhere. The literals are split before the d because a hexadecimal escape takes every
// hex digit that follows, and d is one.
TEST(FleetRecords, ASiteLevelThatIsNotUtf8IsOneTextInEveryForm)
{
    // The topic's bytes by the text rule (ISO 8859-1 here), in the JSON as
    // in the table and the CSV, not replaced.
    const std::string site = "s\xFC" "d", shown = "s\xC3\xBC" "d";
    discover::Fleet fleet;
    ASSERT_TRUE(discover::Fleet_Take(&fleet, "varnholt", "varnholt/" + site + "/status", R"({"state": "online"})"));
    ASSERT_TRUE(discover::Fleet_Take(&fleet, "varnholt", "varnholt/" + site + "/devices/025648000001",
                                     R"({"present": true})"));
    const Json json = Json::parse(discover::FormatFleetJson(fleet, true, 1, -1));
    EXPECT_EQ(json["sites"][0]["site"], shown);
    EXPECT_EQ(json["devices"][0]["site"], shown);
    // The site is looked up by its raw topic bytes; only the printed text is converted. Passing
    // the converted name here would ask for a different site.
    EXPECT_EQ(Json::parse(discover::FleetSiteLine(fleet, site, discover::SiteState::Online, Heartbeat, true))["site"],
              shown);
    EXPECT_EQ(Json::parse(discover::FleetEventLine("varnholt", "varnholt/" + site + "/events",
                                                   R"({"time": "T", "event": "left"})"))["site"],
              shown);
    EXPECT_NE(discover::FormatFleetCsv(fleet, -1).find("\r\n" + shown + ","), std::string::npos);
    EXPECT_NE(discover::FormatFleetTable(fleet, -1).find("site " + shown + ": online"), std::string::npos);
}

TEST(FleetRecords, ASiteWithoutRecordsOrStatusIsNotListed)
{
    // Deletions (empty retained messages) of a site's last record, or of
    // a record it never had.
    discover::Fleet fleet;
    ASSERT_TRUE(discover::Fleet_Take(&fleet, "varnholt", "varnholt/west/devices/025648000001", R"({"present": true})"));
    // Fleet_Take returns false for a deletion as well, so false alone does not mean that a message
    // was bad. With its only record gone and no status, the site has to leave the listing.
    EXPECT_FALSE(discover::Fleet_Take(&fleet, "varnholt", "varnholt/west/devices/025648000001", ""));
    // Deleting something unknown must not create an entry for its site along the way.
    EXPECT_FALSE(discover::Fleet_Take(&fleet, "varnholt", "varnholt/east/devices/025648000002", ""));
    ASSERT_TRUE(discover::Fleet_Take(&fleet, "varnholt", Device, Good));
    const std::string table = discover::FormatFleetTable(fleet, -1);
    EXPECT_EQ(table.find("site west"), std::string::npos) << table;
    EXPECT_EQ(table.find("site east"), std::string::npos) << table;
    // A device record is enough for a site to be listed; the missing status is stated, not taken
    // as online or offline.
    EXPECT_NE(table.find("site north: no status record"), std::string::npos) << table;
}

TEST(FleetRecords, EventsAreCheckedLikeRecords)
{
    struct Case {
        const char *payload;
        bool shown;
    } cases[] = {
        {R"({"time": "T", "event": "appeared", "mac": "M", "name": "Pump"})", true},
        {"not json", false},
        {"[1]", false},
        {R"({"time": "T"})", false},
        {R"({"time": 5, "event": "left"})", false},
        {R"({"time": "T", "event": "left", "name": 5})", false},
        {R"({"time": "T", "event": "changed", "changed": 5})", false},
    };
    for (const Case &c : cases) {
        // Text and JSON lines must accept and refuse the same payloads, although only one of them
        // prints the payload as JSON.
        for (bool json : {false, true}) {
            std::string warning;
            const std::string line = discover::FleetEventLine("varnholt", "varnholt/north/events", c.payload, json, &warning);
            EXPECT_EQ(!line.empty(), c.shown) << c.payload;
            // Exactly one of the two is empty: a shown event gives no warning, and a refused one
            // gives a reason instead of a line.
            EXPECT_EQ(warning.empty(), c.shown) << c.payload << ": " << warning;
        }
    }
    std::string warning;
    // Well-formed apart from its size: the 5000 letters alone exceed the bound of 4096, which the
    // warning has to state.
    const std::string big = "{\"time\": \"T\", \"event\": \"left\", \"name\": \"" + std::string(5000, 'n') + "\"}";
    EXPECT_EQ(discover::FleetEventLine("varnholt", "varnholt/north/events", big, true, &warning), "");
    EXPECT_NE(warning.find("4096"), std::string::npos) << warning;
}

// The device record says present in every row; what is shown depends on the site's state at the
// given moment. Table, JSON and CSV are each checked against that one state.
TEST(FleetRecords, DevicesOfAnOfflineOrStaleSiteAreNotPresent)
{
    // With an interval of 2 seconds, a heartbeat counts for 3 intervals, or 6000 ms. The rows
    // stand on either side: 5999 ms after it the site is online, 6001 ms after it the site is
    // stale. A status without a heartbeat has nothing to measure and stays online even 1000
    // seconds later.
    const std::string heartbeat = "\"heartbeat\": \"2026-12-25T21:05:09.250Z\", \"interval\": 2";
    struct Case {
        const char *what;
        std::string status;  // empty: none
        int64_t now;
        discover::SiteState state;
        const char *present;  // the table's PRESENT
        const char *siteLine;
    } cases[] = {
        {"online, a fresh heartbeat", "{\"state\": \"online\", \"since\": \"S\", " + heartbeat + "}", Heartbeat + 5999,
         discover::SiteState::Online, "yes", "site north: online since S"},
        {"online, a heartbeat older than 3 intervals", "{\"state\": \"online\", \"since\": \"S\", " + heartbeat + "}",
         Heartbeat + 6001, discover::SiteState::Stale, "stale", "site north: stale: online since S, but its last heartbeat"},
        {"online, an older agent's status", R"({"state": "online", "since": "S"})", Heartbeat + 1000000,
         discover::SiteState::Online, "yes", "site north: online since S"},
        {"offline by a clean stop", R"({"state": "offline", "since": "2026-12-25T21:06:00.000Z"})", Heartbeat,
         discover::SiteState::Offline, "offline", "site north: offline since 2026-12-25T21:06:00.000Z"},
        {"offline by the last will",
         R"({"state": "offline", "since": null, "cause": "connection lost", "online_since": "O"})", Heartbeat,
         discover::SiteState::Offline, "offline",
         "site north: offline (connection lost) at a time the broker does not give, online since O"},
        {"no status", "", Heartbeat, discover::SiteState::Unknown, "unknown", "site north: no status record"},
    };
    for (const Case &c : cases) {
        discover::Fleet fleet;
        // An empty payload would be a deletion, so the row without a status sends no status
        // message at all.
        if (!c.status.empty()) {
            ASSERT_TRUE(discover::Fleet_Take(&fleet, "varnholt", Status, c.status)) << c.what;
        }
        discover::Fleet_Take(&fleet, "varnholt", Device, Good);
        EXPECT_EQ(discover::Fleet_SiteState(fleet, "north", c.now), c.state) << c.what;
        const std::string table = discover::FormatFleetTable(fleet, c.now);
        // The two spaces and the one after tie the word to the column next to the site, so the
        // same word in the site's own line does not count.
        EXPECT_NE(table.find(std::string("north  ") + c.present + " "), std::string::npos) << c.what << "\n" << table;
        EXPECT_NE(table.find(c.siteLine), std::string::npos) << c.what << "\n" << table;
        const Json json = Json::parse(discover::FormatFleetJson(fleet, true, 1, c.now));
        // False for stale, offline and unknown alike; site_state carries the distinction that the
        // boolean loses.
        EXPECT_EQ(json["devices"][0]["present"], c.state == discover::SiteState::Online) << c.what;
        EXPECT_EQ(json["devices"][0]["site_state"], discover::SiteStateName(c.state)) << c.what;
        const std::string csv = discover::FormatFleetCsv(fleet, c.now);
        // Presence and state are the last two fields of a row, which the line break at the end of
        // the pattern confirms.
        EXPECT_NE(csv.find(std::string(c.state == discover::SiteState::Online ? ",true," : ",false,") +
                           discover::SiteStateName(c.state) + "\r\n"),
                  std::string::npos)
            << c.what << "\n" << csv;
    }
}

TEST(FleetRecords, WatchLinesOfSitesAndTheBroker)
{
    discover::Fleet fleet;
    discover::Fleet_Take(&fleet, "varnholt", Status,
                         R"({"state": "offline", "since": null, "cause": "connection lost", "online_since": "O"})");
    // The line starts with the time passed in, the moment the change was seen. The status itself
    // gives no time for going offline, and the text says so instead of leaving a gap.
    EXPECT_EQ(discover::FleetSiteLine(fleet, "north", discover::SiteState::Offline, Heartbeat, false),
              "2026-12-25T21:05:09.250Z site north: offline (connection lost) at a time the broker does not give, "
              "online since O\n");
    // The JSON form keeps the null for since, so a program can tell an unknown time from a given
    // one. The comparison is exact, down to key order and the closing line feed.
    EXPECT_EQ(discover::FleetSiteLine(fleet, "north", discover::SiteState::Offline, Heartbeat, true),
              "{\"time\": \"2026-12-25T21:05:09.250Z\", \"site\": \"north\", \"event\": \"site_offline\", "
              "\"since\": null, \"cause\": \"connection lost\", \"online_since\": \"O\"}\n");
    EXPECT_EQ(discover::FleetBrokerLine("lost", "Connection refused", Heartbeat, true),
              "{\"time\": \"2026-12-25T21:05:09.250Z\", \"event\": \"broker_lost\", \"reason\": \"Connection refused\"}\n");
    // An empty reason adds nothing to the text line.
    EXPECT_EQ(discover::FleetBrokerLine("connected", "", Heartbeat, false),
              "2026-12-25T21:05:09.250Z connected to the broker again\n");
}

// Checks both directions. The fraction may be absent or shorter than three digits and is read as a
// decimal: .25 means 250 ms, not 25. A point without digits, a missing Z, a space for the T and a
// month 13 are refused. 2000-02-29 exists because a century year divisible by 400 is a leap year.
TEST(FleetRecords, UtcTimes)
{
    struct Case {
        const char *text;
        bool ok;
        int64_t ms;
    } cases[] = {
        {"2026-12-25T21:05:09.250Z", true, Heartbeat},
        {"2026-12-25T21:05:09Z", true, Heartbeat - 250},
        {"2026-12-25T21:05:09.25Z", true, Heartbeat},
        {"1970-01-01T00:00:00.000Z", true, 0},
        {"2000-02-29T12:00:00.000Z", true, 951825600000},
        {"2026-12-25 21:05:09Z", false, 0},
        {"2026-12-25T21:05:09.250", false, 0},
        {"2026-13-25T21:05:09Z", false, 0},
        {"2026-12-25T21:05:09.Z", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        // Set to a value that no accepted row expects, so the 1970 row, which expects 0, passes
        // only if the function really writes its result.
        int64_t ms = -1;
        EXPECT_EQ(discover::ParseUtcMs(c.text, &ms), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
    EXPECT_EQ(discover::UtcMsText(Heartbeat), "2026-12-25T21:05:09.250Z");
    // Written out, the fraction always has three digits, even for a whole second, so the text for
    // 951825600000 ends in .000Z.
    EXPECT_EQ(discover::UtcMsText(951825600000), "2000-02-29T12:00:00.000Z");
}

}  // namespace
