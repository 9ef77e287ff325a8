// varnholt-agent: the watch of this machine's networks, published to an
// MQTT broker (agent.h for the topics, mqtt_link.h for the delivery).
// Each search refreshes the site's device records; what the watch says
// goes out as events and, as JSON lines, on standard output.
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "agent.h"
#include "console.h"
#include "mqtt_link.h"
#include "output.h"
#include "platform.h"
#include "session.h"

const char ProgramName[] = "varnholt-agent";

namespace {

discover::WallTime NowUtc()
{
    const auto at = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return discover::WallTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                              parts.tm_min,         parts.tm_sec,     static_cast<int>(ms < 0 ? 0 : ms)};
}

std::string NowText() { return discover::UtcTimeText(NowUtc()); }

double Seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

std::string HostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

struct Agent {
    agent::AgentOptions options;
    agent::MqttLink link;
    agent::RecordBook book;
    std::vector<discover::AdapterAddress> adapters;
    std::string since;
    uint64_t droppedSaid = 0;

    std::string Status(bool online)
    {
        return agent::StatusJson(online, VARNHOLT_TOOL_VERSION, adapters, since, link.Dropped());
    }

    // The connection's news and the queue's overflow, on standard error
    // (the link's thread hands the broker what is due).
    void Service()
    {
        const std::string notice = link.TakeNotice();
        if (!notice.empty())
            PrintError(notice);
        const uint64_t dropped = link.Dropped();
        if (dropped != droppedSaid) {
            PrintError("the event queue is full (" + std::to_string(options.queueSize) + "): " +
                       std::to_string(dropped) + " events dropped so far");
            droppedSaid = dropped;
            link.PublishRetained(agent::StatusTopic(options), Status(true));
        }
    }

    void WaitUntil(Clock::time_point until)
    {
        while (!interrupted && Clock::now() < until) {
            Service();
            std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), ProgressInterval));
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    Agent agent;
    std::string error;
    if (!agent::ParseAgentArguments(args, std::getenv("VARNHOLT_MQTT_PASSWORD"), HostName(), &agent.options,
                                    &error)) {
        PrintError(error);
        std::fprintf(stderr, "Try '%s --help'.\n", ProgramName);
        return discover::ExitUsage;
    }
    const agent::AgentOptions &options = agent.options;
    if (options.help) {
        std::fputs(agent::AgentUsage().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s %s\n", ProgramName, VARNHOLT_TOOL_VERSION);
        return 0;
    }
    if (!Platform_StartSockets(&error)) {
        PrintError(error);
        return discover::ExitNetwork;
    }
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    std::signal(SIGPIPE, SIG_IGN);
    agent.since = NowText();
    if (Platform_ListAdapters(&agent.adapters) &&
        !discover::CheckAdapterChoice(options.watch.adapters, agent.adapters, &error)) {
        PrintError(error);
        return discover::ExitUsage;
    }
    if (!agent.link.Open(options, agent.Status(false), &error)) {
        PrintError(error);
        return discover::ExitUsage;
    }
    agent.link.PublishRetained(agent::StatusTopic(options), agent.Status(true));
    Progress progress = {false, 0};
    const discover::SearchRule rule = discover::SearchRule_From(options.watch);
    const auto interval = std::chrono::milliseconds(static_cast<int64_t>(options.intervalSeconds * 1000.0 + 0.5));
    discover::WatchList known;
    Instance instance;
    std::string lastFailure;
    int status = discover::ExitOk;
    while (!interrupted) {
        const Clock::time_point started = Clock::now();
        agent.Service();
        // A new list of adapters needs a new instance (its sockets are
        // fixed when it is made), and a new status.
        std::vector<discover::AdapterAddress> adapters;
        if (Platform_ListAdapters(&adapters) && !discover::SameAdapters(agent.adapters, adapters)) {
            PrintError(discover::AdaptersChangedText(agent.adapters, adapters));
            agent.adapters = adapters;
            Instance_Close(&instance);
            agent.link.PublishRetained(agent::StatusTopic(options), agent.Status(true));
        }
        if (instance.handle == nullptr && !Instance_Open(&instance, options.watch.port, options.watch.adapters, &error)) {
            if (error != lastFailure)
                PrintError(discover::WatchRetryText(error, options.intervalSeconds));
            lastFailure = error;
            agent.WaitUntil(started + interval);
            continue;
        }
        lastFailure.clear();
        if (Instance_Request(&instance, std::string()) != VARNHOLT_OK) {
            Instance_Close(&instance);
            agent.WaitUntil(started + interval);
            continue;
        }
        const SearchEnd end = Collect(instance.state.get(), rule, options.watch.port, &progress);
        if (end.interrupted)
            break;
        const bool complete =
            discover::Search_Complete(rule, end.state, end.atMs, end.lastReportMs, end.queuedBytes > 0);
        const SearchResult result = TakeResult(instance.state.get());
        if (result.sendFailures != 0)
            Instance_Close(&instance);  // made again before the next search
        const std::vector<discover::WatchEvent> events =
            discover::WatchList_Update(&known, result.devices, complete && result.sendFailures == 0);
        // The events' time is the search's end, as the records' last_seen.
        const discover::WallTime utc = NowUtc();
        const std::string now = discover::UtcTimeText(utc);
        std::string lines;
        for (const discover::WatchEvent &event : events) {
            std::string line = discover::FormatWatchJson(event, utc);
            lines += line;
            line.pop_back();
            agent.link.QueueEvent(line);
        }
        if (!lines.empty() && !WriteOutput(lines)) {
            // A failure, so that a service manager starts the agent again.
            status = discover::ExitOutput;
            break;
        }
        agent.book.Update(result.devices, events, now, Seconds());
        for (const auto &entry : agent.book.Records())
            agent.link.PublishRetained(agent::DeviceTopic(options, entry.first), agent::RecordJson(entry.second));
        for (const std::string &mac : agent.book.Forget(Seconds(), options.forgetAfterSeconds))
            agent.link.PublishRetained(agent::DeviceTopic(options, mac), std::string());
        agent.WaitUntil(started + interval);
    }
    Instance_Close(&instance);
    agent.link.Close(agent.Status(false));
    Platform_StopSockets();
    return status;
}
