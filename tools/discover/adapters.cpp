#include "adapters.h"

#include <algorithm>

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
            others.erase(match);
            continue;
        }
        const size_t i = static_cast<size_t>(std::find(names.begin(), names.end(), entry.adapter) - names.begin());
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

std::string AdaptersSearchedText(const std::vector<AdapterAddress> &adapters)
{
    std::string out;
    for (const AdapterAddress &entry : adapters)
        out += "searching on adapter " + Shown(entry.adapter) + " from " + Shown(entry.address) + "\n";
    return out;
}

}  // namespace discover
