/*
 * Runs the agent's parsing, record keeping, status text and retry timing with made-up input and no
 * broker connection. Option tests go through Parse, which fixes the host name, and TempFile
 * supplies config and password files that last for one scope. The RecordBook tests play successive
 * searches into one book, each with its own time text and clock reading, so their Update, Adopt
 * and Forget calls depend on the order they stand in. The status tests write JSON and read it back
 * as another agent would, and the schedule tests pass start times as plain numbers, so nothing
 * waits.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent.h"

namespace {

using agent::AgentOptions;

// The host name is fixed to host-1 so that the default site can be predicted. environment stands
// for the password taken from the environment, and null means that none is set. Several tests pass
// the same options object twice, which requires the parser to start from its defaults and not from
// what the last call left.
bool Parse(const std::vector<std::string> &args, AgentOptions *options, std::string *error,
           const char *environment = nullptr)
{
    return agent::ParseAgentArguments(args, environment, "host-1", options, error);
}

TEST(AgentOptions, BrokerAddresses)
{
    // Without a port the scheme decides: 1883 for mqtt, 8883 for mqtts. A stated port must be 1 to
    // 65535 and digits to its end. 70000 is there because cutting it to uint16_t would give 4464,
    // which looks like a proper port.
    struct Case {
        const char *text;
        bool ok;
        const char *host;
        uint16_t port;
        bool tls;
    } cases[] = {
        {"mqtt://198.18.250.1", true, "198.18.250.1", 1883, false},
        {"mqtts://broker", true, "broker", 8883, true},
        {"mqtts://broker:9000", true, "broker", 9000, true},
        {"mqtt://broker:0", false, "", 0, false},
        {"mqtt://broker:70000", false, "", 0, false},
        {"mqtt://broker:12a", false, "", 0, false},
        {"mqtt://", false, "", 0, false},
        {"mqtt://user@broker", false, "", 0, false},
        {"http://broker", false, "", 0, false},
        {"broker:1883", false, "", 0, false},
    };
    for (const Case &c : cases) {
        agent::BrokerAddress broker;
        std::string error;
        EXPECT_EQ(agent::ParseBroker(c.text, &broker, &error), c.ok) << c.text;
        // For a refused address just the message is checked; the expected host, port and tls in
        // those rows are fillers.
        if (c.ok) {
            EXPECT_EQ(broker.host, c.host) << c.text;
            EXPECT_EQ(broker.port, c.port) << c.text;
            EXPECT_EQ(broker.tls, c.tls) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

// The site stands between two slashes in each topic built below, so a slash would add a level, an
// empty site would leave a level blank, and + and # are MQTT's wildcards, which a published topic
// must not hold.
TEST(AgentOptions, SitesAreOneTopicLevel)
{
    // Not UTF-8 (a Latin-1 byte, a cut sequence), or a control.
    for (const char *bad : {"", "a/b", "a+", "#", "+", "caf\xE9", "\xE2\x82", "a\tb", "a\x1B[2J", "a\x7F"}) {
        AgentOptions options;
        std::string error;
        EXPECT_FALSE(Parse({"--broker", "mqtt://b", "--site", bad}, &options, &error)) << bad;
    }
    AgentOptions options;
    std::string error;
    // The same word as in the refused list, now with its last letter as the two bytes C3 A9, which
    // are valid UTF-8. The blank is accepted as well: on the command line it needs no quotes of
    // its own, unlike in the config file.
    ASSERT_TRUE(Parse({"--broker", "mqtt://b", "--site", "caf\xC3\xA9 nord"}, &options, &error)) << error;
    // options still holds the site of the call before, so this also checks that a site left out
    // goes back to the host name.
    ASSERT_TRUE(Parse({"--broker", "mqtt://b"}, &options, &error)) << error;
    EXPECT_EQ(options.site, "host-1");  // the host name by default
    EXPECT_EQ(agent::StatusTopic(options), "varnholt/host-1/status");
    EXPECT_EQ(agent::DeviceTopic(options, "025648000001"), "varnholt/host-1/devices/025648000001");
    EXPECT_EQ(agent::EventsTopic(options), "varnholt/host-1/events");
}

// A temporary file that is removed again.
struct TempFile {
    // The number in the name keeps two files apart that live at the same time, such as the config
    // and password files of one case further down.
    std::string path;
    explicit TempFile(const std::string &text) : path(testing::TempDir() + "agent_test_file" + std::to_string(count++))
    {
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before the parser opens the path. Binary mode keeps a CR LF or a NUL as written on any
        // platform.
        std::ofstream(path, std::ios::binary) << text;
    }
    static int count;
    ~TempFile() { std::remove(path.c_str()); }
};

int TempFile::count = 0;

TEST(AgentOptions, PasswordFromFileOrEnvironmentOnly)
{
    // The second line checks that reading stops at the first line end, and the CR that it is
    // stripped with the LF; either one left in would make a password that the broker refuses.
    TempFile secret("s3cret-line\r\nsecond line\n");
    AgentOptions options;
    std::string error;
    ASSERT_TRUE(Parse({"--broker", "mqtt://b", "--username", "u", "--password-file", secret.path}, &options, &error,
                      "from-env"))
        << error;
    EXPECT_EQ(options.password, "s3cret-line");  // the file wins, its first line without CR
    // With no password file named, the environment's value is used, and the file's password from
    // the call before must not linger in options.
    ASSERT_TRUE(Parse({"--broker", "mqtt://b", "--username", "u"}, &options, &error, "from-env")) << error;
    EXPECT_EQ(options.password, "from-env");

    // No option takes a password, and the refusal does not repeat it.
    EXPECT_FALSE(Parse({"--broker", "mqtt://b", "--password", "hunter2"}, &options, &error));
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    // The config file must not offer a way round the rule: the same key is refused there, again
    // without its value in the message.
    TempFile config("broker = mqtt://b\npassword = hunter2\n");
    EXPECT_FALSE(Parse({"--config", config.path}, &options, &error));
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
}

TEST(AgentOptions, ConfigFileTakesTheSameNames)
{
    // The keys are the long option names without their dashes. interval is 5 here and 7 on the
    // command line, so the checks below can tell which source won.
    TempFile config("broker = mqtts://broker:8884\nsite = north\ntopic = plant/varnholt\ninterval = 5\n"
                    "cafile = /ca.crt\nkeepalive = 20\nport = 10005\n");
    AgentOptions options;
    std::string error;
    ASSERT_TRUE(Parse({"--config", config.path, "--interval", "7"}, &options, &error)) << error;
    EXPECT_EQ(options.broker.port, 8884);
    EXPECT_TRUE(options.broker.tls);
    EXPECT_EQ(options.site, "north");
    EXPECT_EQ(options.topic, "plant/varnholt");
    EXPECT_EQ(options.intervalSeconds, 7.0);  // the command line wins
    // The interval is held twice, once for the agent and once for the watch it runs. Both must
    // take the winning value, or the agent would reckon with another pace than its searches keep.
    EXPECT_EQ(options.watch.watchSeconds, 7.0);
    EXPECT_EQ(options.keepAliveSeconds, 20u);
    EXPECT_EQ(options.watch.port, 10005);
}

TEST(AgentOptions, AdaptersChosenOnTheCommandLineOrInTheConfigFile)
{
    // A repeated key adds to its list, in the order of the file, where a repeated single value
    // would have nowhere to go.
    TempFile config("broker = mqtt://b\nexclude = eth1\nexclude = wg0\nadapter = eth0\n");
    AgentOptions options;
    std::string error;
    ASSERT_TRUE(Parse({"--config", config.path}, &options, &error)) << error;
    EXPECT_EQ(options.watch.adapters.only, std::vector<std::string>({"eth0"}));
    EXPECT_EQ(options.watch.adapters.excluded, std::vector<std::string>({"eth1", "wg0"}));
    // The second call must replace both lists and not add to them: eth0 and eth1 from the config
    // file are gone afterwards.
    ASSERT_TRUE(Parse({"--broker", "mqtt://b", "--exclude", "uplink", "--exclude", "wg0"}, &options, &error)) << error;
    EXPECT_TRUE(options.watch.adapters.only.empty());
    EXPECT_EQ(options.watch.adapters.excluded, std::vector<std::string>({"uplink", "wg0"}));
    // One name an occurrence: a second word is no name.
    EXPECT_FALSE(Parse({"--broker", "mqtt://b", "--exclude", "a", "b"}, &options, &error));
}

TEST(AgentOptions, Refusals)
{
    // Each row is meant to break one rule and keep the others, so that the refusal has one cause.
    // The last row names a user for this reason: without one, the password alone would be refused,
    // as the check after the loop shows.
    const std::vector<std::vector<std::string>> cases = {
        {},                                                         // no broker
        {"--broker", "mqtt://b", "--cafile", "ca.crt"},             // TLS files without mqtts
        {"--broker", "mqtts://b", "--cert", "c.crt"},               // a certificate without its key
        {"--broker", "mqtt://b", "--topic", "a/#"},                 // a wildcard in the base
        {"--broker", "mqtt://b", "--topic", "plant\xFF/varnholt"},  // a base that is not UTF-8
        {"--broker", "mqtt://b", "--interval", "0.5"},              // shorter than the watch allows
        {"--broker", "mqtt://b", "--keepalive", "2"},               // below libmosquitto's least
        {"--broker", "mqtt://b", "--password-file", "/nonexistent/pw", "--username", "u"},
    };
    for (const auto &args : cases) {
        AgentOptions options;
        std::string error;
        EXPECT_FALSE(Parse(args, &options, &error)) << testing::PrintToString(args);
        EXPECT_FALSE(error.empty());
    }
    AgentOptions options;
    std::string error;
    // The password comes from the environment here, so the rule that it needs a user name holds
    // for that source too.
    EXPECT_FALSE(Parse({"--broker", "mqtt://b"}, &options, &error, "pw")) << "a password without a user";
}

// Each refused with status 2 (a false return), its message naming where
// (the option, or the config file's line and key) and never the value.
TEST(AgentOptions, BadNumbersAndFilesAreRefusedByLineAndKey)
{
    struct Case {
        std::vector<std::string> args;
        // These are std::string because one password holds a NUL. Its length of 9 is passed by
        // hand (hun, the NUL, ter2 and the line end), since a plain literal would end after hun.
        std::string config, password;  // the files' contents, when not empty
        const char *named;             // in the message
        // The word need not come from the input: for the key site without a value it is true,
        // which the file does not contain, so a value filled in by the parser must not show up
        // either.
        const char *secret;            // never in the message
    } cases[] = {
        {{"--interval", "nan"}, "", "", "--interval", "nan"},
        {{"--timeout", "nan"}, "", "", "--timeout", "nan"},
        {{"--quiet", "NaN"}, "", "", "--quiet", "NaN"},
        {{"--forget-after", "nan"}, "", "", "--forget-after", "nan"},
        {{}, "", "\nhunter2\n", "first line is empty", "hunter2"},
        {{}, "", std::string("hun\0ter2\n", 9), "NUL", "hun"},
        {{}, "", "\xEF\xBB\xBFhunter2\n", "byte-order mark", "hunter2"},
        {{}, "\xEF\xBB\xBF" "broker = mqtt://b\n", "", "line 1", "mqtt://b"},
        {{}, "broker = mqtt://b\nsite\n", "", "line 2: site", "true"},
        {{}, "broker = mqtt://b\nsite =\n", "", "line 2: site", "mqtt://b"},
        {{}, "broker = mqtt://b\nsite = my site\n", "", "line 2: site", "my site"},
        {{}, "broker = mqtt://b\n\n# a comment\npasword = hunter2\n", "", "line 4: pasword", "hunter2"},
        {{}, "broker = mqtt://b\nhunter2\n", "", "line 2", "hunter2"},
    };
    for (const Case &c : cases) {
        // A user name is always given, so that a password file is refused for its contents and not
        // for a missing user.
        std::vector<std::string> args = {"--broker", "mqtt://b", "--username", "u"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        TempFile config(c.config), password(c.password);
        // A config file brings its own broker line, so the list is built anew without --broker; a
        // case's own args would be lost here, and the rows with a config file have none.
        if (!c.config.empty())
            args = {"--config", config.path, "--username", "u"};
        if (!c.password.empty())
            args.insert(args.end(), {"--password-file", password.path});
        AgentOptions options;
        std::string error;
        EXPECT_FALSE(Parse(args, &options, &error)) << c.named;
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        EXPECT_EQ(error.find(c.secret), std::string::npos) << error;
    }
    // Quoted, a blank belongs to the value.
    TempFile config("broker = mqtt://b\nsite = \"my site\"\n");
    AgentOptions options;
    std::string error;
    ASSERT_TRUE(Parse({"--config", config.path}, &options, &error)) << error;
    EXPECT_EQ(options.site, "my site");
}

// Builds a report with just a MAC address and a name. The last byte tells devices apart: 1 gives
// 02:56:48:00:60:01, which the book files under the key 025648006001.
DeviceReport Report(uint8_t last, const char *name)
{
    // The braces zero the fields that are not set below, so a report is the same on each call.
    // snprintf then cuts a long name to the field and ends it with a NUL.
    DeviceReport report{};
    const uint8_t mac[6] = {0x02, 0x56, 0x48, 0x00, 0x60, last};
    std::copy(mac, mac + 6, report.mac);
    std::snprintf(report.name, sizeof report.name, "%s", name);
    return report;
}

TEST(RecordBook, RecordsFollowTheWatch)
{
    agent::RecordBook book;
    const discover::Device pump{Report(1, "Pump"), 1, 0};
    // An empty report has the address 00:00:00:00:00:00, which the book treats as having none;
    // there would be no key to file it under.
    const discover::Device anonymous{DeviceReport{}, 1, 0};
    book.Update({pump, anonymous}, {}, true, "2026-01-01T00:00:00.000Z", 100);
    ASSERT_EQ(book.Records().size(), 1u);  // no record without a MAC address
    book.Update({pump}, {}, true, "2026-01-01T00:00:30.000Z", 130);
    // The reference is used up to the next Update; after that the tests look the record up again,
    // as its state has changed.
    const agent::DeviceRecord &record = book.Records().at("025648006001");
    EXPECT_EQ(record.firstSeen, "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(record.lastSeen, "2026-01-01T00:00:30.000Z");

    const nlohmann::json object = nlohmann::json::parse(agent::RecordJson(record));
    EXPECT_EQ(object["name"], "Pump");
    EXPECT_EQ(object["mac"], "02:56:48:00:60:01");
    EXPECT_EQ(object["present"], true);
    EXPECT_EQ(object["first_seen"], "2026-01-01T00:00:00.000Z");

    // The device's departure arrives as an event, with the device missing from the found list. The
    // book marks the record as gone and keeps last_seen at 00:00:30, the last time it was found,
    // not 00:01:00, when it was missed.
    const discover::WatchEvent left{discover::WatchEventKind::Left, pump.report, pump.report};
    EXPECT_EQ(book.Update({}, {left}, true, "2026-01-01T00:01:00.000Z", 160), std::vector<std::string>{"025648006001"});
    EXPECT_FALSE(book.Records().at("025648006001").present);
    EXPECT_EQ(book.Records().at("025648006001").lastSeen, "2026-01-01T00:00:30.000Z");
    EXPECT_TRUE(book.Forget(200, 0).empty());   // 0: never
    EXPECT_TRUE(book.Forget(200, 100).empty()); // gone 70 s
    // The time gone counts from the last find at 130, not from the departure noticed at 160: at
    // 200 that is 70 s, at 230 exactly 100 s, and reaching the limit is enough. Forget returns the
    // keys it dropped.
    EXPECT_EQ(book.Forget(230, 100), std::vector<std::string>{"025648006001"});
    EXPECT_TRUE(book.Records().empty());
}

TEST(RecordBook, EachSearchPublishesWhatItFoundOrSawLeaveOnly)
{
    agent::RecordBook book;
    const discover::Device pump{Report(1, "Pump"), 1, 0}, valve{Report(2, "Valve"), 1, 0};
    const discover::WatchEvent left{discover::WatchEventKind::Left, valve.report, valve.report};
    const std::vector<std::string> both = {"025648006001", "025648006002"};
    // Update returns the keys whose records are to be published after this search, in key order
    // here. A device found again is among them even when nothing about it changed, because its
    // last_seen did.
    EXPECT_EQ(book.Update({pump, valve}, {}, true, "t1", 1), both);
    EXPECT_EQ(book.Update({pump}, {left}, true, "t2", 2), both);  // valve: once, as gone
    // The searches after: the departed record is not published again.
    for (double at = 3; at < 6; ++at)
        EXPECT_EQ(book.Update({pump}, {}, true, "t", at), std::vector<std::string>{"025648006001"});
}

TEST(RecordBook, NewDevicesBeyondTheLimitAreCountedNotRecorded)
{
    // The limit bounds how many records the book holds, whatever answers on the network. Of five
    // new devices the first two are recorded and the other three counted as refused.
    agent::RecordBook book(2);
    std::vector<discover::Device> found;
    for (uint8_t i = 1; i <= 5; ++i)
        found.push_back(discover::Device{Report(i, "Forged"), 1, 0});
    EXPECT_EQ(book.Update(found, {}, true, "t1", 1).size(), 2u);
    EXPECT_EQ(book.Records().size(), 2u);
    EXPECT_EQ(book.Refused(), 3u);
    EXPECT_EQ(book.Present(), 2u);
    // The recorded ones are still refreshed; the count is the search's.
    EXPECT_EQ(book.Update({found[0], found[4]}, {}, true, "t2", 2), std::vector<std::string>{"025648006001"});
    // Device 1 is known and refreshed, device 5 is new and refused. The count starts over with
    // each Update, so it is 1 here and not 4.
    EXPECT_EQ(book.Refused(), 1u);
}

TEST(RecordBook, RecordsReadBackAreTakenAndWhatLeftMeanwhileIsMarkedGone)
{
    // The payload as the agent itself would have published it, with present still true: it was
    // stored before the restart, and the book has to find out whether that still holds.
    const std::string stored = R"({"name": "Valve", "mac": "02:56:48:00:60:02", "first_seen": )"
                               R"("2026-01-01T00:00:00.000Z", "last_seen": "2026-01-01T00:10:00.000Z", "present": true})";
    const std::string big = std::string(R"({"name": ")") + std::string(5000, 'a') + R"(", "present": true})";
    struct Case {
        // mac is the key taken from the topic, checked apart from the payload: the row ending in x
        // has a good payload and is still refused.
        const char *mac, *payload;
        bool ok;
    } cases[] = {
        {"025648006002", stored.c_str(), true},
        {"025648006003", "not json", false},
        {"025648006003", "[1,2,3]", false},
        {"025648006003", "{}", false},
        {"025648006003", R"({"first_seen": "x", "last_seen": "x", "present": true})", false},
        {"025648006003", R"({"first_seen": "2026-01-01T00:00:00.000Z", "last_seen": )"
                         R"("2026-01-01T00:00:00.000Z", "present": "yes"})", false},
        {"02564800600x", stored.c_str(), false},
        {"025648006003", big.c_str(), false},
    };
    agent::RecordBook book;
    double wall = 0;
    // The wall clock at the moment of reading back, 30 s after the stored last_seen. Adopt needs
    // it next to the book's own clock, 1000, to convert between the two: 1000 - 30 = 970.
    ASSERT_TRUE(agent::ParseUtcText("2026-01-01T00:10:30.000Z", &wall));
    // One book takes the whole table, so the size check after the loop also shows that a refused
    // record leaves nothing behind.
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(book.Adopt(c.mac, c.payload, 1000, wall, &error), c.ok) << c.payload;
        EXPECT_EQ(error.empty(), c.ok) << c.payload;
    }
    ASSERT_EQ(book.Records().size(), 1u);
    EXPECT_EQ(book.Records().at("025648006002").lastSeenAt, 970);  // 30 s before, on the book's clock

    // Two complete searches miss it: gone, its fields as read back; an
    // incomplete search counts no miss.
    const discover::Device pump{Report(1, "Pump"), 1, 0};
    // No Left event is passed for the valve in these searches, so the book has to count the misses
    // of a record it read back by itself. t1 is the first miss, t2 is incomplete and does not
    // count, and t3 is the second, which marks it gone and publishes it once.
    EXPECT_EQ(book.Update({pump}, {}, true, "t1", 1001), std::vector<std::string>{"025648006001"});
    EXPECT_EQ(book.Update({pump}, {}, false, "t2", 1002), std::vector<std::string>{"025648006001"});
    EXPECT_EQ(book.Update({pump}, {}, true, "t3", 1003), (std::vector<std::string>{"025648006001", "025648006002"}));
    const nlohmann::json gone = nlohmann::json::parse(agent::RecordJson(book.Records().at("025648006002")));
    EXPECT_EQ(gone["present"], false);
    EXPECT_EQ(gone["name"], "Valve");
    EXPECT_EQ(gone["last_seen"], "2026-01-01T00:10:00.000Z");

    // A record read back that a search finds is the search's, first_seen kept.
    agent::RecordBook again;
    std::string error;
    ASSERT_TRUE(again.Adopt("025648006002", stored, 1000, wall, &error)) << error;
    const discover::Device valve{Report(2, "Valve"), 1, 0};
    again.Update({valve}, {}, true, "2026-01-01T00:11:00.000Z", 1001);
    const agent::DeviceRecord &found = again.Records().at("025648006002");
    EXPECT_EQ(found.firstSeen, "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(found.lastSeen, "2026-01-01T00:11:00.000Z");
    EXPECT_TRUE(found.readBack.empty());
}

TEST(Status, HeartbeatFieldsAndTheOfflineKinds)
{
    agent::StatusFacts facts;
    facts.version = "1.2.3";
    facts.adapters = {{"eth0", "198.18.60.1"}};
    facts.instance = agent::RandomInstance();
    facts.host = "site-host";
    facts.pid = 4242;
    facts.intervalSeconds = 30;
    facts.eventsDropped = 4;
    const std::string since = "2026-01-01T00:00:00.000Z", beat = "2026-01-01T00:05:00.000Z";
    // 16 hex digits write 64 bits. The value tells one running agent from another on the same
    // site, so two draws must differ.
    EXPECT_EQ(facts.instance.size(), 16u);
    EXPECT_EQ(facts.instance.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(facts.instance, agent::RandomInstance());

    const nlohmann::json before = nlohmann::json::parse(agent::StatusJson(facts, agent::StatusKind::Online, since, beat));
    // Before the first search the keys are present with null. They have to be there: reading a
    // missing key from a const json object with [] is not allowed.
    EXPECT_TRUE(before["last_search"].is_null());
    EXPECT_TRUE(before["last_search_complete"].is_null());
    facts.lastSearch = "2026-01-01T00:04:59.000Z";
    facts.lastSearchComplete = true;
    facts.devices = 7;
    const struct {
        agent::StatusKind kind;
        const char *state;
        // Going by the rows, an online status gives its start as since. A stopped one gives the
        // time of stopping as since and moves the start to online_since. A lost connection has the
        // start too, but null for since, as it states no time of the loss.
        nlohmann::json since, onlineSince, cause;
    } cases[] = {
        {agent::StatusKind::Online, "online", since, nullptr, nullptr},
        {agent::StatusKind::ConnectionLost, "offline", nullptr, since, "connection lost"},
        {agent::StatusKind::Stopped, "offline", beat, since, "stopped"},
    };
    for (const auto &c : cases) {
        const nlohmann::json status = nlohmann::json::parse(agent::StatusJson(facts, c.kind, since, beat));
        EXPECT_EQ(status["state"], c.state);
        EXPECT_EQ(status["since"], c.since) << c.state;
        // online_since and cause may be left out, so they are read with value(), which gives null
        // for a missing key.
        EXPECT_EQ(status.value("online_since", nlohmann::json()), c.onlineSince) << c.state;
        EXPECT_EQ(status.value("cause", nlohmann::json()), c.cause) << c.state;
        EXPECT_EQ(status["version"], "1.2.3");
        EXPECT_EQ(status["adapters"][0]["address"], "198.18.60.1");
        EXPECT_EQ(status["events_dropped"], 4);
        EXPECT_EQ(status["heartbeat"], beat);
        EXPECT_EQ(status["last_search"], "2026-01-01T00:04:59.000Z");
        EXPECT_EQ(status["last_search_complete"], true);
        EXPECT_EQ(status["devices"], 7);
        EXPECT_EQ(status["interval"], 30.0);
        EXPECT_EQ(status["instance"], facts.instance);
        EXPECT_EQ(status["host"], "site-host");
        EXPECT_EQ(status["pid"], 4242);
        // The text is read back the way another agent would read it, which ties the writer and
        // ParseStatusOwner to the same field names.
        agent::StatusOwner owner;
        ASSERT_TRUE(agent::ParseStatusOwner(status.dump(), &owner));
        EXPECT_EQ(owner.online, c.kind == agent::StatusKind::Online);
        EXPECT_EQ(owner.instance, facts.instance);
    }
    agent::StatusOwner owner;
    // The last two are an empty text and a bare JSON string. A JSON value that is no object is
    // refused like text that is no JSON.
    for (const char *bad : {"x", "[]", "", "\"online\""})
        EXPECT_FALSE(agent::ParseStatusOwner(bad, &owner)) << bad;
}

TEST(Status, AnotherAgentsWordsAreShownByTheTextRule)
{
    // Whoever holds the site's login writes its status: a clear screen, a
    // right-to-left override and bytes that are not UTF-8.
    agent::StatusOwner owner;
    ASSERT_TRUE(agent::ParseStatusOwner(
        R"({"state": "online", "instance": "\u001b[2J", "host": "h\u202eost\u0085", "pid": 7})", &owner));
    // Added after parsing, because the JSON parser refuses text that is not UTF-8. The text rule
    // reads the stray byte as U+00FF and shows it as C3 BF, while controls and the override become
    // visible escapes.
    owner.instance += "\xFF";
    const std::string text = agent::TakeoverText(owner, 2);
    EXPECT_NE(text.find("(instance \\x1B[2J\xC3\xBF, host h\\u{202E}ost\\x85, pid 7)"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_NE(text.find("(takeover 2 of 3)"), std::string::npos) << text;
}

TEST(Queue, FewEventsInFlightSoThatTheNewestAreKept)
{
    const struct {
        // Half the queue, rounded down, but at least 1 and at most 20: 3 gives 1, 10 gives 5, and
        // 10000 would give 5000 and is held at 20.
        uint32_t queue, inFlight;
    } cases[] = {{1, 1}, {2, 1}, {3, 1}, {10, 5}, {40, 20}, {10000, 20}};
    for (const auto &c : cases)
        EXPECT_EQ(agent::InFlightEvents(c.queue), c.inFlight) << c.queue;
}

TEST(Reconnect, CapIsHalfTheIntervalWithinOneToThirtySeconds)
{
    const struct {
        // Half of 1 is 0.5 and is raised to 1, 5 gives 2.5 without rounding, and half a day's
        // 86400 is cut to 30.
        double interval, cap;
    } cases[] = {{1, 1}, {2, 1}, {5, 2.5}, {30, 15}, {60, 30}, {86400, 30}};
    for (const auto &c : cases)
        EXPECT_EQ(agent::ReconnectCapSeconds(c.interval), c.cap) << c.interval;
}

TEST(Reconnect, WaitsDoubleFromTheAttemptsStartsAndStartOverAfterAConnection)
{
    // An interval of 30 gives a cap of 15, so the waits go 1, 2, 4, 8 and then 15 where doubling
    // would give 16.
    agent::ReconnectSchedule schedule(agent::ReconnectCapSeconds(30));
    std::vector<double> waits;
    double start = 100;
    for (int attempt = 0; attempt < 6; ++attempt) {
        // Next takes the time an attempt starts and returns when the following one may start. Each
        // attempt here starts exactly when allowed, so the differences are the waits themselves.
        const double next = schedule.Next(start);
        waits.push_back(next - start);
        start = next;
    }
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 15, 15}));
    // An attempt that hung past its wait is followed at once.
    EXPECT_EQ(schedule.AttemptLimit(), 15);
    EXPECT_LE(schedule.Next(start), start + schedule.AttemptLimit());
    // A connection puts the wait back to 1 s, so the next loss is answered quickly however long
    // the last one took.
    schedule.Connected();
    EXPECT_EQ(schedule.Next(500), 501);

    // A short interval: an attempt each second, each given up after 2 s.
    agent::ReconnectSchedule quick(agent::ReconnectCapSeconds(2));
    // The cap is 1 here, so the wait never doubles. The attempt limit does not follow the cap down
    // and stays at 2, which gives a slow handshake more time than the pause between attempts.
    EXPECT_EQ(quick.Next(0), 1);
    EXPECT_EQ(quick.Next(1), 2);
    EXPECT_EQ(quick.AttemptLimit(), 2);
}

}  // namespace
