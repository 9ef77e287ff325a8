#include <algorithm>
#include <cstdio>

#include "fields.h"
#include "fleet.h"
#include "json_layout.h"
#include "mac.h"
#include "messages.h"
#include "text.h"

namespace discover {

namespace {

using Json = nlohmann::ordered_json;

// A warning names the topic by the terminal rule, cut: a topic level may
// be as long as the broker lets it.
constexpr size_t TopicShownChars = 120;

// --- what a record may hold ------------------------------------------

enum class Kind { Text, TextOrNull, Integer, Number, Bool, BoolOrNull, Adapters, Object };

struct Expected {
    std::string key;
    Kind kind;
    bool required;
};

// The keys of a device as the tool's JSON gives them: texts, addresses
// and the MAC as texts, numbers as integers.
std::vector<Expected> DeviceKeys(bool required)
{
    std::vector<Expected> keys;
    for (const Field &field : DeviceFields()) {
        if ((field.uses & InReport) != 0)
            keys.push_back({field.key, field.kind == FieldKind::Number ? Kind::Integer : Kind::Text, false});
    }
    keys.push_back({"site", Kind::Text, false});
    keys.push_back({"first_seen", Kind::Text, false});
    keys.push_back({"last_seen", Kind::Text, false});
    keys.push_back({"present", Kind::Bool, required});
    return keys;
}

const std::vector<Expected> &RecordKeys()
{
    static const std::vector<Expected> keys = DeviceKeys(true);
    return keys;
}

const std::vector<Expected> &EventKeys()
{
    static const std::vector<Expected> keys = [] {
        std::vector<Expected> all = DeviceKeys(false);
        all.push_back({"time", Kind::Text, true});
        all.push_back({"event", Kind::Text, true});
        all.push_back({"changed", Kind::Object, false});
        return all;
    }();
    return keys;
}

const std::vector<Expected> &StatusKeys()
{
    static const std::vector<Expected> keys = {
        {"state", Kind::Text, true},           {"site", Kind::Text, false},
        {"version", Kind::Text, false},        {"adapters", Kind::Adapters, false},
        {"since", Kind::TextOrNull, false},    {"events_dropped", Kind::Integer, false},
        {"heartbeat", Kind::TextOrNull, false}, {"last_search", Kind::TextOrNull, false},
        {"last_search_complete", Kind::BoolOrNull, false}, {"devices", Kind::Integer, false},
        {"interval", Kind::Number, false},     {"instance", Kind::Text, false},
        {"host", Kind::Text, false},           {"pid", Kind::Integer, false},
        {"cause", Kind::Text, false},          {"online_since", Kind::TextOrNull, false},
    };
    return keys;
}

bool HasKind(const Json &value, Kind kind)
{
    switch (kind) {
    case Kind::Text:
        return value.is_string();
    case Kind::TextOrNull:
        return value.is_string() || value.is_null();
    case Kind::Integer:
        return value.is_number_integer();
    case Kind::Number:
        return value.is_number() && value.get<double>() > 0;
    case Kind::Bool:
        return value.is_boolean();
    case Kind::BoolOrNull:
        return value.is_boolean() || value.is_null();
    case Kind::Object:
        return value.is_object();
    case Kind::Adapters:
        if (!value.is_array())
            return false;
        for (const Json &adapter : value) {
            if (!adapter.is_object() || !adapter.value("name", Json()).is_string() ||
                !adapter.value("address", Json()).is_string())
                return false;
        }
        return true;
    }
    return false;
}

const char *KindText(Kind kind)
{
    switch (kind) {
    case Kind::Text:
        return "a text";
    case Kind::TextOrNull:
        return "a text or null";
    case Kind::Integer:
        return "an integer";
    case Kind::Number:
        return "a positive number";
    case Kind::Bool:
        return "true or false";
    case Kind::BoolOrNull:
        return "true, false or null";
    case Kind::Adapters:
        return "a list of {\"name\", \"address\"} texts";
    case Kind::Object:
        return "an object";
    }
    return "";
}

// The payload as a JSON object with the expected types; else null, with
// the reason in *why.
Json Checked(const std::string &payload, const std::vector<Expected> &keys, std::string *why)
{
    Json value = Json::parse(payload, nullptr, false);
    if (!value.is_object()) {
        *why = "not a JSON object";
        return Json();
    }
    for (const Expected &expected : keys) {
        const auto item = value.find(expected.key);
        if (item == value.end() ? expected.required : !HasKind(*item, expected.kind)) {
            *why = "\"" + expected.key + "\" is not " + KindText(expected.kind);
            return Json();
        }
    }
    return value;
}

std::string ShownTopic(const std::string &topic) { return CutText(TerminalText(DecodeText(topic)), TopicShownChars); }

void Warn(std::string *warning, const std::string &text)
{
    if (warning != nullptr)
        *warning = text;
}

void Skip(std::string *warning, const std::string &topic, const std::string &why)
{
    Warn(warning, "skipping the record of " + ShownTopic(topic) + ": " + why);
}

// The site's level of <base>/<site>/REST, and REST.
bool SplitTopic(const std::string &base, const std::string &topic, std::string *site, std::string *rest)
{
    // The slash is part of the comparison, so base "varnholt" does not match
    // "varnholt2/hall/status". From "varnholt/hall/status" come site "hall" and rest "status".
    if (topic.compare(0, base.size() + 1, base + "/") != 0)
        return false;
    const size_t slash = topic.find('/', base.size() + 1);
    if (slash == std::string::npos)
        return false;
    *site = topic.substr(base.size() + 1, slash - base.size() - 1);
    *rest = topic.substr(slash + 1);
    return !site->empty();
}

// A topic's MAC level: exactly 12 upper-case hexadecimal digits.
bool TopicMac(const std::string &level, uint8_t mac[6])
{
    if (level.size() != 12)
        return false;
    for (char c : level) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return MacFromText(level, mac);
}

// A payload's own "site" or "mac" never names another site or device:
// the topic's replace them, and the warning says so.
void OverrideFromTopic(Json *record, const std::string &site, const uint8_t *mac, const std::string &topic,
                       std::string *warning)
{
    std::string overridden;
    const auto ownSite = record->find("site");
    if (ownSite != record->end()) {
        if (ownSite->get<std::string>() != site)
            overridden = "\"site\"";
        record->erase("site");
    }
    if (mac != nullptr) {
        uint8_t own[6];
        const auto ownMac = record->find("mac");
        if (ownMac != record->end() &&
            (!MacFromText(ownMac->get<std::string>(), own) || !std::equal(own, own + 6, mac)))
            overridden += std::string(overridden.empty() ? "" : " and ") + "\"mac\"";
        (*record)["mac"] = MacText(mac, ':');
    }
    if (!overridden.empty())
        Warn(warning, ShownTopic(topic) + ": the payload's " + overridden + " differs from the topic's; the topic's is shown");
}

// --- shown texts -------------------------------------------------------

// A record's value for the terminal: a text by the text rule, a number as
// JSON writes it, "-" for an empty or missing one; cut to maxChars (0:
// whole).
std::string Shown(const Json &value, size_t maxChars = TableTextChars)
{
    std::string text;
    if (value.is_string())
        text = value.get<std::string>();
    else if (!value.is_null())
        text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.empty())
        return "-";
    const std::string shown = TerminalText(DecodeText(text));
    return maxChars == 0 ? shown : CutText(shown, maxChars);
}

Json Member(const Json &object, const char *key)
{
    const auto item = object.find(key);
    return item == object.end() ? Json() : *item;
}

std::string JsonLine(const Json &value) { return JsonForTerminal(JsonInline(value)); }

// --- sites -----------------------------------------------------------

const Json *StatusOf(const Fleet &fleet, const std::string &site)
{
    const auto status = fleet.statuses.find(site);
    return status == fleet.statuses.end() ? nullptr : &status->second;
}

// What the table says of a site, after "site NAME: ".
std::string SiteText(const Json *status, SiteState state)
{
    if (status == nullptr)
        return "no status record";
    const Json since = Member(*status, "since");
    switch (state) {
    case SiteState::Online:
        return "online since " + Shown(since);
    case SiteState::Stale:
        return "stale: online since " + Shown(since) + ", but its last heartbeat " +
               Shown(Member(*status, "heartbeat")) + " is older than 3 x its interval of " +
               Shown(Member(*status, "interval")) + " s";
    case SiteState::Offline:
        break;
    case SiteState::Unknown:
        return "unknown";
    }
    if (!since.is_null())
        return "offline since " + Shown(since);
    // The last will: the broker published it when the connection died,
    // which the agent could not date in advance.
    std::string text = "offline (" + Shown(Member(*status, "cause"), TableTextChars) + ") at a time the broker does not give";
    if (Member(*status, "online_since").is_string())
        text += ", online since " + Shown(Member(*status, "online_since"));
    return text;
}

// A device's PRESENT: yes only when the record says so and its site is
// online; else the site's state says why it is not known.
std::string PresentText(bool present, SiteState state)
{
    if (!present)
        return "no";
    return state == SiteState::Online ? "yes" : SiteStateName(state);
}

}  // namespace

