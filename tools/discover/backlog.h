// What still waits in the receive queues of the instance's sockets. The
// worker takes one datagram per socket per pass, so a queue that a burst of
// datagrams filled drains slowly, and without a report in the meantime when
// the burst was not made of replies: a quiet period alone would end such a
// search while the replies still wait behind the burst. Where the system
// shows each socket's queued bytes, the search waits, once the quiet rule
// would end it, until what was queued then has been taken (search.h).
#ifndef VARNHOLT_TOOLS_DISCOVER_BACKLOG_H
#define VARNHOLT_TOOLS_DISCOVER_BACKLOG_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "options.h"

namespace discover {

// What Linux charges a queued datagram against the receive buffer, whatever
// its size from 5 to 150 bytes (measured): its buffer, not its payload.
constexpr uint64_t QueuedBytesPerDatagram = 832;

// One socket of a table in the form of Linux's /proc/net/udp: a header line,
// then one line per socket with its local address as HEXADDR:HEXPORT in the
// second field (the address as the number its four bytes make on this
// machine), tx_queue:rx_queue (hexadecimal) in the fifth and the socket's
// inode in the tenth.
struct UdpSocketLine {
    uint32_t address;
    uint16_t port;
    uint64_t queued;  // rx_queue: the bytes its receive queue holds
    uint64_t inode;
};

// The sockets of such a table; false when the text has no such table
// (its header names local_address, rx_queue and inode); lines that do not
// parse are skipped.
bool UdpTable_Parse(const std::string &table, std::vector<UdpSocketLine> *sockets);

// The bytes queued for receiving on each IPv4 UDP socket of the instance:
// bound to `port` on an adapter's address (not the wildcard address, not
// loopback) and one of `inodes` (the sockets of this process), from such a
// table. Other processes' sockets, whatever their address, are not the
// instance's and do not count. False when the text has no such table.
bool Backlog_Parse(const std::string &table, uint16_t port, const std::set<uint64_t> &inodes,
                   std::vector<uint64_t> *queues);

// The datagrams that the queued bytes of one socket stand for, at the
// kernel's charge per datagram (more when larger datagrams wait).
uint64_t Backlog_Datagrams(uint64_t bytes);

// The queues, each as datagrams: the fullest one's and their sum.
struct QueuedDatagrams {
    uint64_t fullest;
    uint64_t total;
    uint64_t bytes;
};

QueuedDatagrams Backlog_Count(const std::vector<uint64_t> &queues);

// The warning for a search that reached --timeout while datagrams still
// waited in its sockets' queues.
std::string BacklogText(const Options &options, uint64_t bytes);

// The note for a search that ended quiet while datagrams that came after
// the quiet rule's look still waited.
std::string QueuedAfterQuietText(const Options &options, uint64_t datagrams);

}  // namespace discover

// The platform's view: false when it shows no queue of a socket (the quiet
// rule then decides alone), else the bytes queued on each socket of this
// process bound to the tool's port.
bool Platform_QueuedBytes(uint16_t port, std::vector<uint64_t> *queues);

#endif  // VARNHOLT_TOOLS_DISCOVER_BACKLOG_H
