// The pure part of varnholt-discover: its command line, the folding of the
// reports into one entry per device, and the table and JSON output. Nothing
// here touches the network or the library's functions, so all of it is
// tested without either; main.cpp drives the instance's lifecycle.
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
constexpr double DefaultTimeoutSeconds = 3.0;
// A bound that keeps every wait of the tool finite and representable.
constexpr double MaxTimeoutSeconds = 86400.0;

struct Options {
    uint16_t port = DefaultPort;
    std::string macText;  // empty: every device; else 12 upper-case hex digits
    double timeoutSeconds = DefaultTimeoutSeconds;
    bool json = false;
    bool help = false;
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

// One device as the tool shows it: the latest report that named it and how
// many reports did.
struct Device {
    DeviceReport report;
    uint32_t replies;
};

// Every report of a run, folded into one entry per device. A device is its
// MAC address; reports without one (all six bytes zero) are told apart by
// their stated IP address and name. Later reports of a device replace the
// earlier one's values.
struct DeviceList {
    std::vector<Device> devices;
};

void DeviceList_Add(DeviceList *list, const DeviceReport &report);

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

// {"devices": [...]} with one object per device, in the order given. Texts
// are strings whose bytes above 0x7F and control bytes appear as \u00XX.
std::string FormatJson(const std::vector<Device> &devices);

// The live line on a terminal: "searching... 3 devices".
std::string ProgressText(size_t deviceCount);

}  // namespace discover

#endif  // VARNHOLT_TOOLS_DISCOVER_DISCOVER_H
