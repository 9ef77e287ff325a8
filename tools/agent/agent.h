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
#include "broker.h"
#include "devices.h"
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

// {"state": "online" | "offline", "version": V, "adapters": [{"name", "address"}],
//  "since": RFC 3339, "events_dropped": N}
std::string StatusJson(bool online, const std::string &version, const std::vector<discover::AdapterAddress> &adapters,
                       const std::string &since, uint64_t eventsDropped);

// One retained record per device, by MAC (12 upper-case hex digits).
struct DeviceRecord {
    DeviceReport report;
    std::string firstSeen, lastSeen;  // RFC 3339
    double lastSeenAt = 0;            // seconds, the clock of RecordBook's calls
    bool present = true;
};

// The device's JSON object as the watch writes it, then "first_seen",
// "last_seen" and "present".
std::string RecordJson(const DeviceRecord &record);

// The records of the site: what each search found, what the watch said,
// what is to be published (a record) or deleted (an empty retained message).
class RecordBook {
public:
    // One search: the devices it found refresh last_seen; events mark
    // who left. Devices without a MAC address have no record.
    void Update(const std::vector<discover::Device> &found, const std::vector<discover::WatchEvent> &events,
                const std::string &nowText, double now);
    // Records gone for longer than forgetAfter (0: never) are dropped; their MACs.
    std::vector<std::string> Forget(double now, double forgetAfter);
    const std::map<std::string, DeviceRecord> &Records() const { return records_; }

private:
    std::map<std::string, DeviceRecord> records_;
};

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

// 12 upper-case hex digits of a report's MAC; empty for the all-zero one.
std::string Mac12(const DeviceReport &report);

}  // namespace agent

#endif  // VARNHOLT_TOOLS_AGENT_AGENT_H
