// A datagram or a field's value, as the tests build and compare them.
#ifndef VARNHOLT_TESTS_SUPPORT_BYTES_H
#define VARNHOLT_TESTS_SUPPORT_BYTES_H

#include <cstdint>
#include <vector>

typedef std::vector<uint8_t> Bytes;

#endif
