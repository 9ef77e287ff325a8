/*
 * Folds the reports of a search into one entry per device and sorts the entries for output.
 * DeviceList_Add relies on SameDevice to find an entry, and DeviceList_Sorted works on a copy, so
 * the caller's list keeps its order of arrival.
 */
#include "devices.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "ipv4.h"
#include "mac.h"
#include "text.h"

namespace discover {

namespace {

bool MacIsZero(const uint8_t mac[6])
{
    static const uint8_t zero[6] = {};
    return std::memcmp(mac, zero, 6) == 0;
}

}  // namespace

bool SameDevice(const DeviceReport &a, const DeviceReport &b)
{
    if (std::memcmp(a.mac, b.mac, 6) != 0)
        return false;
    // The addresses are equal by now, so testing one for zero covers both.
    if (!MacIsZero(a.mac))
        return true;
    return FieldText(a.ipText, sizeof a.ipText) == FieldText(b.ipText, sizeof b.ipText) &&
           FieldText(a.name, sizeof a.name) == FieldText(b.name, sizeof b.name);
}

std::string FormatMac(const uint8_t mac[6]) { return MacText(mac, ':'); }

void DeviceList_Add(DeviceList *list, const DeviceReport &report, int64_t atMs)
{
    for (Device &device : list->devices) {
        if (SameDevice(device.report, report)) {
            // The entry keeps its firstReportMs; only the report and the count move on.
            device.report = report;
            ++device.replies;
            return;
        }
    }
    list->devices.push_back(Device{report, 1, atMs});
}

std::vector<Device> DeviceList_Sorted(const DeviceList &list)
{
    std::vector<Device> sorted = list.devices;
    // Addresses that do not parse go last, ordered by their text.
    auto key = [](const Device &device) {
        std::string ip = FieldText(device.report.ipText, sizeof device.report.ipText);
        uint32_t address = 0;
        bool valid = Ipv4FromText(ip, &address);
        address = Ipv4Number(address);
        std::string mac(reinterpret_cast<const char *>(device.report.mac), 6);
        // False sorts before true, so !valid puts readable addresses first; the later parts of the
        // tuple only break ties.
        return std::make_tuple(!valid, address, ip, mac, FieldText(device.report.name, sizeof device.report.name));
    };
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&key](const Device &a, const Device &b) { return key(a) < key(b); });
    return sorted;
}

}  // namespace discover
