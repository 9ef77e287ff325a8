// The tool's command line: its defaults and limits, what it parses into,
// and its exit statuses.
#ifndef VARNHOLT_TOOLS_DISCOVER_OPTIONS_H
#define VARNHOLT_TOOLS_DISCOVER_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "adapters.h"

namespace discover {

// The devices answer to the port that a request came from, which is the
// instance's local port; 10000 is theirs, so the tool takes the next one.
constexpr uint16_t DefaultPort = 10001;
// The quiet period of a search has to cover the time from the request to
// the first reply in a queue (the worker sends within one pass, 100.5 ms,
// and the devices answer within milliseconds), and where the tool cannot
// see the queues also every gap between two reports (one pass, more on a
// loaded machine). Chosen from the lab's measurements (docs/performance.md,
// "The shortest quiet period").
constexpr double QuietSecondsWithQueues = 0.2;
constexpr double QuietSecondsWithoutQueues = 1.0;
// The platform's own of the two (defaults_*.cpp).
extern const double DefaultQuietSeconds;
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
    AdapterChoice adapters;  // --adapter, --exclude: whose devices are reported
    bool help = false;
    bool version = false;
    // --fleet: the broker's records instead of the network (fleet.h).
    std::string fleet;  // mqtt[s]://HOST[:PORT][/BASE]; empty: search the network
    std::string username, passwordFile, cafile, cert, key;  // print the program's name and version, nothing else
};

// Fills options from the arguments after the program name. On a bad
// argument returns false with a one-line message in error; options is then
// unspecified.
bool ParseArguments(const std::vector<std::string> &args, Options *options, std::string *error);

// The MAC address forms the front ends accept (tools/common/mac.h), never
// the all-zero address. Gives the 12 upper-case digits that the library
// takes, or false with the message for the user.
bool ParseMac(const std::string &text, std::string *macText, std::string *error);

// The usage text of --help.
std::string UsageText();

// Seconds as the command line takes them: "120", "0.5".
std::string SecondsText(double seconds);

// Exit statuses of the program.
constexpr int ExitOk = 0;
constexpr int ExitNetwork = 1;      // the network could not be used, or there is no adapter to search
constexpr int ExitUsage = 2;        // a bad argument
constexpr int ExitOutput = 3;       // the output could not be written (a full disk, a closed pipe)
constexpr int ExitInterrupted = 130;  // a single search ended by Ctrl-C, as shells count SIGINT

}  // namespace discover

#endif  // VARNHOLT_TOOLS_DISCOVER_OPTIONS_H
