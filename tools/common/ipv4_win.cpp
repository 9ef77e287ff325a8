/*
 * Converts through IN_ADDR, whose S_addr is in network byte order, so no bytes are swapped.
 */
#include "ipv4.h"

#include <winsock2.h>
#include <ws2tcpip.h>

// InetPtonA and InetNtopA need no started Windows Sockets.
bool Ipv4FromText(const std::string &text, uint32_t *address)
{
    // Parsed aside, so that malformed text such as 1.2.3 leaves *address unchanged.
    IN_ADDR parsed = {};
    if (InetPtonA(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    *address = parsed.S_un.S_addr;
    return true;
}

std::string Ipv4Text(uint32_t address)
{
    IN_ADDR value = {};
    value.S_un.S_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    InetNtopA(AF_INET, &value, text, sizeof text);
    return text;
}
