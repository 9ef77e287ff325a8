/*
 * Merges each search's devices into the list of known ones and returns the differences as events.
 * Found devices are matched first, which adds new ones and refreshes the rest; a second pass then
 * counts misses and drops those that reached the limit.
 */
#include "watch.h"

#include "fields.h"
#include "options.h"

namespace discover {

std::vector<std::string> ChangedFields(const DeviceReport &before, const DeviceReport &now)
{
    const Device old = {before, 0, 0};
    const Device current = {now, 0, 0};
    std::vector<std::string> changed;
    for (const Field &field : DeviceFields()) {
        if ((field.uses & Compared) != 0 && !SameValue(field.value(old), field.value(current)))
            changed.push_back(field.key);
    }
    return changed;
}

std::vector<WatchEvent> WatchList_Update(WatchList *list, const std::vector<Device> &found, bool countMisses)
{
    std::vector<WatchEvent> events;
    // Runs parallel to list->devices, so both must grow together when a device is added.
    std::vector<bool> seen(list->devices.size(), false);
    for (const Device &device : found) {
        size_t i = 0;
        while (i < list->devices.size() && !SameDevice(list->devices[i].report, device.report))
            ++i;
        if (i == list->devices.size()) {
            list->devices.push_back(WatchedDevice{device.report, 0});
            seen.push_back(true);
            events.push_back(WatchEvent{WatchEventKind::Appeared, device.report, device.report});
            continue;
        }
        WatchedDevice &known = list->devices[i];
        seen[i] = true;
        known.misses = 0;
        // Compared before the stored report is overwritten below, as the event needs the earlier
        // values.
        if (!ChangedFields(known.report, device.report).empty())
            events.push_back(WatchEvent{WatchEventKind::Changed, device.report, known.report});
        known.report = device.report;
    }
    std::vector<WatchedDevice> kept;
    for (size_t i = 0; i < list->devices.size(); ++i) {
        WatchedDevice &known = list->devices[i];
        // The order of the tests matters: the count rises only for a device not seen in a counted
        // search. With a limit of 3, misses 1 and 2 keep it and the third drops it.
        if (!seen[i] && countMisses && ++known.misses >= WatchMissesToLeave)
            events.push_back(WatchEvent{WatchEventKind::Left, known.report, known.report});
        else
            kept.push_back(known);
    }
    list->devices.swap(kept);
    return events;
}

}  // namespace discover
