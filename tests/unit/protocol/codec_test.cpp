/*
 * Pins down the packet format byte by byte. The encoding tests fill a PacketFields, encode it into
 * a local buffer and compare the exact bytes and the stored length. The decoding tests assemble
 * datagrams from a header, tagged fields and groups and pass them through one helper that clears
 * the output first, so whatever a datagram does not carry reads as zero. A table settles which
 * datagrams are accepted, and the tests after it look at what is stored, including cut, repeated
 * and broken fields.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/codec.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The reply header: type 2, transaction 0x04030201.
const Bytes Header = {2, 0x01, 0x02, 0x03, 0x04};

// Joins the parts in the given order without separators, just as fields follow each other in a
// datagram.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Builds tag, length, value. The length counts only the value, so Field(9, Text("nine")) is 9, 4
// and four letters. Values can have at most 255 bytes, because the cast keeps just the low eight
// bits of the size.
Bytes Field(uint8_t tag, const Bytes &value)
{
    Bytes out(2 + value.size());
    out[0] = tag;
    out[1] = static_cast<uint8_t>(value.size());
    std::copy(value.begin(), value.end(), out.begin() + 2);
    return out;
}

// Adds no terminator: texts in a datagram end by their length byte.
Bytes Text(const std::string &text) { return Bytes(text.begin(), text.end()); }

// The smallest sub-field that lets a datagram decode: sub-tag 6, value 1.
const Bytes Value6 = {6, 2, 0x01, 0x00};

// A group is an ordinary field whose value is itself a run of sub-fields. Group(Value6) takes 2 +
// 4 = 6 bytes, so with the header the smallest reply has 11.
Bytes Group(const Bytes &subFields) { return Field(TagGroup, subFields); }

int Decode(const Bytes &datagram, PacketFields *fields)
{
    // Clears padding as well as members, which the test comparing whole structures with memcmp
    // needs. Callers can therefore pass uninitialised fields.
    std::memset(fields, 0, sizeof *fields);
    return DecodePacket(datagram.data(), static_cast<int32_t>(datagram.size()), fields);
}

// ---- Encoding -------------------------------------------------------------

TEST(EncodePacket, RequestForEveryDeviceIsTheHeaderAlone)
{
    // The MAC stays all zero, which is what makes the request address every device and leaves the
    // MAC field out.
    PacketFields fields = {};
    fields.packetType = PacketDiscoveryRequest;
    fields.transaction = 1;
    uint8_t buffer[PacketBufferSize];
    // A value that no encoding stores, so a length left unwritten would be noticed.
    int32_t length = -7;
    ASSERT_EQ(0, EncodePacket(buffer, sizeof buffer, &length, &fields));
    EXPECT_EQ(Bytes({1, 1, 0, 0, 0}), Bytes(buffer, buffer + length));
}

TEST(EncodePacket, RequestForOneDeviceCarriesTheMacField)
{
    PacketFields fields = {};
    fields.packetType = PacketDiscoveryRequest;
    // Four different bytes reveal the order: the least significant, 0xD4, is sent first. The MAC,
    // in contrast, is copied in the order it has in memory.
    fields.transaction = 0xA1B2C3D4;
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(fields.mac, mac, 6);
    uint8_t buffer[PacketBufferSize];
    int32_t length = 0;
    ASSERT_EQ(0, EncodePacket(buffer, sizeof buffer, &length, &fields));
    EXPECT_EQ(Bytes({1, 0xD4, 0xC3, 0xB2, 0xA1,            // header
                     2, 6, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}),  // MAC field
              Bytes(buffer, buffer + length));
}

TEST(EncodePacket, AcknowledgementIgnoresEveryOtherField)
{
    PacketFields fields;
    // The filler gives the MAC a nonzero value, which would add a field to a request. The
    // acknowledgement must still be the five header bytes.
    std::memset(&fields, 0xEE, sizeof fields);
    fields.packetType = PacketAcknowledgement;
    fields.transaction = 0x00000102;
    uint8_t buffer[PacketBufferSize];
    int32_t length = 0;
    ASSERT_EQ(0, EncodePacket(buffer, sizeof buffer, &length, &fields));
    EXPECT_EQ(Bytes({3, 0x02, 0x01, 0, 0}), Bytes(buffer, buffer + length));
}

TEST(EncodePacket, CapacityAndTypeLimits)
{
    // The stored length tells two kinds of failure apart. A capacity under the 5 header bytes
    // fails before the length is touched, so -7 remains. A later failure, such as an unknown type
    // or a MAC field that does not fit, leaves 0. A request with a MAC needs 5 + 2 + 6 = 13 bytes,
    // so 12 fails and 13 passes.
    struct Case {
        int32_t packetType;
        bool withMac;
        int32_t capacity;
        int32_t result;
        int32_t length;  // stored length; -7 means untouched
    } cases[] = {
        {PacketDiscoveryRequest, true, 12, -1, 0},   // MAC field does not fit
        {PacketDiscoveryRequest, true, 13, 0, 13},
        {PacketDiscoveryRequest, false, 5, 0, 5},
        {PacketDiscoveryRequest, false, 4, -1, -7},  // below the header
        {PacketAcknowledgement, false, 4, -1, -7},
        {PacketAcknowledgement, false, 5, 0, 5},
        {2, false, 150, -1, 0},                      // a type the library never sends
        {0, false, 150, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.packetType << " capacity " << c.capacity);
        PacketFields fields = {};
        fields.packetType = c.packetType;
        // One nonzero byte, even the last, is enough for the MAC to count as set.
        if (c.withMac)
            fields.mac[5] = 1;
        // Guard bytes behind the capacity show any write past it.
        uint8_t buffer[PacketBufferSize];
        std::memset(buffer, 0xAB, sizeof buffer);
        int32_t length = -7;
        EXPECT_EQ(c.result, EncodePacket(buffer, c.capacity, &length, &fields));
        EXPECT_EQ(c.length, length);
        for (int i = c.capacity; i < PacketBufferSize; ++i)
            ASSERT_EQ(0xAB, buffer[i]) << "write past the capacity at " << i;
    }
}

TEST(EncodePacket, NullArgumentsFailWithoutWriting)
{
    PacketFields fields = {};
    fields.packetType = PacketAcknowledgement;
    // Eight bytes are more than the acknowledgement needs, so the null argument is the only
    // possible reason for each failure.
    uint8_t buffer[8] = {};
    int32_t length = -7;
    EXPECT_EQ(-1, EncodePacket(nullptr, 8, &length, &fields));
    EXPECT_EQ(-1, EncodePacket(buffer, 8, nullptr, &fields));
    EXPECT_EQ(-1, EncodePacket(buffer, 8, &length, nullptr));
    EXPECT_EQ(-7, length);
    EXPECT_EQ(Bytes(8, 0), Bytes(buffer, buffer + 8));
}

// ---- Decoding: whether a datagram is a reply ---------------------------------

struct Verdict {
    // Shown on failure and also turned into the test's name.
    const char *what;
    Bytes datagram;
    int result;
};

// Named by its description, so no padding of the record is printed.
void PrintTo(const Verdict &verdict, std::ostream *out) { *out << verdict.what; }

class DecodeVerdict : public testing::TestWithParam<Verdict> {};

TEST_P(DecodeVerdict, MatchesTheRules)
{
    PacketFields fields;
    EXPECT_EQ(GetParam().result, Decode(GetParam().datagram, &fields));
}

// Most rejected entries start with the header and a valid group, which alone would pass, so the
// added part must be what causes the -1. The rules shown: value 6 has to be present and nonzero at
// the end, so a later zero spoils an earlier 1. A single broken or unknown field rejects the whole
// datagram. MAC, IP address and value 5 have fixed lengths, and names and groups cannot be empty.
// The type in the header is not checked.
const Verdict Verdicts[] = {
    {"empty", {}, -1},
    {"four bytes", {2, 1, 0, 0}, -1},
    {"header alone", Header, -1},
    {"minimal reply", Concat({Header, Group(Value6)}), 0},
    {"minimal reply of type 1", Concat({{1, 0, 0, 0, 0}, Group(Value6)}), 0},
    {"value 6 zero", Concat({Header, Group({6, 2, 0, 0})}), -1},
    {"later value 6 zero", Concat({Header, Group(Value6), Group({6, 2, 0, 0})}), -1},
    {"no value 6", Concat({Header, Field(TagName, Text("x")), Group({7, 2, 1, 0})}), -1},
    {"one byte left over", Concat({Header, Group(Value6), {1}}), -1},
    {"two bytes left over", Concat({Header, Group(Value6), {1, 0}}), -1},
    {"tag 0", Concat({Header, Group(Value6), Field(0, {1})}), -1},
    {"tag 6", Concat({Header, Group(Value6), Field(6, {1})}), -1},
    {"tag 255", Concat({Header, Field(255, {}), Group(Value6)}), -1},
    {"name of length 0", Concat({Header, Field(TagName, {}), Group(Value6)}), -1},
    {"name past the end", Concat({Header, Group(Value6), {TagName, 5, 'a', 'b'}}), -1},
    {"group past the end", Concat({Header, {TagGroup, 9, 6, 2, 1, 0}}), -1},
    {"group of length 0", Concat({Header, Group(Value6), Field(TagGroup, {})}), -1},
    {"mac of 5", Concat({Header, Group(Value6), Field(TagMac, {1, 2, 3, 4, 5})}), -1},
    {"mac of 7", Concat({Header, Group(Value6), Field(TagMac, {1, 2, 3, 4, 5, 6, 7})}), -1},
    {"mac cut short", Concat({Header, Group(Value6), {TagMac, 6, 1, 2, 3}}), -1},
    {"ip of 3", Concat({Header, Group(Value6), Field(TagIpAddress, {1, 2, 3})}), -1},
    {"ip cut short", Concat({Header, Group(Value6), {TagIpAddress, 4, 1}}), -1},
    {"value 5 of 8", Concat({Header, Group(Value6), Field(TagValue5, Bytes(8, 1))}), -1},
    {"value 5 cut short", Concat({Header, Group(Value6), {TagValue5, 4, 1}}), -1},
    {"150 bytes", Concat({Header, Group(Value6), Field(TagName, Bytes(135, 'n'))}), 0},
    {"length byte 255 with 255 bytes", Concat({Header, Group(Value6), Field(TagName, Bytes(255, 'n'))}), 0},
};

INSTANTIATE_TEST_SUITE_P(Codec, DecodeVerdict, testing::ValuesIn(Verdicts),
                         [](const testing::TestParamInfo<Verdict> &info) {
                             // GoogleTest allows only letters, digits and underscores in a name,
                             // so "mac of 5" becomes mac_of_5. Two descriptions must not become
                             // equal this way.
                             std::string name;
                             for (const char *c = info.param.what; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// ---- Decoding: what is stored --------------------------------------------

TEST(DecodePacket, MinimalReplyStoresOnlyTheHeaderAndValue6)
{
    PacketFields fields;
    // Type 9 is accepted and stored as it is, so callers have to check the type themselves.
    ASSERT_EQ(0, Decode(Concat({{9, 1, 0, 0, 0}, Group(Value6)}), &fields));
    PacketFields expected = {};
    expected.packetType = 9;
    expected.transaction = 1;
    expected.groupValue6 = 1;
    // Comparing the whole structure shows that no other member was written.
    EXPECT_EQ(0, std::memcmp(&expected, &fields, sizeof fields));
}

TEST(DecodePacket, FullReplyFillsEveryField)
{
    // Numbers in the datagram have their least significant byte first: 0x78, 0x56, 0x34, 0x12 is
    // 0x12345678. The IP address is the exception and is checked separately below.
    const Bytes datagram = Concat({
        Header,
        Field(TagName, Text("Sensor-7")),
        Field(TagMac, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}),
        Field(TagIpAddress, {198, 18, 0, 20}),  // network order: first number first
        Field(TagValue5, {0x78, 0x56, 0x34, 0x12}),
        Group(Concat({
            {6, 2, 0x34, 0x12},              // value 6 = 0x1234
            {7, 2, 0xFF, 0x00},              // value 7 = 0x00FF
            Field(8, Text("v1.2")),           // text 8
            Field(9, Text("lab rack 3")),     // text 9
            {16, 4, 0x04, 0x03, 0x02, 0x01},  // value 16 = 0x01020304
        })),
    });
    PacketFields fields;
    ASSERT_EQ(0, Decode(datagram, &fields));
    EXPECT_EQ(2, fields.packetType);
    EXPECT_EQ(0x04030201u, fields.transaction);
    EXPECT_STREQ("Sensor-7", fields.name);
    EXPECT_EQ(Bytes({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), Bytes(fields.mac, fields.mac + 6));
    // The address is kept in wire order in memory, so it is compared as bytes. Its value as an
    // integer would differ between hosts.
    const uint8_t *ip = reinterpret_cast<const uint8_t *>(&fields.ipAddress);
    EXPECT_EQ(Bytes({198, 18, 0, 20}), Bytes(ip, ip + 4));
    EXPECT_EQ(0x12345678u, fields.tag5Value);
    EXPECT_EQ(0x1234, fields.groupValue6);
    EXPECT_EQ(0x00FF, fields.groupValue7);
    EXPECT_STREQ("v1.2", fields.groupText8);
    EXPECT_STREQ("lab rack 3", fields.groupText9);
    EXPECT_EQ(0x01020304u, fields.groupValue16);
}

TEST(DecodePacket, NameIsCutToFortyBytesAndDecodingGoesOn)
{
    // Covers the longest name that fits, the first that is cut, and the longest that a length byte
    // can express.
    for (size_t size : {40u, 41u, 255u}) {
        SCOPED_TRACE(size);
        Bytes name(size, 'a');
        // Marks the last byte that is kept. A cut one byte too early loses the z, and one too late
        // leaves an a behind it.
        name[39] = 'z';
        PacketFields fields;
        // The group after the long name is still read.
        ASSERT_EQ(0, Decode(Concat({Header, Field(TagName, name), Group(Value6)}), &fields));
        EXPECT_EQ(std::string(39, 'a') + "z", fields.name);
    }
}

TEST(DecodePacket, LaterFieldsWinAndOrderDoesNotMatter)
{
    PacketFields fields;
    // The first group carries values 6 and 7, the second only value 6, so the two can be told
    // apart after merging. The second name is shorter than the first, whose tail would show if the
    // terminator were missing.
    ASSERT_EQ(0, Decode(Concat({Header, Group({6, 2, 5, 0, 7, 2, 9, 0}), Field(TagName, Text("long first name")),
                                Field(TagName, Text("second")), Group({6, 2, 6, 0})}),
                        &fields));
    EXPECT_STREQ("second", fields.name);  // NUL right behind the shorter text
    EXPECT_EQ(6, fields.groupValue6);     // the second group replaces value 6...
    EXPECT_EQ(9, fields.groupValue7);     // ...and keeps what only the first carried
}

TEST(DecodePacket, NulInsideANameEndsTheStoredText)
{
    PacketFields fields;
    // The zero byte does not make the datagram invalid. Readers of the stored name simply stop
    // there.
    ASSERT_EQ(0, Decode(Concat({Header, Field(TagName, {'a', 'b', 0, 'c'}), Group(Value6)}), &fields));
    EXPECT_STREQ("ab", fields.name);
}

// A sub-field that breaks its rule ends the group: nothing of it or after it
// inside the group is stored, and decoding resumes behind the group.
TEST(DecodePacket, GroupEndsEarlyWithoutFailing)
{
    // Each group begins with value 6, because without it the datagram would be rejected and
    // nothing could be said about the rest. Text 8 holds at most 5 bytes and text 9 at most 40. A
    // longer text is not cut as a name is, but ends the group, so the value 7 behind "abcdef"
    // stays 0. Empty texts are allowed here, and the value 7 after them is read as 4.
    struct Case {
        const char *what;
        Bytes group;
        uint16_t value7;
        std::string text8;
        std::string text9;
    } cases[] = {
        {"unknown sub-tag 10", Concat({Value6, {10, 1, 0}, {7, 2, 3, 0}}), 0, "", ""},
        {"value 7 of 3 bytes", Concat({Value6, {7, 3, 1, 2, 3}}), 0, "", ""},
        {"text 8 of 6 bytes", Concat({Value6, Field(8, Text("abcdef")), {7, 2, 3, 0}}), 0, "", ""},
        {"text 8 of 5 bytes", Concat({Value6, Field(8, Text("abcde"))}), 0, "abcde", ""},
        {"text 9 of 41 bytes", Concat({Value6, Field(9, Bytes(41, 'q'))}), 0, "", ""},
        {"text 9 of 40 bytes", Concat({Value6, Field(9, Bytes(40, 'q'))}), 0, "", std::string(40, 'q')},
        {"empty texts", Concat({Value6, Field(8, {}), Field(9, {}), {7, 2, 4, 0}}), 4, "", ""},
        {"value past the group", Concat({Value6, {7, 2, 3}}), 0, "", ""},
        {"one byte left in the group", Concat({Value6, {7}}), 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PacketFields fields;
        // The name behind the group shows that decoding continues at the end given by the group's
        // length byte, not where the broken sub-field stopped.
        ASSERT_EQ(0, Decode(Concat({Header, Group(c.group), Field(TagName, Text("after"))}), &fields));
        EXPECT_EQ(1, fields.groupValue6);
        EXPECT_EQ(c.value7, fields.groupValue7);
        EXPECT_EQ(c.text8, fields.groupText8);
        EXPECT_EQ(c.text9, fields.groupText9);
        EXPECT_STREQ("after", fields.name);
    }
}

TEST(DecodePacket, NullArgumentsFail)
{
    PacketFields fields = {};
    const Bytes datagram = Concat({Header, Group(Value6)});
    // 11 is the true size of this datagram, so only the null pointer can cause the failure. The
    // last call does the same for a negative length.
    EXPECT_EQ(-1, DecodePacket(nullptr, 11, &fields));
    EXPECT_EQ(-1, DecodePacket(datagram.data(), 11, nullptr));
    EXPECT_EQ(-1, DecodePacket(datagram.data(), -5, &fields));
}

// Every prefix of a valid reply is read without going past its length; the
// sanitizer builds catch a read beyond it.
TEST(DecodePacket, PrefixesNeverReadPastTheirLength)
{
    // Sizes: header 5, name 8 and group 2 + 4 + 6 = 12 make 25 bytes. The MAC field adds 8, for 33
    // in total.
    const Bytes complete = Concat({Header, Field(TagName, Text("device")), Group(Concat({Value6, Field(9, Text("nine"))}))});
    const Bytes datagram = Concat({complete, Field(TagMac, Bytes(6, 1))});
    for (size_t size = 0; size <= datagram.size(); ++size) {
        // Heap copies of exactly `size` bytes, so a read past them is caught.
        std::vector<uint8_t> prefix(datagram.begin(), datagram.begin() + size);
        PacketFields fields;
        // Just two prefixes are replies, those of 25 and 33 bytes. The others end inside a field
        // or, at 5 and 13 bytes, between fields but before the group with the required value 6.
        bool whole = size == complete.size() || size == datagram.size();
        EXPECT_EQ(whole ? 0 : -1, Decode(prefix, &fields)) << size;
    }
}

}  // namespace
