// The pure part of varnholt-discover: its command line, the rule that ends
// a search, the folding of the reports into one entry per device, the
// watch's comparison of one search with the devices known before, the
// rules for device texts and MAC addresses, the messages, and the table,
// JSON and CSV output. Nothing here touches the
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
// The shortest interval of --watch: each search sends three requests per
// adapter, and a watch is not to flood the network with them.
constexpr double MinWatchSeconds = 1.0;
// A watched device has left once it missed this many searches in a row: a
// single missed search is too often a lost datagram.
constexpr uint32_t WatchMissesToLeave = 2;

struct Options {
    uint16_t port = DefaultPort;
    std::string macText;  // empty: every device; else 12 upper-case hex digits
    double quietSeconds = DefaultQuietSeconds;  // 0: no quiet rule
    double timeoutSeconds = DefaultTimeoutSeconds;
    double watchSeconds = 0;  // 0: one search; else the interval between the starts of searches
    bool json = false;
    bool csv = false;      // RFC 4180 with a header row instead of the table
    bool verbose = false;  // the adapters searched on standard error, and in JSON
    bool help = false;
    bool version = false;  // print the program's name and version, nothing else
};

// Fills options from the arguments after the program name. On a bad
// argument returns false with a one-line message in error; options is then
// unspecified.
bool ParseArguments(const std::vector<std::string> &args, Options *options, std::string *error);

// The usage text of --help.
std::string UsageText();

// Exit statuses of the program.
constexpr int ExitOk = 0;
constexpr int ExitNetwork = 1;      // the network could not be used, or there is no adapter to search
constexpr int ExitUsage = 2;        // a bad argument
constexpr int ExitOutput = 3;       // the output could not be written (a full disk, a closed pipe)
constexpr int ExitInterrupted = 130;  // a single search ended by Ctrl-C, as shells count SIGINT

// ---- Texts and MAC addresses, by the rules of docs/device-data.md.

// A device's text as characters, in UTF-8: the bytes themselves when they
// are valid UTF-8 (strictly), else each byte as its ISO 8859-1 character.
std::string DecodeText(const std::string &bytes);

// A decoded text for a terminal: controls as \xNN, bidirectional controls
// as \u{NNNN}, \ and " behind a backslash; no quotes added.
std::string TerminalText(const std::string &text);

// A decoded text as a JSON string, quotes included: UTF-8, with the
// escapes JSON requires and no others.
std::string JsonText(const std::string &text);

// A terminal text cut to at most maxChars characters, between characters
// and escapes, ending with "…" when it was cut.
std::string CutText(const std::string &shown, size_t maxChars);

// The characters of a UTF-8 text, which the table counts for its columns.
size_t CharCount(const std::string &text);

// The MAC address forms the front ends accept: 12 hexadecimal digits in
// either case, bare or as six pairs separated by ':' or '-' (one separator
// throughout), never the all-zero address. Gives the 12 upper-case digits
// that the library takes, or false with the message for the user.
bool ParseMac(const std::string &text, std::string *macText, std::string *error);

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

// The quiet rule wins when both hold at once. queued: datagrams still wait
// in the receive queues of the instance's sockets, so the search is not
// quiet whatever the time since the latest report.
SearchState Search_State(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs, bool queued = false);

// How long the state stays as it is if no report arrives: the time to the
// nearer of the two ends; 0 once the search has ended.
int64_t Search_WaitMs(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs, bool queued = false);

// Whether a search that ended in `end` at endMs saw every device: it ended
// quiet, or, without a quiet rule, its last DefaultQuietSeconds brought no
// report; either way with no datagram left queued. An interrupted search is
// not complete.
bool Search_Complete(const SearchRule &rule, SearchState end, int64_t endMs, int64_t lastReportMs,
                     bool queued = false);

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

// The longest text the table shows in a column, in characters: a device's
// longest text, so that only escapes make a text longer than that.
constexpr size_t TableTextChars = 40;

