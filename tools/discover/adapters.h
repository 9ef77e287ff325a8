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
    std::string netmask = std::string();  // dotted decimal; empty when not known
};

// --adapter and --exclude: the adapters whose devices a search reports.
// The library sends its requests from every adapter and reports a device
// without naming the adapter its reply came in on, so the choice works on
// the address each device states: a device counts on the adapters whose
// subnet (address and netmask) holds that address.
struct AdapterChoice {
    std::vector<std::string> only;      // --adapter; empty: every adapter
    std::vector<std::string> excluded;  // --exclude
    bool Any() const { return !only.empty() || !excluded.empty(); }
};

// Every name of the choice names an adapter of the list; else false with
// the message, which lists the adapters there are.
bool CheckAdapterChoice(const AdapterChoice &choice, const std::vector<AdapterAddress> &adapters, std::string *error);

// Whether a report counts, by the device's stated address (dotted text).
// A device on the subnet of a chosen adapter counts; one only on subnets
// of adapters left out does not; one on no adapter's subnet counts unless
// --adapter chose adapters. Without a choice every report counts.
class AdapterFilter {
public:
    AdapterFilter() = default;
    AdapterFilter(const AdapterChoice &choice, const std::vector<AdapterAddress> &adapters);
    bool Keeps(const std::string &statedAddress) const;

private:
    struct Subnet {
        uint32_t network;  // network byte order, masked
        uint32_t mask;
        bool chosen;
    };
    bool active_ = false;
    bool keepElsewhere_ = true;
    std::vector<Subnet> subnets_;
};

// What the machine's adapters come to, as the tool counts them itself.
struct AdapterCount {
    uint32_t adapters;   // interfaces or adapters with an IPv4 address
    uint32_t addresses;  // their IPv4 addresses
    uint32_t slots;      // the count the library tests against MaxAdapters
};

// What the system tells, after a creation failed, of the causes that the
// library's result does not name. Each part is known only where the system
// shows it (Linux's /proc); the rest stays at its "not known" value.
struct CreateDiagnosis {
    bool filesKnown = false;      // the three counts below are known
    uint32_t openFiles = 0;       // files this process holds open now
    uint32_t fileLimit = 0;       // the most it may hold (ulimit -n)
    uint32_t socketsNeeded = 0;   // one per adapter that a search goes out from
    bool systemFilesFull = false; // the system's table of open files is full
    bool portKnown = false;       // the system shows the UDP sockets of the port
    bool portTaken = false;       // a socket there holds the port on an address of ours
    uint32_t holderPid = 0;       // the process that holds it; 0 when not known
    std::string holderName;       // that process's name, as the system gives it (bytes)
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
