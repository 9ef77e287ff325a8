/*
 * Converts through in_addr, whose s_addr is in network byte order, so no bytes are swapped.
 */
#include "ipv4.h"

#include <arpa/inet.h>

bool Ipv4FromText(const std::string &text, uint32_t *address)
{
    // Parsed aside: malformed text leaves *address unchanged.
    in_addr parsed = {};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    *address = parsed.s_addr;
    return true;
}

std::string Ipv4Text(uint32_t address)
{
    in_addr value = {};
    value.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}
