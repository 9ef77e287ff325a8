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
