// The network layer: the socket and adapter operations that the library
// uses, behind one table of functions. Each platform supplies a table
// (net_win.cpp over Windows Sockets and IP Helper, net_posix.cpp over BSD
// sockets and getifaddrs); tests install a scripted fake in its place. The
// values and results are those of Windows Sockets on every platform, so the
// logic above this table is the same for every target.
#ifndef VARNHOLT_NET_NET_H
#define VARNHOLT_NET_NET_H

#include <cstdint>

#include "varnholt/varnholt.h"

typedef VarnholtSocket NetSocket;

enum {
    NetAfInet = 2,
    NetSockDgram = 2,
    NetSolSocket = 0xffff,
    NetSoBroadcast = 32,
    NetSoRcvBuf = 0x1002,         // the receive queue's size in bytes, a 4-byte integer
    NetAddressSize = 16,
    NetReadSetCapacity = 64,
    NetAdapterRecordSize = 640,   // one adapter record of the 32-bit layout
    NetAdapterTypeEthernet = 6,
    NetAdapterTypePpp = 23,
    NetAdapterTypeLoopback = 24,
};

// The failure value of the table's socket calls (SOCKET_ERROR of Windows
// Sockets); the code behind it is lastError's.
enum : int32_t { NetSocketError = -1 };

// Error codes of Windows Sockets, as lastError reports them everywhere.
enum : int32_t {
    NetErrorInterrupted = 10004,
    NetErrorBadHandle = 10009,
    NetErrorAccess = 10013,
    NetErrorFault = 10014,
    NetErrorInvalid = 10022,
    NetErrorTooManyOpen = 10024,
    NetWouldBlock = 10035,        // the error code that counts as sent after 1 ms
    NetErrorNotSocket = 10038,
    NetErrorMessageSize = 10040,  // a datagram longer than the receive buffer
    NetErrorNoProtocolOption = 10042,
    NetErrorFamily = 10047,
    NetErrorAddressInUse = 10048,
    NetErrorAddressNotAvailable = 10049,
    NetErrorNetworkDown = 10050,
    NetErrorNetworkUnreachable = 10051,
    NetErrorConnectionReset = 10054,
    NetErrorNoBuffers = 10055,
    NetErrorHostUnreachable = 10065,
    NetErrorSystemCall = 10107,   // any failure that has no closer code
};

// Results of getAdaptersInfo, as IP Helper gives them.
enum : uint32_t {
    NetAdaptersOk = 0,
    NetNotEnoughMemory = 8,
    NetGeneralFailure = 31,
    NetInvalidParameter = 87,
    NetBufferOverflow = 111,      // the adapter list needs a larger buffer
    NetNoData = 232,              // no adapter at all
};

// The 16-byte IPv4 socket address (struct sockaddr_in of Windows Sockets).
struct NetAddress {
    uint16_t family;
    uint16_t port;     // network byte order
    uint32_t address;  // network byte order
    uint8_t zero[8];
};
static_assert(sizeof(NetAddress) == NetAddressSize, "an IPv4 socket address is 16 bytes");

// Sockets to wait on, and which of them were found readable.
struct NetReadSet {
    uint32_t count;
    NetSocket sockets[NetReadSetCapacity];
    uint8_t readable[NetReadSetCapacity];
};

// The table of network operations. The sequence of calls that the library
// makes through it is part of its contract, and the tests check it call by
// call against the fake's record. That includes the lastError reads after
// failed calls whose codes the library then drops: such a failure reads its
// code once even where the result already says what failed, so adding or
// removing one of those reads changes the behaviour.
struct NetOps {
    NetSocket (*socket)(int32_t family, int32_t type, int32_t protocol);
    int32_t (*setSockOpt)(NetSocket s, int32_t level, int32_t option, const void *value, int32_t length);
    int32_t (*bind)(NetSocket s, const void *address, int32_t length);
    int32_t (*sendTo)(NetSocket s, const void *data, int32_t length, int32_t flags,
                      const void *address, int32_t addressLength);
    // Waits up to the time limit for any socket of the set to be readable
    // and marks those that are; the number marked, or -1 on failure. nfds is
    // the largest handle plus one, as select takes it.
    int32_t (*select)(int32_t nfds, NetReadSet *readSet, int32_t seconds, int32_t microseconds);
    // The number of bytes received, or -1. A datagram longer than `length`
    // is a failure (NetErrorMessageSize) and is discarded, never a
    // truncated success.
    int32_t (*recvFrom)(NetSocket s, void *buffer, int32_t length, int32_t flags,
                        void *address, int32_t *addressLength);
    int32_t (*closeSocket)(NetSocket s);
    int32_t (*lastError)(void);  // the calling thread's last code, Windows Sockets values
    uint32_t (*inetAddr)(const char *text);
    // The adapter list: 0 with the chain in the buffer, its first record at
    // the buffer's start; 111 with the bytes needed in *size; any other code
    // on failure. The size divided by 640 is never fewer than the adapters.
    uint32_t (*getAdaptersInfo)(void *buffer, uint32_t *size);
    const void *(*adapterNext)(const void *adapter);
    uint32_t (*adapterType)(const void *adapter);
    const void *(*adapterFirstAddress)(const void *adapter);
    const void *(*addressNext)(const void *entry);
    const char *(*addressText)(const void *entry);  // dotted decimal
};

// The platform's table.
const NetOps *Net_PlatformOps(void);

// The receive queue asked for each socket (SO_RCVBUF), in bytes. The worker
// takes one datagram per socket per pass of about 120.5 ms, so the queue is
// sized to that pace, not to the most it could hold: full of datagrams of
// any size it drains within the tool's longest default search (120 s, at
// most 995 datagrams), and it still holds one whole search of 300 devices
// on one adapter answering every copy of the request (900 replies). Each
// platform counts the queue its own way, so each gives its own size.
int32_t Net_ReceiveBufferBytes(void);

// The table in use. Net_SetOps(nullptr) restores the platform's; for tests,
// while no other thread uses the network layer.
const NetOps *Net_Ops(void);
void Net_SetOps(const NetOps *ops);

// A 16-bit number in network byte order, on any host.
uint16_t Net_Htons(uint16_t value);

// Writes the dotted decimal text of an IPv4 address given in network byte
// order into text (at least 16 bytes), NUL-terminated: the text inet_ntoa
// gives, without its shared buffer. Returns the number of characters.
int32_t Net_AddressText(uint32_t address, char *text);

// Results of adding to a read set.
enum NetReadSetResult : int32_t { NetReadSetOk = 0, NetReadSetFull = -1 };

// The slot that NetReadSet_Find gives for a socket the set does not hold.
enum : int32_t { NetReadSetAbsent = -1 };

// The set's slot for a socket, NetReadSetAbsent when the set does not hold it.
int32_t NetReadSet_Find(const NetReadSet *set, NetSocket s);
// Adds a socket that the set does not hold yet while it has room;
// NetReadSetOk when the set holds it afterwards, NetReadSetFull otherwise.
NetReadSetResult NetReadSet_Add(NetReadSet *set, NetSocket s);
// Non-zero when the set holds the socket and select marked it readable.
int32_t NetReadSet_IsReadable(const NetReadSet *set, NetSocket s);

#endif
