// What still waits in the receive queues of the instance's sockets. The
// worker takes one datagram per socket per pass, so a queue that a burst of
// datagrams filled drains slowly, and without a report in the meantime when
// the burst was not made of replies: a quiet period alone would end such a
// search while the replies still wait behind the burst. Where the system
// shows each socket's queued bytes, a search is complete only when those
// queues are empty as well; elsewhere the quiet rule stands alone.
#ifndef VARNHOLT_TOOLS_DISCOVER_BACKLOG_H
#define VARNHOLT_TOOLS_DISCOVER_BACKLOG_H

#include <cstdint>
#include <string>

#include "options.h"

namespace discover {

// The bytes queued for receiving on the IPv4 UDP sockets bound to `port`,
// summed, from the text of a table in the form of Linux's /proc/net/udp:
// a header line, then one line per socket with its local address as
// HEXADDR:HEXPORT in the second field and tx_queue:rx_queue (hexadecimal)
// in the fifth. False when the text has no such table; lines that do not
// parse are skipped.
bool Backlog_Parse(const std::string &table, uint16_t port, uint64_t *bytes);

// The warning for a search that reached --timeout while datagrams still
// waited in its sockets' queues.
std::string BacklogText(const Options &options, uint64_t bytes);

}  // namespace discover

// The platform's view: false when it shows no queue of a socket (the quiet
// rule then decides alone), else the bytes queued on the sockets of the
// tool's port, as this process's network namespace sees them.
bool Platform_QueuedBytes(uint16_t port, uint64_t *bytes);

#endif  // VARNHOLT_TOOLS_DISCOVER_BACKLOG_H
