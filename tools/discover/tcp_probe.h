// One plain TCP connection to a broker, to tell why an MQTT client's
// attempt failed: over TLS the client library hides the socket's error (it
// waits for a handshake on a dead socket instead).
#ifndef VARNHOLT_TOOLS_DISCOVER_TCP_PROBE_H
#define VARNHOLT_TOOLS_DISCOVER_TCP_PROBE_H

#include <string>

// Tried on the first address that HOST resolves to, for at most waitMs:
// 0 when it connected, TcpProbeNoName when HOST does not resolve,
// ETIMEDOUT when nothing answered in time, else the connection's errno
// (ECONNREFUSED, EHOSTUNREACH, ...).
constexpr int TcpProbeNoName = -1;
int TcpProbe_Connect(const std::string &host, int port, int waitMs);

#endif  // VARNHOLT_TOOLS_DISCOVER_TCP_PROBE_H
