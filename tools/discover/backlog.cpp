/*
 * Works out how many bytes still wait on this process's own UDP sockets from a socket table, and
 * words the messages about them. Backlog_Parse runs UdpTable_Parse over the whole table, then
 * keeps the queues of the sockets that match by port, inode and address; Backlog_Count turns those
 * byte counts into datagrams. The text is handed in and the results go to the caller's vectors, so
 * nothing here reads the system or keeps state between calls.
 */
#include "backlog.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace discover {

namespace {

bool ParseHex(const std::string &text, uint64_t *value)
{
    // Sixteen digits fill 64 bits exactly, so the limit keeps the shifts below from losing high
    // digits.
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

bool ParseDecimal(const std::string &text, uint64_t *value)
{
    // The digit test and the limit of 19 digits leave std::stoull nothing to throw on: the largest
    // such number, 9999999999999999999, still fits in 64 bits.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::stoull(text);
    return true;
}

// The library binds each socket to an address of its adapter, never to the
// wildcard address or to loopback (which it leaves out): a socket bound to
// one of those, even this process's own, is not the instance's. The table
// prints the address as the number its four bytes make on this machine.
bool IsAdapterAddress(uint32_t address)
{
    // Copying the number back to bytes restores the order of the dotted form on either byte order,
    // so bytes[0] is the first part of the address.
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    return address != 0 && bytes[0] != 127;
}

}  // namespace

bool UdpTable_Parse(const std::string &table, std::vector<UdpSocketLine> *sockets)
{
    std::istringstream lines(table);
    std::string header;
    // The header is checked before the output is cleared, so a text without the table leaves
    // *sockets as it was.
    if (!std::getline(lines, header) || header.find("local_address") == std::string::npos ||
        header.find("rx_queue") == std::string::npos || header.find("inode") == std::string::npos)
        return false;
    sockets->clear();
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queued, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queued >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const size_t portAt = local.find(':');
        const size_t rxAt = queued.find(':');
        uint64_t address = 0;
        uint64_t port = 0;
        uint64_t rx = 0;
        uint64_t number = 0;
        // A colon at index 8 means eight address digits, so the cast to 32 bits loses nothing. A
        // local field ending in ":2711" gives port 10001, and a queue field of "00000000:00000340"
        // gives 832 bytes.
        if (portAt != 8 || rxAt == std::string::npos || !ParseHex(local.substr(0, portAt), &address) ||
            !ParseHex(local.substr(portAt + 1), &port) || port > 0xFFFF || !ParseHex(queued.substr(rxAt + 1), &rx) ||
            !ParseDecimal(inode, &number))
            continue;
        sockets->push_back({static_cast<uint32_t>(address), static_cast<uint16_t>(port), rx, number});
    }
    return true;
}

bool Backlog_Parse(const std::string &table, uint16_t port, const std::set<uint64_t> &inodes,
                   std::vector<uint64_t> *queues)
{
    std::vector<UdpSocketLine> sockets;
    if (!UdpTable_Parse(table, &sockets))
        return false;
    // True with an empty list means that no socket matched; a matching socket with nothing waiting
    // adds a 0.
    queues->clear();
    for (const UdpSocketLine &socket : sockets) {
        if (socket.port == port && inodes.count(socket.inode) != 0 && IsAdapterAddress(socket.address))
            queues->push_back(socket.queued);
    }
    return true;
}

// Rounds up, so that bytes left over count as a datagram: 832 gives 1, 833 gives 2, and only 0
// gives 0.
uint64_t Backlog_Datagrams(uint64_t bytes) { return (bytes + QueuedBytesPerDatagram - 1) / QueuedBytesPerDatagram; }

QueuedDatagrams Backlog_Count(const std::vector<uint64_t> &queues)
{
    QueuedDatagrams count = {0, 0, 0};
    for (uint64_t bytes : queues) {
        // Each queue is rounded by itself: two queues of 100 bytes count as 2 datagrams, where
        // their sum of 200 would give 1.
        count.fullest = std::max(count.fullest, Backlog_Datagrams(bytes));
        count.total += Backlog_Datagrams(bytes);
        count.bytes += bytes;
    }
    return count;
}

std::string BacklogText(const Options &options, uint64_t bytes)
{
    return "warning: the search reached --timeout " + SecondsText(options.timeoutSeconds) + " s while " +
           std::to_string(bytes) + " bytes still waited in the receive queues of port " +
           std::to_string(options.port) +
           ", so the list may be incomplete: a burst of datagrams fills a queue that the library empties one "
           "datagram per adapter about every 120 ms, and replies behind it are reported only once it drained";
}

std::string QueuedAfterQuietText(const Options &options, uint64_t datagrams)
{
    return "note: the search ended with about " + std::to_string(datagrams) +
           (datagrams == 1 ? " datagram" : " datagrams") + " still waiting in the receive queues of port " +
           std::to_string(options.port) +
           ", all come after the quiet period: those queued by then were taken without a reply among them, "
           "and a stream of other datagrams to the port does not hold a search open";
}

}  // namespace discover
