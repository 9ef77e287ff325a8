/*
 * Translates between PacketFields and datagram bytes, independent of the host's byte order for its
 * integers. Encoding writes the header first and then lets the packet type decide whether a MAC
 * field follows. Decoding walks the tagged fields in whatever order they arrive, handing each to
 * DecodeField, which passes a group on to DecodeGroup for its nested sub-fields. Strictness
 * differs by level: a bad field fails the datagram, while a bad sub-field only ends its group. No
 * state is kept between calls, so results live solely in the caller's buffer and record.
 */
#include "protocol/codec.h"

#include <cstring>

static void StoreLittle32(uint8_t *out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

static uint32_t LoadLittle32(const uint8_t *in)
{
    // Each byte is widened before shifting, because a promoted int shifted by 24 could reach the
    // sign bit. Bytes 10 27 00 00 (hex) give 10000.
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

static uint16_t LoadLittle16(const uint8_t *in)
{
    return static_cast<uint16_t>(in[0] | in[1] << 8);
}

static bool IsAllZero(const uint8_t *bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// The length stays 0 on failures past the argument check, although header bytes may already be in
// the buffer; callers must go by the result.
CodecResult EncodePacket(uint8_t *buffer, int32_t capacity, int32_t *length, const PacketFields *fields)
{
    if (buffer == nullptr || capacity < PacketHeaderSize || length == nullptr || fields == nullptr)
        return CodecFailed;
    *length = 0;
    buffer[0] = static_cast<uint8_t>(fields->packetType);
    StoreLittle32(buffer + 1, fields->transaction);

    if (fields->packetType == PacketDiscoveryRequest) {
        // An all-zero MAC means no particular device is asked for, so the field is omitted
        // altogether.
        if (IsAllZero(fields->mac, sizeof fields->mac)) {
            *length = PacketHeaderSize;
            return CodecOk;
        }
        if (capacity < PacketHeaderSize + 2 + 6)
            return CodecFailed;
        buffer[5] = TagMac;
        buffer[6] = 6;
        std::memcpy(buffer + 7, fields->mac, 6);
        *length = PacketHeaderSize + 2 + 6;
        return CodecOk;
    }
    if (fields->packetType == PacketAcknowledgement) {
        *length = PacketHeaderSize;
        return CodecOk;
    }
    return CodecFailed;
}

// Stores `size` bytes of text and the NUL behind them; the caller has checked
// that they fit the field.
static void StoreText(char *field, const uint8_t *value, size_t size)
{
    std::memcpy(field, value, size);
    field[size] = '\0';
}

// A sub-field that breaks its rule ends the group without failing the
// datagram; what was stored before it stays.
static void DecodeGroup(const uint8_t *group, uint32_t size, PacketFields *fields)
{
    uint32_t left = size;
    while (left >= 2) {
        uint8_t subTag = group[0];
        uint32_t subLength = group[1];
        // Checked before the value is touched, so a sub-field cannot reach beyond its group. With
        // left at 4, a subLength of 2 fits exactly and 3 ends the group.
        if (2 + subLength > left)
            return;
        const uint8_t *value = group + 2;
        switch (subTag) {
        case SubTagValue6:
        case SubTagValue7:
            if (subLength != 2)
                return;
            (subTag == SubTagValue6 ? fields->groupValue6 : fields->groupValue7) = LoadLittle16(value);
            break;
        case SubTagValue16:
            if (subLength != 4)
                return;
            fields->groupValue16 = LoadLittle32(value);
            break;
        case SubTagText8:
            if (subLength > PacketText8Limit)
                return;
            StoreText(fields->groupText8, value, subLength);
            break;
        case SubTagText9:
            if (subLength > PacketText9Limit)
                return;
            StoreText(fields->groupText9, value, subLength);
            break;
        default:
            return;
        }
        group += 2 + subLength;
        left -= 2 + subLength;
    }
}

// Applies one field's rule to its value; false fails the datagram. `left` is
// the number of bytes behind the tag and length.
static bool DecodeField(uint8_t tag, uint32_t length, const uint8_t *value, uint32_t left,
                        PacketFields *fields)
{
    switch (tag) {
    case TagName:
        if (length == 0 || length > left)
            return false;
        // An overlong name is cut to 40 bytes rather than refused, unlike the group texts; the
        // caller still advances by the full length.
        StoreText(fields->name, value, length > PacketNameLimit ? uint32_t{PacketNameLimit} : length);
        return true;
    case TagMac:
        if (length != 6 || left < 6)
            return false;
        std::memcpy(fields->mac, value, 6);
        return true;
    case TagIpAddress:
        if (length != 4 || left < 4)
            return false;
        // Copied without conversion, since the record keeps the address in network byte order.
        std::memcpy(&fields->ipAddress, value, 4);
        return true;
    case TagGroup:
        if (length == 0 || length > left)
            return false;
        DecodeGroup(value, length, fields);
        return true;
    case TagValue5:
        if (length != 4 || left < 4)
            return false;
        fields->tag5Value = LoadLittle32(value);
        return true;
    default:
        return false;
    }
}

CodecResult DecodePacket(const uint8_t *data, int32_t length, PacketFields *fields)
{
    if (data == nullptr || fields == nullptr || length < PacketHeaderSize)
        return CodecFailed;
    fields->packetType = data[0];
    fields->transaction = LoadLittle32(data + 1);

    const uint8_t *position = data + PacketHeaderSize;
    uint32_t left = static_cast<uint32_t>(length) - PacketHeaderSize;
    // Three bytes are the smallest field: tag, length and one value byte. A repeated tag
    // overwrites the earlier value.
    while (left >= 3) {
        uint8_t tag = position[0];
        uint32_t valueLength = position[1];
        position += 2;
        left -= 2;
        if (!DecodeField(tag, valueLength, position, left, fields))
            return CodecFailed;
        position += valueLength;
        // Cannot wrap, because DecodeField accepts only lengths that fit in what is left.
        left -= valueLength;
    }
    // One or two stray bytes cannot form a field and fail the datagram.
    if (left != 0)
        return CodecFailed;
    // Relies on the record having been zeroed by the caller: a leftover value here would let a
    // reply without this sub-field pass.
    return fields->groupValue6 != 0 ? CodecOk : CodecFailed;
}
