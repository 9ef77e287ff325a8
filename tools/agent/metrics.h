// The agent's health as Prometheus metrics (--metrics HOST:PORT): what its
// searches found and how they ended, what became of its events and
// records, and its connection to the broker, served at /metrics by
// prometheus-cpp's HTTP server. docs/fleet.md lists the metrics.
//
// One set per process. Until Metrics_Init (or Metrics_Start) every other
// call does nothing, so the hooks cost nothing without --metrics. The
// calls are safe from any thread once Metrics_Init has returned.
#ifndef VARNHOLT_TOOLS_AGENT_METRICS_H
#define VARNHOLT_TOOLS_AGENT_METRICS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace agent {

// --metrics' value: an IPv4 address or a bracketed IPv6 one, ':' and a
// port 1-65535 ("127.0.0.1:9464", "[::1]:9464"). The HTTP server takes
// addresses only, not names; nothing else may follow, as it would read
// more there (a list of listeners).
bool ValidMetricsAddress(const std::string &text, std::string *error);

// Makes the metrics of SITE, all at zero, without serving them.
void Metrics_Init(const std::string &site);

// Metrics_Init, then the HTTP server on ADDRESS (ValidMetricsAddress);
// false with the message when the address cannot be bound.
bool Metrics_Start(const std::string &address, const std::string &site, std::string *error);

// The page /metrics serves, in Prometheus' text format; empty before
// Metrics_Init.
std::string Metrics_Text();

enum class SearchOutcome {
    Complete,    // ended quiet with nothing queued, every request sent
    Incomplete,  // ended otherwise before its longest time (a request not sent)
    TimedOut,    // ran into --timeout without being complete
};

// How a search ended: its end state is discover::SearchState's TimedOut
// (timedOut) or not, and whether the agent counted it complete.
SearchOutcome SearchOutcomeOf(bool timedOut, bool complete);

// One search: its outcome, its length, the devices present after it and
// the bytes its sockets' receive queues held at its end.
void Metrics_SearchDone(SearchOutcome outcome, double seconds, size_t devices, uint64_t backlogBytes);

// An event the broker acknowledged; events the full queue dropped.
void Metrics_EventPublished();
void Metrics_EventsDropped(uint64_t count);

// A record that was not accepted for publishing.
void Metrics_RecordRefused();

// The connection to the broker came up (every time after the first is a
// reconnection) or went down.
void Metrics_BrokerConnection(bool up);

}  // namespace agent

#endif  // VARNHOLT_TOOLS_AGENT_METRICS_H
