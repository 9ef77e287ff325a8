// The simulator's sockets, clock and signals on Linux.
#include "udp.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "udp_address.h"

namespace devsim {

namespace {

// Opens, reads, writes and waits on IPv4 datagram sockets with Linux system calls, and turns
// signals into a flag that the main loop can ask for. Sockets are non-blocking, so a caller waits
// with Udp_Wait and then takes datagrams from each ready socket until Udp_Receive returns false.
// The signal handler and Stop_Reason share one variable, which stays 0 until Stop_Catch has
// installed the handler and a signal came.
volatile sig_atomic_t gStopSignal = 0;

// Only stores the number, since little else is allowed inside a signal handler; a later signal
// replaces an earlier one.
void OnSignal(int signal) { gStopSignal = signal; }

}  // namespace

bool Udp_Start(std::string &) { return true; }

void Udp_Stop() {}

UdpSocket Udp_Open(uint32_t address, uint16_t port, bool broadcast, std::string &error)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return kNoSocket;
    }
    int one = 1;
    // Must come before bind: without it the wildcard socket and a socket on a device's own address
    // could not hold the same port together.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Makes the kernel attach the control message from which Udp_Receive reads destination and
    // interface.
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    if (broadcast)
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    struct sockaddr_in a = Udp_SocketAddress(UdpAddress{address, port});
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        // The message is built before close, which may change errno.
        error = "bind " + std::string(text) + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return kNoSocket;
    }
    return fd;
}

bool Udp_Receive(UdpSocket socket, uint8_t *buffer, size_t size, UdpReceived *received)
{
    struct sockaddr_in from;
    char control[CMSG_SPACE(sizeof(struct in_pktinfo))];
    struct iovec iov = {buffer, size};
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    std::memset(&from, 0, sizeof from);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_TRUNC: the datagram's whole length, also beyond the buffer.
    ssize_t n = recvmsg(int(socket), &msg, MSG_TRUNC);
    if (n < 0)
        return false;  // EAGAIN: drained
    // With MSG_TRUNC a 2000-byte datagram in a 1500-byte buffer gives n = 2000, so length is 2000
    // and truncated is true, while only 1500 bytes were stored. An empty datagram gives 0 and
    // still counts as received.
    received->length = size_t(n);
    received->truncated = size_t(n) > size;
    received->from = UdpAddress{from.sin_addr.s_addr, ntohs(from.sin_port)};
    received->hasDestination = false;
    received->destination = 0;
    received->iface.clear();
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo info;
            // Copied out because the control data need not be aligned for the structure.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            char name[IF_NAMESIZE] = {};
            // An interface that has gone meanwhile has no name: iface stays empty, but the
            // destination is still reported.
            if (if_indextoname(info.ipi_ifindex, name))
                received->iface = name;
            received->hasDestination = true;
            // ipi_addr is the destination in the datagram's header, so a broadcast shows as the
            // broadcast address, not as the local one.
            received->destination = info.ipi_addr.s_addr;
        }
    }
    return true;
}

bool Udp_Send(UdpSocket socket, const uint8_t *data, size_t length, const UdpAddress &to, int *errorNumber,
              std::string *message)
{
    struct sockaddr_in a = Udp_SocketAddress(to);
    if (sendto(int(socket), data, length, 0, reinterpret_cast<const struct sockaddr *>(&a), sizeof a) >= 0)
        return true;
    *errorNumber = errno;
    *message = std::strerror(errno);
    return false;
}

void Udp_Wait(const std::vector<UdpSocket> &sockets, int timeoutMs, std::vector<bool> *ready)
{
    std::vector<struct pollfd> fds;
    for (UdpSocket s : sockets)
        fds.push_back({int(s), POLLIN, 0});
    // Sized before the early return, so the caller can index ready after a time-out as well.
    ready->assign(sockets.size(), false);
    // A signal (EINTR) or the time-out: nothing is ready.
    if (poll(fds.data(), fds.size(), timeoutMs) <= 0)
        return;
    for (size_t i = 0; i < fds.size(); ++i)
        (*ready)[i] = (fds[i].revents & POLLIN) != 0;
}

double Clock_MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 12 s and 500000000 ns give 12500.0 ms.
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

long long Process_Id() { return getpid(); }

void Stop_Catch()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;  // no SA_RESTART: poll returns at once
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

const char *Stop_Reason()
{
    switch (gStopSignal) {
    case 0:
        return nullptr;
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    // The handler is installed for three signals and the other two have their cases, so this is
    // SIGTERM.
    default:
        return "SIGTERM";
    }
}

}  // namespace devsim