bool ParseUtcMs(const std::string &text, int64_t *ms)
{
    int year, month, day, hour, minute, second, used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) !=
            6 ||
        used != 19 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    size_t at = 19;
    int millisecond = 0;
    if (at < text.size() && text[at] == '.') {
        int digits = 0;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
            if (digits < 3)
                millisecond = millisecond * 10 + (text[at] - '0');
        }
        if (digits == 0)
            return false;
        for (; digits < 3; ++digits)
            millisecond *= 10;
    }
    if (at + 1 != text.size() || (text[at] != 'Z' && text[at] != 'z'))
        return false;
    // Days since 1970 of a proleptic Gregorian date (H. Hinnant's method).
    const int y = year - (month <= 2);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
    *ms = ((days * 24 + hour) * 60 + minute) * 60000 + static_cast<int64_t>(second) * 1000 + millisecond;
    return true;
}

std::string UtcMsText(int64_t ms)
{
    const int64_t days = (ms >= 0 ? ms : ms - 86399999) / 86400000;
    const int64_t inDay = ms - days * 86400000;
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const WallTime t = {static_cast<int>(yoe + era * 400 + (month <= 2)), month,
                        static_cast<int>(doy - (153 * mp + 2) / 5 + 1), static_cast<int>(inDay / 3600000),
                        static_cast<int>(inDay / 60000 % 60), static_cast<int>(inDay / 1000 % 60),
                        static_cast<int>(inDay % 1000)};
    return UtcTimeText(t);
}

