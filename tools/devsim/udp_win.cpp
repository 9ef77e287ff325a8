// The simulator's sockets, clock and stop events on Windows.
#include "udp.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "udp_address.h"

namespace devsim {

namespace {

// Does the simulator's socket, clock and stop work through Windows Sockets and the console API.
// Udp_Start has to succeed before a socket is opened. The first Udp_Open also looks up WSARecvMsg
// and keeps its address in a variable shared by all sockets; Udp_Receive uses it, or plain
// recvfrom when the lookup failed. Console events arrive on a thread of their own and leave their
// number for Stop_Reason to translate into the signal names used on Linux.
volatile LONG gStopEvent = -1;  // the console event that asked for the stop; -1: none
LPFN_WSARECVMSG gRecvMsg = nullptr;

// System messages end with a line break, which would split the caller's message, so trailing
// breaks and spaces are cut. A code without a system text gives its number, as in "error 12345".
std::string ErrorText(int code)
{
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(code), 0,
                             text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' '))
        text[--n] = '\0';
    return n > 0 ? std::string(text) : "error " + std::to_string(code);
}

std::string AddressText(uint32_t address, uint16_t port)
{
    uint8_t b[4];
    std::memcpy(b, &address, sizeof b);
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], port);
    return text;
}

// Windows calls this on a separate thread, hence the interlocked exchange. It stores the event
// only while the variable is still -1, so the first event stays the reason when more follow.
// Returning TRUE marks the event as handled; for Ctrl-C and Ctrl-Break this keeps the default
// handler from ending the process.
BOOL WINAPI OnConsoleEvent(DWORD event)
{
    InterlockedCompareExchange(&gStopEvent, LONG(event), -1);
    // The handler returns at once; the main loop sees the stop within one
    // wait and ends the program itself.
    return TRUE;
}

}  // namespace

bool Udp_Start(std::string &error)
{
    WSADATA data;
    int code = WSAStartup(MAKEWORD(2, 2), &data);
    // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on before it
    // has succeeded.
    if (code != 0) {
        error = "WSAStartup: " + ErrorText(code);
        return false;
    }
    return true;
}

void Udp_Stop() { WSACleanup(); }

UdpSocket Udp_Open(uint32_t address, uint16_t port, bool broadcast, std::string &error)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        error = "socket: " + ErrorText(WSAGetLastError());
        return kNoSocket;
    }
    // WSARecvMsg, which gives the destination and interface, is reached
    // through a socket.
    if (gRecvMsg == nullptr) {
        GUID id = WSAID_WSARECVMSG;
        DWORD bytes = 0;
        // On failure the pointer is null again, so the next Udp_Open repeats the lookup. Until one
        // succeeds, datagrams are received without destination and interface.
        if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &gRecvMsg, sizeof gRecvMsg, &bytes,
                     nullptr, nullptr) != 0)
            gRecvMsg = nullptr;
    }
    BOOL one = TRUE;
    // Set before bind, which would otherwise refuse a second socket on the same address and port.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one);
    DWORD on = 1;
    setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char *>(&on), sizeof on);
    if (broadcast)
        setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char *>(&one), sizeof one);
    u_long nonBlocking = 1;
    // Lets Udp_Receive return false on an empty socket instead of blocking the main loop.
    ioctlsocket(s, FIONBIO, &nonBlocking);
    struct sockaddr_in a = Udp_SocketAddress(UdpAddress{address, port});
    if (bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        // The error is read before closesocket, which may replace the last error.
        error = "bind " + AddressText(address, port) + ": " + ErrorText(WSAGetLastError());
        closesocket(s);
        return kNoSocket;
    }
    return UdpSocket(s);
}

