// The datagram of a device's reply, built from its fields, for the tests
// that feed replies to the library through the fake network.
#ifndef VARNHOLT_TESTS_SUPPORT_FAKE_REPLY_H
#define VARNHOLT_TESTS_SUPPORT_FAKE_REPLY_H

#include <cstdint>
#include <string>

#include "support/bytes.h"

// The fields of a device's reply, and the datagram that carries them: the
// header, then each field that is set (name, MAC, IP address), then a group
// with sub-fields 6, 7, 8, 9 and 16.
struct FakeReply {
    uint8_t packetType = 2;
    uint32_t transaction = 0;
    std::string name;
    Bytes mac;              // empty: no MAC field
    std::string ip;         // empty: no IP address field
    uint16_t value6 = 1;    // 0: no sub-field 6, so the datagram does not decode
    uint16_t value7 = 0;
    std::string text8;
    std::string text9;
    uint32_t value16 = 0;
};
Bytes FakeReplyBytes(const FakeReply &reply);

#endif
