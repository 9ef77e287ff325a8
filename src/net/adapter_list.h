// An adapter list of the library's own, in the form that IP Helper gives
// one: a chain of records in the caller's buffer, each with a chain of
// address texts. Platforms without IP Helper build it from what they know of
// their interfaces (net_posix.cpp); it contains no system call, so it is
// compiled, and tested, on every target.
//
// Layout: one 640-byte block per adapter, in list order; each block holds
// the record and the first AdapterListInlineAddresses address entries of the
// adapter. Entries beyond those follow all blocks. The size needed is
// therefore 640 bytes per adapter, plus the overflowing entries: size / 640
// equals the number of adapters unless the overflowing entries come to 640
// bytes or more, as with the 32-bit records of IP Helper.
#ifndef VARNHOLT_NET_ADAPTER_LIST_H
#define VARNHOLT_NET_ADAPTER_LIST_H

#include <cstddef>
#include <cstdint>

#include "net/net.h"

// One IPv4 address of an interface that is up, as the platform lists it.
struct AdapterListEntry {
    uint32_t index;    // the interface's index; orders the adapters
    uint32_t type;     // adapter type, e.g. 6, 23 (point-to-point), 24 (loopback)
    uint32_t address;  // network byte order
};

struct AdapterListAddress {
    const AdapterListAddress *next;
    char text[16];  // dotted decimal, NUL-terminated
};

struct AdapterListRecord {
    const AdapterListRecord *next;
    uint32_t type;
    uint32_t index;
    AdapterListAddress firstAddress;
};

enum : uint32_t {
    AdapterListInlineAddresses =
        (NetAdapterRecordSize - offsetof(AdapterListRecord, firstAddress)) / sizeof(AdapterListAddress),
};
static_assert(sizeof(AdapterListRecord) <= NetAdapterRecordSize, "a record fits its block");
static_assert(AdapterListInlineAddresses >= 16, "a block holds the usual number of addresses");

// Sorts the entries by interface index, keeping the platform's order of the
// addresses of one interface, and writes the list. Results as
// getAdaptersInfo's: NetNoData for no entry; NetBufferOverflow with the
// size needed in *size when the buffer is null or *size too small;
// NetInvalidParameter for a null size or a buffer not aligned for the
// records; NetAdaptersOk with the list written and *size set to the bytes
// it takes.
uint32_t AdapterList_Write(AdapterListEntry *entries, uint32_t count, void *buffer, uint32_t *size);

const void *AdapterList_Next(const void *adapter);
uint32_t AdapterList_Type(const void *adapter);
const void *AdapterList_FirstAddress(const void *adapter);
const void *AdapterList_AddressNext(const void *entry);
const char *AdapterList_AddressText(const void *entry);

#endif
