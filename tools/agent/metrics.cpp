/*
 * Keeps one set of Prometheus metrics for the process and serves it over HTTP. Metrics_Init builds
 * a complete set, with the site as a label on each metric, and only then makes it active;
 * Metrics_Start does this first and then opens the server. The recording functions update metrics
 * through pointers kept in the set, so they need no lookup by name. They test the active set
 * without a lock, so initialization has to finish before other threads record. The server and
 * Metrics_Text both read the same registry.
 */
#include "metrics.h"

#include <arpa/inet.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <exception>
#include <memory>
#include <vector>

namespace agent {

namespace {

// A search lasts the quiet period (1 s by default) after the latest
// reply, at most --timeout (120 s by default).
const prometheus::Histogram::BucketBoundaries DurationBuckets = {0.5, 1, 1.5, 2, 3, 5, 10, 30, 60, 120};

// The registry owns the metrics; the raw pointers lead into it and hold only as long as it lives.
struct MetricSet {
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    prometheus::Gauge *devices = nullptr;
    // Indexed by the enum's values 0 to 2: a new outcome needs a larger array and its own entry in
    // Metrics_Init, or its pointer is missing.
    prometheus::Counter *searches[3] = {};  // by SearchOutcome
    prometheus::Histogram *duration = nullptr;
    prometheus::Gauge *backlog = nullptr;
    prometheus::Counter *published = nullptr, *dropped = nullptr, *refused = nullptr;
    prometheus::Gauge *connected = nullptr;
    prometheus::Counter *reconnects = nullptr;
    // Set by the first connection and not cleared when the link goes down, which is how a later
    // connection is known to be a repeat.
    std::atomic<bool> everConnected{false};
    std::unique_ptr<prometheus::Exposer> exposer;  // last: it stops serving before the rest goes
};

// Null until Metrics_Init, which is what turns the recording calls into no-ops.
std::unique_ptr<MetricSet> active;

// The site labels the whole family, while labels tells apart the metrics within it.
prometheus::Counter &AddCounter(MetricSet *set, const prometheus::Labels &site, const char *name, const char *help,
                                const prometheus::Labels &labels = {})
{
    return prometheus::BuildCounter().Name(name).Help(help).Labels(site).Register(*set->registry).Add(labels);
}

prometheus::Gauge &AddGauge(MetricSet *set, const prometheus::Labels &site, const char *name, const char *help)
{
    return prometheus::BuildGauge().Name(name).Help(help).Labels(site).Register(*set->registry).Add({});
}

bool ValidPort(const std::string &text)
{
    // Five digits at most keep std::stol from throwing or overflowing. Signs, spaces and commas
    // fail here; "65536" passes and is refused by the range below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long port = std::stol(text);
    return port >= 1 && port <= 65535;
}

}  // namespace

bool ValidMetricsAddress(const std::string &text, std::string *error)
{
    // The last colon, because an IPv6 host has its own: "[::1]:9464" splits into "[::1]" and
    // "9464". Without brackets, "::1:9464" leaves "::1", which fails as IPv4.
    const size_t colon = text.rfind(':');
    bool valid = colon != std::string::npos && ValidPort(text.substr(colon + 1));
    if (valid) {
        const std::string host = text.substr(0, colon);
        unsigned char address[16];
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            valid = inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1;
        else
            valid = inet_pton(AF_INET, host.c_str(), address) == 1;
    }
    if (!valid)
        *error = "--metrics: HOST:PORT, HOST an IPv4 address or an IPv6 one in brackets, PORT 1-65535 "
                 "(127.0.0.1:9464)";
    return valid;
}

void Metrics_Init(const std::string &site)
{
    // Filled in a local first, so an exception on the way leaves the active set as it was.
    std::unique_ptr<MetricSet> set(new MetricSet());
    const prometheus::Labels labels = {{"site", site}};
    set->devices = &AddGauge(set.get(), labels, "varnholt_agent_devices", "Devices present after the latest search.");
    // All three outcomes are created now, so each reads 0 before the first search.
    auto &searches = prometheus::BuildCounter()
                         .Name("varnholt_agent_searches_total")
                         .Help("Searches by how they ended: complete, incomplete or timed out.")
                         .Labels(labels)
                         .Register(*set->registry);
    set->searches[static_cast<int>(SearchOutcome::Complete)] = &searches.Add({{"outcome", "complete"}});
    set->searches[static_cast<int>(SearchOutcome::Incomplete)] = &searches.Add({{"outcome", "incomplete"}});
    set->searches[static_cast<int>(SearchOutcome::TimedOut)] = &searches.Add({{"outcome", "timed_out"}});
    set->duration = &prometheus::BuildHistogram()
                         .Name("varnholt_agent_search_duration_seconds")
                         .Help("How long each search took, from the request to its end.")
                         .Labels(labels)
                         .Register(*set->registry)
                         .Add({}, DurationBuckets);
    set->backlog = &AddGauge(set.get(), labels, "varnholt_agent_receive_backlog_bytes",
                             "Bytes still queued in the sockets' receive queues at the end of the latest search.");
    set->published = &AddCounter(set.get(), labels, "varnholt_agent_events_published_total",
                                 "Events the broker acknowledged.");
    set->dropped = &AddCounter(set.get(), labels, "varnholt_agent_events_dropped_total",
                               "Events dropped unsent because the event queue was full.");
    set->refused = &AddCounter(set.get(), labels, "varnholt_agent_records_refused_total",
                               "Records that were not accepted for publishing.");
    set->connected = &AddGauge(set.get(), labels, "varnholt_agent_broker_connected",
                               "1 while the agent is connected to the broker, else 0.");
    set->reconnects = &AddCounter(set.get(), labels, "varnholt_agent_broker_reconnects_total",
                                  "Connections to the broker made again after the first.");
    // A second call destroys the earlier set, its server included, and counts start again from
    // zero.
    active = std::move(set);
}

bool Metrics_Start(const std::string &address, const std::string &site, std::string *error)
{
    // Comes first because it creates the set that holds the server. If listening then fails, the
    // set stays active: metrics are still recorded, just not served.
    Metrics_Init(site);
    // A stalled client holds one of the server's two threads for at most 10 s.
    std::vector<std::string> options = {"listening_ports", address, "num_threads", "2", "request_timeout_ms", "10000"};
    try {
        active->exposer.reset(new prometheus::Exposer(options));
    } catch (const std::exception &) {
        *error = "--metrics: cannot listen on " + address + " (not an address of this machine, or its port is in use)";
        return false;
    }
    // The server keeps only a weak pointer to the registry; the set keeps it alive.
    active->exposer->RegisterCollectable(active->registry);
    return true;
}

std::string Metrics_Text()
{
    if (!active)
        return std::string();
    return prometheus::TextSerializer().Serialize(active->registry->Collect());
}

SearchOutcome SearchOutcomeOf(bool timedOut, bool complete)
{
    // Complete wins over the timeout: (true, true) gives Complete, (true, false) TimedOut, (false,
    // false) Incomplete.
    if (complete)
        return SearchOutcome::Complete;
    return timedOut ? SearchOutcome::TimedOut : SearchOutcome::Incomplete;
}

void Metrics_SearchDone(SearchOutcome outcome, double seconds, size_t devices, uint64_t backlogBytes)
{
    if (!active)
        return;
    active->searches[static_cast<int>(outcome)]->Increment();
    // 2.4 s falls in the bucket bounded by 3. Outcomes and durations accumulate, while the two
    // gauges below keep only the latest search.
    active->duration->Observe(seconds);
    active->devices->Set(static_cast<double>(devices));
    active->backlog->Set(static_cast<double>(backlogBytes));
}

void Metrics_EventPublished()
{
    if (active)
        active->published->Increment();
}

void Metrics_EventsDropped(uint64_t count)
{
    if (active)
        active->dropped->Increment(static_cast<double>(count));
}

void Metrics_RecordRefused()
{
    if (active)
        active->refused->Increment();
}

void Metrics_BrokerConnection(bool up)
{
    if (!active)
        return;
    active->connected->Set(up ? 1 : 0);
    // exchange returns the earlier value in one step: up, down, up yields false, then true, so one
    // reconnection is counted. A call with up false leaves the flag alone.
    if (up && active->everConnected.exchange(true))
        active->reconnects->Increment();
}

}  // namespace agent
