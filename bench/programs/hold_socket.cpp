// varnholt_bench_hold: a probe socket for measuring what one UDP receive
// queue holds. It binds one socket, optionally asks for a receive buffer,
// says it is ready and then reads nothing for a while, so a burst sent to
// it stays in its queue or is dropped by the kernel; at the end it takes
// every datagram that waits and counts them. It sends nothing. Built for
// both targets, so the same probe runs natively and under Wine.
//
//   varnholt_bench_hold --bind IP:PORT [--rcvbuf BYTES] [--hold-ms MS]
//
// Standard output: {"ready": true, ...} once bound, then, after --hold-ms
// (default 3000), {"held": N, "bytes": B, ...}.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hold_socket.h"
#include "json_writer.h"

namespace {

struct Options {
    std::string address;
    long port = 0;
    long receiveBuffer = 0;
    long holdMs = 3000;
};

bool ParseOptions(int argc, char **argv, Options *o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        char *end = nullptr;
        if (a == "--bind") {
            const size_t colon = v.rfind(':');
            if (colon == std::string::npos)
                return false;
            o->address = v.substr(0, colon);
            o->port = std::strtol(v.c_str() + colon + 1, &end, 10);
        } else if (a == "--rcvbuf") {
            o->receiveBuffer = std::strtol(v.c_str(), &end, 10);
        } else if (a == "--hold-ms") {
            o->holdMs = std::strtol(v.c_str(), &end, 10);
        } else {
            return false;
        }
        if (end == nullptr || *end != '\0')
            return false;
    }
    return argc % 2 == 1 && !o->address.empty() && o->port >= 1 && o->port <= 65535 && o->receiveBuffer >= 0 &&
           o->receiveBuffer <= (1L << 30) && o->holdMs >= 0 && o->holdMs <= 600000;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        std::fprintf(stderr, "usage: varnholt_bench_hold --bind IP:PORT [--rcvbuf BYTES] [--hold-ms MS]\n");
        return 2;
    }
    std::string error;
    if (!Hold_StartSockets(&error)) {
        std::fprintf(stderr, "varnholt_bench_hold: %s\n", error.c_str());
        return 1;
    }
    HoldSocket socket = {-1};
    int askResult = 0;
    if (!HoldSocket_Open(o.address, static_cast<uint16_t>(o.port), static_cast<int>(o.receiveBuffer), &askResult,
                         &socket, &error)) {
        std::fprintf(stderr, "varnholt_bench_hold: %s\n", error.c_str());
        Hold_StopSockets();
        return 1;
    }
    JsonLine()
        .Bool("ready", true)
        .Int("rcvbuf_asked", o.receiveBuffer)
        .Int("ask_result", askResult)
        .Int("rcvbuf_reported", HoldSocket_ReceiveBuffer(socket))
        .Print();
    Hold_SleepMilliseconds(static_cast<int>(o.holdMs));
    long long bytes = 0;
    const long held = HoldSocket_Drain(socket, 10000000L, &bytes);
    JsonLine().Int("held", held).Int("bytes", bytes).Print();
    HoldSocket_Close(&socket);
    Hold_StopSockets();
    return 0;
}
