// Fuzz target for what the fleet's readers take from a broker: the fleet
// view's intake of a message (Fleet_Intake), every form it writes of what
// it kept (table, JSON, CSV, the watch's event and site lines), and the
// agent's read-back of its site's retained records and status, and what
// it says of another agent's status.
//
// Whatever a broker delivers is a site's word, or a device's through it,
// so beyond the sanitizers' checks every form is held to what the view
// promises (docs/fleet.md): the table, the watch's lines and the warnings
// hand a terminal no control (C0 but the line feed, DEL, C1, the
// bidirectional controls) and stay valid UTF-8; the JSON forms parse and
// read back to the records kept; the CSV has one row of the header's
// fields per device; the site and the MAC shown are the topic's; a record
// over its bound, or of a wrong form, is skipped with a warning and the
// record kept before stays; and no form grows beyond a bound of the
// records kept. A model of the view's state, kept here from the topics'
// rule, tells which records are to be kept.
//
// Input: NUL-separated fields (a topic holds no NUL). The first is the
// time of the view ("2026-12-25T21:05:09.250Z"; anything else: no time,
// no heartbeat judged); then topic, payload, topic, payload, ... A
// payload's byte 0x01 followed by a count byte c stands for its previous
// byte repeated 128 * c times, so that a short input reaches the bounds
// (a raw 0x01 makes no JSON anyway).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent.h"
#include "fleet.h"
#include "mac.h"
#include "text.h"

