#include "backlog.h"

#include <cstdio>
#include <sstream>

namespace discover {

namespace {

bool ParseHex(const std::string &text, uint64_t *value)
{
    if (text.empty() || text.size() > 16)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        v = v * 16 + static_cast<uint64_t>(digit);
    }
    *value = v;
    return true;
}

}  // namespace

bool Backlog_Parse(const std::string &table, uint16_t port, uint64_t *bytes)
{
    std::istringstream lines(table);
    std::string header;
    if (!std::getline(lines, header) || header.find("local_address") == std::string::npos ||
        header.find("rx_queue") == std::string::npos)
        return false;
    uint64_t total = 0;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues))
            continue;
        const size_t portAt = local.find(':');
        const size_t rxAt = queues.find(':');
        uint64_t localPort = 0;
        uint64_t rx = 0;
        if (portAt == std::string::npos || rxAt == std::string::npos || !ParseHex(local.substr(portAt + 1), &localPort) ||
            !ParseHex(queues.substr(rxAt + 1), &rx))
            continue;
        if (localPort == port)
            total += rx;
    }
    *bytes = total;
    return true;
}

std::string BacklogText(const Options &options, uint64_t bytes)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", options.timeoutSeconds);
    return "warning: the search reached --timeout " + std::string(seconds) + " s while " + std::to_string(bytes) +
           " bytes still waited in the receive queues of port " + std::to_string(options.port) +
           ", so the list may be incomplete: a burst of datagrams fills a queue that the library empties one "
           "datagram per adapter about every 120 ms, and replies behind it are reported only once it drained";
}

}  // namespace discover
