// The simulator: the devices of the options on their sockets, answering
// requests and logging every datagram until the duration ends or a stop
// signal comes.
//
// One socket, bound to the wildcard address on the listening port, receives
// the requests: on Linux a broadcast to 255.255.255.255 reaches only a
// socket bound to the wildcard (or the broadcast) address, never one bound
// to a unicast address. Replies leave from one socket per distinct device
// address and port, so each reply comes from its device's address, and the
// acknowledgements that come back to that address and port land on that
// socket (the most specific binding wins for unicast datagrams).
#ifndef VARNHOLT_DEVSIM_SIMULATOR_H
#define VARNHOLT_DEVSIM_SIMULATOR_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "device.h"
#include "jsonlog.h"
#include "options.h"
#include "udp.h"

namespace devsim {

constexpr int kMaxDevices = 1024;

struct Endpoint {
    uint32_t address;  // network byte order
    uint16_t port;     // host byte order
    UdpSocket socket = kNoSocket;
    std::vector<size_t> devices;
};

struct Pending {
    double due;  // monotonic milliseconds
    size_t device;
    uint32_t transaction;
    UdpAddress to;
};

struct Simulator {
    Options options;
    std::vector<Device> devices;
    std::vector<size_t> endpointOf;                 // device index -> endpoint index
    std::vector<std::deque<uint32_t>> answered;     // transactions answered, per device
    std::vector<Endpoint> endpoints;
    UdpSocket receiveSocket = kNoSocket;
    std::vector<Pending> pending;
    JsonLog log;
    unsigned long long requests = 0, replies = 0, acks = 0, others = 0, errors = 0;
    bool limitLogged = false, pendingFullLogged = false;
};

// Binds the sockets of sim.devices; false with a message.
bool Setup(Simulator &sim, std::string &error);
// Logs the devices as they answer (the "start" event).
void LogStart(Simulator &sim);
// Writes the simulator's process id to path (through a rename, so that a
// reader sees the whole file or none).
bool WriteReadyFile(const std::string &path);
// Answers until the duration ends or a stop signal comes; logs "stop".
int Run(Simulator &sim);

}  // namespace devsim

#endif
