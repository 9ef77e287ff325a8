// The machine's network adapters as the tool sees them: the list a search
// goes out from, the count that explains a failed creation, and the
// comparison a watch makes before each search, since an instance's sockets
// are made for the list of its creation.
#ifndef VARNHOLT_TOOLS_DISCOVER_ADAPTERS_H
#define VARNHOLT_TOOLS_DISCOVER_ADAPTERS_H

#include <cstdint>
#include <string>
#include <vector>

namespace discover {

// One IPv4 address of a network adapter, as the platform lists the
// adapters for the library.
struct AdapterAddress {
    std::string adapter;  // the adapter's name
    std::string address;  // dotted decimal
};

// What the machine's adapters come to, as the tool counts them itself.
struct AdapterCount {
    uint32_t adapters;   // interfaces or adapters with an IPv4 address
    uint32_t addresses;  // their IPv4 addresses
    uint32_t slots;      // the count the library tests against MaxAdapters
};

// Whether both lists hold the same entries, in any order.
bool SameAdapters(const std::vector<AdapterAddress> &before, const std::vector<AdapterAddress> &now);

// "the network adapters changed (added NAME ADDRESS..., NAME ADDRESS...;
// removed ...): opening the network again", each adapter named once with
// the addresses that came or went.
std::string AdaptersChangedText(const std::vector<AdapterAddress> &before, const std::vector<AdapterAddress> &now);

// The lines of --verbose: the adapters and addresses searched.
std::string AdaptersSearchedText(const std::vector<AdapterAddress> &adapters);

}  // namespace discover

#endif  // VARNHOLT_TOOLS_DISCOVER_ADAPTERS_H