bool Udp_Receive(UdpSocket socket, uint8_t *buffer, size_t size, UdpReceived *received)
{
    struct sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    received->hasDestination = false;
    received->destination = 0;
    received->iface.clear();
    DWORD n = 0;
    bool truncated = false;
    if (gRecvMsg != nullptr) {
        char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
        WSABUF data = {ULONG(size), reinterpret_cast<char *>(buffer)};
        WSAMSG msg;
        std::memset(&msg, 0, sizeof msg);
        msg.name = reinterpret_cast<struct sockaddr *>(&from);
        msg.namelen = sizeof from;
        msg.lpBuffers = &data;
        msg.dwBufferCount = 1;
        msg.Control.buf = control;
        msg.Control.len = sizeof control;
        if (gRecvMsg(SOCKET(socket), &msg, &n, nullptr, nullptr) != 0) {
            // A datagram longer than the buffer is reported as an error although its first bytes
            // were stored, so this one code counts as a reception. Any other error ends the round.
            if (WSAGetLastError() != WSAEMSGSIZE)
                return false;  // WSAEWOULDBLOCK: drained
            truncated = true;
            // The buffer is full in this case, so the count is set to its size rather than taken
            // from the failed call.
            n = DWORD(size);
        }
        for (WSACMSGHDR *c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                IN_PKTINFO info;
                std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
                received->hasDestination = true;
                received->destination = info.ipi_addr.s_addr;
                char name[IF_NAMESIZE + 1] = {};
                // Without a name iface stays empty, while the destination set above remains valid.
                if (if_indextoname(info.ipi_ifindex, name))
                    received->iface = name;
            }
        }
    } else {
        // The fallback fills in the sender only; hasDestination stays false and iface empty, as
        // set at the start.
        int fromLength = sizeof from;
        int got = recvfrom(SOCKET(socket), reinterpret_cast<char *>(buffer), int(size), 0,
                           reinterpret_cast<struct sockaddr *>(&from), &fromLength);
        if (got < 0) {
            if (WSAGetLastError() != WSAEMSGSIZE)
                return false;
            truncated = true;
            got = int(size);
        }
        n = DWORD(got);
    }
    // Windows does not tell a cut datagram's length: one byte more than the
    // buffer stands for it.
    received->length = truncated ? size + 1 : size_t(n);
    received->truncated = truncated;
    received->from = UdpAddress{from.sin_addr.s_addr, ntohs(from.sin_port)};
    return true;
}

bool Udp_Send(UdpSocket socket, const uint8_t *data, size_t length, const UdpAddress &to, int *errorNumber,
              std::string *message)
{
    struct sockaddr_in a = Udp_SocketAddress(to);
    if (sendto(SOCKET(socket), reinterpret_cast<const char *>(data), int(length), 0,
               reinterpret_cast<const struct sockaddr *>(&a), sizeof a) != SOCKET_ERROR)
        return true;
    *errorNumber = WSAGetLastError();
    *message = ErrorText(*errorNumber);
    return false;
}

void Udp_Wait(const std::vector<UdpSocket> &sockets, int timeoutMs, std::vector<bool> *ready)
{
    // Built in the order of sockets, so that fds[i] and ready[i] speak of the same socket.
    std::vector<WSAPOLLFD> fds;
    for (UdpSocket s : sockets) {
        WSAPOLLFD fd = {};
        fd.fd = SOCKET(s);
        fd.events = POLLRDNORM;
        fds.push_back(fd);
    }
    ready->assign(sockets.size(), false);
    // A console event does not wake this wait, so timeoutMs limits how long a stop can go
    // unnoticed.
    if (WSAPoll(fds.data(), ULONG(fds.size()), timeoutMs) <= 0)
        return;
    for (size_t i = 0; i < fds.size(); ++i)
        (*ready)[i] = (fds[i].revents & POLLRDNORM) != 0;
}

double Clock_MonotonicMs()
{
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    // Converted to double before multiplying, so the product cannot overflow 64-bit integers. At
    // 10000000 ticks a second, 25000000 ticks are 2500 ms.
    return double(now.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

long long Process_Id() { return GetCurrentProcessId(); }

void Stop_Catch() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

const char *Stop_Reason()
{
    switch (gStopEvent) {
    // None is -1 rather than 0 because CTRL_C_EVENT is itself 0.
    case -1:
        return nullptr;
    case CTRL_C_EVENT:
        return "SIGINT";
    case CTRL_BREAK_EVENT:
        return "SIGTERM";
    default:
        return "SIGHUP";  // the console closed, the user logged off, the system shuts down
    }
}

}  // namespace devsim
