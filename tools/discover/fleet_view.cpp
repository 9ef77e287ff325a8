/*
 * Sorts the broker's messages by topic and prints what they hold as a table, JSON, CSV or event
 * lines. Fleet_Take files the payloads in a Fleet as raw text, and the formatters parse that text
 * only when they print. Records and events pass the same topic split, so both are bound to the
 * same base. Rows come out sorted by site and then by MAC, because the maps are ordered by key.
 * Nothing here locks; the caller guards the Fleet while messages arrive.
 */
#include <nlohmann/json.hpp>

#include "fields.h"
#include "fleet.h"
#include "json_layout.h"

namespace discover {

namespace {

using Json = nlohmann::ordered_json;

Json Parse(const std::string &text)
{
    // With exceptions turned off, malformed text gives a discarded value, which fails is_object()
    // just as an array or a number does, so the caller gets an object in either case.
    Json value = Json::parse(text, nullptr, false);
    return value.is_object() ? value : Json::object();
}

std::string Text(const Json &value)
{
    // A string is returned bare, because dump() would put it in quotes; true or 7 becomes its JSON
    // spelling.
    if (value.is_string())
        return value.get<std::string>();
    return value.is_null() ? std::string() : value.dump();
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

}  // namespace

bool Fleet_Take(Fleet *fleet, const std::string &base, const std::string &topic, const std::string &payload)
{
    std::string site, rest;
    if (payload.empty() || !SplitTopic(base, topic, &site, &rest))
        return false;
    if (rest == "status") {
        fleet->statuses[site] = payload;
        return true;
    }
    // "devices/" is 8 characters and the MAC in the topic 12, without colons, which makes 20. Only
    // the length is checked, not the digits.
    if (rest.compare(0, 8, "devices/") == 0 && rest.size() == 20) {
        fleet->devices[site][rest.substr(8)] = payload;
        return true;
    }
    return false;
}

std::string FormatFleetTable(const Fleet &fleet)
{
    std::vector<std::vector<std::string>> rows = {{"SITE", "PRESENT", "MAC", "IP", "NAME", "LAST SEEN"}};
    for (const auto &site : fleet.devices) {
        for (const auto &device : site.second) {
            const Json record = Parse(device.second);
            rows.push_back({site.first, record.value("present", false) ? "yes" : "no", Text(record["mac"]),
                            Text(record["ip"]), Text(record["name"]), Text(record["last_seen"])});
        }
    }
    // The header is row 0, so front() exists even for an empty fleet and a column is at least as
    // wide as its title.
    std::vector<size_t> width(rows.front().size(), 0);
    for (const auto &row : rows)
        for (size_t i = 0; i < row.size(); ++i)
            width[i] = std::max(width[i], row[i].size());
    std::string out;
    for (const auto &row : rows) {
        std::string line;
        // The last column gets no padding, so lines do not end in filler. "no" under PRESENT gets
        // 5 spaces, then the 2 of the separator.
        for (size_t i = 0; i < row.size(); ++i)
            line += (i == 0 ? "" : "  ") + row[i] + (i + 1 < row.size() ? std::string(width[i] - row[i].size(), ' ') : "");
        out += line + "\n";
    }
    out += "\n";
    for (const auto &site : fleet.statuses) {
        const Json status = Parse(site.second);
        out += "site " + site.first + ": " + Text(status["state"]) + " since " + Text(status["since"]) + "\n";
    }
    return out;
}

std::string FormatFleetJson(const Fleet &fleet, bool complete, int64_t elapsedMs)
{
    std::string out = "{\"complete\": " + std::string(complete ? "true" : "false") +
                      ", \"elapsed_ms\": " + std::to_string(elapsedMs) + ", \"sites\": [";
    bool first = true;
    for (const auto &site : fleet.statuses) {
        Json line = {{"site", site.first}};
        line.update(Parse(site.second));
        out += (first ? "\n  " : ",\n  ") + JsonInline(line);
        first = false;
    }
    // The line break before the bracket is written only after an item, so an empty list prints as
    // [].
    out += std::string(first ? "" : "\n") + "], \"devices\": [";
    first = true;
    for (const auto &site : fleet.devices) {
        for (const auto &device : site.second) {
            Json line = {{"site", site.first}};
            line.update(Parse(device.second));
            out += (first ? "\n  " : ",\n  ") + JsonInline(line);
            first = false;
        }
    }
    return out + (first ? "" : "\n") + "]}\n";
}

std::string FormatFleetCsv(const Fleet &fleet)
{
    std::vector<std::string> keys = {"site"};
    for (const Field &field : DeviceFields())
        if ((field.uses & InReport) != 0)
            keys.push_back(field.key);
    for (const char *key : {"first_seen", "last_seen", "present"})
        keys.push_back(key);
    std::string out;
    for (const std::string &key : keys)
        out += (out.empty() ? "" : ",") + key;
    out += "\r\n";
    for (const auto &site : fleet.devices) {
        for (const auto &device : site.second) {
            const Json record = Parse(device.second);
            std::string row = CsvField(site.first);
            // Starts at 1 because the site is already in the row. The record is const, where
            // operator[] needs an existing key, hence contains() first; a missing key leaves an
            // empty field.
            for (size_t i = 1; i < keys.size(); ++i)
                row += "," + CsvField(record.contains(keys[i]) ? Text(record[keys[i]]) : std::string());
            out += row + "\r\n";
        }
    }
    return out;
}

std::string FleetEventLine(const std::string &base, const std::string &topic, const std::string &payload)
{
    std::string site, rest;
    if (!SplitTopic(base, topic, &site, &rest) || rest != "events")
        return std::string();
    const Json event = Json::parse(payload, nullptr, false);
    if (!event.is_object())
        return std::string();
    Json line = Json::object();
    // Keys keep the order of insertion, so time is placed before site; the update below rewrites
    // time in its place and appends the rest.
    if (event.contains("time"))
        line["time"] = event["time"];
    line["site"] = site;
    line.update(event);
    return JsonInline(line) + "\n";
}

}  // namespace discover
