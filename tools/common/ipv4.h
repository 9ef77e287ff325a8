#pragma once
// IPv4 addresses as dotted text, through the system's own parser and
// printer (inet_pton and inet_ntop; InetPtonA and InetNtopA on Windows), for
// the programs around the library: the tool, the simulator and the tests.

#include <cstdint>
#include <string>

// Four decimal numbers of 0 to 255 separated by dots, and nothing else, as
// the address in network byte order; false for any other text.
bool Ipv4FromText(const std::string &text, uint32_t *address);

// The dotted text of an address in network byte order.
std::string Ipv4Text(uint32_t address);

// An address in network byte order as a number whose order is the
// addresses' order (the first part most significant).
inline uint32_t Ipv4Number(uint32_t address)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&address);
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}