bool Fleet_Take(Fleet *fleet, const std::string &base, const std::string &topic, const std::string &payload,
                std::string *warning)
{
    Warn(warning, std::string());
    std::string site, rest;
    if (!SplitTopic(base, topic, &site, &rest))
        return false;
    const bool isStatus = rest == "status";
    if (!isStatus && rest.compare(0, 8, "devices/") != 0)
        return false;
    uint8_t mac[6];
    const std::string level = isStatus ? std::string() : rest.substr(8);
    if (!isStatus && !TopicMac(level, mac)) {
        Skip(warning, topic, "the topic's MAC is not 12 upper-case hexadecimal digits");
        return false;
    }
    if (payload.empty()) {
        if (isStatus) {
            fleet->statuses.erase(site);
        } else {
            // A site whose last record went, or that never had one, is
            // not listed for it.
            const auto records = fleet->devices.find(site);
            if (records != fleet->devices.end() && records->second.erase(level) != 0 && records->second.empty())
                fleet->devices.erase(records);
        }
        return false;
    }
    const size_t bound = isStatus ? FleetStatusMaxBytes : FleetRecordMaxBytes;
    if (payload.size() > bound) {
        Skip(warning, topic, "larger than " + std::to_string(bound) + " bytes");
        return false;
    }
    std::string why;
    Json record = Checked(payload, isStatus ? StatusKeys() : RecordKeys(), &why);
    if (record.is_object() && isStatus && record["state"] != "online" && record["state"] != "offline")
        why = "\"state\" is neither \"online\" nor \"offline\"", record = Json();
    if (!record.is_object()) {
        Skip(warning, topic, why);
        return false;
    }
    OverrideFromTopic(&record, site, isStatus ? nullptr : mac, topic, warning);
    if (isStatus)
        fleet->statuses[site] = std::move(record);
    else
        fleet->devices[site][level] = std::move(record);
    return true;
}

