// varnholt-agent: the watch of one site's networks, published to an MQTT
// broker. The options, the topics and the records are plain logic here,
// tested without a broker or a network; mqtt_link.* speaks to the broker.
#ifndef VARNHOLT_TOOLS_AGENT_AGENT_H
#define VARNHOLT_TOOLS_AGENT_AGENT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "adapters.h"
#include "messages.h"
#include "broker.h"
#include "devices.h"
#include "fleet.h"
#include "options.h"
#include "watch.h"

namespace agent {

// Events waiting for the broker's acknowledgement, at most: about 5 MB of
// JSON lines, a day of a busy site's changes. What overflows is dropped,
// the oldest not yet sent first, and counted.
constexpr uint32_t DefaultQueueSize = 10000;
constexpr uint32_t DefaultKeepAliveSeconds = 30;
constexpr double DefaultIntervalSeconds = 30.0;
// Events handed to the MQTT session at a time, unacknowledged: 20 (the
// client's window of QoS 1 messages in flight), at most half the queue
// and at least 1. Those are kept when the queue overflows; of the others,
// waiting in the queue, the oldest are dropped.
uint32_t InFlightEvents(uint32_t queueSize);
// A device that left is forgotten (its record deleted) after a week.
constexpr double DefaultForgetAfterSeconds = 7 * 86400.0;
// Reconnection: the first wait 1 s, doubling up to ReconnectCapSeconds.
constexpr double ReconnectFirstSeconds = 1.0;
constexpr double ReconnectLimitSeconds = 30.0;
// Records per site, at most: a site's network can forge replies from any
// number of MAC addresses. New devices beyond are counted and said, not
// published.
constexpr uint32_t DefaultMaxDevices = 4096;
// After this many takeovers of its session by another agent of the same
// login and site the agent ends, with ExitTakenOver.
constexpr int TakeoverLimit = 3;
constexpr int ExitTakenOver = 4;
// A record or a status read back from the broker larger than the fleet's
// readers take is not the agent's own.
constexpr size_t MaxRecordBytes = discover::FleetRecordMaxBytes;
constexpr size_t MaxStatusBytes = discover::FleetStatusMaxBytes;

using discover::BrokerAddress;

struct AgentOptions {
    BrokerAddress broker;
    std::string site;
    std::string topic = "varnholt";
    double intervalSeconds = DefaultIntervalSeconds;
    double forgetAfterSeconds = DefaultForgetAfterSeconds;  // 0: never
    std::string username;
    std::string passwordFile;
    std::string password;  // from the file or VARNHOLT_MQTT_PASSWORD; never printed
    std::string cafile, cert, key;
    uint32_t keepAliveSeconds = DefaultKeepAliveSeconds;
    uint32_t queueSize = DefaultQueueSize;
    uint32_t maxDevices = DefaultMaxDevices;
    discover::Options watch;  // the watch's own: port, quiet, timeout
    std::string metrics;      // HOST:PORT of the metrics' HTTP server; empty: none
    bool help = false;
    bool version = false;
};

// "mqtt://HOST[:PORT]" (1883) or "mqtts://HOST[:PORT]" (8883).
bool ParseBroker(const std::string &text, BrokerAddress *broker, std::string *error);

// A site names one level of a topic: not empty, none of '+', '#', '/'.
bool ValidSite(const std::string &site, std::string *error);

// The command line, then the config file of --config (the same names,
// "name = value" lines), then the password: --password-file's first line,
// else environmentPassword (VARNHOLT_MQTT_PASSWORD; nullptr when unset).
// defaultSite stands in for an absent --site. A refusal never repeats an
// argument's value, so a password given by mistake is not echoed.
bool ParseAgentArguments(const std::vector<std::string> &args, const char *environmentPassword,
                         const std::string &defaultSite, AgentOptions *options, std::string *error);

std::string AgentUsage();

// <base>/<site>/status, <base>/<site>/devices/<12 hex digits>, <base>/<site>/events.
std::string StatusTopic(const AgentOptions &options);
std::string DeviceTopic(const AgentOptions &options, const std::string &mac12);
std::string EventsTopic(const AgentOptions &options);

// What the status says besides its state and its times.
struct StatusFacts {
    std::string version;
    std::vector<discover::AdapterAddress> adapters;
    std::string instance;  // 16 lower-case hex digits, new at every start
    std::string host;
    long pid = 0;
    double intervalSeconds = DefaultIntervalSeconds;
    std::string lastSearch;  // RFC 3339; empty before the first search
    bool lastSearchComplete = false;
    uint64_t devices = 0;  // present after the latest search
    uint64_t eventsDropped = 0;
};

enum class StatusKind {
    Online,          // "since": onlineSince
    ConnectionLost,  // the last will: "since" null, "online_since", "cause"
    Stopped,         // a clean stop: "since" the heartbeat, "online_since", "cause"
};

// {"state", "version", "adapters": [{"name", "address"}], "since",
//  "events_dropped", "heartbeat", "last_search", "last_search_complete",
//  "devices", "interval", "instance", "host", "pid"}, and for the offline
// kinds "online_since" and "cause".
std::string StatusJson(const StatusFacts &facts, StatusKind kind, const std::string &onlineSince,
                       const std::string &heartbeat);

// A status read back from the broker: who published it, if it is one.
struct StatusOwner {
    bool online = false;
    std::string instance, host, heartbeat;
    long pid = 0;
};
bool ParseStatusOwner(const std::string &payload, StatusOwner *owner);
// What the agent says when another agent's status takes its session over
// (the takeover-th time): that status's instance and host are shown by the
// text rule (docs/device-data.md), since any holder of the site's login
// writes them.
std::string TakeoverText(const StatusOwner &owner, int takeover);

// 16 lower-case hex digits from the system's random source.
std::string RandomInstance();

// Now, in UTC, and as RFC 3339 text with milliseconds.
discover::WallTime NowUtc();
std::string NowText();
// Seconds since the epoch of RFC 3339 UTC text ("...Z"); false when it is none.
bool ParseUtcText(const std::string &text, double *seconds);

// One retained record per device, by MAC (12 upper-case hex digits).
struct DeviceRecord {
    DeviceReport report;
    std::string firstSeen, lastSeen;  // RFC 3339
    double lastSeenAt = 0;            // seconds, the clock of RecordBook's calls
    bool present = true;
    // A record read back from the broker at the start and not found by a
    // search since: its JSON object as read, and the complete searches
    // that missed it.
    std::string readBack;
    uint32_t misses = 0;
};

// The device's JSON object as the watch writes it, then "first_seen",
// "last_seen" and "present".
std::string RecordJson(const DeviceRecord &record);

// The records of the site: what each search found, what the watch said,
// what is to be published (a record) or deleted (an empty retained message).
class RecordBook {
public:
    explicit RecordBook(uint32_t limit = DefaultMaxDevices) : limit_(limit) {}
    // One search: the devices it found refresh last_seen; events mark
    // who left; a record read back that WatchMissesToLeave complete
    // searches missed is marked gone. Devices without a MAC address have
    // no record, nor new ones beyond the limit (counted in Refused()).
    // The MACs whose records changed: to be published.
    std::vector<std::string> Update(const std::vector<discover::Device> &found,
                                    const std::vector<discover::WatchEvent> &events, bool complete,
                                    const std::string &nowText, double now);
    // A record of this site read back from the broker (the agent's own of
    // a run before), taken unless a search has found the device already;
    // nowWall is the wall clock's seconds at now. False, with the reason,
    // for a payload that is not such a record.
    bool Adopt(const std::string &mac12, const std::string &payload, double now, double nowWall,
               std::string *error);
    // Records gone for longer than forgetAfter (0: never) are dropped; their MACs.
    std::vector<std::string> Forget(double now, double forgetAfter);
    const std::map<std::string, DeviceRecord> &Records() const { return records_; }
    uint64_t Present() const;
    // New devices of the latest search that the limit kept out.
    uint64_t Refused() const { return refused_; }

private:
    bool Room(const std::string &mac) const;

