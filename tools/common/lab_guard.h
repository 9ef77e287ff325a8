// The lab's programs that open real sockets and send (the benchmarks, the
// fault host, the flooder) run only inside a lab namespace: every IPv4
// address of every interface that is up must be a loopback address or lie
// in 198.18.0.0/15, the range the lab hands out. Linux only.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

inline bool LabGuard_InTestRange(uint32_t address)  // host byte order
{
    return (address & 0xFFFE0000u) == 0xC6120000u;  // 198.18.0.0/15
}

// True inside a lab namespace; otherwise false, with the reason in *why.
inline bool LabGuard_InTestNamespace(std::string *why)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        *why = "getifaddrs failed";
        return false;
    }
    bool ok = true;
    int tested = 0;
    for (const ifaddrs *item = list; item != nullptr && ok; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET || !(item->ifa_flags & IFF_UP))
            continue;
        sockaddr_in address;
        std::memcpy(&address, item->ifa_addr, sizeof address);
        const uint32_t host = ntohl(address.sin_addr.s_addr);
        if ((host >> 24) == 127 || LabGuard_InTestRange(host)) {
            ++tested;
            continue;
        }
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        *why = std::string("interface ") + item->ifa_name + " has the address " + text +
               ", outside 198.18.0.0/15: run this inside a lab namespace (scripts/lab.sh makes them)";
        ok = false;
    }
    freeifaddrs(list);
    if (ok && tested == 0) {
        *why = "no interface is up";
        return false;
    }
    return ok;
}
