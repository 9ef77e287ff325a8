// The hold program's socket over Windows Sockets.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "hold_socket.h"

bool Hold_StartSockets(std::string *error)
{
    WSADATA data;
    // WSAStartup returns its error code directly, so the message uses the result and not
    // WSAGetLastError.
    const int result = WSAStartup(MAKEWORD(2, 2), &data);
    if (result != 0) {
        *error = "Windows Sockets 2.2 could not be started (error " + std::to_string(result) + ")";
        return false;
    }
    return true;
}

// Balances the one successful WSAStartup, so it is called only after Hold_StartSockets returned
// true.
void Hold_StopSockets() { WSACleanup(); }

bool HoldSocket_Open(const std::string &address, uint16_t port, int askReceiveBuffer, int *askResult,
                     HoldSocket *socket, std::string *error)
{
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = inet_addr(address.c_str());
    if (local.sin_addr.s_addr == INADDR_NONE) {
        *error = "not an IPv4 address: " + address;
        return false;
    }
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // SOCKET is unsigned, so failure is told by INVALID_SOCKET and not by a negative value.
    if (s == INVALID_SOCKET) {
        *error = "socket: error " + std::to_string(WSAGetLastError());
        return false;
    }
    *askResult = 0;
    if (askReceiveBuffer > 0 && setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&askReceiveBuffer),
                                           sizeof askReceiveBuffer) != 0)
        *askResult = WSAGetLastError();
    // The error code is read into the message before closesocket, which can set a new one.
    if (bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        *error = "bind " + address + ":" + std::to_string(port) + ": error " + std::to_string(WSAGetLastError());
        closesocket(s);
        return false;
    }
    // SOCKET is as wide as a pointer, so intptr_t holds it whole and the other functions cast it
    // back.
    socket->handle = static_cast<intptr_t>(s);
    return true;
}

int HoldSocket_ReceiveBuffer(const HoldSocket &socket)
{
    int size = 0;
    int length = sizeof size;
    return getsockopt(static_cast<SOCKET>(socket.handle), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&size),
                      &length) == 0
               ? size
               : -1;
}

long HoldSocket_Drain(const HoldSocket &socket, long limit, long long *bytes)
{
    const SOCKET s = static_cast<SOCKET>(socket.handle);
    u_long nonBlocking = 1;
    // Winsock's recv has no flag for a single non-blocking call, so the socket itself is switched
    // and stays that way. Otherwise recv would wait once the queue was empty.
    ioctlsocket(s, FIONBIO, &nonBlocking);
    long count = 0;
    *bytes = 0;
    char datagram[2048];
    while (count < limit) {
        // An empty datagram returns 0 and counts; an empty queue returns SOCKET_ERROR, which is
        // -1, and ends the loop.
        const int n = recv(s, datagram, sizeof datagram, 0);
        if (n < 0)
            break;
        ++count;
        *bytes += n;
    }
    return count;
}

void HoldSocket_Close(HoldSocket *socket)
{
    closesocket(static_cast<SOCKET>(socket->handle));
    socket->handle = -1;
}

void Hold_SleepMilliseconds(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }
