// The network layer over BSD sockets and getifaddrs. Values and results are
// those of Windows Sockets: the constants of the table are translated here,
// errno becomes the Windows Sockets code, and the adapter list is built in
// the library's own records (adapter_list.h).
//
// Differences from a plain translation, each for the behaviour the library
// relies on elsewhere:
// - A datagram longer than the caller's buffer is a failed receive
//   (NetErrorMessageSize), detected with MSG_TRUNC, as Windows Sockets
//   reports it, and not the first bytes of the datagram.
// - Receives never block (MSG_DONTWAIT): poll may report a datagram that
//   the kernel then drops (a bad checksum), and a receive made after a
//   readiness report must not hang the worker.
// - Sends never block either (MSG_DONTWAIT): on a link whose transmission
//   stalls the socket's send buffer fills up, and a blocking send would
//   hold the worker inside the kernel, where no forced stop can reach it
//   (Varnholt_Stop and Varnholt_Close would never return). A full buffer
//   is reported as would-block (10035), which the library counts as sent.
// - The readiness wait uses poll, not an fd_set, so descriptors of any
//   number can be waited on.
// - Sockets are close-on-exec, so a host that starts programs does not
//   hand them the bound ports.
// - Nothing sets SO_REUSEADDR: a second bind to an address and port in use
//   fails, as on Windows.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "net/adapter_list.h"
#include "net/net.h"

namespace {

// Per thread, as WSAGetLastError is.
thread_local int32_t lastErrorCode = 0;

struct ErrnoCode {
    int number;
    int32_t code;
};

// Windows Sockets reports an ICMP "port unreachable" for an earlier
// datagram as a reset connection; Linux as a refused one.
const ErrnoCode ErrnoCodes[] = {
    {EINTR, NetErrorInterrupted},
    {EBADF, NetErrorBadHandle},
    {EACCES, NetErrorAccess},
    {EPERM, NetErrorAccess},
    {EFAULT, NetErrorFault},
    {EINVAL, NetErrorInvalid},
    {EMFILE, NetErrorTooManyOpen},
    {ENFILE, NetErrorTooManyOpen},
    {EAGAIN, NetWouldBlock},
    {EWOULDBLOCK, NetWouldBlock},
    {ENOTSOCK, NetErrorNotSocket},
    {EMSGSIZE, NetErrorMessageSize},
    {ENOPROTOOPT, NetErrorNoProtocolOption},
    {EAFNOSUPPORT, NetErrorFamily},
    {EADDRINUSE, NetErrorAddressInUse},
    {EADDRNOTAVAIL, NetErrorAddressNotAvailable},
    {ENETDOWN, NetErrorNetworkDown},
    {ENETUNREACH, NetErrorNetworkUnreachable},
    {ECONNRESET, NetErrorConnectionReset},
    {ECONNREFUSED, NetErrorConnectionReset},
    {ENOBUFS, NetErrorNoBuffers},
    {ENOMEM, NetErrorNoBuffers},
    {EHOSTUNREACH, NetErrorHostUnreachable},
};

int32_t Fail(int32_t code)
{
    lastErrorCode = code;
    return -1;
}

int32_t FailErrno(void)
{
    const int number = errno;
    for (const ErrnoCode &entry : ErrnoCodes) {
        if (entry.number == number)
            return Fail(entry.code);
    }
    return Fail(NetErrorSystemCall);
}

// The caller's 16-byte address, checked as Windows Sockets checks it.
int32_t ToSockaddr(const void *address, int32_t length, sockaddr_in *out)
{
    if (address == nullptr || length < NetAddressSize)
        return Fail(NetErrorFault);
    NetAddress given;
    std::memcpy(&given, address, sizeof given);
    if (given.family != NetAfInet)
        return Fail(NetErrorFamily);
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = given.port;
    out->sin_addr.s_addr = given.address;
    return 0;
}

NetSocket PosixSocket(int32_t family, int32_t type, int32_t protocol)
{
    if (family != NetAfInet)
        return Fail(NetErrorFamily);
    if (type != NetSockDgram)
        return Fail(NetErrorInvalid);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    if (s < 0)
        return FailErrno();
    return s;
}

// The two socket-level options the library sets, each a 4-byte integer:
// broadcast permission (any non-zero value permits) and the receive
// queue's size in bytes (Linux caps it at net.core.rmem_max and doubles it
// for its bookkeeping, without an error).
int32_t PosixSetSockOpt(NetSocket s, int32_t level, int32_t option, const void *value, int32_t length)
{
    if (level != NetSolSocket || (option != NetSoBroadcast && option != NetSoRcvBuf))
        return Fail(NetErrorNoProtocolOption);
    if (value == nullptr || length < 4)
        return Fail(NetErrorFault);
    int32_t given;
    std::memcpy(&given, value, sizeof given);
    int result;
    if (option == NetSoBroadcast) {
        const int permitted = given != 0 ? 1 : 0;
        result = ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &permitted, sizeof permitted);
    } else {
        const int bytes = given;
        result = ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    if (result != 0)
        return FailErrno();
    return 0;
}

int32_t PosixBind(NetSocket s, const void *address, int32_t length)
{
    sockaddr_in local;
    if (ToSockaddr(address, length, &local) != 0)
        return -1;
    if (::bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
        return FailErrno();
    return 0;
}

int32_t PosixSendTo(NetSocket s, const void *data, int32_t length, int32_t flags, const void *address,
                    int32_t addressLength)
{
    if (length < 0 || (data == nullptr && length > 0))
        return Fail(NetErrorFault);
    if (flags != 0)
        return Fail(NetErrorInvalid);
    sockaddr_in destination;
    if (ToSockaddr(address, addressLength, &destination) != 0)
        return -1;
    const ssize_t sent = ::sendto(s, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr *>(&destination), sizeof destination);
    if (sent < 0)
        return FailErrno();
    return static_cast<int32_t>(sent);
}

// Like select over a read set: a handle that is not open fails the whole
// wait, and an empty set is refused, as Windows Sockets does both.
int32_t PosixSelect(int32_t, NetReadSet *readSet, int32_t seconds, int32_t microseconds)
{
    if (readSet == nullptr || readSet->count == 0 || readSet->count > NetReadSetCapacity)
        return Fail(NetErrorInvalid);
    if (seconds < 0 || microseconds < 0)
        return Fail(NetErrorInvalid);
    pollfd descriptors[NetReadSetCapacity];
    for (uint32_t k = 0; k < readSet->count; ++k) {
        descriptors[k].fd = readSet->sockets[k];
        descriptors[k].events = POLLIN;
        descriptors[k].revents = 0;
        readSet->readable[k] = 0;
    }
    const int64_t totalMicroseconds = static_cast<int64_t>(seconds) * 1000000 + microseconds;
    timespec limit;
    limit.tv_sec = static_cast<time_t>(totalMicroseconds / 1000000);
    limit.tv_nsec = static_cast<long>(totalMicroseconds % 1000000) * 1000;
    const int ready = ::ppoll(descriptors, readSet->count, &limit, nullptr);
    if (ready < 0)
        return FailErrno();
    int32_t marked = 0;
    for (uint32_t k = 0; k < readSet->count; ++k) {
        if (descriptors[k].revents & POLLNVAL)
            return Fail(NetErrorNotSocket);
    }
    for (uint32_t k = 0; k < readSet->count; ++k) {
        // An error waiting on the socket makes it readable, as select
        // reports it: the receive then returns the error.
        if (descriptors[k].revents != 0) {
            readSet->readable[k] = 1;
            ++marked;
        }
    }
    return marked;
}

int32_t PosixRecvFrom(NetSocket s, void *buffer, int32_t length, int32_t flags, void *address,
                      int32_t *addressLength)
{
    if (buffer == nullptr || length < 0)
        return Fail(NetErrorFault);
    if (flags != 0)
        return Fail(NetErrorInvalid);
    if (address != nullptr && (addressLength == nullptr || *addressLength < NetAddressSize))
        return Fail(NetErrorFault);
    sockaddr_in sender;
    std::memset(&sender, 0, sizeof sender);
    iovec part;
    part.iov_base = buffer;
    part.iov_len = static_cast<size_t>(length);
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(s, &message, MSG_DONTWAIT);
    if (received < 0)
        return FailErrno();
    // The rest of the datagram is gone with it; what is left is no reply.
    if (message.msg_flags & MSG_TRUNC)
        return Fail(NetErrorMessageSize);
    if (address != nullptr) {
        NetAddress from = {};
        from.family = NetAfInet;
        from.port = sender.sin_port;
        from.address = sender.sin_addr.s_addr;
        std::memcpy(address, &from, sizeof from);
        *addressLength = NetAddressSize;
    }
    return static_cast<int32_t>(received);
}

int32_t PosixCloseSocket(NetSocket s)
{
    if (::close(s) != 0)
        return FailErrno();
    return 0;
}

int32_t PosixLastError(void)
{
    return lastErrorCode;
}

uint32_t PosixInetAddr(const char *text)
{
    if (text == nullptr)
        return INADDR_NONE;
    return ::inet_addr(text);
}

uint32_t AdapterTypeOf(unsigned int flags)
{
    if (flags & IFF_LOOPBACK)
        return NetAdapterTypeLoopback;
    if (flags & IFF_POINTOPOINT)
        return NetAdapterTypePpp;
    return NetAdapterTypeEthernet;
}

// The interface of an address: the part of its name before a label's colon
// (a colon cannot be part of an interface's own name).
unsigned int InterfaceIndexOf(const char *name)
{
    char base[IF_NAMESIZE + 1] = {};
    size_t k = 0;
    while (name[k] != '\0' && name[k] != ':' && k < IF_NAMESIZE) {
        base[k] = name[k];
        ++k;
    }
    return ::if_nametoindex(base);
}

// Interfaces that are up and have an IPv4 address, each address of each
// such interface once, in the order getifaddrs gives them (the kernel's).
uint32_t PosixGetAdaptersInfo(void *buffer, uint32_t *size)
{
    if (size == nullptr)
        return NetInvalidParameter;
    ifaddrs *interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0)
        return errno == ENOMEM ? NetNotEnoughMemory : NetGeneralFailure;
    uint32_t count = 0;
    for (const ifaddrs *item = interfaces; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr != nullptr && item->ifa_addr->sa_family == AF_INET && (item->ifa_flags & IFF_UP))
            ++count;
    }
    AdapterListEntry *entries = nullptr;
    if (count > 0) {
        entries = static_cast<AdapterListEntry *>(std::calloc(count, sizeof *entries));
        if (entries == nullptr) {
            ::freeifaddrs(interfaces);
            return NetNotEnoughMemory;
        }
    }
    uint32_t listed = 0;
    for (const ifaddrs *item = interfaces; item != nullptr && listed < count; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET || !(item->ifa_flags & IFF_UP))
            continue;
        sockaddr_in address;
        std::memcpy(&address, item->ifa_addr, sizeof address);
        const unsigned int index = InterfaceIndexOf(item->ifa_name);
        if (index == 0)
            continue;  // gone since the list was read
        entries[listed].index = index;
        entries[listed].type = AdapterTypeOf(item->ifa_flags);
        entries[listed].address = address.sin_addr.s_addr;
        ++listed;
    }
    ::freeifaddrs(interfaces);
    const uint32_t result = AdapterList_Write(entries, listed, buffer, size);
    std::free(entries);
    return result;
}

const NetOps PosixOps = {
    PosixSocket,
    PosixSetSockOpt,
    PosixBind,
    PosixSendTo,
    PosixSelect,
    PosixRecvFrom,
    PosixCloseSocket,
    PosixLastError,
    PosixInetAddr,
    PosixGetAdaptersInfo,
    AdapterList_Next,
    AdapterList_Type,
    AdapterList_FirstAddress,
    AdapterList_AddressNext,
    AdapterList_AddressText,
};

}  // namespace

const NetOps *Net_PlatformOps(void)
{
    return &PosixOps;
}

// Linux grants twice the size asked for (at most twice net.core.rmem_max)
// and charges each queued datagram its whole buffer, not its payload: 832
// bytes for any datagram of up to 150 bytes on the kernels measured. Twice
// 400,000 bytes hold 961 such datagrams, 116 s of passes.
int32_t Net_ReceiveBufferBytes(void)
{
    return 400000;
}
