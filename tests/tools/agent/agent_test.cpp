#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent.h"

namespace {

using agent::AgentOptions;

bool Parse(const std::vector<std::string> &args, AgentOptions *options, std::string *error,
           const char *environment = nullptr)
{
    return agent::ParseAgentArguments(args, environment, "host-1", options, error);
}

TEST(AgentOptions, BrokerAddresses)
{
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
        if (c.ok) {
            EXPECT_EQ(broker.host, c.host) << c.text;
            EXPECT_EQ(broker.port, c.port) << c.text;
            EXPECT_EQ(broker.tls, c.tls) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(AgentOptions, SitesAreOneTopicLevel)
{
    for (const char *bad : {"", "a/b", "a+", "#", "+"}) {
        AgentOptions options;
        std::string error;
        EXPECT_FALSE(Parse({"--broker", "mqtt://b", "--site", bad}, &options, &error)) << bad;
    }
    AgentOptions options;
    std::string error;
    ASSERT_TRUE(Parse({"--broker", "mqtt://b"}, &options, &error)) << error;
    EXPECT_EQ(options.site, "host-1");  // the host name by default
    EXPECT_EQ(agent::StatusTopic(options), "varnholt/host-1/status");
    EXPECT_EQ(agent::DeviceTopic(options, "025648000001"), "varnholt/host-1/devices/025648000001");
    EXPECT_EQ(agent::EventsTopic(options), "varnholt/host-1/events");
}

// A temporary file that is removed again.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &text) : path(testing::TempDir() + "agent_test_file")
    {
        std::ofstream(path) << text;
    }
    ~TempFile() { std::remove(path.c_str()); }
};

TEST(AgentOptions, PasswordFromFileOrEnvironmentOnly)
{
    TempFile secret("s3cret-line\r\nsecond line\n");
    AgentOptions options;
    std::string error;
    ASSERT_TRUE(Parse({"--broker", "mqtt://b", "--username", "u", "--password-file", secret.path}, &options, &error,
                      "from-env"))
        << error;
    EXPECT_EQ(options.password, "s3cret-line");  // the file wins, its first line without CR
    ASSERT_TRUE(Parse({"--broker", "mqtt://b", "--username", "u"}, &options, &error, "from-env")) << error;
    EXPECT_EQ(options.password, "from-env");

    // No option takes a password, and the refusal does not repeat it.
    EXPECT_FALSE(Parse({"--broker", "mqtt://b", "--password", "hunter2"}, &options, &error));
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    TempFile config("broker = mqtt://b\npassword = hunter2\n");
    EXPECT_FALSE(Parse({"--config", config.path}, &options, &error));
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
}

TEST(AgentOptions, ConfigFileTakesTheSameNames)
{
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
    EXPECT_EQ(options.watch.watchSeconds, 7.0);
    EXPECT_EQ(options.keepAliveSeconds, 20u);
    EXPECT_EQ(options.watch.port, 10005);
}

TEST(AgentOptions, AdaptersChosenOnTheCommandLineOrInTheConfigFile)
{
    TempFile config("broker = mqtt://b\nexclude = eth1\nexclude = wg0\nadapter = eth0\n");
    AgentOptions options;
    std::string error;
    ASSERT_TRUE(Parse({"--config", config.path}, &options, &error)) << error;
    EXPECT_EQ(options.watch.adapters.only, std::vector<std::string>({"eth0"}));
    EXPECT_EQ(options.watch.adapters.excluded, std::vector<std::string>({"eth1", "wg0"}));
    ASSERT_TRUE(Parse({"--broker", "mqtt://b", "--exclude", "uplink", "--exclude", "wg0"}, &options, &error)) << error;
    EXPECT_TRUE(options.watch.adapters.only.empty());
    EXPECT_EQ(options.watch.adapters.excluded, std::vector<std::string>({"uplink", "wg0"}));
    // One name an occurrence: a second word is no name.
    EXPECT_FALSE(Parse({"--broker", "mqtt://b", "--exclude", "a", "b"}, &options, &error));
}

TEST(AgentOptions, Refusals)
{
    const std::vector<std::vector<std::string>> cases = {
        {},                                                         // no broker
        {"--broker", "mqtt://b", "--cafile", "ca.crt"},             // TLS files without mqtts
        {"--broker", "mqtts://b", "--cert", "c.crt"},               // a certificate without its key
        {"--broker", "mqtt://b", "--topic", "a/#"},                 // a wildcard in the base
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
    EXPECT_FALSE(Parse({"--broker", "mqtt://b"}, &options, &error, "pw")) << "a password without a user";
}

DeviceReport Report(uint8_t last, const char *name)
{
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
    const discover::Device anonymous{DeviceReport{}, 1, 0};
    book.Update({pump, anonymous}, {}, "2026-01-01T00:00:00.000Z", 100);
    ASSERT_EQ(book.Records().size(), 1u);  // no record without a MAC address
    book.Update({pump}, {}, "2026-01-01T00:00:30.000Z", 130);
    const agent::DeviceRecord &record = book.Records().at("025648006001");
    EXPECT_EQ(record.firstSeen, "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(record.lastSeen, "2026-01-01T00:00:30.000Z");

    const nlohmann::json object = nlohmann::json::parse(agent::RecordJson(record));
    EXPECT_EQ(object["name"], "Pump");
    EXPECT_EQ(object["mac"], "02:56:48:00:60:01");
    EXPECT_EQ(object["present"], true);
    EXPECT_EQ(object["first_seen"], "2026-01-01T00:00:00.000Z");

    const discover::WatchEvent left{discover::WatchEventKind::Left, pump.report, pump.report};
    book.Update({}, {left}, "2026-01-01T00:01:00.000Z", 160);
    EXPECT_FALSE(book.Records().at("025648006001").present);
    EXPECT_EQ(book.Records().at("025648006001").lastSeen, "2026-01-01T00:00:30.000Z");
    EXPECT_TRUE(book.Forget(200, 0).empty());   // 0: never
    EXPECT_TRUE(book.Forget(200, 100).empty()); // gone 70 s
    EXPECT_EQ(book.Forget(230, 100), std::vector<std::string>{"025648006001"});
    EXPECT_TRUE(book.Records().empty());
}

TEST(Status, OnlineAndOffline)
{
    const nlohmann::json online =
        nlohmann::json::parse(agent::StatusJson(true, "1.2.3", {{"eth0", "198.18.60.1"}}, "2026-01-01T00:00:00.000Z", 4));
    EXPECT_EQ(online["state"], "online");
    EXPECT_EQ(online["version"], "1.2.3");
    EXPECT_EQ(online["adapters"][0]["address"], "198.18.60.1");
    EXPECT_EQ(online["events_dropped"], 4);
    EXPECT_EQ(nlohmann::json::parse(agent::StatusJson(false, "1", {}, "", 0))["state"], "offline");
}

TEST(Queue, FewEventsInFlightSoThatTheNewestAreKept)
{
    const struct {
        uint32_t queue, inFlight;
    } cases[] = {{1, 1}, {2, 1}, {3, 1}, {10, 5}, {40, 20}, {10000, 20}};
    for (const auto &c : cases)
        EXPECT_EQ(agent::InFlightEvents(c.queue), c.inFlight) << c.queue;
}

TEST(Reconnect, CapIsHalfTheIntervalWithinOneToThirtySeconds)
{
    const struct {
        double interval, cap;
    } cases[] = {{1, 1}, {2, 1}, {5, 2.5}, {30, 15}, {60, 30}, {86400, 30}};
    for (const auto &c : cases)
        EXPECT_EQ(agent::ReconnectCapSeconds(c.interval), c.cap) << c.interval;
}

TEST(Reconnect, WaitsDoubleFromTheAttemptsStartsAndStartOverAfterAConnection)
{
    agent::ReconnectSchedule schedule(agent::ReconnectCapSeconds(30));
    std::vector<double> waits;
    double start = 100;
    for (int attempt = 0; attempt < 6; ++attempt) {
        const double next = schedule.Next(start);
        waits.push_back(next - start);
        start = next;
    }
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 15, 15}));
    // An attempt that hung past its wait is followed at once.
    EXPECT_EQ(schedule.AttemptLimit(), 15);
    EXPECT_LE(schedule.Next(start), start + schedule.AttemptLimit());
    schedule.Connected();
    EXPECT_EQ(schedule.Next(500), 501);

    // A short interval: an attempt each second, each given up after 2 s.
    agent::ReconnectSchedule quick(agent::ReconnectCapSeconds(2));
    EXPECT_EQ(quick.Next(0), 1);
    EXPECT_EQ(quick.Next(1), 2);
    EXPECT_EQ(quick.AttemptLimit(), 2);
}

}  // namespace
