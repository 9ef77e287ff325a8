// Discovery requests, acknowledgements and the reception of replies.
#ifndef VARNHOLT_PROTOCOL_DISCOVERY_H
#define VARNHOLT_PROTOCOL_DISCOVERY_H

#include <cstdint>

#include "varnholt/varnholt.h"

struct ControlInstance;

enum { DiscoveryPort = 10000, DiscoveryCopies = 3 };

// Results of the sending side. The values are those of the exported
// functions' codes for the same failures.
enum DiscoveryResult : int32_t {
    DiscoveryOk = 0,
    DiscoveryEncodeFailed = -1,
    DiscoverySendFailed = -4,
};

// Sends three copies of a request from every socket of the instance to port
// 10000 of the limited broadcast address. macText is null or NUL-terminated;
// only a text of exactly 12 characters names a device.
DiscoveryResult BroadcastDiscovery(ControlInstance *instance, const char *macText);

// Sends the acknowledgement of the instance's last transaction from the
// socket given to the device's address (16 bytes, as the report's sender).
DiscoveryResult SendAcknowledgement(ControlInstance *instance, VarnholtSocket socket, const void *address);

// 12 hexadecimal characters to 6 bytes, with the arithmetic of the protocol
// for every character (no character is rejected).
void MacTextToBytes(const char *text, uint8_t *bytes);

#endif
