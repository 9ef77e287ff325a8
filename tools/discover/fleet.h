// The fleet view: the records that the sites' agents keep on an MQTT
// broker (retained <base>/<site>/status and <base>/<site>/devices/<MAC>),
// read instead of the network, and with --watch the sites' events.
#ifndef VARNHOLT_TOOLS_DISCOVER_FLEET_H
#define VARNHOLT_TOOLS_DISCOVER_FLEET_H

#include <cstdint>
#include <map>
#include <string>

#include "options.h"

namespace discover {

// What a read of the broker found: each site's status and each device's
// record, as JSON texts, by topic level.
struct Fleet {
    std::map<std::string, std::string> statuses;                         // site -> status JSON
    std::map<std::string, std::map<std::string, std::string>> devices;   // site -> MAC -> record JSON
};

// Takes one retained message; false when its topic is none of the fleet's
// (or its payload is empty: a deleted record).
bool Fleet_Take(Fleet *fleet, const std::string &base, const std::string &topic, const std::string &payload);

// The tool's three forms. Table: one line per device, SITE and PRESENT
// first, then the sites' states. JSON: {"complete", "elapsed_ms", "sites":
// [{"site", ...status}], "devices": [{"site", ...record}]}. CSV: site,
// then the record's keys.
std::string FormatFleetTable(const Fleet &fleet);
std::string FormatFleetJson(const Fleet &fleet, bool complete, int64_t elapsedMs);
std::string FormatFleetCsv(const Fleet &fleet);

// An event of topic <base>/<site>/events as the watch prints it: the JSON
// line with "site" after "time"; empty for another topic or a payload that
// is not a JSON object.
std::string FleetEventLine(const std::string &base, const std::string &topic, const std::string &payload);

}  // namespace discover

// Reads the broker of options.fleet; the exit status.
int RunFleet(const discover::Options &options);

#endif  // VARNHOLT_TOOLS_DISCOVER_FLEET_H
