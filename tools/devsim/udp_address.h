// The IPv4 socket address of a UdpAddress, which both platforms lay out
// alike. Only udp_posix.cpp and udp_win.cpp include it, after their socket
// headers, which declare sockaddr_in, AF_INET and htons.
#ifndef VARNHOLT_DEVSIM_UDP_ADDRESS_H
#define VARNHOLT_DEVSIM_UDP_ADDRESS_H

#include "udp.h"

#include <cstring>

namespace devsim {

inline struct sockaddr_in Udp_SocketAddress(const UdpAddress &to)
{
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port);
    a.sin_addr.s_addr = to.address;
    return a;
}

}  // namespace devsim

#endif
