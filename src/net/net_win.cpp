// The network layer over Windows Sockets 2 and IP Helper. The table's
// values are those of Windows Sockets, so most operations pass straight
// through; the read set becomes an fd_set and the adapter records are
// IP Helper's own IP_ADAPTER_INFO chain. The host has started Windows
// Sockets; nothing here starts or cleans it up.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "net/net.h"

// The table's values are those of Windows Sockets, passed on unchanged.
static_assert(NetSolSocket == SOL_SOCKET, "the socket level");
static_assert(NetSoBroadcast == SO_BROADCAST, "the broadcast option");
static_assert(NetSoRcvBuf == SO_RCVBUF, "the receive buffer option");

namespace {

NetSocket WinSocket(int32_t family, int32_t type, int32_t protocol)
{
    return ::socket(family, type, protocol);
}

int32_t WinSetSockOpt(NetSocket s, int32_t level, int32_t option, const void *value, int32_t length)
{
    return ::setsockopt(s, level, option, static_cast<const char *>(value), length);
}

int32_t WinBind(NetSocket s, const void *address, int32_t length)
{
    return ::bind(s, static_cast<const sockaddr *>(address), length);
}

int32_t WinSendTo(NetSocket s, const void *data, int32_t length, int32_t flags, const void *address,
                  int32_t addressLength)
{
    return ::sendto(s, static_cast<const char *>(data), length, flags, static_cast<const sockaddr *>(address),
                    addressLength);
}

int32_t WinSelect(int32_t nfds, NetReadSet *readSet, int32_t seconds, int32_t microseconds)
{
    if (readSet == nullptr || readSet->count > NetReadSetCapacity) {
        ::WSASetLastError(WSAEINVAL);
        return -1;
    }
    fd_set set;
    FD_ZERO(&set);
    for (uint32_t k = 0; k < readSet->count; ++k) {
        FD_SET(readSet->sockets[k], &set);
        readSet->readable[k] = 0;
    }
    timeval limit;
    limit.tv_sec = seconds;
    limit.tv_usec = microseconds;
    const int ready = ::select(nfds, &set, nullptr, nullptr, &limit);
    if (ready == SOCKET_ERROR)
        return -1;
    for (uint32_t k = 0; k < readSet->count; ++k)
        readSet->readable[k] = FD_ISSET(readSet->sockets[k], &set) ? 1 : 0;
    return ready;
}

int32_t WinRecvFrom(NetSocket s, void *buffer, int32_t length, int32_t flags, void *address, int32_t *addressLength)
{
    int size = addressLength != nullptr ? *addressLength : 0;
    const int received = ::recvfrom(s, static_cast<char *>(buffer), length, flags, static_cast<sockaddr *>(address),
                                    addressLength != nullptr ? &size : nullptr);
    if (addressLength != nullptr)
        *addressLength = size;
    return received;
}

int32_t WinCloseSocket(NetSocket s)
{
    return ::closesocket(s);
}

int32_t WinLastError(void)
{
    return ::WSAGetLastError();
}

uint32_t WinInetAddr(const char *text)
{
    return ::inet_addr(text);
}

uint32_t WinGetAdaptersInfo(void *buffer, uint32_t *size)
{
    ULONG length = size != nullptr ? *size : 0;
    const DWORD code = ::GetAdaptersInfo(static_cast<IP_ADAPTER_INFO *>(buffer), size != nullptr ? &length : nullptr);
    if (size != nullptr)
        *size = length;
    return code;
}

const void *WinAdapterNext(const void *adapter)
{
    return static_cast<const IP_ADAPTER_INFO *>(adapter)->Next;
}

uint32_t WinAdapterType(const void *adapter)
{
    return static_cast<const IP_ADAPTER_INFO *>(adapter)->Type;
}

const void *WinAdapterFirstAddress(const void *adapter)
{
    return &static_cast<const IP_ADAPTER_INFO *>(adapter)->IpAddressList;
}

const void *WinAddressNext(const void *entry)
{
    return static_cast<const IP_ADDR_STRING *>(entry)->Next;
}

const char *WinAddressText(const void *entry)
{
    return static_cast<const IP_ADDR_STRING *>(entry)->IpAddress.String;
}

const NetOps WinOps = {
    WinSocket,
    WinSetSockOpt,
    WinBind,
    WinSendTo,
    WinSelect,
    WinRecvFrom,
    WinCloseSocket,
    WinLastError,
    WinInetAddr,
    WinGetAdaptersInfo,
    WinAdapterNext,
    WinAdapterType,
    WinAdapterFirstAddress,
    WinAddressNext,
    WinAddressText,
};

}  // namespace

const NetOps *Net_PlatformOps(void)
{
    return &WinOps;
}

// Windows Sockets count a datagram socket's receive buffer in bytes of
// data: 961 of the largest replies (150 bytes), as many as the Linux queue
// holds. Under Wine the size goes to the Linux socket beneath, which holds
// fewer: twice this, at the kernel's charge per datagram.
int32_t Net_ReceiveBufferBytes(void)
{
    return 961 * 150;
}
