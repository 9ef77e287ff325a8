/*
 * Drives the agent's metrics through a fixed history and checks the page that Prometheus would
 * read, line by line and with promtool. The Metrics_ functions take no object, so their state is
 * shared by the process; RunSite therefore begins with Metrics_Init, and Metrics_Text is read
 * after it. The remaining tests check how a search's flags become an outcome and which listening
 * addresses the options accept.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "agent.h"
#include "metrics.h"

namespace {

using agent::SearchOutcome;

// A site's agent after three searches, some events and a reconnection.
void RunSite(const std::string &site)
{
    agent::Metrics_Init(site);
    agent::Metrics_BrokerConnection(true);
    // The arguments are the outcome, the duration in seconds, the number of devices and the
    // receive backlog in bytes.
    agent::Metrics_SearchDone(SearchOutcome::Complete, 1.2, 3, 0);
    agent::Metrics_EventPublished();
    agent::Metrics_EventPublished();
    agent::Metrics_BrokerConnection(false);
    agent::Metrics_EventsDropped(5);
    agent::Metrics_RecordRefused();
    agent::Metrics_SearchDone(SearchOutcome::Incomplete, 0.8, 3, 0);
    // Connected, lost, connected again: this counts as one reconnect, since the first connection
    // is none. The connected gauge ends at 1.
    agent::Metrics_BrokerConnection(true);
    // The last search sets the gauges, so the page shows 2 devices and a backlog of 4096, whatever
    // the searches before it reported.
    agent::Metrics_SearchDone(SearchOutcome::TimedOut, 120, 2, 4096);
}

// Compares whole lines. A plain search for the text would also accept a value of 20 where 2 is
// expected.
bool HasLine(const std::string &text, const std::string &line)
{
    std::istringstream lines(text);
    for (std::string each; std::getline(lines, each);)
        if (each == line)
            return true;
    return false;
}

TEST(Metrics, NamesTypesLabelsAndValues)
{
    RunSite("north");
    const std::string page = agent::Metrics_Text();
    // Histogram buckets are cumulative and include their bound. Of the durations 0.8, 1.2 and 120,
    // one is within 1, two are within 1.5 and all three are within 120.
    const char *expected[] = {
        "# TYPE varnholt_agent_devices gauge",
        "varnholt_agent_devices{site=\"north\"} 2",
        "# TYPE varnholt_agent_searches_total counter",
        "varnholt_agent_searches_total{site=\"north\",outcome=\"complete\"} 1",
        "varnholt_agent_searches_total{site=\"north\",outcome=\"incomplete\"} 1",
        "varnholt_agent_searches_total{site=\"north\",outcome=\"timed_out\"} 1",
        "# TYPE varnholt_agent_search_duration_seconds histogram",
        "varnholt_agent_search_duration_seconds_count{site=\"north\"} 3",
        "varnholt_agent_search_duration_seconds_bucket{site=\"north\",le=\"1\"} 1",
        "varnholt_agent_search_duration_seconds_bucket{site=\"north\",le=\"1.5\"} 2",
        "varnholt_agent_search_duration_seconds_bucket{site=\"north\",le=\"120\"} 3",
        "# TYPE varnholt_agent_receive_backlog_bytes gauge",
        "varnholt_agent_receive_backlog_bytes{site=\"north\"} 4096",
        "# TYPE varnholt_agent_events_published_total counter",
        "varnholt_agent_events_published_total{site=\"north\"} 2",
        "# TYPE varnholt_agent_events_dropped_total counter",
        "varnholt_agent_events_dropped_total{site=\"north\"} 5",
        "# TYPE varnholt_agent_records_refused_total counter",
        "varnholt_agent_records_refused_total{site=\"north\"} 1",
        "# TYPE varnholt_agent_broker_connected gauge",
        "varnholt_agent_broker_connected{site=\"north\"} 1",
        "# TYPE varnholt_agent_broker_reconnects_total counter",
        "varnholt_agent_broker_reconnects_total{site=\"north\"} 1",
    };
    for (const char *line : expected)
        EXPECT_TRUE(HasLine(page, line)) << line << "\n" << page;
}

// Prometheus' own check of the page (its format and its naming rules),
// also with a site whose name needs escaping in a label.
TEST(Metrics, PromtoolAcceptsThePage)
{
    if (std::string(VARNHOLT_PROMTOOL).empty())
        GTEST_SKIP() << "promtool is not installed (the prometheus package, scripts/install-deps.sh)";
    const struct {
        const char *site;
        // The label as the page must write it, with quote, backslash and line feed escaped and
        // UTF-8 bytes left alone. An unescaped line feed would cut the sample in two. The last
        // name is split into two literals because the e would otherwise be read as part of the hex
        // escape before it.
        const char *label;
    } cases[] = {
        {"north", "site=\"north\""},
        {"Halle \"A\"\\\n2", "site=\"Halle \\\"A\\\"\\\\\\n2\""},
        {"Nord-Stra\xc3\x9f" "e 3", "site=\"Nord-Stra\xc3\x9f" "e 3\""},
    };
    for (const auto &c : cases) {
        RunSite(c.site);
        const std::string page = agent::Metrics_Text();
        EXPECT_TRUE(HasLine(page, std::string("varnholt_agent_devices{") + c.label + "} 2")) << page;
        const std::string path = testing::TempDir() + "agent_metrics_page";
        std::ofstream(path) << page;
        // The tool reads the page from standard input, and 2>&1 puts its error output into the
        // pipe too, so that said holds both.
        const std::string command = std::string(VARNHOLT_PROMTOOL) + " check metrics < " + path + " 2>&1";
        FILE *check = popen(command.c_str(), "r");
        ASSERT_NE(check, nullptr);
        std::string said;
        char buffer[512];
        // Read to the end before pclose, or the tool could be cut off or block while it still
        // writes.
        while (std::fgets(buffer, sizeof buffer, check) != nullptr)
            said += buffer;
        EXPECT_EQ(pclose(check), 0) << said << page;
        // An exit status of 0 is not enough: a remark on a metric's name or help text fails the
        // test as well.
        EXPECT_EQ(said, "") << page;
        std::remove(path.c_str());
    }
}

TEST(Metrics, SearchOutcomes)
{
    const struct {
        bool timedOut, complete;
        // complete decides first. timedOut matters just for a search that is not complete, where
        // it separates TimedOut from Incomplete.
        SearchOutcome outcome;
    } cases[] = {
        {false, true, SearchOutcome::Complete},
        {true, true, SearchOutcome::Complete},  // no quiet rule: the whole timeout, its end quiet
        {false, false, SearchOutcome::Incomplete},
        {true, false, SearchOutcome::TimedOut},
    };
    for (const auto &c : cases)
        EXPECT_EQ(agent::SearchOutcomeOf(c.timedOut, c.complete), c.outcome) << c.timedOut << c.complete;
}

TEST(Metrics, AddressOption)
{
    // Accepted are a numeric IPv4 address or an IPv6 address in brackets, then a port from 1 to
    // 65535 in plain digits. Without brackets the last colon of ::1:9464 could belong to the
    // address. Names, signs, trailing letters and lists are refused.
    const struct {
        const char *text;
        bool ok;
    } cases[] = {
        {"127.0.0.1:9464", true},
        {"[::1]:9464", true},
        {"0.0.0.0:1", true},
        {"198.18.0.1:65535", true},
        {"127.0.0.1", false},
        {"127.0.0.1:0", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:09464x", false},
        {"127.0.0.1:9464s", false},  // the server would read TLS into it
        {"127.0.0.1:9464,0.0.0.0:80", false},
        {"localhost:9464", false},
        {"::1:9464", false},
        {"[::1]", false},
        {":9464", false},
        {"1.2.3:80", false},
        {"127.0.0.1:+80", false},
        {"", false},
    };
    for (const auto &c : cases) {
        agent::AgentOptions options;
        std::string error;
        EXPECT_EQ(agent::ParseAgentArguments({"--broker", "mqtt://b", "--metrics", c.text}, nullptr, "h", &options,
                                             &error),
                  c.ok)
            << c.text << ": " << error;
        // An accepted address is kept as it was written; a refusal has to name the option, so that
        // the user can find it.
        if (c.ok)
            EXPECT_EQ(options.metrics, c.text);
        else
            EXPECT_NE(error.find("--metrics"), std::string::npos) << c.text << ": " << error;
    }

    // Off by default; the config file takes it as the command line does
    // (in quotes, as it reads an unquoted "[" as the start of a list).
    agent::AgentOptions options;
    std::string error;
    ASSERT_TRUE(agent::ParseAgentArguments({"--broker", "mqtt://b"}, nullptr, "h", &options, &error)) << error;
    EXPECT_EQ(options.metrics, "");
    const std::string path = testing::TempDir() + "agent_metrics_config";
    // The same table again through the config file, so that both ways in accept and refuse alike.
    for (const auto &c : cases) {
        // Opening the stream empties the file first, so each round reads its own two lines and
        // nothing from the row before.
        std::ofstream(path) << "broker = mqtt://b\nmetrics = \"" << c.text << "\"\n";
        EXPECT_EQ(agent::ParseAgentArguments({"--config", path}, nullptr, "h", &options, &error), c.ok)
            << c.text << ": " << error;
    }
    std::ofstream(path) << "broker = mqtt://b\nmetrics = 127.0.0.1:9464\n";  // as the shipped file has it
    ASSERT_TRUE(agent::ParseAgentArguments({"--config", path}, nullptr, "h", &options, &error)) << error;
    EXPECT_EQ(options.metrics, "127.0.0.1:9464");
    std::remove(path.c_str());
}

}  // namespace
