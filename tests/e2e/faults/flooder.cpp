// varnholt-flooder: floods one UDP address with device replies, valid and
// malformed, as fast as one socket can send them, for a bounded time. It
// runs inside a device namespace of the lab and counts the
// acknowledgements that come back.
//
//   varnholt-flooder --from IP:PORT --to IP:PORT [--seconds S] [--valid-every N]
//                    [--linger S] [--max-datagrams N]
//
// One datagram in N (default 4) is a well-formed reply of one of four
// devices named "Flood-0" to "Flood-3"; every other one is built so that
// it cannot decode: each kind of malformed reply the device simulator
// knows, empty datagrams, requests and acknowledgements, oversized replies
// (up to 1400 bytes) and random bytes whose first field has a tag that does
// not exist. After the flood it keeps reading acknowledgements for
// --linger seconds (default 2), then prints one JSON line with the counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "device.h"
#include "lab_guard.h"

namespace {

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool ParseEndpoint(const std::string &text, sockaddr_in *out)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    uint32_t address = 0;
    unsigned long long port = 0;
    if (!devsim::ParseIpv4(text.substr(0, colon), address) ||
        !devsim::ParseUnsigned(text.substr(colon + 1), 65535, port) || port == 0)
        return false;
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    out->sin_addr.s_addr = address;
    return true;
}

devsim::Device FloodDevice(int k)
{
    devsim::Device d;
    d.name = "Flood-" + std::to_string(k);
    const uint8_t mac[6] = {0x02, 0x46, 0x4C, 0x00, 0x00, static_cast<uint8_t>(k)};
    std::memcpy(d.mac, mac, 6);
    devsim::ParseIpv4("198.18.200." + std::to_string(10 + k), d.statedAddress);
    d.value6 = static_cast<uint16_t>(100 + k);
    d.value7 = static_cast<uint16_t>(200 + k);
    d.text8 = "F" + std::to_string(k);
    d.text9 = "flood device " + std::to_string(k);
    d.value16 = 3000000000u + static_cast<uint32_t>(k);
    return d;
}

// The datagrams that never decode, apart from the random ones.
std::vector<std::vector<uint8_t>> FixedMalformed()
{
    std::vector<std::vector<uint8_t>> out;
    devsim::Device d = FloodDevice(9);
    std::string error;
    for (devsim::Malformed kind : devsim::MalformedKinds()) {
        d.malformed = kind;
        std::vector<uint8_t> bytes;
        if (devsim::EncodeReply(d, 0x01020304u, bytes, error))
            out.push_back(bytes);
    }
    out.push_back({});                                         // empty
    out.push_back({1, 4, 3, 2, 1});                            // a request for every device
    out.push_back({1, 4, 3, 2, 1, 2, 6, 2, 0x46, 0x4C, 0, 0, 9});  // a request naming one
    out.push_back({3, 4, 3, 2, 1});                            // an acknowledgement
    // Well-formed replies that are too long for the receiver's 150 bytes.
    for (size_t total : {151u, 400u, 1400u}) {
        devsim::Device big = FloodDevice(8);
        big.pad = static_cast<int>(total);
        std::vector<uint8_t> bytes;
        if (devsim::EncodeReply(big, 7, bytes, error) && bytes.size() == total)
            out.push_back(bytes);
    }
    return out;
}

void Usage()
{
    std::fprintf(stderr, "usage: varnholt-flooder --from IP:PORT --to IP:PORT [--seconds S] [--valid-every N] "
                         "[--linger S] [--max-datagrams N]\n");
}

}  // namespace

