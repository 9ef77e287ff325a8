/*
 * Makes one non-blocking connection attempt, so that poll can bound the wait, and returns its
 * outcome as an error number after releasing the socket and the address list.
 */
#include "tcp_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

int TcpProbe_Connect(const std::string &host, int port, int waitMs)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr)
        return TcpProbeNoName;
    int error = 0;
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) {
        error = errno;
    } else {
        if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
            error = errno;
            // The attempt is still under way. Once the socket is writable, SO_ERROR replaces this
            // value with the outcome, 0 when connected.
            if (error == EINPROGRESS) {
                pollfd wait = {fd, POLLOUT, 0};
                socklen_t size = sizeof error;
                if (poll(&wait, 1, waitMs) != 1)
                    error = ETIMEDOUT;
                else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                    error = errno;
            }
        }
        close(fd);
    }
    freeaddrinfo(found);
    return error;
}
