/*
 * Feeds topic and payload pairs to the fleet view as a broker would deliver them, and checks what
 * it takes and how it prints it. A Fleet starts empty, Fleet_Take adds one message at a time, and
 * the JSON, CSV and table forms then read the same Fleet. Events go past it through
 * FleetEventLine, which turns each into a line of its own. The last test checks which command-line
 * options may stand together with --fleet.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fleet.h"
#include "options.h"

namespace {

TEST(FleetView, TakesOnlyTheFleetsTopics)
{
    struct Case {
        const char *topic;
        const char *payload;
        bool taken;
    } cases[] = {
        {"varnholt/north/status", "{\"state\": \"online\"}", true},
        {"varnholt/north/devices/025648000001", "{\"mac\": \"02:56:48:00:00:01\", \"present\": true}", true},
        {"varnholt/north/devices/025648000001", "", false},  // a deleted record
        {"varnholt/north/devices/0256", "{}", false},
        {"varnholt/north/events", "{}", false},              // events are not records
        {"other/north/status", "{}", false},
        {"varnholt//status", "{}", false},
        {"varnholt/status", "{}", false},
    };
    for (const Case &c : cases) {
        // A new Fleet for each row, so that no result depends on a message taken before.
        discover::Fleet fleet;
        EXPECT_EQ(discover::Fleet_Take(&fleet, "varnholt", c.topic, c.payload), c.taken) << c.topic;
    }
}

TEST(FleetView, FormsCarryTheSite)
{
    discover::Fleet fleet;
    // The base has a slash of its own, so the site has to be found after the base and not by
    // counting levels from the start.
    discover::Fleet_Take(&fleet, "plant/v", "plant/v/north/status", "{\"state\": \"online\", \"since\": \"S\"}");
    discover::Fleet_Take(&fleet, "plant/v", "plant/v/north/devices/025648000001",
                         "{\"name\": \"Pump, big\", \"mac\": \"02:56:48:00:00:01\", \"ip\": \"198.18.1.2\", "
                         "\"present\": false, \"last_seen\": \"T\"}");
    const nlohmann::json json = nlohmann::json::parse(discover::FormatFleetJson(fleet, true, 12, -1));
    EXPECT_EQ(json["sites"][0]["site"], "north");
    EXPECT_EQ(json["sites"][0]["state"], "online");
    EXPECT_EQ(json["devices"][0]["site"], "north");
    EXPECT_EQ(json["devices"][0]["present"], false);
    EXPECT_EQ(json["elapsed_ms"], 12);

    // The comma in the pump's name forces quotes around that field, or the columns after it would
    // shift by one. Rows end in CR LF, which is also how the header is cut off here.
    const std::string csv = discover::FormatFleetCsv(fleet, -1);
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
              "site,name,mac,ip,value6,value7,text8,text9,value16,first_seen,last_seen,present,site_state");
    EXPECT_NE(csv.find("\r\nnorth,\"Pump, big\",02:56:48:00:00:01,198.18.1.2,"), std::string::npos) << csv;

    const std::string table = discover::FormatFleetTable(fleet, -1);
    EXPECT_NE(table.find("north  no       02:56:48:00:00:01"), std::string::npos) << table;
    EXPECT_NE(table.find("site north: online since S"), std::string::npos) << table;
}

TEST(FleetView, EventLinesNameTheirSite)
{
    // The site goes in after the time and the rest keeps its order and spacing. Parsing the event
    // and dumping it as nlohmann::json would not give this text, as that sorts the keys and writes
    // no blanks. Anything that is no event gives an empty string, so nothing is printed.
    EXPECT_EQ(discover::FleetEventLine("varnholt", "varnholt/north/events", "{\"time\": \"T\", \"event\": \"left\"}"),
              "{\"time\": \"T\", \"site\": \"north\", \"event\": \"left\"}\n");
    EXPECT_EQ(discover::FleetEventLine("varnholt", "varnholt/north/status", "{}"), "");
    EXPECT_EQ(discover::FleetEventLine("varnholt", "varnholt/north/events", "not json"), "");
}

TEST(FleetOptions, LoginOptionsBelongToTheFleet)
{
    struct Case {
        std::vector<std::string> args;
        bool ok;
    } cases[] = {
        {{"--fleet", "mqtts://broker", "--username", "u", "--password-file", "f", "--cafile", "c"}, true},
        {{"--fleet", "mqtt://broker:1883", "--json"}, true},
        {{"--username", "u"}, false},
        {{"--cafile", "c"}, false},
        {{"--fleet", "http://broker"}, false},
        {{"--fleet", "mqtt://"}, false},
        {{"--fleet", "mqtt://b", "--mac", "025648000001"}, false},
        {{"--fleet", "mqtts://b", "--cert", "c"}, false},
    };
    // User name and CA file are refused without --fleet, --mac is refused with it, and a
    // certificate needs its key, as in the agent's own options.
    for (const Case &c : cases) {
        discover::Options options;
        std::string error;
        EXPECT_EQ(discover::ParseArguments(c.args, &options, &error), c.ok) << testing::PrintToString(c.args) << error;
    }
}

}  // namespace
