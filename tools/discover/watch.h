// Watching. Each search's devices are compared with those known from the
// searches before: a device is known from its first search on, its values
// are those of the latest search that found it, and it is dropped once it
// missed WatchMissesToLeave counted searches in a row.
#ifndef VARNHOLT_TOOLS_DISCOVER_WATCH_H
#define VARNHOLT_TOOLS_DISCOVER_WATCH_H

#include <cstdint>
#include <string>
#include <vector>

#include "devices.h"

namespace discover {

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

// The keys of the fields in which two reports of one device differ, in the
// order of the output (the compared fields of DeviceFields()).
std::vector<std::string> ChangedFields(const DeviceReport &before, const DeviceReport &now);

}  // namespace discover

#endif  // VARNHOLT_TOOLS_DISCOVER_WATCH_H