bool Fleet_Intake(Fleet *fleet, const std::string &base, const std::string &topic, const char *payload,
                  size_t length, bool watch, bool json, std::string *line, std::vector<std::string> *warnings)
{
    // A payload beyond every bound is kept only that far: Fleet_Take and
    // the event's check skip it by its size, and no copy of the rest is made.
    const std::string kept =
        length == 0 ? std::string() : std::string(payload, std::min(length, FleetStatusMaxBytes + 1));
    std::string warning;
    const bool taken = Fleet_Take(fleet, base, topic, kept, &warning);
    if (!warning.empty())
        warnings->push_back(warning);
    line->clear();
    if (!watch)
        return taken;
    *line = FleetEventLine(base, topic, kept, json, &warning);
    if (!warning.empty())
        warnings->push_back(warning);
    return taken;
}

SiteState Fleet_SiteState(const Fleet &fleet, const std::string &site, int64_t nowMs)
{
    const Json *status = StatusOf(fleet, site);
    if (status == nullptr)
        return SiteState::Unknown;
    if (Member(*status, "state") != "online")
        return SiteState::Offline;
    const Json heartbeat = Member(*status, "heartbeat"), interval = Member(*status, "interval");
    int64_t heartbeatMs = 0;
    if (nowMs >= 0 && heartbeat.is_string() && interval.is_number() &&
        ParseUtcMs(heartbeat.get<std::string>(), &heartbeatMs) &&
        static_cast<double>(nowMs - heartbeatMs) > 3000.0 * interval.get<double>())
        return SiteState::Stale;
    return SiteState::Online;
}

const char *SiteStateName(SiteState state)
{
    static const char *const names[] = {"online", "stale", "offline", "unknown"};
    return names[static_cast<int>(state)];
}

std::string FormatFleetTable(const Fleet &fleet, int64_t nowMs)
{
    std::vector<std::vector<std::string>> rows = {{"SITE", "PRESENT", "MAC", "IP", "NAME", "LAST SEEN"}};
    for (const auto &site : fleet.devices) {
        const SiteState state = Fleet_SiteState(fleet, site.first, nowMs);
        for (const auto &device : site.second) {
            const Json &record = device.second;
            rows.push_back({Shown(site.first), PresentText(Member(record, "present") == true, state),
                            Shown(Member(record, "mac")), Shown(Member(record, "ip")), Shown(Member(record, "name")),
                            Shown(Member(record, "last_seen"))});
        }
    }
    std::vector<size_t> width(rows.front().size(), 0);
    for (const auto &row : rows)
        for (size_t i = 0; i < row.size(); ++i)
            width[i] = std::max(width[i], CharCount(row[i]));
    std::string out;
    for (const auto &row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i)
            line += (i == 0 ? "" : "  ") + row[i] +
                    (i + 1 < row.size() ? std::string(width[i] - CharCount(row[i]), ' ') : "");
        out += line + "\n";
    }
    out += "\n";
    std::vector<std::string> sites;
    for (const auto &site : fleet.statuses)
        sites.push_back(site.first);
    for (const auto &site : fleet.devices)
        if (StatusOf(fleet, site.first) == nullptr)
            sites.push_back(site.first);
    for (const std::string &site : sites)
        out += "site " + Shown(site) + ": " + SiteText(StatusOf(fleet, site), Fleet_SiteState(fleet, site, nowMs)) + "\n";
    return out;
}

std::string FormatFleetJson(const Fleet &fleet, bool complete, int64_t elapsedMs, int64_t nowMs)
{
    std::string out = "{\"complete\": " + std::string(complete ? "true" : "false") +
                      ", \"elapsed_ms\": " + std::to_string(elapsedMs) + ", \"sites\": [";
    bool first = true;
    for (const auto &site : fleet.statuses) {
        Json line = {{"site", DecodeText(site.first)}};
        line.update(site.second);
        line["site_state"] = SiteStateName(Fleet_SiteState(fleet, site.first, nowMs));
        out += (first ? "\n  " : ",\n  ") + JsonLine(line);
        first = false;
    }
    out += std::string(first ? "" : "\n") + "], \"devices\": [";
    first = true;
    for (const auto &site : fleet.devices) {
        const SiteState state = Fleet_SiteState(fleet, site.first, nowMs);
        for (const auto &device : site.second) {
            Json line = {{"site", DecodeText(site.first)}};
            line.update(device.second);
            line["present"] = line["present"] == true && state == SiteState::Online;
            line["site_state"] = SiteStateName(state);
            out += (first ? "\n  " : ",\n  ") + JsonLine(line);
            first = false;
        }
    }
    return out + (first ? "" : "\n") + "]}\n";
}

