// The receiving side of discovery.
#ifndef VARNHOLT_PROTOCOL_REPLIES_H
#define VARNHOLT_PROTOCOL_REPLIES_H

struct ControlInstance;

// One pass over the instance's sockets: at most one datagram from each,
// reported to the host and acknowledged when it decodes and passes the MAC
// filter. Failures are absorbed. It waits at most this long for a socket to
// become readable.
enum { PollWaitMicroseconds = 500 };
void PollReplies(ControlInstance *instance);

#endif
