// The tool's layout of JSON and CSV values, shared by the search's outputs
// (json.cpp) and the fleet view (fleet_view.cpp).
#ifndef VARNHOLT_TOOLS_DISCOVER_JSON_LAYOUT_H
#define VARNHOLT_TOOLS_DISCOVER_JSON_LAYOUT_H

#include <string>

#include <nlohmann/json.hpp>

namespace discover {

// One value on one line, ", " and ": " between items: {"key": value, ...}
// and [item, ...]; strings escaped as JSON requires and no more.
std::string JsonInline(const nlohmann::ordered_json &value);

// A CSV field (RFC 4180): quoted when it holds a comma, a quote or a line
// break, its quotes doubled.
std::string CsvField(const std::string &text);

}  // namespace discover

#endif  // VARNHOLT_TOOLS_DISCOVER_JSON_LAYOUT_H