std::string FormatFleetCsv(const Fleet &fleet, int64_t nowMs)
{
    std::vector<std::string> keys = {"site"};
    for (const Field &field : DeviceFields())
        if ((field.uses & InReport) != 0)
            keys.push_back(field.key);
    for (const char *key : {"first_seen", "last_seen", "present", "site_state"})
        keys.push_back(key);
    std::string out;
    for (const std::string &key : keys)
        out += (out.empty() ? "" : ",") + key;
    out += "\r\n";
    for (const auto &site : fleet.devices) {
        const SiteState state = Fleet_SiteState(fleet, site.first, nowMs);
        for (const auto &device : site.second) {
            Json record = device.second;
            record["present"] = record["present"] == true && state == SiteState::Online;
            record["site_state"] = SiteStateName(state);
            std::string row = CsvField(DecodeText(site.first));
            for (size_t i = 1; i < keys.size(); ++i) {
                const Json value = Member(record, keys[i].c_str());
                row += "," + CsvField(value.is_string() ? DecodeText(value.get<std::string>())
                                      : value.is_null() ? std::string()
                                                        : value.dump());
            }
            out += row + "\r\n";
        }
    }
    return out;
}

std::string FleetEventLine(const std::string &base, const std::string &topic, const std::string &payload,
                           bool json, std::string *warning)
{
    Warn(warning, std::string());
    std::string site, rest;
    if (!SplitTopic(base, topic, &site, &rest) || rest != "events")
        return std::string();
    std::string why = "larger than " + std::to_string(FleetRecordMaxBytes) + " bytes";
    Json event = payload.size() > FleetRecordMaxBytes ? Json() : Checked(payload, EventKeys(), &why);
    if (!event.is_object()) {
        Warn(warning, "skipping the event of " + ShownTopic(topic) + ": " + why);
        return std::string();
    }
    OverrideFromTopic(&event, site, nullptr, topic, warning);
    if (json) {
        Json line = {{"time", event["time"]}, {"site", DecodeText(site)}};
        line.update(event);
        return JsonLine(line) + "\n";
    }
    const std::string kind = event["event"];
    const char *mark = kind == "appeared" ? "+" : kind == "changed" ? "~" : kind == "left" ? "-" : "?";
    std::string out = Shown(event["time"], 0) + " " + Shown(site, 0) + " " + mark;
    for (const char *key : {"mac", "ip"})
        out += " " + Shown(Member(event, key), 0);
    out += " \"" + TerminalText(DecodeText(Member(event, "name").is_string() ? event["name"].get<std::string>() : "")) + "\"";
    if (kind == "left")
        return out + " left\n";
    const char *separator = " ";
    const Json changed = Member(event, "changed");
    for (const auto &change : changed.items()) {
        out += separator + TerminalText(DecodeText(change.key())) + " " + Shown(Member(change.value(), "old"), 0) +
               " -> " + Shown(Member(change.value(), "new"), 0);
        separator = ", ";
    }
    return out + "\n";
}

std::string FleetSiteLine(const Fleet &fleet, const std::string &site, SiteState state, int64_t nowMs, bool json)
{
    const Json *status = StatusOf(fleet, site);
    if (!json)
        return UtcMsText(nowMs) + " site " + Shown(site) + ": " + SiteText(status, state) + "\n";
    Json line = {{"time", UtcMsText(nowMs)},
                 {"site", DecodeText(site)},
                 {"event", std::string("site_") + SiteStateName(state)}};
    for (const char *key : {"since", "heartbeat", "interval", "cause", "online_since"})
        if (status != nullptr && status->contains(key))
            line[key] = (*status)[key];
    return JsonLine(line) + "\n";
}

std::string FleetBrokerLine(const std::string &what, const std::string &reason, int64_t nowMs, bool json)
{
    if (json) {
        Json line = {{"time", UtcMsText(nowMs)}, {"event", "broker_" + what}};
        if (!reason.empty())
            line["reason"] = reason;
        return JsonLine(line) + "\n";
    }
    if (what == "connected")
        return UtcMsText(nowMs) + " connected to the broker again\n";
    return UtcMsText(nowMs) + " the connection to the broker was lost (" + TerminalText(DecodeText(reason)) +
           "): reconnecting\n";
}

}  // namespace discover
