// varnholt-agent: the watch of this machine's networks, published to an
// MQTT broker (agent.h for the topics, mqtt_link.h for the delivery).
// Each search refreshes the site's device records; what the watch says
// goes out as events and, as JSON lines, on standard output.
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "agent.h"
#include "console.h"
#include "metrics.h"
#include "mqtt_link.h"
#include "output.h"
#include "platform.h"
#include "session.h"
#include "text.h"

const char ProgramName[] = "varnholt-agent";

namespace {

// Meaningful only as a difference between two readings: the record book stores one at each
// sighting and subtracts it from a later one in Forget.
double Seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

double WallSeconds() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::string HostName()
{
    // One byte longer than the size passed on, and zeroed, so that a name that fills the buffer
    // still ends in a null.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

// A new cause said at once, the same again at most once a minute.
constexpr double RepeatSaySeconds = 60.0;

struct Agent {
    agent::AgentOptions options;
    agent::MqttLink link;
    agent::RecordBook book;
    agent::StatusFacts facts;
    uint64_t droppedSaid = 0;
    uint64_t refusedSaid = 0;
    double refusedSaidAt = -RepeatSaySeconds;

    // The connection's news, the queue's overflow and the records read
    // back, on standard error (the link's thread hands the broker what is due).
    void Service()
    {
        for (const std::string &notice : link.TakeNotices())
            PrintError(notice);
        const uint64_t dropped = link.Dropped();
        if (dropped != droppedSaid) {
            PrintError("the event queue is full (" + std::to_string(options.queueSize) + "): " +
                       std::to_string(dropped) + " events dropped so far");
            droppedSaid = dropped;
            link.PublishStatus(facts);
        }
        std::vector<std::pair<std::string, std::string>> readBack;
        if (link.TakeReadBack(&readBack))
            Adopt(readBack);
    }

    // The records of a run before: what left meanwhile is marked gone
    // after the searches that miss it.
    void Adopt(const std::vector<std::pair<std::string, std::string>> &records)
    {
        size_t taken = 0;
        for (const auto &record : records) {
            std::string error;
            if (book.Adopt(record.first, record.second, Seconds(), WallSeconds(), &error))
                ++taken;
            else
                PrintError("a record read back from the broker is skipped: " +
                           TerminalText(agent::DeviceTopic(options, record.first)) + ": " + error);
        }
        PrintError("read back " + std::to_string(taken) + " records of this site from the broker");
    }

    void SayRefused()
    {
        const uint64_t refused = book.Refused();
        if (refused == 0 || (refused == refusedSaid && Seconds() - refusedSaidAt < RepeatSaySeconds))
            return;
        PrintError(std::to_string(refused) + " new devices found beyond --max-devices (" +
                   std::to_string(options.maxDevices) + "): counted, not published");
        refusedSaid = refused;
        refusedSaidAt = Seconds();
    }

    bool TakenOver() { return link.Takeovers() >= agent::TakeoverLimit; }

    void WaitUntil(Clock::time_point until)
    {
        while (!interrupted && !TakenOver() && Clock::now() < until) {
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
    // libmosquitto takes each packet from the broker into one allocation of
    // the size its header declares (up to 256 MB) and bounds none for a
    // client: the process's data is bounded instead, so that such a packet
    // fails its allocation and costs only the connection.
    // (Not under a sanitizer, whose shadow memory alone is terabytes.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlimit data = {agent::DataBytes(options), agent::DataBytes(options)};
    rlimit now{};
    if (getrlimit(RLIMIT_DATA, &now) == 0 && (now.rlim_max == RLIM_INFINITY || now.rlim_max > data.rlim_max))
        setrlimit(RLIMIT_DATA, &data);
#endif
    if (!agent::CheckTlsFiles(options, &error)) {
        PrintError(error);
        return discover::ExitUsage;
    }
    if (!options.metrics.empty() && !agent::Metrics_Start(options.metrics, options.site, &error)) {
        PrintError(error);
        return discover::ExitUsage;
    }
    if (!Platform_StartSockets(&error)) {
        PrintError(error);
        return discover::ExitNetwork;
    }
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    std::signal(SIGPIPE, SIG_IGN);
    agent.book = agent::RecordBook(options.maxDevices);
    agent.facts.version = VARNHOLT_TOOL_VERSION;
    agent.facts.instance = agent::RandomInstance();
    agent.facts.host = HostName();
    agent.facts.pid = static_cast<long>(getpid());
    agent.facts.intervalSeconds = options.intervalSeconds;
    if (Platform_ListAdapters(&agent.facts.adapters) &&
        !discover::CheckAdapterChoice(options.watch.adapters, agent.facts.adapters, &error)) {
        PrintError(error);
        return discover::ExitUsage;
    }
    if (!agent.link.Open(options, agent.facts, &error)) {
        PrintError(error);
        return discover::ExitUsage;
    }
    Progress progress = {false, 0};
    const discover::SearchRule rule = discover::SearchRule_From(options.watch);
    const auto interval = std::chrono::milliseconds(static_cast<int64_t>(options.intervalSeconds * 1000.0 + 0.5));
    discover::WatchList known;
    Instance instance;
    std::string lastFailure;
    SearchNotes notes;
    int status = discover::ExitOk;
    while (!interrupted && !agent.TakenOver()) {
        const Clock::time_point started = Clock::now();
        agent.Service();
        // A new list of adapters needs a new instance (its sockets are
        // fixed when it is made), and a new status.
        std::vector<discover::AdapterAddress> adapters;
        if (Platform_ListAdapters(&adapters) && !discover::SameAdapters(agent.facts.adapters, adapters)) {
            PrintError(discover::AdaptersChangedText(agent.facts.adapters, adapters));
            agent.facts.adapters = adapters;
            Instance_Close(&instance);
            agent.link.PublishStatus(agent.facts);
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
        SearchNotes_Say(&notes, options.watch, !complete, end, result);
        if (result.sendFailures != 0)
            Instance_Close(&instance);  // made again before the next search
        // A search counts toward the misses when it ended complete and every
        // request went out.
        const bool counted = complete && result.sendFailures == 0;
        const std::vector<discover::WatchEvent> events = discover::WatchList_Update(&known, result.devices, counted);
        agent::Metrics_SearchDone(agent::SearchOutcomeOf(end.state == discover::SearchState::TimedOut, counted),
                                  end.atMs / 1000.0, known.devices.size(), end.queuedBytes);
        // The events' time is the search's end, as the records' last_seen.
        const discover::WallTime utc = agent::NowUtc();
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
        // Only what this search found or saw leave: a departed device's
        // record stays as it is until it is forgotten.
        for (const std::string &mac : agent.book.Update(result.devices, events, counted, now, Seconds()))
            agent.link.PublishRetained(agent::DeviceTopic(options, mac), agent::RecordJson(agent.book.Records().at(mac)));
        agent.SayRefused();
        for (const std::string &mac : agent.book.Forget(Seconds(), options.forgetAfterSeconds))
            agent.link.PublishRetained(agent::DeviceTopic(options, mac), std::string());
        agent.facts.lastSearch = now;
        agent.facts.lastSearchComplete = counted;
        agent.facts.devices = agent.book.Present();
        agent.link.PublishStatus(agent.facts);
        agent.WaitUntil(started + interval);
    }
    Instance_Close(&instance);
    if (agent.TakenOver()) {
        agent.Service();
        PrintError("another agent keeps taking this site's session over: ending (status " +
                   std::to_string(agent::ExitTakenOver) + ")");
        status = agent::ExitTakenOver;
    }
    agent.link.Close();
    Platform_StopSockets();
    return status;
}
