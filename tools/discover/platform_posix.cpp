// POSIX sockets need no start or clean-up by the program.
#include "platform.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "ipv4.h"

bool Platform_StartSockets(std::string *) { return true; }

void Platform_StopSockets() {}

bool Platform_StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void Platform_BinaryOutput() {}

namespace {

// The one walk of the machine's addresses: the IPv4 addresses of the
// interfaces that are up, as the library lists them, one adapter per
// interface (an address label such as "eth0:1" belongs to its interface),
// without those whose flags have any of `leftOut`.
bool ListAdapters(std::vector<discover::AdapterAddress> *adapters, unsigned int leftOut)
{
    ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return false;
    adapters->clear();
    for (const ifaddrs *item = interfaces; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET || !(item->ifa_flags & IFF_UP) ||
            (item->ifa_flags & leftOut) != 0)
            continue;
        const uint32_t address = reinterpret_cast<const sockaddr_in *>(item->ifa_addr)->sin_addr.s_addr;
        const std::string name = item->ifa_name != nullptr ? item->ifa_name : "";
        adapters->push_back(discover::AdapterAddress{name.substr(0, name.find(':')), Ipv4Text(address)});
    }
    freeifaddrs(interfaces);
    return true;
}

}  // namespace

// The library's records keep a few dozen addresses of an interface inline,
// so here extra addresses take no room of their own and the count is the
// number of interfaces.
bool Platform_CountAdapters(discover::AdapterCount *count)
{
    std::vector<discover::AdapterAddress> adapters;
    if (!ListAdapters(&adapters, 0))
        return false;
    std::set<std::string> names;
    for (const discover::AdapterAddress &entry : adapters)
        names.insert(entry.adapter);
    count->adapters = static_cast<uint32_t>(names.size());
    count->addresses = static_cast<uint32_t>(adapters.size());
    count->slots = count->adapters;
    return true;
}

bool Platform_ListAdapters(std::vector<discover::AdapterAddress> *adapters) { return ListAdapters(adapters, 0); }

bool Platform_ListSearchedAdapters(std::vector<discover::AdapterAddress> *adapters)
{
    return ListAdapters(adapters, IFF_LOOPBACK | IFF_POINTOPOINT);
}
