// The output formats of the tool, each read from the one list of fields
// (fields.h): the table, JSON, CSV, and the watch's lines and JSON lines.
#ifndef VARNHOLT_TOOLS_DISCOVER_OUTPUT_H
#define VARNHOLT_TOOLS_DISCOVER_OUTPUT_H

#include <string>
#include <vector>

#include "adapters.h"
#include "devices.h"
#include "messages.h"
#include "search.h"
#include "watch.h"

namespace discover {

// A decoded text as a JSON string, quotes included: UTF-8, with the
// escapes JSON requires and no others.
std::string JsonText(const std::string &text);

// An aligned table with a header line, one line per device, in the order
// given. Texts are shown by TerminalText, cut to TableTextChars; an empty
// text shows as "-".
std::string FormatTable(const std::vector<Device> &devices);

// {"complete": true, "elapsed_ms": N, "devices": [...]} with one object per
// device, in the order given, its keys ending with "replies" and
// "first_report_ms". A search that ended with datagrams still queued has
// "queued_datagrams": N and "queued_after_quiet": true|false after
// "elapsed_ms". adapters non-null (--verbose): "adapters": [{"name": ...,
// "address": ...}, ...] before "devices".
std::string FormatJson(const std::vector<Device> &devices, const SearchSummary &summary,
                       const std::vector<AdapterAddress> *adapters = nullptr);

// RFC 4180: a header row of the JSON's device keys, then one row per
// device, lines ending with CR LF; a field with a comma, a quote or a line
// break is quoted, its quotes doubled. Texts are their characters in UTF-8.
std::string FormatCsv(const std::vector<Device> &devices);

// A device's fields as one JSON object on one line, as the watch's JSON
// lines give them (without the search's replies and first_report_ms).
std::string FormatDeviceJson(const DeviceReport &report);

// One line of the watch's table form, beginning with the local time of the
// search's end and ending with a newline:
//   TIME + MAC IP "NAME" value6=N value7=N text8="T" text9="T" value16=N
//   TIME ~ MAC IP "NAME" FIELD OLD -> NEW, FIELD OLD -> NEW...
//   TIME - MAC IP "NAME" no answer to 2 searches in a row
// IP and NAME are the device's latest. Texts are quoted and shown by
// TerminalText, so a blank inside a text is not taken for a separator.
std::string FormatWatchLine(const WatchEvent &event, const WallTime &local);

// One JSON object on one line: {"time": UTC, "event": "appeared" |
// "changed" | "left"}, then the device's fields as FormatJson gives them
// (without replies and first_report_ms), and for a change "changed":
// {FIELD: {"old": V, "new": V}, ...}.
std::string FormatWatchJson(const WatchEvent &event, const WallTime &utc);

}  // namespace discover

#endif  // VARNHOLT_TOOLS_DISCOVER_OUTPUT_H