// An aligned table with a header line, one line per device, in the order
// given. Texts are shown by TerminalText, cut to TableTextChars; an empty
// text shows as "-".
std::string FormatTable(const std::vector<Device> &devices);

// One IPv4 address of a network adapter, as the platform lists the
// adapters for the library. An instance's sockets are made for the list of
// its creation, so a watch compares the list before each search.
struct AdapterAddress {
    std::string adapter;  // the adapter's name
    std::string address;  // dotted decimal
};

// {"complete": true, "elapsed_ms": N, "devices": [...]} with one object per
// device, in the order given, its keys ending with "replies" and
// "first_report_ms". adapters non-null (--verbose): "adapters": [{"name":
// ..., "address": ...}, ...] before "devices".
std::string FormatJson(const std::vector<Device> &devices, const SearchSummary &summary,
                       const std::vector<AdapterAddress> *adapters = nullptr);

// RFC 4180: a header row of the JSON's device keys, then one row per
// device, lines ending with CR LF; a field with a comma, a quote or a line
// break is quoted, its quotes doubled. Texts are their characters in UTF-8.
std::string FormatCsv(const std::vector<Device> &devices);

// The lines of --verbose: the adapters and addresses searched.
std::string AdaptersSearchedText(const std::vector<AdapterAddress> &adapters);

// The message for a machine with no adapter that a search would use.
std::string NoAdapterText();

// The note of a single search ended by an interrupt.
std::string InterruptedText();

// A moment of the calendar, in UTC or the local time.
struct WallTime {
    int year, month, day, hour, minute, second, millisecond;
};

// "2026-12-25 21:05:09", which begins a watch line in the table form.
std::string LocalTimeText(const WallTime &local);

// RFC 3339 in UTC: "2026-12-25T21:05:09.250Z".
std::string UtcTimeText(const WallTime &utc);

// ---- Watching. Each search's devices are compared with those known from
// the searches before: a device is known from its first search on, its
// values are those of the latest search that found it, and it is dropped
// once it missed WatchMissesToLeave counted searches in a row.
struct WatchedDevice {
    DeviceReport report;
    uint32_t misses;  // counted searches in a row that did not find it
};

// The known devices, in the order in which they appeared.
struct WatchList {
    std::vector<WatchedDevice> devices;
};

enum class WatchEventKind {
    Appeared,
    Changed,  // the name, the stated IP address, a value or a text differs
    Left,
};

struct WatchEvent {
    WatchEventKind kind;
    DeviceReport report;    // the device as now found; for Left as last found
    DeviceReport previous;  // Changed: as it was found before; else equal to report
};

// Takes one search's devices (one entry per device, as DeviceList gives
// them) and returns what changed: Appeared and Changed in the order of
// found, then Left in the order of the list. countMisses is false for a
// search that may not have reached every device (cut short by --timeout, or
// a request that could not be sent): the devices it did not find then keep
// their count of misses.
std::vector<WatchEvent> WatchList_Update(WatchList *list, const std::vector<Device> &found, bool countMisses);

// The fields in which two reports of one device differ, in the order of
// the output: "name", "ip", "value6", "value7", "text8", "text9", "value16".
std::vector<std::string> ChangedFields(const DeviceReport &before, const DeviceReport &now);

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

// Whether both lists hold the same entries, in any order.
bool SameAdapters(const std::vector<AdapterAddress> &before, const std::vector<AdapterAddress> &now);

// "the network adapters changed (added NAME ADDRESS..., NAME ADDRESS...;
// removed ...): opening the network again", each adapter named once with
// the addresses that came or went.
std::string AdaptersChangedText(const std::vector<AdapterAddress> &before, const std::vector<AdapterAddress> &now);

// A request of the latest search could not be sent: the library stops the
// requests of that adapter and of those after it, so the watch makes a new
// instance.
std::string SendFailedText();

// A creation that failed during a watch, with the time to the next try.
std::string WatchRetryText(const std::string &failure, double watchSeconds);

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
