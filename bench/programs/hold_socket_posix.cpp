// The hold program's socket over BSD sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hold_socket.h"

bool Hold_StartSockets(std::string *) { return true; }

void Hold_StopSockets() {}

bool HoldSocket_Open(const std::string &address, uint16_t port, int askReceiveBuffer, int *askResult,
                     HoldSocket *socket, std::string *error)
{
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // inet_pton returns 1 only for a well-formed dotted address and 0 for malformed text, so the
    // test is against 1.
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        *error = "not an IPv4 address: " + address;
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    *askResult = 0;
    // This comes before bind because datagrams can start to queue as soon as the port is bound.
    if (askReceiveBuffer > 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &askReceiveBuffer, sizeof askReceiveBuffer) != 0)
        *askResult = errno;
    // The message is built before close, which may change errno.
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        *error = "bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    socket->handle = fd;
    return true;
}

int HoldSocket_ReceiveBuffer(const HoldSocket &socket)
{
    int size = 0;
    socklen_t length = sizeof size;
    // Linux doubles the size it is given, so a granted request for 65536 is reported as 131072.
    return getsockopt(static_cast<int>(socket.handle), SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size : -1;
}

long HoldSocket_Drain(const HoldSocket &socket, long limit, long long *bytes)
{
    long count = 0;
    *bytes = 0;
    unsigned char datagram[2048];
    while (count < limit) {
        // MSG_DONTWAIT makes this one call non-blocking and leaves the socket's mode alone. An
        // empty queue gives -1 and ends the loop, while an empty datagram gives 0 and still
        // counts.
        const ssize_t n = recv(static_cast<int>(socket.handle), datagram, sizeof datagram, MSG_DONTWAIT);
        if (n < 0)
            break;
        ++count;
        *bytes += n;
    }
    return count;
}

void HoldSocket_Close(HoldSocket *socket)
{
    close(static_cast<int>(socket->handle));
    socket->handle = -1;
}

void Hold_SleepMilliseconds(int milliseconds)
{
    // tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    timespec wait = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep writes the time left into wait, so the next
    // round sleeps only the remainder.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}
