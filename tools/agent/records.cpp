/*
 * Builds the topics and JSON payloads the agent publishes, parses those it reads back, and keeps
 * the book of device records between searches. Records of an earlier run enter through Adopt,
 * which keeps their payload in readBack; a search's results then go through Update, which returns
 * the MACs whose records changed, and RecordJson turns a record into its payload. Forget drops
 * devices that have been gone long enough. The functions at the end derive memory, hand-over and
 * reconnect limits from the options.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <set>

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

std::string StatusJson(const StatusFacts &facts, StatusKind kind, const std::string &onlineSince,
                       const std::string &heartbeat)
{
    Json status = {{"state", kind == StatusKind::Online ? "online" : "offline"}, {"version", facts.version}};
    status["adapters"] = Json::array();
    for (const discover::AdapterAddress &entry : facts.adapters)
        status["adapters"].push_back({{"name", entry.adapter}, {"address", entry.address}});
    // The last will is published when the connection dies, a moment the
    // agent cannot know: its "since" is null.
    if (kind == StatusKind::Online)
        status["since"] = onlineSince;
    else if (kind == StatusKind::Stopped)
        status["since"] = heartbeat;
    else
        status["since"] = nullptr;
    status["events_dropped"] = facts.eventsDropped;
    status["heartbeat"] = heartbeat;
    // An empty lastSearch means that no search has ended yet, so both fields are null rather than
    // an empty text and a misleading false.
    status["last_search"] = facts.lastSearch.empty() ? Json(nullptr) : Json(facts.lastSearch);
    status["last_search_complete"] = facts.lastSearch.empty() ? Json(nullptr) : Json(facts.lastSearchComplete);
    status["devices"] = facts.devices;
    status["interval"] = facts.intervalSeconds;
    status["instance"] = facts.instance;
    status["host"] = facts.host;
    status["pid"] = facts.pid;
    // In an offline status "since" tells the end (or null), so the start of the session moves to a
    // field of its own.
    if (kind != StatusKind::Online) {
        status["online_since"] = onlineSince;
        status["cause"] = kind == StatusKind::Stopped ? "stopped" : "connection lost";
    }
    // With the replace handler a name that is not valid UTF-8 gets U+FFFD; the default handler
    // would throw.
    return status.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool ParseStatusOwner(const std::string &payload, StatusOwner *owner)
{
    if (payload.size() > MaxStatusBytes)
        return false;
    // With false as the last argument a syntax error gives a discarded value instead of an
    // exception, and that is not an object either.
    const Json status = Json::parse(payload, nullptr, false);
    if (!status.is_object())
        return false;
    // A field that is absent or of another type reads as empty, so a foreign status still yields
    // an owner.
    const auto text = [&status](const char *key) {
        const auto at = status.find(key);
        return at != status.end() && at->is_string() ? at->get<std::string>() : std::string();
    };
    *owner = StatusOwner{};
    owner->online = text("state") == "online";
    owner->instance = text("instance");
    owner->host = text("host");
    owner->heartbeat = text("heartbeat");
    const auto pid = status.find("pid");
    if (pid != status.end() && pid->is_number_integer())
        owner->pid = pid->get<long>();
    return true;
}

std::string TakeoverText(const StatusOwner &owner, int takeover)
{
    // The other's instance and host are whatever the site's login wrote.
    return "another agent publishes as this site (instance " + TerminalText(DecodeText(owner.instance)) +
           ", host " + TerminalText(DecodeText(owner.host)) + ", pid " + std::to_string(owner.pid) +
           ") and takes its session over: two agents with one login and site? (takeover " +
           std::to_string(takeover) + " of " + std::to_string(TakeoverLimit) + ")";
}

std::string RandomInstance()
{
    static const char digits[] = "0123456789abcdef";
    std::random_device source;
    std::string out;
    // Sixteen digits of 4 random bits each make 64 bits, enough to tell agents apart.
    for (int i = 0; i < 16; ++i)
        out += digits[source() & 15];
    return out;
}

discover::WallTime NowUtc()
{
    const auto at = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    // The remainder is negative for a clock set before 1970, hence the clamp to 0.
    return discover::WallTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                              parts.tm_min,         parts.tm_sec,     static_cast<int>(ms < 0 ? 0 : ms)};
}

std::string NowText() { return discover::UtcTimeText(NowUtc()); }

bool ParseUtcText(const std::string &text, double *seconds)
{
    std::tm parts{};
    int ms = 0, used = 0;
    // %n is not counted among the 7 conversions and is stored only once the "Z" has matched;
    // otherwise used stays 0 and the length test fails. "2024-05-01T10:20:30.250Z" sets it to 24,
    // its whole length, so trailing text is refused too.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms, &used) != 7 ||
        static_cast<size_t>(used) != text.size() || parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 ||
        parts.tm_mday > 31 || parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60)
        return false;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    const std::time_t at = timegm(&parts);
    // -1 is timegm's error value, so the last second before 1970 is refused along with real
    // failures.
    if (at == static_cast<std::time_t>(-1))
        return false;
    *seconds = static_cast<double>(at) + ms / 1000.0;
    return true;
}

// Lower case is refused because Mac12 writes upper case: the same device would otherwise get a
// second key and topic.
bool ValidMac12(const std::string &text)
{
    return text.size() == 12 && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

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
    // An all-zero address gives an empty text, which Update takes as "no MAC" and skips.
    return zero ? std::string() : out;
}

std::string RecordJson(const DeviceRecord &record)
{
    if (!record.readBack.empty()) {
        // Not found since the start: the fields as read back, its state ours.
        Json object = Json::parse(record.readBack, nullptr, false);
        if (object.is_object()) {
            // Replacing the value keeps the key's place in the ordered object, and fields this
            // agent does not know survive.
            object["present"] = record.present;
            return object.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
    }
    // The tool's layout (", " and ": " between items), continued.
    std::string out = discover::FormatDeviceJson(record.report);
    // Takes off the closing brace so that the three fields of the record can follow inside the
    // same object.
    out.pop_back();
    return out + ", \"first_seen\": " + Json(record.firstSeen).dump() + ", \"last_seen\": " +
           Json(record.lastSeen).dump() + ", \"present\": " + (record.present ? "true" : "false") + "}";
}

// The limit holds back new MACs only; one already in the book can be updated even when it is full.
bool RecordBook::Room(const std::string &mac) const { return records_.count(mac) != 0 || records_.size() < limit_; }

// Works in three passes: what was found, what the watch reports as left, then the read-back
// records that were not found. A MAC is returned twice if it is both found and reported as left in
// one call.
std::vector<std::string> RecordBook::Update(const std::vector<discover::Device> &found,
                                            const std::vector<discover::WatchEvent> &events, bool complete,
                                            const std::string &nowText, double now)
{
    std::vector<std::string> changed;
    std::set<std::string> seen;
    refused_ = 0;
    for (const discover::Device &device : found) {
        const std::string mac = Mac12(device.report);
        // Of several reports with one MAC the first counts, and a refused device is counted once.
        if (mac.empty() || !seen.insert(mac).second)
            continue;
        if (!Room(mac)) {
            ++refused_;
            continue;
        }
        auto entry = records_.find(mac);
        if (entry == records_.end())
            entry = records_.emplace(mac, DeviceRecord{device.report, nowText, nowText, now, true, "", 0}).first;
        DeviceRecord &record = entry->second;
        // Must run before readBack is cleared and present is set, as it tests both. A record of
        // this run that left and returns keeps its first_seen.
        if (!record.readBack.empty() && (!record.present || record.firstSeen.empty()))
            record.firstSeen = nowText;  // gone meanwhile: back as new
        record.readBack.clear();
        record.misses = 0;
        record.report = device.report;
        record.lastSeen = nowText;
        record.lastSeenAt = now;
        record.present = true;
        changed.push_back(mac);
    }
    for (const discover::WatchEvent &event : events) {
        if (event.kind != discover::WatchEventKind::Left)
            continue;
        auto entry = records_.find(Mac12(event.report));
        if (entry != records_.end() && entry->second.present) {
            entry->second.present = false;
            changed.push_back(entry->first);
        }
    }
    // The watch knows nothing of a record read back: its own count of
    // misses, as the watch's, marks it gone.
    for (auto &entry : records_) {
        DeviceRecord &record = entry.second;
        // Records found above had readBack cleared and are passed over here. An incomplete search
        // proves no absence, so it adds no miss.
        if (record.readBack.empty() || !record.present || !complete)
            continue;
        if (++record.misses >= discover::WatchMissesToLeave) {
            record.present = false;
            changed.push_back(entry.first);
        }
    }
    return changed;
}

// Takes in a record of an earlier run. True also when the MAC is already in the book, which then
// stays unchanged; on false *error holds the reason and nothing was added.
bool RecordBook::Adopt(const std::string &mac12, const std::string &payload, double now, double nowWall,
                       std::string *error)
{
    if (!ValidMac12(mac12)) {
        *error = "its topic does not end in a MAC of 12 upper-case hex digits";
        return false;
    }
    if (payload.size() > MaxRecordBytes) {
        *error = "larger than " + std::to_string(MaxRecordBytes) + " bytes";
        return false;
    }
    const Json object = Json::parse(payload, nullptr, false);
    double lastSeenWall = 0;
    if (!object.is_object() || !object.contains("present") || !object["present"].is_boolean() ||
        !object.contains("first_seen") || !object["first_seen"].is_string() || !object.contains("last_seen") ||
        !object["last_seen"].is_string() ||
        !ParseUtcText(object["last_seen"].get<std::string>(), &lastSeenWall)) {
        *error = "not a device record (a JSON object with \"present\", \"first_seen\" and \"last_seen\")";
        return false;
    }
    if (records_.count(mac12) != 0)
        return true;  // a search found it already: the search's is newer
    if (!Room(mac12)) {
        *error = "beyond --max-devices (" + std::to_string(limit_) + ")";
        return false;
    }
    DeviceRecord record;
    record.firstSeen = object["first_seen"].get<std::string>();
    record.lastSeen = object["last_seen"].get<std::string>();
    // Carries the age from the wall clock over to the clock of now: last seen 120 s ago with now
    // at 500 gives 380. A last_seen in the future counts as age 0.
    record.lastSeenAt = now - std::max(0.0, nowWall - lastSeenWall);
    record.present = object["present"].get<bool>();
    record.readBack = payload;
    records_.emplace(mac12, record);
    return true;
}

uint64_t RecordBook::Present() const
{
    uint64_t count = 0;
    for (const auto &entry : records_)
        count += entry.second.present ? 1 : 0;
    return count;
}

// Removes absent devices last seen at least forgetAfter seconds ago and returns their MACs; zero
// or less turns forgetting off. Present devices stay however old their last_seen is.
std::vector<std::string> RecordBook::Forget(double now, double forgetAfter)
{
    std::vector<std::string> gone;
    if (forgetAfter <= 0)
        return gone;
    for (auto entry = records_.begin(); entry != records_.end();) {
        if (!entry->second.present && now - entry->second.lastSeenAt >= forgetAfter) {
            gone.push_back(entry->first);
            // erase returns the next entry; advancing the erased iterator would be undefined.
            entry = records_.erase(entry);
        } else {
            ++entry;
        }
    }
    return gone;
}

unsigned long long DataBytes(const AgentOptions &options)
{
    // 64 MiB as a base, 1 KiB for each event of the queue and 4 KiB for each device; the ull
    // factors keep the products from overflowing 32 bits.
    return (64ull << 20) + options.queueSize * 1024ull + options.maxDevices * 4096ull;
}

// Half the queue, kept within 1 and 20: a queue of 10 gives 5, one of 100 gives 20, and one of 1
// still gives 1, without which no event would ever go out.
uint32_t InFlightEvents(uint32_t queueSize) { return std::max<uint32_t>(1, std::min<uint32_t>(20, queueSize / 2)); }

double ReconnectCapSeconds(double intervalSeconds)
{
    // Half the interval, raised to ReconnectFirstSeconds if shorter; the upper limit is applied
    // last and so wins.
    return std::min(ReconnectLimitSeconds, std::max(ReconnectFirstSeconds, intervalSeconds / 2));
}

ReconnectSchedule::ReconnectSchedule(double capSeconds)
    : cap_(std::max(ReconnectFirstSeconds, capSeconds))
{
}

// Counts the wait from the start of the attempt, so a slow failure uses up its own wait and the
// time returned may already be past. Each call doubles the next wait up to the cap: with a wait of
// 2 and a cap of 5, attempts started at 100, 110 and 120 are followed at 102, 114 and 125.
double ReconnectSchedule::Next(double attemptStart)
{
    const double due = attemptStart + wait_;
    wait_ = std::min(cap_, wait_ * 2);
    return due;
}

// A small cap must not cut a connection attempt short, so it gets at least 2 seconds.
double ReconnectSchedule::AttemptLimit() const { return std::max(2.0, cap_); }

}  // namespace agent
