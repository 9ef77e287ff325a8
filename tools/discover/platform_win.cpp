// The library leaves Windows Sockets to its host: the tool asks for
// version 2.2 before it creates an instance and releases it at the end.
#include "platform.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <winsock2.h>
#include <iphlpapi.h>

#include <vector>

bool Platform_StartSockets(std::string *error)
{
    WSADATA data;
    int result = WSAStartup(MAKEWORD(2, 2), &data);
    if (result != 0) {
        *error = "Windows Sockets 2.2 could not be started (error " + std::to_string(result) + ")";
        return false;
    }
    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
        WSACleanup();
        *error = "Windows Sockets 2.2 is not available";
        return false;
    }
    return true;
}

void Platform_StopSockets() { WSACleanup(); }

bool Platform_StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

void Platform_BinaryOutput() { _setmode(_fileno(stdout), _O_BINARY); }

namespace {

// The library counts its slots as the list's byte size in units of one
// 32-bit adapter record, so the further addresses that IP Helper stores
// behind the records take room too.
const ULONG AdapterRecordBytes = 640;
const int ListCalls = 5;  // the list may grow between two calls

// The adapter list as IP Helper gives it into buffer, with its byte size;
// returns IP Helper's code (ERROR_NO_DATA: there is no adapter).
DWORD ReadAdapterList(std::vector<unsigned char> *buffer, ULONG *size)
{
    *size = 0;
    DWORD code = ERROR_BUFFER_OVERFLOW;
    for (int call = 0; call < ListCalls && code == ERROR_BUFFER_OVERFLOW; ++call) {
        buffer->assign(*size, 0);
        code = GetAdaptersInfo(buffer->empty() ? nullptr : reinterpret_cast<IP_ADAPTER_INFO *>(buffer->data()), size);
    }
    return code;
}

}  // namespace

bool Platform_CountAdapters(discover::AdapterCount *count)
{
    std::vector<unsigned char> buffer;
    ULONG size = 0;
    if (ReadAdapterList(&buffer, &size) != NO_ERROR || buffer.empty())
        return false;
    count->adapters = 0;
    count->addresses = 0;
    for (const IP_ADAPTER_INFO *adapter = reinterpret_cast<const IP_ADAPTER_INFO *>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        ++count->adapters;
        for (const IP_ADDR_STRING *entry = &adapter->IpAddressList; entry != nullptr; entry = entry->Next)
            ++count->addresses;
    }
    count->slots = size / AdapterRecordBytes;
    return true;
}

// Windows shows neither a limit of open handles that a socket would exceed
// nor the owner of a port to this program without further rights.
void Platform_DiagnoseCreate(uint16_t, discover::CreateDiagnosis *) {}

namespace {

bool ListAdapters(std::vector<discover::AdapterAddress> *adapters, bool searchedOnly)
{
    std::vector<unsigned char> buffer;
    ULONG size = 0;
    adapters->clear();
    const DWORD code = ReadAdapterList(&buffer, &size);
    if (code == ERROR_NO_DATA)
        return true;  // no adapter at all: an empty list
    if (code != NO_ERROR || buffer.empty())
        return false;
    for (const IP_ADAPTER_INFO *adapter = reinterpret_cast<const IP_ADAPTER_INFO *>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        if (searchedOnly && (adapter->Type == MIB_IF_TYPE_PPP || adapter->Type == MIB_IF_TYPE_LOOPBACK))
            continue;
        for (const IP_ADDR_STRING *entry = &adapter->IpAddressList; entry != nullptr; entry = entry->Next)
            adapters->push_back(
                discover::AdapterAddress{adapter->Description, entry->IpAddress.String, entry->IpMask.String});
    }
    return true;
}

}  // namespace

bool Platform_ListAdapters(std::vector<discover::AdapterAddress> *adapters) { return ListAdapters(adapters, false); }

bool Platform_ListSearchedAdapters(std::vector<discover::AdapterAddress> *adapters)
{
    return ListAdapters(adapters, true);
}
