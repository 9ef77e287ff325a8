// The reports of a search folded into one entry per device, and their
// order in the output.
#ifndef VARNHOLT_TOOLS_DISCOVER_DEVICES_H
#define VARNHOLT_TOOLS_DISCOVER_DEVICES_H

#include <cstdint>
#include <string>
#include <vector>

#include "varnholt/varnholt.h"

namespace discover {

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

// Whether two reports name the same device, by the rule of DeviceList.
bool SameDevice(const DeviceReport &a, const DeviceReport &b);

// "AA:BB:CC:DD:EE:FF".
std::string FormatMac(const uint8_t mac[6]);

}  // namespace discover

#endif  // VARNHOLT_TOOLS_DISCOVER_DEVICES_H