int main(int argc, char **argv)
{
    std::string why;
    if (!LabGuard_InTestNamespace(&why)) {
        std::fprintf(stderr, "varnholt-flooder: refused: %s\n", why.c_str());
        return 2;
    }
    sockaddr_in from = {}, to = {};
    bool haveFrom = false, haveTo = false;
    double seconds = 5, linger = 2;
    unsigned long long validEvery = 4, maxDatagrams = 100000000ull;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long long n = 0;
        if (a == "--from" && v) {
            haveFrom = ParseEndpoint(v, &from);
        } else if (a == "--to" && v) {
            haveTo = ParseEndpoint(v, &to);
        } else if (a == "--seconds" && v) {
            seconds = std::atof(v);
        } else if (a == "--linger" && v) {
            linger = std::atof(v);
        } else if (a == "--valid-every" && v && devsim::ParseUnsigned(v, 1000000, n) && n > 0) {
            validEvery = n;
        } else if (a == "--max-datagrams" && v && devsim::ParseUnsigned(v, 1000000000000ull, n)) {
            maxDatagrams = n;
        } else {
            Usage();
            return 2;
        }
        ++i;
    }
    if (!haveFrom || !haveTo || !(seconds > 0 && seconds <= 600) || !(linger >= 0 && linger <= 600)) {
        Usage();
        return 2;
    }

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0) {
        std::fprintf(stderr, "varnholt-flooder: cannot bind: %s\n", std::strerror(errno));
        return 1;
    }

    std::vector<std::vector<uint8_t>> valid;
    std::string error;
    for (int k = 0; k < 4; ++k) {
        std::vector<uint8_t> bytes;
        if (!devsim::EncodeReply(FloodDevice(k), 0x00C0FFEEu + k, bytes, error)) {
            std::fprintf(stderr, "varnholt-flooder: %s\n", error.c_str());
            return 1;
        }
        valid.push_back(bytes);
    }
    const std::vector<std::vector<uint8_t>> fixed = FixedMalformed();

    std::mt19937 random(12345);
    unsigned long long sent = 0, sentValid = 0, sentMalformed = 0, wouldBlock = 0, failed = 0, acks = 0,
                       otherReceived = 0, attempts = 0;
    unsigned long long validOf[4] = {0, 0, 0, 0};
    unsigned long long acksTransaction = 0;
    std::vector<uint8_t> garbage;
    const double start = Now();
    const double floodEnd = start + seconds;
    const double end = floodEnd + linger;
    double lastSend = start;

    auto drainAcks = [&]() {
        for (int k = 0; k < 64; ++k) {
            uint8_t buffer[2048];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0)
                return;
            if (n == 5 && buffer[0] == 3) {
                ++acks;
                acksTransaction = buffer[1] | buffer[2] << 8 | buffer[3] << 16 | static_cast<uint32_t>(buffer[4]) << 24;
            } else {
                ++otherReceived;
            }
        }
    };

    for (;;) {
        const double now = (attempts & 255) == 0 ? Now() : lastSend;
        lastSend = now;
        if (now >= floodEnd || attempts >= maxDatagrams)
            break;
        ++attempts;
        const std::vector<uint8_t> *datagram;
        const bool isValid = attempts % validEvery == 0;
        if (isValid) {
            const int k = static_cast<int>((attempts / validEvery) % 4);
            datagram = &valid[k];
        } else if (attempts % 3 == 0) {
            // Random bytes behind a header; the first field's tag is 0 or
            // 6 and above, which fails the whole datagram at once.
            garbage.resize(5 + random() % 1396);
            for (uint8_t &b : garbage)
                b = static_cast<uint8_t>(random());
            if (garbage.size() > 5 && garbage[5] >= 1 && garbage[5] <= 5)
                garbage[5] = 0;
            datagram = &garbage;
        } else {
            datagram = &fixed[attempts % fixed.size()];
        }
        const ssize_t n = sendto(fd, datagram->data(), datagram->size(), 0, reinterpret_cast<const sockaddr *>(&to),
                                 sizeof to);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
                ++wouldBlock;
                pollfd p = {fd, POLLOUT, 0};
                poll(&p, 1, 1);
            } else {
                ++failed;
            }
        } else {
            ++sent;
            if (isValid) {
                ++sentValid;
                ++validOf[(attempts / validEvery) % 4];
            } else {
                ++sentMalformed;
            }
        }
        if ((attempts & 63) == 0)
            drainAcks();
    }
    const double floodSeconds = Now() - start;
    while (Now() < end) {
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 50);
        drainAcks();
    }
    std::printf("{\"flooder\": \"done\", \"seconds\": %.3f, \"sent\": %llu, \"valid\": %llu, \"malformed\": %llu, "
                "\"per_second\": %.0f, \"would_block\": %llu, \"failed\": %llu, \"acks\": %llu, "
                "\"last_ack_transaction\": %llu, \"other_received\": %llu, \"valid_of\": [%llu, %llu, %llu, %llu]}\n",
                floodSeconds, sent, sentValid, sentMalformed, sent / (floodSeconds > 0 ? floodSeconds : 1), wouldBlock,
                failed, acks, acksTransaction, otherReceived, validOf[0], validOf[1], validOf[2], validOf[3]);
    close(fd);
    return 0;
}
