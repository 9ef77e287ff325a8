// varnholt_bench_burst: sends one burst of identical device replies to one
// UDP address, as fast as one socket can, so that a receiver that does not
// read fills its receive queue. The reply is the one the device simulator
// sends for the given description, so its size, and with it what the
// kernel charges for it in a queue, is a real reply's.
//
//   varnholt_bench_burst --from IP --to IP:PORT --count K --device DESCRIPTION [--seconds S]
//
// Prints one JSON line: datagrams sent, send failures, the reply's length
// and how long the burst took. Runs only inside a lab namespace (every
// address in 198.18.0.0/15).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "device.h"
#include "json_writer.h"
#include "lab_guard.h"

namespace {

struct Options {
    sockaddr_in from = {};
    sockaddr_in to = {};
    unsigned long long count = 0;
    double seconds = 10;
    std::string device;
};

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool ParseAddress(const std::string &text, uint16_t port, sockaddr_in *out)
{
    uint32_t address = 0;
    if (!devsim::ParseIpv4(text, address) || !LabGuard_InTestRange(ntohl(address)))
        return false;
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    out->sin_addr.s_addr = address;
    return true;
}

bool ParseEndpoint(const std::string &text, sockaddr_in *out)
{
    const size_t colon = text.rfind(':');
    unsigned long long port = 0;
    return colon != std::string::npos && devsim::ParseUnsigned(text.substr(colon + 1), 65535, port) && port != 0 &&
           ParseAddress(text.substr(0, colon), static_cast<uint16_t>(port), out);
}

bool ParseOptions(int argc, char **argv, Options *o)
{
    bool haveFrom = false, haveTo = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--from")
            haveFrom = ParseAddress(v, 0, &o->from);
        else if (a == "--to")
            haveTo = ParseEndpoint(v, &o->to);
        else if (a == "--count" && devsim::ParseUnsigned(v, 1000000, o->count))
            continue;
        else if (a == "--seconds")
            o->seconds = std::atof(v.c_str());
        else if (a == "--device")
            o->device = v;
        else
            return false;
    }
    return argc % 2 == 1 && haveFrom && haveTo && o->count > 0 && !o->device.empty() && o->seconds > 0 &&
           o->seconds <= 600;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        std::fprintf(stderr, "usage: varnholt_bench_burst --from IP --to IP:PORT --count K (1 to 1000000) "
                             "--device DESCRIPTION [--seconds S]; addresses in 198.18.0.0/15\n");
        return 2;
    }
    std::string why;
    if (!LabGuard_InTestNamespace(&why)) {
        std::fprintf(stderr, "varnholt_bench_burst: refused: %s\n", why.c_str());
        return 77;
    }
    devsim::Device device;
    std::string error;
    std::vector<uint8_t> reply;
    if (!devsim::ParseDevice(o.device, devsim::DeviceDefaults(), device, error) ||
        !devsim::EncodeReply(device, 0x00B0B057u, reply, error)) {
        std::fprintf(stderr, "varnholt_bench_burst: %s\n", error.c_str());
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&o.from), sizeof o.from) != 0) {
        std::fprintf(stderr, "varnholt_bench_burst: cannot bind: %s\n", std::strerror(errno));
        return 1;
    }
    // Blocking sends: a full send queue makes the sender wait, not lose.
    unsigned long long sent = 0, failed = 0;
    const double start = Now();
    const double end = start + o.seconds;
    while (sent + failed < o.count && ((sent + failed) % 256 != 0 || Now() < end)) {
        if (sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr *>(&o.to), sizeof o.to) ==
            static_cast<ssize_t>(reply.size()))
            ++sent;
        else
            ++failed;
    }
    const double seconds = Now() - start;
    close(fd);
    JsonLine()
        .Unsigned("sent", sent)
        .Unsigned("failed", failed)
        .Unsigned("length", reply.size())
        .Real("seconds", seconds, 6)
        .Bool("cut_short", sent + failed < o.count)
        .Print();
    return failed == 0 && sent == o.count ? 0 : 1;
}
