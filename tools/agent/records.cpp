/*
 * Builds the agent's topics and JSON payloads, keeps the book of devices seen, and computes the
 * pace of reconnects. Mac12 gives the key that ties these together: the book files each record
 * under it and DeviceTopic ends with it. After a search, Update merges the devices and the
 * departures, RecordJson turns each record into a payload, and Forget names the records whose
 * messages are to be deleted.
 */
#include <nlohmann/json.hpp>

#include <algorithm>

#include "agent.h"
#include "output.h"
#include "text.h"

namespace agent {

using Json = nlohmann::ordered_json;

std::string StatusTopic(const AgentOptions &options) { return options.topic + "/" + options.site + "/status"; }

std::string DeviceTopic(const AgentOptions &options, const std::string &mac12)
{
    return options.topic + "/" + options.site + "/devices/" + mac12;
}

std::string EventsTopic(const AgentOptions &options) { return options.topic + "/" + options.site + "/events"; }

std::string StatusJson(bool online, const std::string &version, const std::vector<discover::AdapterAddress> &adapters,
                       const std::string &since, uint64_t eventsDropped)
{
    Json status = {{"state", online ? "online" : "offline"}, {"version", version}};
    // Set even without adapters, so that the field is then [] and not missing.
    status["adapters"] = Json::array();
    for (const discover::AdapterAddress &entry : adapters)
        status["adapters"].push_back({{"name", entry.adapter}, {"address", entry.address}});
    status["since"] = since;
    status["events_dropped"] = eventsDropped;
    // On one line; bytes that are not valid UTF-8, in an adapter's name say, are replaced, where
    // the default would throw.
    return status.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Two uppercase digits per byte, so 0x5E adds "5E"; a MAC of zeros gives an empty text, which
// Update takes as no key.
std::string Mac12(const DeviceReport &report)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    bool zero = true;
    for (uint8_t byte : report.mac) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
        zero = zero && byte == 0;
    }
    return zero ? std::string() : out;
}

std::string RecordJson(const DeviceRecord &record)
{
    // The tool's layout (", " and ": " between items), continued.
    std::string out = discover::FormatDeviceJson(record.report);
    // Takes off the closing brace, so that the agent's fields continue the same object; the brace
    // is added again at the end.
    out.pop_back();
    return out + ", \"first_seen\": " + Json(record.firstSeen).dump() + ", \"last_seen\": " +
           Json(record.lastSeen).dump() + ", \"present\": " + (record.present ? "true" : "false") + "}";
}

void RecordBook::Update(const std::vector<discover::Device> &found, const std::vector<discover::WatchEvent> &events,
                        const std::string &nowText, double now)
{
    for (const discover::Device &device : found) {
        const std::string mac = Mac12(device.report);
        if (mac.empty())
            continue;
        auto entry = records_.find(mac);
        // Only here is firstSeen set; later sightings renew the rest.
        if (entry == records_.end())
            entry = records_.emplace(mac, DeviceRecord{device.report, nowText, nowText, now, true}).first;
        entry->second.report = device.report;
        entry->second.lastSeen = nowText;
        entry->second.lastSeenAt = now;
        entry->second.present = true;
    }
    // After the devices found, so that a departure has the last word. It leaves lastSeen as it
    // was, and Forget counts from there.
    for (const discover::WatchEvent &event : events) {
        if (event.kind != discover::WatchEventKind::Left)
            continue;
        auto entry = records_.find(Mac12(event.report));
        if (entry != records_.end())
            entry->second.present = false;
    }
}

std::vector<std::string> RecordBook::Forget(double now, double forgetAfter)
{
    std::vector<std::string> gone;
    if (forgetAfter <= 0)
        return gone;
    for (auto entry = records_.begin(); entry != records_.end();) {
        // Present devices stay however old their sighting. With a limit of 60, an absent one last
        // seen at 100 stays at 159 and goes at 160.
        if (!entry->second.present && now - entry->second.lastSeenAt >= forgetAfter) {
            // Copied before the erase, which destroys the key.
            gone.push_back(entry->first);
            entry = records_.erase(entry);
        } else {
            ++entry;
        }
    }
    return gone;
}

// Half the queue, within 1 to 20: sizes 1, 10 and 100 give 1, 5 and 20.
uint32_t InFlightEvents(uint32_t queueSize) { return std::max<uint32_t>(1, std::min<uint32_t>(20, queueSize / 2)); }

double ReconnectCapSeconds(double intervalSeconds)
{
    return std::min(ReconnectLimitSeconds, std::max(ReconnectFirstSeconds, intervalSeconds / 2));
}

ReconnectSchedule::ReconnectSchedule(double capSeconds)
    : cap_(std::max(ReconnectFirstSeconds, capSeconds))
{
}

double ReconnectSchedule::Next(double attemptStart)
{
    // Counted from the attempt's start, so a slow failure uses up its own wait. With a wait of 2
    // and a cap of 5, successive calls add 2, 4, 5 and 5.
    const double due = attemptStart + wait_;
    wait_ = std::min(cap_, wait_ * 2);
    return due;
}

// An attempt gets at least 2 s to connect, however short the cap.
double ReconnectSchedule::AttemptLimit() const { return std::max(2.0, cap_); }

}  // namespace agent
