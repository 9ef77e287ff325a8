// What the simulator needs of the system: datagram sockets that tell where
// each datagram was sent and on which interface it arrived, a wait on
// several of them, a monotonic clock, the process id and the stop signals.
// One implementation per platform: udp_posix.cpp, udp_win.cpp.
#ifndef VARNHOLT_DEVSIM_UDP_H
#define VARNHOLT_DEVSIM_UDP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

// A socket's handle: a descriptor, or a Windows SOCKET.
using UdpSocket = intptr_t;
constexpr UdpSocket kNoSocket = -1;

// An IPv4 address in network byte order and a port in host byte order.
struct UdpAddress {
    uint32_t address;
    uint16_t port;
};

// Starts and ends the use of sockets (Windows Sockets); false with a
// message when they cannot be used.
bool Udp_Start(std::string &error);
void Udp_Stop();

// A non-blocking datagram socket bound to address and port, sharing them
// with other sockets of this process, that reports the destination address
// and interface of what it receives; broadcast: it may receive and send
// broadcasts. kNoSocket with a message on failure.
UdpSocket Udp_Open(uint32_t address, uint16_t port, bool broadcast, std::string &error);

struct UdpReceived {
    size_t length;      // the datagram's length (truncated: at least the buffer's size)
    bool truncated;     // longer than the buffer; its first bytes are there
    UdpAddress from;
    bool hasDestination;
    uint32_t destination;  // where it was sent, network byte order
    std::string iface;     // the interface it arrived on, empty when unknown
};

// Takes one waiting datagram into buffer; false when none is waiting (an
// error also ends the round, and the next wake-up tries again).
bool Udp_Receive(UdpSocket socket, uint8_t *buffer, size_t size, UdpReceived *received);

// Sends one datagram; false with the system's error number and message.
bool Udp_Send(UdpSocket socket, const uint8_t *data, size_t length, const UdpAddress &to, int *errorNumber,
              std::string *message);

// Waits at most timeoutMs for a datagram on any of the sockets; ready[i]
// is set for those with one waiting. A stop signal may end the wait early.
void Udp_Wait(const std::vector<UdpSocket> &sockets, int timeoutMs, std::vector<bool> *ready);

// Milliseconds of a clock that never goes back.
double Clock_MonotonicMs();

long long Process_Id();

// From here on the stop signals (SIGTERM, SIGINT, SIGHUP; on Windows
// Ctrl-C, Ctrl-Break and the console's closing) end the simulator: once
// one came, Stop_Reason names it; nullptr before.
void Stop_Catch();
const char *Stop_Reason();

}  // namespace devsim

#endif
