/*
 * Turns a flat array of interface addresses into linked records inside one caller-supplied buffer,
 * and reads those records back through small accessors. Writing takes two passes over the sorted
 * entries: the first counts adapters and overflowing addresses to fix the size, the second fills
 * the blocks and links them. Both passes start a new adapter wherever the index changes, so they
 * must keep the same test. The links point into the buffer itself, so the list is valid only while
 * that buffer stays in place.
 */
#include "net/adapter_list.h"

#include <cstring>

namespace {

// Insertion sort: stable, in place, and the lists are short.
void SortByIndex(AdapterListEntry *entries, uint32_t count)
{
    for (uint32_t k = 1; k < count; ++k) {
        const AdapterListEntry entry = entries[k];
        uint32_t j = k;
        // The strict comparison stops at an equal index, which keeps the addresses of one
        // interface in their incoming order.
        while (j > 0 && entries[j - 1].index > entry.index) {
            entries[j] = entries[j - 1];
            --j;
        }
        entries[j] = entry;
    }
}

// The number of adapters and of address entries that do not fit their
// adapter's block, of entries sorted by index.
void CountSorted(const AdapterListEntry *entries, uint32_t count, uint32_t *adapters, uint32_t *overflow)
{
    *adapters = 0;
    *overflow = 0;
    uint32_t addresses = 0;
    for (uint32_t k = 0; k < count; ++k) {
        if (k == 0 || entries[k].index != entries[k - 1].index) {
            ++*adapters;
            addresses = 0;
        }
        if (++addresses > AdapterListInlineAddresses)
            ++*overflow;
    }
}

// With 8-byte pointers a block holds (640 - 16) / 24 = 26 addresses, so one adapter with 28 has an
// overflow of 2 and needs 640 + 2 * 24 = 688 bytes.
uint64_t SizeFor(uint32_t adapters, uint32_t overflow)
{
    return static_cast<uint64_t>(adapters) * NetAdapterRecordSize +
           static_cast<uint64_t>(overflow) * sizeof(AdapterListAddress);
}

}  // namespace

uint32_t AdapterList_Write(AdapterListEntry *entries, uint32_t count, void *buffer, uint32_t *size)
{
    if (size == nullptr)
        return NetInvalidParameter;
    if (count == 0)
        return NetNoData;
    SortByIndex(entries, count);
    uint32_t adapters = 0;
    uint32_t overflow = 0;
    CountSorted(entries, count, &adapters, &overflow);
    const uint64_t needed = SizeFor(adapters, overflow);
    // The size is computed in 64 bits because *size can report only 32.
    if (needed > UINT32_MAX)
        return NetNotEnoughMemory;
    if (buffer == nullptr || *size < needed) {
        *size = static_cast<uint32_t>(needed);
        return NetBufferOverflow;
    }
    // Tested after the size, so a buffer that is too small gets the needed size even when it is
    // misaligned.
    if (reinterpret_cast<uintptr_t>(buffer) % alignof(AdapterListRecord) != 0)
        return NetInvalidParameter;

    uint8_t *bytes = static_cast<uint8_t *>(buffer);
    // The zeros also end the chains: the last record and each adapter's last address never have
    // their next set.
    std::memset(bytes, 0, static_cast<size_t>(needed));
    AdapterListAddress *overflowEntries =
        reinterpret_cast<AdapterListAddress *>(bytes + static_cast<size_t>(adapters) * NetAdapterRecordSize);
    AdapterListRecord *record = nullptr;
    AdapterListAddress *previous = nullptr;
    uint32_t position = 0;
    uint32_t addresses = 0;
    for (uint32_t k = 0; k < count; ++k) {
        if (k == 0 || entries[k].index != entries[k - 1].index) {
            AdapterListRecord *next =
                reinterpret_cast<AdapterListRecord *>(bytes + static_cast<size_t>(position) * NetAdapterRecordSize);
            if (record != nullptr)
                record->next = next;
            record = next;
            record->type = entries[k].type;
            record->index = entries[k].index;
            ++position;
            addresses = 0;
            previous = nullptr;
        }
        // The overflow area is shared by all adapters and handed out in entry order; the count
        // made earlier reserves exactly these places.
        AdapterListAddress *entry =
            addresses < AdapterListInlineAddresses
                ? reinterpret_cast<AdapterListAddress *>(reinterpret_cast<uint8_t *>(record) +
                                                         offsetof(AdapterListRecord, firstAddress) +
                                                         addresses * sizeof(AdapterListAddress))
                : overflowEntries++;
        ++addresses;
        Net_AddressText(entries[k].address, entry->text);
        if (previous != nullptr)
            previous->next = entry;
        previous = entry;
    }
    *size = static_cast<uint32_t>(needed);
    return NetAdaptersOk;
}

const void *AdapterList_Next(const void *adapter)
{
    return static_cast<const AdapterListRecord *>(adapter)->next;
}

uint32_t AdapterList_Type(const void *adapter)
{
    return static_cast<const AdapterListRecord *>(adapter)->type;
}

// Never null, since a record is written only for an entry that has an address.
const void *AdapterList_FirstAddress(const void *adapter)
{
    return &static_cast<const AdapterListRecord *>(adapter)->firstAddress;
}

const void *AdapterList_AddressNext(const void *entry)
{
    return static_cast<const AdapterListAddress *>(entry)->next;
}

const char *AdapterList_AddressText(const void *entry)
{
    return static_cast<const AdapterListAddress *>(entry)->text;
}
