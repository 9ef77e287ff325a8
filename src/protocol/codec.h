// The datagram format: a 5-byte header (packet type, transaction number)
// followed by tagged fields of tag, length and value.
#ifndef VARNHOLT_PROTOCOL_CODEC_H
#define VARNHOLT_PROTOCOL_CODEC_H

#include <cstdint>

enum PacketType : int32_t {
    PacketDiscoveryRequest = 1,
    PacketAcknowledgement = 3,
};

enum FieldTag : uint8_t {
    TagName = 1,
    TagMac = 2,
    TagIpAddress = 3,
    TagGroup = 4,
    TagValue5 = 5,
};

enum GroupSubTag : uint8_t {
    SubTagValue6 = 6,
    SubTagValue7 = 7,
    SubTagText8 = 8,
    SubTagText9 = 9,
    SubTagValue16 = 16,
};

enum {
    PacketHeaderSize = 5,
    PacketBufferSize = 150,  // every datagram the library sends or accepts fits
    PacketNameLimit = 40,
    PacketText8Limit = 5,
    PacketText9Limit = 40,
};

// The fields of one packet, in either direction. Texts are NUL-terminated
// within their width once decoded.
struct PacketFields {
    int32_t packetType;
    uint32_t transaction;
    char name[44];
    uint8_t mac[6];
    uint32_t ipAddress;  // octets in network byte order
    char groupText9[44];
    uint32_t tag5Value;
    uint16_t groupValue6;
    uint16_t groupValue7;
    char groupText8[6];
    uint32_t groupValue16;
};

// Results of the codec.
enum CodecResult : int32_t { CodecOk = 0, CodecFailed = -1 };

// Builds a discovery request (5 bytes, or 13 with a MAC field when `mac` is
// not all zero) or an acknowledgement (5 bytes). CodecOk, or CodecFailed
// with nothing built.
CodecResult EncodePacket(uint8_t *buffer, int32_t capacity, int32_t *length, const PacketFields *fields);

// Parses a device's reply into an all-zero record. CodecOk only for a
// well-formed reply with a non-zero group value 6; CodecFailed otherwise. Never reads past
// `length` bytes nor writes past a field.
CodecResult DecodePacket(const uint8_t *data, int32_t length, PacketFields *fields);

#endif
