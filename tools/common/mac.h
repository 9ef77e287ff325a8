#pragma once
// MAC addresses as text, in the forms that every front end accepts: 12
// hexadecimal digits in either case, bare or as six pairs separated by ':'
// or '-', one separator throughout.

#include <cstdint>
#include <string>

// The value of a hexadecimal digit in either case, -1 for any other
// character.
int HexDigitValue(char c);

// The six bytes of a MAC address in one of the accepted forms; false for
// any other text. The all-zero address parses: whether it names a device is
// the caller's rule.
bool MacFromText(const std::string &text, uint8_t mac[6]);

// The address as 12 upper-case digits ("001A2B3C5E10"), or as pairs
// separated by `separator` ("00:1A:2B:3C:5E:10") when it is not '\0'.
std::string MacText(const uint8_t mac[6], char separator = '\0');
