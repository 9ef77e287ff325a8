/*
 * Compares lists of network adapters, words the differences for the user, and decides which
 * devices a choice of adapters keeps. Lists are compared by adapter name and address together,
 * regardless of order. CheckAdapterChoice refuses names that no listed adapter has; AdapterFilter
 * then turns the same choice into subnets and tests a device's stated address against them. Names
 * and addresses are compared as raw bytes and pass through Shown only when they enter a message.
 */
#include "adapters.h"

#include <algorithm>

#include "ipv4.h"
#include "text.h"

namespace discover {

namespace {

std::string Shown(const std::string &bytes) { return TerminalText(DecodeText(bytes)); }

std::string AdapterKey(const AdapterAddress &entry) { return entry.adapter + '\0' + entry.address; }

std::vector<std::string> AdapterKeys(const std::vector<AdapterAddress> &list)
{
    std::vector<std::string> keys;
    for (const AdapterAddress &entry : list)
        keys.push_back(AdapterKey(entry));
    // Sorting makes the comparison in SameAdapters independent of the order of the lists;
    // duplicates stay and count.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The entries of `from` that `without` lacks, as "NAME ADDRESS ADDRESS,
// NAME ADDRESS", each adapter once, in the order of `from`.
std::string AdaptersMissingIn(const std::vector<AdapterAddress> &from, const std::vector<AdapterAddress> &without)
{
    std::vector<std::string> others = AdapterKeys(without);
    std::vector<std::string> names;
    std::vector<std::string> addresses;  // of names[i]
    for (const AdapterAddress &entry : from) {
        auto match = std::find(others.begin(), others.end(), AdapterKey(entry));
        if (match != others.end()) {
            // Each match is used up, so an entry that `from` holds twice and `without` once is
            // reported once.
            others.erase(match);
            continue;
        }
        const size_t i = static_cast<size_t>(std::find(names.begin(), names.end(), entry.adapter) - names.begin());
        // An index equal to the size means the adapter is new here; names and addresses grow
        // together to stay parallel.
        if (i == names.size()) {
            names.push_back(entry.adapter);
            addresses.push_back("");
        }
        addresses[i] += " " + Shown(entry.address);
    }
    std::string out;
    for (size_t i = 0; i < names.size(); ++i)
        out += (i > 0 ? ", " : "") + Shown(names[i]) + addresses[i];
    return out;
}

}  // namespace

bool SameAdapters(const std::vector<AdapterAddress> &before, const std::vector<AdapterAddress> &now)
{
    return AdapterKeys(before) == AdapterKeys(now);
}

std::string AdaptersChangedText(const std::vector<AdapterAddress> &before, const std::vector<AdapterAddress> &now)
{
    const std::string added = AdaptersMissingIn(now, before);
    const std::string removed = AdaptersMissingIn(before, now);
    std::string what;
    if (!added.empty())
        what = "added " + added;
    if (!removed.empty())
        what += (what.empty() ? "" : "; ") + std::string("removed ") + removed;
    return "the network adapters changed (" + what + "): opening the network again";
}

bool CheckAdapterChoice(const AdapterChoice &choice, const std::vector<AdapterAddress> &adapters, std::string *error)
{
    std::vector<std::string> names;
    for (const AdapterAddress &entry : adapters) {
        if (std::find(names.begin(), names.end(), entry.adapter) == names.end())
            names.push_back(entry.adapter);
    }
    // Stops at the first unknown name, looking through the --adapter names before the --exclude
    // names. *error is written only on failure, and a choice without names passes.
    for (const std::vector<std::string> *list : {&choice.only, &choice.excluded}) {
        for (const std::string &name : *list) {
            if (std::find(names.begin(), names.end(), name) != names.end())
                continue;
            std::string known;
            for (const std::string &n : names)
                known += (known.empty() ? "" : ", ") + Shown(n);
            *error = "unknown adapter '" + Shown(name) + "' for " + (list == &choice.only ? "--adapter" : "--exclude") +
                     ": none of that name is up with an IPv4 address (the adapters: " +
                     (known.empty() ? "none" : known) + ")";
            return false;
        }
    }
    return true;
}

// Keeps one subnet for each entry whose address and netmask can be read; others are left out. With
// --adapter names, addresses outside the known subnets are dropped; with exclusions alone they are
// kept.
AdapterFilter::AdapterFilter(const AdapterChoice &choice, const std::vector<AdapterAddress> &adapters)
    : active_(choice.Any()), keepElsewhere_(choice.only.empty())
{
    for (const AdapterAddress &entry : adapters) {
        uint32_t address = 0, mask = 0;
        if (!Ipv4FromText(entry.address, &address) || !Ipv4FromText(entry.netmask, &mask))
            continue;
        const auto named = [&entry](const std::vector<std::string> &list) {
            return std::find(list.begin(), list.end(), entry.adapter) != list.end();
        };
        // Exclusion wins: an adapter named in both lists is not chosen.
        const bool chosen = (choice.only.empty() || named(choice.only)) && !named(choice.excluded);
        subnets_.push_back(Subnet{address & mask, mask, chosen});
    }
}

bool AdapterFilter::Keeps(const std::string &statedAddress) const
{
    if (!active_)
        return true;
    uint32_t address = 0;
    // An address that cannot be read belongs to no subnet and is treated like one from elsewhere.
    if (!Ipv4FromText(statedAddress, &address))
        return keepElsewhere_;
    bool placed = false;
    for (const Subnet &subnet : subnets_) {
        if ((address & subnet.mask) != subnet.network)
            continue;
        // One chosen subnet is enough, even when the address also lies in one that is not chosen;
        // hence the loop goes on after such a subnet.
        if (subnet.chosen)
            return true;
        placed = true;
    }
    return !placed && keepElsewhere_;
}

// Gives a line per entry, so an adapter with two addresses gets two lines; an empty list gives an
// empty text.
std::string AdaptersSearchedText(const std::vector<AdapterAddress> &adapters)
{
    std::string out;
    for (const AdapterAddress &entry : adapters)
        out += "searching on adapter " + Shown(entry.adapter) + " from " + Shown(entry.address) + "\n";
    return out;
}

}  // namespace discover
