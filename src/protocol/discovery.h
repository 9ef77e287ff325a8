// Discovery requests, acknowledgements and the reception of replies.
#ifndef VARNHOLT_PROTOCOL_DISCOVERY_H
#define VARNHOLT_PROTOCOL_DISCOVERY_H

#include <cstdint>

struct ControlInstance;

enum { DiscoveryPort = 10000, DiscoveryCopies = 3 };

// Sends three copies of a request from every socket of the instance to port
// 10000 of the limited broadcast address. macText is null or NUL-terminated;
// only a text of exactly 12 characters names a device. 0; -1 when encoding
// failed; -4 when a send failed.
int32_t BroadcastDiscovery(ControlInstance *instance, const char *macText);

// 12 hexadecimal characters to 6 bytes, with the arithmetic of the protocol
// for every character (no character is rejected).
void MacTextToBytes(const char *text, uint8_t *bytes);

// One pass over the instance's sockets: at most one datagram from each,
// reported to the host and acknowledged when it decodes and passes the MAC
// filter. Failures are absorbed.
void PollReplies(ControlInstance *instance);

#endif
