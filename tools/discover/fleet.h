// The fleet view: the records that the sites' agents keep on an MQTT
// broker (retained <base>/<site>/status and <base>/<site>/devices/<MAC>),
// read instead of the network, and with --watch the sites' events.
//
// Whatever comes from the broker is a site's word, or a device's through
// it: every record is checked before it is kept (size, JSON object,
// types), the site and the MAC are the topic's, and every text is shown by
// the rule of docs/device-data.md.
#ifndef VARNHOLT_TOOLS_DISCOVER_FLEET_H
#define VARNHOLT_TOOLS_DISCOVER_FLEET_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "options.h"

namespace discover {

// The largest payloads taken: a device record or an event is a few
// hundred bytes, a status a few hundred plus its adapters.
constexpr size_t FleetRecordMaxBytes = 4096;
constexpr size_t FleetStatusMaxBytes = 16384;

// What a read of the broker found, checked: each site's status and each
// device's record by the topic's levels. A device record's "mac" is the
// topic's, and neither holds a "site".
struct Fleet {
    std::map<std::string, nlohmann::ordered_json> statuses;                         // site -> status
    std::map<std::string, std::map<std::string, nlohmann::ordered_json>> devices;   // site -> MAC -> record
};

// Takes one retained message: true when it was kept. An empty payload
// deletes the record (false). A record that is too large, not a JSON
// object, of other types than a record's, or under a malformed MAC is
// skipped (false), and *warning (when not null) says why, naming the
// topic; a payload's "site" or "mac" that disagrees with the topic is
// overridden, and *warning says so too. *warning is empty otherwise.
bool Fleet_Take(Fleet *fleet, const std::string &base, const std::string &topic, const std::string &payload,
                std::string *warning = nullptr);

// One message of the broker as the view takes it: its record (Fleet_Take)
// from a copy of no more of the payload than the largest bound, and with
// watch its event's line (FleetEventLine, json or for the terminal) in
// *line, empty for none. True when a record was kept; *warnings gets what
// is to be said of the message, in order.
bool Fleet_Intake(Fleet *fleet, const std::string &base, const std::string &topic, const char *payload,
                  size_t length, bool watch, bool json, std::string *line, std::vector<std::string> *warnings);

// How a reader judges a site at nowMs (milliseconds since 1970, UTC):
// Stale when it says online but its heartbeat is older than 3 x its
// interval (a status without them: by its state alone), Unknown without a
// status. nowMs < 0 judges no heartbeat.
enum class SiteState { Online, Stale, Offline, Unknown };
SiteState Fleet_SiteState(const Fleet &fleet, const std::string &site, int64_t nowMs);
const char *SiteStateName(SiteState state);

// The tool's three forms. Table: one line per device, SITE and PRESENT
// first, then the sites' states. JSON: {"complete", "elapsed_ms", "sites":
// [{"site", ...status, "site_state"}], "devices": [{"site", ...record,
// "site_state"}]}. CSV: site, then the record's keys, then site_state. A
// device is present only when its record says so and its site is online.
std::string FormatFleetTable(const Fleet &fleet, int64_t nowMs);
std::string FormatFleetJson(const Fleet &fleet, bool complete, int64_t elapsedMs, int64_t nowMs);
std::string FormatFleetCsv(const Fleet &fleet, int64_t nowMs);

// An event of topic <base>/<site>/events as the watch prints it: with json
// the JSON line with "site" (the topic's) after "time", else a line for
// the terminal. Empty for another topic; empty, with *warning, for a
// payload that is too large or not an event.
std::string FleetEventLine(const std::string &base, const std::string &topic, const std::string &payload,
                           bool json = true, std::string *warning = nullptr);

// The watch's line for a site whose state became `state` at nowMs.
std::string FleetSiteLine(const Fleet &fleet, const std::string &site, SiteState state, int64_t nowMs, bool json);

// The watch's line for the view's own connection: what ("lost",
// "connected") and the reason of a loss.
std::string FleetBrokerLine(const std::string &what, const std::string &reason, int64_t nowMs, bool json);

// An RFC 3339 UTC time ("2026-12-25T21:05:09.250Z", fraction optional)
// as milliseconds since 1970; false for any other text.
bool ParseUtcMs(const std::string &text, int64_t *ms);

// The text of a time in milliseconds since 1970, as the records write it.
std::string UtcMsText(int64_t ms);

}  // namespace discover

// Reads the broker of options.fleet; the exit status.
int RunFleet(const discover::Options &options);

#endif  // VARNHOLT_TOOLS_DISCOVER_FLEET_H
