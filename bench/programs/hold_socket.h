// What the hold program needs of the operating system: one UDP socket,
// bound and never read until the end, then emptied without blocking. One
// file per platform implements it (hold_socket_posix.cpp, _win.cpp).
#ifndef VARNHOLT_BENCH_HOLD_SOCKET_H
#define VARNHOLT_BENCH_HOLD_SOCKET_H

#include <cstdint>
#include <string>

struct HoldSocket {
    intptr_t handle;
};

// Starts the socket service where the platform has one. False, with a
// message, when sockets cannot be used.
bool Hold_StartSockets(std::string *error);
void Hold_StopSockets();

// A UDP socket bound to the dotted address and port. When askReceiveBuffer
// is above 0 it is asked for that receive buffer (SO_RCVBUF) before the
// bind; a refusal is noted in *askResult (0: granted as asked for by the
// call, else the system's error code) and the socket keeps its default.
bool HoldSocket_Open(const std::string &address, uint16_t port, int askReceiveBuffer, int *askResult,
                     HoldSocket *socket, std::string *error);

// The receive buffer the system reports for the socket (SO_RCVBUF), or -1.
int HoldSocket_ReceiveBuffer(const HoldSocket &socket);

// Takes every datagram that waits, without blocking, at most `limit`:
// their number, and their bytes in *bytes.
long HoldSocket_Drain(const HoldSocket &socket, long limit, long long *bytes);

void HoldSocket_Close(HoldSocket *socket);

void Hold_SleepMilliseconds(int milliseconds);

#endif  // VARNHOLT_BENCH_HOLD_SOCKET_H