    std::map<std::string, DeviceRecord> records_;
    uint32_t limit_;
    uint64_t refused_ = 0;
};

// A topic level that is a MAC of a record: 12 upper-case hex digits.
bool ValidMac12(const std::string &text);

// The longest wait between two connection attempts: half the interval,
// at least 1 s and at most 30 s. A broker back after an outage of any
// length has the agent again within about half an interval, and a broker
// that many agents wait for sees each of them at most every 30 s.
double ReconnectCapSeconds(double intervalSeconds);

// When the connection attempts start. The waits count from the start of
// the attempt before, so that an attempt given up (after AttemptLimit:
// a link that drops every packet leaves the TCP handshake waiting for its
// retransmissions, which back off to minutes) is followed by the next at
// once when its wait has passed.
class ReconnectSchedule {
public:
    explicit ReconnectSchedule(double capSeconds);
    // The attempt that started at attemptStart failed: when the next starts.
    double Next(double attemptStart);
    // A connection was made: the next wait is the first again.
    void Connected() { wait_ = ReconnectFirstSeconds; }
    // How long an attempt may take before it is given up: the cap, at least 2 s.
    double AttemptLimit() const;

private:
    double cap_;
    double wait_ = ReconnectFirstSeconds;
};

// The bound of the agent's data (RLIMIT_DATA): 64 MB for the program and
// its threads (it uses about 10), 1 KB per event of --queue and 4 KB per
// record of --max-devices; 90 MB by default.
unsigned long long DataBytes(const AgentOptions &options);

// 12 upper-case hex digits of a report's MAC; empty for the all-zero one.
std::string Mac12(const DeviceReport &report);

}  // namespace agent

#endif  // VARNHOLT_TOOLS_AGENT_AGENT_H
