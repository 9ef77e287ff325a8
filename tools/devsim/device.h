// A simulated device and the datagrams it answers with.
//
// A reply is a 5-byte header (packet type, transaction number least
// significant byte first) followed by tagged fields of one byte tag, one
// byte length and the value. A group field (tag 4) carries sub-fields of the
// same layout. This encoder is the device's side of the protocol and shares
// nothing with the library's codec, so that each can catch the other's
// mistakes.
#ifndef VARNHOLT_DEVSIM_DEVICE_H
#define VARNHOLT_DEVSIM_DEVICE_H

#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

enum class Field : uint8_t { Name = 1, Mac = 2, Ip = 3, Group = 4, Value5 = 5 };

// Datagrams a device can send instead of a well-formed reply, each breaking
// one rule that a receiver has to enforce.
enum class Malformed {
    None,
    TruncatedField,  // the last field's length runs past the end of the datagram
    UnknownTag,      // a well-formed reply followed by a field with tag 9
    NoValue6,        // a group without sub-field 6
    Value6Zero,      // sub-field 6 present with the value 0
    Oversize,        // a well-formed 150-byte reply followed by 22 more bytes
    EmptyName,       // a name field of length 0
    TrailingBytes,   // two stray bytes after the last field
    BadMacLength,    // a MAC field of 5 bytes
    BadIpLength,     // an address field of 3 bytes
    EmptyGroup,      // a group field of length 0
    HeaderOnly,      // the 5-byte header alone
    Short,           // 4 bytes, less than a header
};

enum class AnswerMode { Each, First };

struct Device {
    std::string name;                 // bytes as sent; may hold any byte
    uint8_t mac[6] = {};
    uint32_t address = 0;             // source of the replies, network byte order
    uint32_t statedAddress = 0;       // the address field's value, network byte order
    uint16_t port = 0;                // source port of the replies; 0: the listening port
    uint8_t packetType = 2;
    uint16_t value6 = 1;
    uint16_t value7 = 0;
    std::string text8;
    std::string text9;
    uint32_t value16 = 0;
    bool hasValue5 = false;
    uint32_t value5 = 0;
    std::vector<Field> fields;        // order of the fields in a reply
    std::vector<uint8_t> group;       // order of the sub-fields (6, 7, 8, 9, 16)
    int pad = 0;                      // total length of a reply; 0: as it comes
    Malformed malformed = Malformed::None;
    AnswerMode answer = AnswerMode::Each;
    int delayMs = 0;
    bool matchAny = false;            // answer requests naming another MAC too
    std::string iface;                // answer only requests received on this interface
};

// The datagram the device sends in answer to a request carrying
// `transaction`. Fails (false, with a message) only when `pad` cannot be
// reached exactly.
bool EncodeReply(const Device &device, uint32_t transaction, std::vector<uint8_t> &out,
                 std::string &error);

const char *MalformedName(Malformed kind);
bool MalformedFromName(const std::string &name, Malformed &kind);
// Every kind but None, in declaration order.
const std::vector<Malformed> &MalformedKinds();

}  // namespace devsim

#endif
