// The pure part of varnholt-discover: its command line, the rule that ends
// a search, the folding of the reports into one entry per device, the
// messages, and the table and JSON output. Nothing here touches the
// network, the clock or the library's functions, so all of it is tested
// without them; main.cpp drives the instance's lifecycle.
#ifndef VARNHOLT_TOOLS_DISCOVER_DISCOVER_H
#define VARNHOLT_TOOLS_DISCOVER_DISCOVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "varnholt/varnholt.h"

namespace discover {

// The devices answer to the port that a request came from, which is the
// instance's local port; 10000 is theirs, so the tool takes the next one.
constexpr uint16_t DefaultPort = 10001;
// The devices answer within milliseconds and the worker takes a waiting
// reply about every 120 ms per adapter, so a second without any report
// means that every queue is empty.
constexpr double DefaultQuietSeconds = 1.0;
// Long enough for several hundred devices on two adapters.
constexpr double DefaultTimeoutSeconds = 120.0;
// A bound that keeps every wait of the tool finite and representable.
constexpr double MaxTimeoutSeconds = 86400.0;
// An instance serves at most this many adapters (the library's limit).
constexpr uint32_t MaxAdapters = 20;

struct Options {
    uint16_t port = DefaultPort;
    std::string macText;  // empty: every device; else 12 upper-case hex digits
    double quietSeconds = DefaultQuietSeconds;  // 0: no quiet rule
    double timeoutSeconds = DefaultTimeoutSeconds;
    bool json = false;
    bool help = false;
    bool version = false;  // print the program's name and version, nothing else
};

// Fills options from the arguments after the program name. On a bad
// argument returns false with a one-line message in error; options is then
// unspecified.
bool ParseArguments(const std::vector<std::string> &args, Options *options, std::string *error);

// The usage text of --help.
std::string UsageText();

// Accepts 12 hexadecimal digits in either case, bare or as six pairs
// separated by ':' or '-' (one separator throughout), and gives the form
// the library takes: 12 upper-case digits. False for anything else.
bool NormaliseMac(const std::string &text, std::string *macText);

// ---- The end of a search. Times are milliseconds since the discovery
// request; lastReportMs is -1 before the first report.
struct SearchRule {
    int64_t quietMs;    // 0: no quiet rule, the search lasts the whole timeout
    int64_t timeoutMs;  // the longest search
};

SearchRule SearchRule_From(const Options &options);

enum class SearchState {
    Searching,
    Quiet,     // no report for the quiet period since the request or the latest report
    TimedOut,  // the longest search is over
};

// The quiet rule wins when both hold at once.
SearchState Search_State(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs);

// How long the state stays as it is if no report arrives: the time to the
// nearer of the two ends; 0 once the search has ended.
int64_t Search_WaitMs(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs);

// Whether a search that ended in `end` at endMs saw every device: it ended
// quiet, or, without a quiet rule, its last DefaultQuietSeconds brought no
// report. An interrupted search is not complete.
bool Search_Complete(const SearchRule &rule, SearchState end, int64_t endMs, int64_t lastReportMs);

// What a search came to, for the output.
struct SearchSummary {
    bool complete;
    int64_t elapsedMs;  // from the request to the search's end
};

// One device as the tool shows it: the latest report that named it, how
// many reports did, and when the first one came.
struct Device {
    DeviceReport report;
    uint32_t replies;
    int64_t firstReportMs;  // since the request
};

// Every report of a run, folded into one entry per device. A device is its
// MAC address; reports without one (all six bytes zero) are told apart by
// their stated IP address and name. Later reports of a device replace the
// earlier one's values.
struct DeviceList {
    std::vector<Device> devices;
};

// atMs: when the report arrived, in milliseconds since the request.
void DeviceList_Add(DeviceList *list, const DeviceReport &report, int64_t atMs);

// The devices ordered by IP address, taken as a number, then by MAC address
// and name.
std::vector<Device> DeviceList_Sorted(const DeviceList &list);

// "AA:BB:CC:DD:EE:FF".
std::string FormatMac(const uint8_t mac[6]);

// An aligned table with a header line, one line per device, in the order
// given. Texts show printable ASCII as it is; a backslash and every other
// byte are written as escapes (\\, \xNN), so no byte of a device reaches
// the terminal raw. An empty text shows as "-".
std::string FormatTable(const std::vector<Device> &devices);

// {"complete": true, "elapsed_ms": N, "devices": [...]} with one object per
// device, in the order given, its keys ending with "replies" and
// "first_report_ms". Texts are strings whose bytes above 0x7F and control
// bytes appear as \u00XX.
std::string FormatJson(const std::vector<Device> &devices, const SearchSummary &summary);

// The live line on a terminal: "searching... 3 devices, 9 replies, 1.2 s".
std::string ProgressText(size_t deviceCount, uint64_t replyCount, int64_t elapsedMs);

// The warning for a search that ended at --timeout before a quiet period:
// reports may still have been on their way.
std::string IncompleteText(const Options &options);

// What the machine's adapters come to, as the tool counts them itself.
struct AdapterCount {
    uint32_t adapters;   // interfaces or adapters with an IPv4 address
    uint32_t addresses;  // their IPv4 addresses
    uint32_t slots;      // the count the library tests against MaxAdapters
};

// The message for a creation that failed, naming the likely cause: more
// adapters than an instance serves, no adapter at all, or else the port in
// use. count is null when the adapters could not be counted.
std::string CreateFailureText(uint16_t port, const AdapterCount *count);

}  // namespace discover

#endif  // VARNHOLT_TOOLS_DISCOVER_DISCOVER_H