namespace {

using Json = nlohmann::ordered_json;

const std::string Base = "varnholt";
constexpr size_t MaxMessages = 16;
constexpr size_t MaxPayload = 20000;  // beyond the largest bound
constexpr uint32_t AgentLimit = 4;  // the agent's --max-devices, small so that it is reached

[[noreturn]] void Fail(const char *what, const std::string &detail = std::string())
{
    std::fprintf(stderr, "fleet_records_fuzz: %s\n%s\n", what, detail.substr(0, 2000).c_str());
    std::abort();
}

void Check(bool ok, const char *what, const std::string &detail = std::string())
{
    if (!ok)
        Fail(what, detail);
}

// ---- texts ----------------------------------------------------------

// The code points of a strictly valid UTF-8 text; false for any other.
bool CodePoints(const std::string &text, std::vector<uint32_t> *out)
{
    out->clear();
    for (size_t at = 0; at < text.size();) {
        const unsigned char lead = text[at];
        size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                       : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        if (length == 0 || at + length > text.size())
            return false;
        uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t i = 1; i < length; ++i) {
            const unsigned char next = text[at + i];
            if ((next & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (next & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            return false;
        out->push_back(c);
        at += length;
    }
    return true;
}

bool TerminalControl(uint32_t c)
{
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Valid UTF-8 without a character that a terminal acts on; line feeds
// only where `lines` allows them.
void CheckTerminalSafe(const std::string &out, bool lines, const char *what)
{
    std::vector<uint32_t> chars;
    Check(CodePoints(out, &chars), what, "not valid UTF-8: " + out);
    for (uint32_t c : chars)
        Check(!TerminalControl(c) || (lines && c == '\n'), what, "a raw control: " + out);
}

// JSON forms: valid UTF-8, no C0 but the layout's line feeds (JSON
// escapes them in strings), and DEL, C1 and bidirectional controls as
// escapes.
Json ParsedJson(const std::string &out, const char *what)
{
    CheckTerminalSafe(out, true, what);
    Json value = Json::parse(out, nullptr, false);
    Check(!value.is_discarded(), what, "does not parse: " + out);
    return value;
}

size_t Lines(const std::string &out)
{
    size_t count = 0;
    for (char c : out)
        count += c == '\n';
    return count;
}

// A text as the terminal forms show it whole, and as the table shows it.
std::string ShownWhole(const std::string &text) { return text.empty() ? "-" : TerminalText(DecodeText(text)); }
std::string ShownCell(const std::string &text) { return text.empty() ? "-" : CutText(ShownWhole(text), 40); }

// An object's member, null when it has none (const operator[] must not
// be asked for a missing key).
Json Member(const Json &object, const char *key)
{
    return object.is_object() ? object.value(key, Json()) : Json();
}

bool StartsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// RFC 4180 rows; false for text that is not such CSV.
bool ParseCsv(const std::string &text, std::vector<std::vector<std::string>> *rows)
{
    rows->clear();
    size_t at = 0;
    while (at < text.size()) {
        std::vector<std::string> row;
        for (;;) {
            std::string field;
            if (at < text.size() && text[at] == '"') {
                for (++at;; ++at) {
                    if (at >= text.size())
                        return false;
                    if (text[at] == '"') {
                        if (at + 1 < text.size() && text[at + 1] == '"')
                            field += text[++at];
                        else
                            break;
                    } else {
                        field += text[at];
                    }
                }
                ++at;
            } else {
                while (at < text.size() && text[at] != ',' && text[at] != '\r' && text[at] != '\n') {
                    if (text[at] == '"')
                        return false;
                    field += text[at++];
                }
            }
            row.push_back(field);
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            if (text.compare(at, 2, "\r\n") != 0)
                return false;
            at += 2;
            break;
        }
        rows->push_back(row);
    }
    return true;
}

// ---- the input --------------------------------------------------------

std::vector<std::string> Fields(const uint8_t *data, size_t size)
{
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size && fields.size() <= 1 + 2 * MaxMessages; ++i) {
        if (data[i] == 0)
            fields.emplace_back();
        else
            fields.back() += static_cast<char>(data[i]);
    }
    return fields;
}

std::string Expanded(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size() && out.size() < MaxPayload; ++i) {
        if (field[i] == '\x01' && i + 1 < field.size()) {
            const size_t count = 128 * static_cast<unsigned char>(field[++i]);
            if (!out.empty())
                out.append(std::min(count, MaxPayload - out.size()), out.back());
        } else {
            out += field[i];
        }
    }
    return out;
}

// ---- the model of the view's state --------------------------------------

enum class TopicKind { Other, Status, Device, Events };

struct Topic {
    TopicKind kind = TopicKind::Other;
    std::string site, level;  // level: a device topic's last part
};

// <base>/<site>/status, <base>/<site>/devices/<level>, <base>/<site>/events.
Topic Classify(const std::string &topic)
{
    Topic t;
    const std::string prefix = Base + "/";
    if (!StartsWith(topic, prefix))
        return t;
    const size_t slash = topic.find('/', prefix.size());
    if (slash == std::string::npos || slash == prefix.size())
        return t;
    t.site = topic.substr(prefix.size(), slash - prefix.size());
    const std::string rest = topic.substr(slash + 1);
    if (rest == "status")
        t.kind = TopicKind::Status;
    else if (rest == "events")
        t.kind = TopicKind::Events;
    else if (StartsWith(rest, "devices/"))
        t.kind = TopicKind::Device, t.level = rest.substr(8);
    return t;
}

bool UpperHexMac(const std::string &level)
{
    if (level.size() != 12)
        return false;
    for (char c : level)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

std::string MacOfLevel(const std::string &level)
{
    uint8_t mac[6];
    Check(MacFromText(level, mac), "a MAC level does not parse", level);
    return MacText(mac, ':');
}

struct Kept {
    Json record;   // the payload as parsed
    size_t bytes;  // the payload's size
};

struct Model {
    std::map<std::string, Kept> statuses;
    std::map<std::string, std::map<std::string, Kept>> devices;
};

// The payload's own keys are all kept, as they were, but "site" (and
// "mac", the topic's).
void CheckKeptAsParsed(const Json &kept, const Json &parsed, const std::string *mac, const char *what)
{
    Check(kept.is_object() && kept.find("site") == kept.end(), what, kept.dump());
    for (auto item = parsed.begin(); item != parsed.end(); ++item) {
        if (item.key() == "site" || (mac != nullptr && item.key() == "mac"))
            continue;
        Check(kept.contains(item.key()) && kept[item.key()] == item.value(), what, item.key());
    }
    for (auto item = kept.begin(); item != kept.end(); ++item)
        Check(parsed.contains(item.key()) || (mac != nullptr && item.key() == "mac"), what, item.key());
    if (mac != nullptr)
        Check(kept.value("mac", Json()) == *mac, what, kept.dump());
}

// A payload whose "site" or "mac" surely names another is said.
bool NamesAnother(const Json &parsed, const Topic &topic)
{
    const auto site = parsed.find("site");
    if (site != parsed.end() && site->is_string() && site->get<std::string>() != topic.site)
        return true;
    const auto mac = parsed.find("mac");
    if (topic.kind != TopicKind::Device || mac == parsed.end() || !mac->is_string())
        return false;
    std::string digits;
    for (char c : mac->get<std::string>())
        if (c != ':' && c != '-')
            digits += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return digits != topic.level;
}

void CheckWarnings(const std::vector<std::string> &warnings)
{
    for (const std::string &warning : warnings) {
        Check(!warning.empty() && warning.size() <= 1024, "a warning's size", warning);
        CheckTerminalSafe(warning, false, "a warning");
    }
}

bool Said(const std::vector<std::string> &warnings, const std::string &text)
{
    for (const std::string &warning : warnings)
        if (warning.find(text) != std::string::npos)
            return true;
    return false;
}

// One record message into the model, checked against what the view did.
void TakeRecord(const Topic &topic, const std::string &payload, bool taken, const std::vector<std::string> &warnings,
                const discover::Fleet &fleet, Model *model)
{
    const bool status = topic.kind == TopicKind::Status;
    if (!status && !UpperHexMac(topic.level)) {
        Check(!taken && !warnings.empty(), "a device topic without a MAC is not skipped with a warning", topic.level);
        return;
    }
    if (payload.empty()) {
        Check(!taken, "an empty payload is taken");
        if (status) {
            model->statuses.erase(topic.site);
        } else {
            auto site = model->devices.find(topic.site);
            if (site != model->devices.end()) {
                site->second.erase(topic.level);
                if (site->second.empty())
                    model->devices.erase(site);
            }
        }
        return;
    }
    const size_t bound = status ? discover::FleetStatusMaxBytes : discover::FleetRecordMaxBytes;
    if (payload.size() > bound) {
        Check(!taken && Said(warnings, "larger than " + std::to_string(bound) + " bytes"),
              "a record over its bound is not skipped with a warning");
        return;
    }
    const Json parsed = Json::parse(payload, nullptr, false);
    if (!taken) {
        Check(!warnings.empty(), "a record is skipped without a warning", payload);
        return;
    }
    Check(parsed.is_object(), "a record that is no JSON object is taken", payload);
    if (NamesAnother(parsed, topic))
        Check(Said(warnings, "differs from the topic's"), "a forged site or MAC is not said", payload);
    if (status) {
        const Json state = parsed.value("state", Json());
        Check(state == "online" || state == "offline", "a status without a state is taken", payload);
        Check(fleet.statuses.count(topic.site) == 1, "a status taken is not kept");
        CheckKeptAsParsed(fleet.statuses.at(topic.site), parsed, nullptr, "a status is not kept as it came");
        model->statuses[topic.site] = {parsed, payload.size()};
    } else {
        Check(parsed.value("present", Json()).is_boolean(), "a record without present is taken", payload);
        const std::string mac = MacOfLevel(topic.level);
        Check(fleet.devices.count(topic.site) == 1 && fleet.devices.at(topic.site).count(topic.level) == 1,
              "a record taken is not kept");
        CheckKeptAsParsed(fleet.devices.at(topic.site).at(topic.level), parsed, &mac,
                          "a record is not kept as it came");
        model->devices[topic.site][topic.level] = {parsed, payload.size()};
    }
}

// The view keeps what the model keeps, no more and no less.
void CheckSameRecords(const discover::Fleet &fleet, const Model &model)
{
    Check(fleet.statuses.size() == model.statuses.size(), "the statuses kept");
    for (const auto &site : model.statuses)
        Check(fleet.statuses.count(site.first) == 1, "a status is lost", site.first);
    size_t devices = 0;
    for (const auto &site : fleet.devices)
        devices += site.second.size();
    size_t expected = 0;
    for (const auto &site : model.devices) {
        expected += site.second.size();
        for (const auto &device : site.second)
            Check(fleet.devices.count(site.first) == 1 && fleet.devices.at(site.first).count(device.first) == 1,
                  "a record is lost", device.first);
    }
    Check(devices == expected, "the records kept");
}

// ---- the forms ----------------------------------------------------------

struct Row {
    std::string site, level;
    const Kept *kept;
    discover::SiteState state;
};

std::vector<Row> DeviceRows(const discover::Fleet &fleet, const Model &model, int64_t now)
{
    std::vector<Row> rows;
    for (const auto &site : model.devices)
        for (const auto &device : site.second)
            rows.push_back({site.first, device.first, &device.second, discover::Fleet_SiteState(fleet, site.first, now)});
    return rows;
}

// The sites that the table lists: those with a status or a record.
std::vector<std::string> ListedSites(const Model &model)
{
    std::vector<std::string> sites;
    for (const auto &site : model.statuses)
        sites.push_back(site.first);
    for (const auto &site : model.devices)
        if (model.statuses.count(site.first) == 0)
            sites.push_back(site.first);
    return sites;
}

// What the forms may grow to: a bound per record kept (the table's cells
// are cut) and, for the JSON and CSV, a few bytes per byte of the record
// and its site (escapes, a number's longer form).
size_t KeptBytes(const Model &model)
{
    size_t bytes = 0;
    for (const auto &site : model.statuses)
        bytes += site.second.bytes + site.first.size();
    for (const auto &site : model.devices)
        for (const auto &device : site.second)
            bytes += device.second.bytes + site.first.size();
    return bytes;
}

void CheckTable(const discover::Fleet &fleet, const Model &model, int64_t now)
{
    const std::string table = discover::FormatFleetTable(fleet, now);
    CheckTerminalSafe(table, true, "the table");
    const std::vector<Row> rows = DeviceRows(fleet, model, now);
    const std::vector<std::string> sites = ListedSites(model);
    Check(table.size() <= 256 + 2048 * (rows.size() + sites.size()), "the table's size", table);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = table.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(table.substr(start, end - start));
    Check(start == table.size(), "the table does not end its last line", table);
    Check(lines.size() == 2 + rows.size() + sites.size(), "the table's lines", table);
    Check(StartsWith(lines[0], "SITE ") && lines[1 + rows.size()].empty(), "the table's head", table);
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string &line = lines[1 + i];
        Check(StartsWith(line, ShownCell(rows[i].site) + " "), "a row's site is not the topic's", line);
        Check(line.find("  " + MacOfLevel(rows[i].level) + "  ") != std::string::npos,
              "a row's MAC is not the topic's", line);
    }
    for (size_t i = 0; i < sites.size(); ++i)
        Check(StartsWith(lines[2 + rows.size() + i], "site " + ShownCell(sites[i]) + ": "),
              "a site's line is not the topic's", lines[2 + rows.size() + i]);
}

// A line of the JSON form: the topic's site first, then the payload's own
// keys as they came, but those that are the topic's or the view's.
void CheckJsonLine(const Json &line, const std::string &site, const Json &payload, const char *what)
{
    Check(line.is_object() && line.begin() != line.end() && line.begin().key() == "site", what, line.dump());
    Check(Member(line, "site") == DecodeText(site), what, "the site is not the topic's: " + line.dump());
    for (auto item = payload.begin(); item != payload.end(); ++item) {
        const std::string &key = item.key();
        if (key != "site" && key != "mac" && key != "present" && key != "site_state")
            Check(line.contains(key) && line[key] == item.value(), what, key);
    }
}

void CheckJson(const discover::Fleet &fleet, const Model &model, int64_t now)
{
    const std::string out = discover::FormatFleetJson(fleet, true, 7, now);
    const std::vector<Row> rows = DeviceRows(fleet, model, now);
    Check(out.size() <= 256 + 8 * KeptBytes(model) + 256 * (rows.size() + model.statuses.size()), "the JSON's size");
    const Json json = ParsedJson(out, "the JSON");
    Check(json.is_object() && Member(json, "sites").is_array() && Member(json, "devices").is_array(),
          "the JSON's form", out);
    Check(json["sites"].size() == model.statuses.size() && json["devices"].size() == rows.size(),
          "the JSON's lines", out);
    size_t i = 0;
    for (const auto &site : model.statuses) {
        const Json &line = json["sites"][i++];
        CheckJsonLine(line, site.first, site.second.record, "a site of the JSON");
        Check(Member(line, "site_state") == discover::SiteStateName(discover::Fleet_SiteState(fleet, site.first, now)),
              "a site's state in the JSON", line.dump());
    }
    for (i = 0; i < rows.size(); ++i) {
        const Json &line = json["devices"][i];
        const Json &kept = rows[i].kept->record;
        CheckJsonLine(line, rows[i].site, kept, "a device of the JSON");
        Check(Member(line, "mac") == MacOfLevel(rows[i].level), "a device's MAC in the JSON", line.dump());
        Check(Member(line, "site_state") == discover::SiteStateName(rows[i].state), "a device's site state in the JSON");
        Check(Member(line, "present") == (kept.value("present", Json()) == true && rows[i].state == discover::SiteState::Online),
              "a device of a site not online is present in the JSON", line.dump());
    }
}

void CheckCsv(const discover::Fleet &fleet, const Model &model, int64_t now)
{
    const std::string out = discover::FormatFleetCsv(fleet, now);
    const std::vector<Row> rows = DeviceRows(fleet, model, now);
    Check(out.size() <= 512 + 8 * KeptBytes(model) + 128 * rows.size(), "the CSV's size");
    std::vector<uint32_t> chars;
    Check(CodePoints(out, &chars), "the CSV is not valid UTF-8", out);
    std::vector<std::vector<std::string>> table;
    Check(ParseCsv(out, &table), "the CSV does not parse", out);
    Check(table.size() == 1 + rows.size(), "the CSV's rows", out);
    const std::vector<std::string> &head = table[0];
    size_t mac = 0, present = 0, state = 0;
    for (size_t k = 0; k < head.size(); ++k) {
        mac = head[k] == "mac" ? k : mac;
        present = head[k] == "present" ? k : present;
        state = head[k] == "site_state" ? k : state;
    }
    Check(head[0] == "site" && mac != 0 && present != 0 && state != 0, "the CSV's head", out);
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::vector<std::string> &row = table[1 + i];
        const Json &kept = rows[i].kept->record;
        Check(row.size() == head.size(), "a CSV row's fields", out);
        Check(row[0] == DecodeText(rows[i].site), "a CSV row's site is not the topic's", row[0]);
        Check(row[mac] == MacOfLevel(rows[i].level), "a CSV row's MAC is not the topic's", row[mac]);
        const bool shownPresent = kept.value("present", Json()) == true && rows[i].state == discover::SiteState::Online;
        Check(row[present] == (shownPresent ? "true" : "false"), "a CSV row's present", out);
        Check(row[state] == discover::SiteStateName(rows[i].state), "a CSV row's site state", out);
    }
}

void CheckSiteLines(const discover::Fleet &fleet, const Model &model, int64_t now)
{
    for (const auto &site : model.statuses) {
        const discover::SiteState state = discover::Fleet_SiteState(fleet, site.first, now);
        const std::string text = discover::FleetSiteLine(fleet, site.first, state, now, false);
        CheckTerminalSafe(text, true, "a site line");
        Check(Lines(text) == 1 && text.back() == '\n', "a site line is one line", text);
        Check(StartsWith(text, discover::UtcMsText(now) + " site " + ShownCell(site.first) + ": "),
              "a site line's site is not the topic's", text);
        Check(text.size() <= 2048, "a site line's size", text);
        const std::string jsonText = discover::FleetSiteLine(fleet, site.first, state, now, true);
        Check(Lines(jsonText) == 1 && jsonText.back() == '\n', "a site's JSON line is one line", jsonText);
        Check(jsonText.size() <= 256 + 8 * (site.second.bytes + site.first.size()), "a site's JSON line's size");
        const Json line = ParsedJson(jsonText, "a site's JSON line");
        Check(line.is_object() && Member(line, "site") == DecodeText(site.first), "a site's JSON line's site", jsonText);
        Check(Member(line, "event") == std::string("site_") + discover::SiteStateName(state), "a site's JSON line's event");
        const Json &kept = fleet.statuses.at(site.first);
        for (const char *key : {"since", "heartbeat", "interval", "cause", "online_since"})
            Check(kept.contains(key) == line.contains(key) && (!kept.contains(key) || kept[key] == line[key]),
                  "a site's JSON line's status", key);
    }
}

// The watch's line of an event in either form: both or neither, each one
// line, the JSON's site after "time" the topic's; the terminal's, with
// the time and the site the topic's first.
void CheckEventLines(const Topic &topic, const std::string &topicText, const std::string &payload,
                     const std::string &line, bool json, const std::vector<std::string> &warnings)
{
    std::string otherWarning;
    const std::string other = discover::FleetEventLine(Base, topicText, payload, !json, &otherWarning);
    const std::string &jsonLine = json ? line : other, &textLine = json ? other : line;
    if (topic.kind != TopicKind::Events) {
        Check(line.empty() && other.empty() && otherWarning.empty(), "a line of a topic not of events");
        return;
    }
    Check(jsonLine.empty() == textLine.empty(), "an event in one form only", payload);
    if (line.empty()) {
        Check(!warnings.empty() && !otherWarning.empty(), "an event skipped without a warning", payload);
        return;
    }
    Check(payload.size() <= discover::FleetRecordMaxBytes, "an event over its bound is shown");
    const size_t bound = 256 + 8 * (payload.size() + topic.site.size());
    for (const std::string *out : {&jsonLine, &textLine})
        Check(Lines(*out) == 1 && out->back() == '\n' && out->size() <= bound, "an event's line", *out);
    CheckTerminalSafe(textLine, true, "an event's line");
    const Json parsed = Json::parse(payload, nullptr, false);
    Check(parsed.is_object() && parsed.value("time", Json()).is_string() && parsed.value("event", Json()).is_string(),
          "an event that is none is shown", payload);
    Check(StartsWith(textLine, ShownWhole(parsed["time"].get<std::string>()) + " " + ShownWhole(topic.site) + " "),
          "an event line's site is not the topic's", textLine);
    const Json event = ParsedJson(jsonLine, "an event's JSON line");
    Check(event.is_object() && event.size() >= 2, "an event's JSON line", jsonLine);
    auto item = event.begin();
    Check(item.key() == "time" && *item == parsed["time"], "an event's JSON line's time", jsonLine);
    ++item;
    Check(item.key() == "site" && *item == DecodeText(topic.site), "an event's JSON line's site", jsonLine);
    Json fields = event;
    fields.erase("site");
    CheckKeptAsParsed(fields, parsed, nullptr, "an event's JSON line's fields");
}

// ---- the agent's read-back ----------------------------------------------

// A read-back record as RecordJson publishes it again: the record as it
// was read, its state the agent's.
void CheckRepublished(const agent::DeviceRecord &record)
{
    const std::string out = agent::RecordJson(record);
    std::vector<uint32_t> chars;
    Check(CodePoints(out, &chars), "a record published again is not valid UTF-8", out);
    const Json json = Json::parse(out, nullptr, false);
    Check(json.is_object() && json.value("present", Json()) == record.present, "a record published again", out);
    const Json read = Json::parse(record.readBack, nullptr, false);
    for (auto item = read.begin(); item != read.end(); ++item)
        if (item.key() != "present")
            Check(json.contains(item.key()) && json[item.key()] == item.value(), "a record published again lost",
                  item.key());
}

struct ReadBack {
    std::string level, payload;
};

void CheckAgent(const std::vector<ReadBack> &readBack, const std::vector<std::string> &statuses, double now)
{
    for (const std::string &payload : statuses) {
        agent::StatusOwner owner;
        const bool ok = agent::ParseStatusOwner(payload, &owner);
        const Json parsed = Json::parse(payload, nullptr, false);
        Check(ok == (payload.size() <= agent::MaxStatusBytes && parsed.is_object()), "a status read back", payload);
        // Another agent's status, as the agent says it.
        if (ok)
            CheckTerminalSafe(agent::TakeoverText(owner, 1), false, "the takeover notice");
    }
    agent::RecordBook book(AgentLimit);
    const double wall = 1798232709.25;
    for (const ReadBack &record : readBack) {
        const bool before = book.Records().count(record.level) != 0;
        std::string error;
        const bool ok = book.Adopt(record.level, record.payload, now, wall, &error);
        if (!ok) {
            Check(!error.empty() && error.size() <= 200, "a record refused without a reason", record.payload);
            for (char c : error)
                Check(c >= 0x20 && c < 0x7F, "a refusal carries the record's bytes", error);
            continue;
        }
        Check(UpperHexMac(record.level) && record.payload.size() <= agent::MaxRecordBytes,
              "a record read back under no MAC or over its bound", record.level);
        const Json parsed = Json::parse(record.payload, nullptr, false);
        Check(parsed.is_object() && parsed.value("present", Json()).is_boolean() &&
                  parsed.value("first_seen", Json()).is_string() && parsed.value("last_seen", Json()).is_string(),
              "a record read back that is none", record.payload);
        Check(book.Records().count(record.level) == 1, "a record read back is not kept");
        const agent::DeviceRecord &kept = book.Records().at(record.level);
        if (!before)
            Check(kept.readBack == record.payload && kept.present == parsed["present"].get<bool>(),
                  "a record read back is not kept as read");
        Check(std::isfinite(kept.lastSeenAt) && kept.lastSeenAt <= now, "a record read back's last sighting");
    }
    Check(book.Records().size() <= AgentLimit, "more records read back than --max-devices");
    for (const auto &entry : book.Records())
        CheckRepublished(entry.second);
    // Complete searches that find none of them: each is marked gone, and
    // those that were present are published so.
    std::vector<std::string> present, changed;
    for (const auto &entry : book.Records())
        if (entry.second.present)
            present.push_back(entry.first);
    for (uint32_t i = 0; i < discover::WatchMissesToLeave; ++i) {
        const std::vector<std::string> some = book.Update({}, {}, true, "2026-12-25T21:05:09.250Z", now + i + 1);
        changed.insert(changed.end(), some.begin(), some.end());
    }
    for (const auto &entry : book.Records()) {
        Check(!entry.second.present, "a record read back stays present after searches that missed it", entry.first);
        CheckRepublished(entry.second);
    }
    for (const std::string &mac : present)
        Check(std::find(changed.begin(), changed.end(), mac) != changed.end(),
              "a record read back that left is not published", mac);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<std::string> fields = Fields(data, size);
    int64_t now = -1;
    if (!discover::ParseUtcMs(fields[0], &now))
        now = -1;
    discover::Fleet fleet;
    Model model;
    std::vector<ReadBack> readBack;
    std::vector<std::string> statuses;
    for (size_t i = 1; i < fields.size(); i += 2) {
        const std::string &topicText = fields[i];
        const std::string payload = i + 1 < fields.size() ? Expanded(fields[i + 1]) : std::string();
        const Topic topic = Classify(topicText);
        const bool json = (i / 2) % 2 == 0;
        std::string line;
        std::vector<std::string> warnings;
        const bool taken = discover::Fleet_Intake(&fleet, Base, topicText, payload.data(), payload.size(), true, json,
                                                  &line, &warnings);
        CheckWarnings(warnings);
        // What the view copies of a payload: up to the largest bound and one byte.
        const std::string kept = payload.substr(0, discover::FleetStatusMaxBytes + 1);
        if (topic.kind == TopicKind::Status || topic.kind == TopicKind::Device)
            TakeRecord(topic, kept, taken, warnings, fleet, &model);
        else
            Check(!taken && (topic.kind == TopicKind::Events || warnings.empty()), "a message of another topic");
        CheckSameRecords(fleet, model);
        CheckEventLines(topic, topicText, kept, line, json, warnings);
        // The agent reads its site's records (each under the level after
        // devices/, whatever it holds) and its status.
        if (topic.kind == TopicKind::Device && !payload.empty() && readBack.size() < 2 * AgentLimit)
            readBack.push_back({topic.level, payload.substr(0, agent::MaxRecordBytes + 1)});
        if (topic.kind == TopicKind::Status)
            statuses.push_back(payload);
    }
    CheckTable(fleet, model, now);
    CheckJson(fleet, model, now);
    CheckCsv(fleet, model, now);
    CheckSiteLines(fleet, model, now);
    CheckAgent(readBack, statuses, now < 0 ? 1798232709.25 : now / 1000.0);
    return 0;
}
