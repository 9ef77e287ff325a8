// The simulator's replies against the library's decoder: every well-formed
// device description decodes to exactly the values it states, and every
// malformed kind is refused. The two encoders are written apart, so this is
// where they meet without a network.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config.h"
#include "device.h"
#include "protocol/codec.h"

namespace {

devsim::Device Parse(const std::string &description)
{
    devsim::Device d;
    std::string error;
    EXPECT_TRUE(devsim::ParseDevice(description, devsim::DeviceDefaults(), d, error)) << description << ": " << error;
    return d;
}

std::vector<uint8_t> Encode(const devsim::Device &d, uint32_t transaction)
{
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(devsim::EncodeReply(d, transaction, bytes, error)) << error;
    return bytes;
}

int32_t Decode(const std::vector<uint8_t> &bytes, PacketFields &fields)
{
    std::memset(&fields, 0, sizeof fields);
    return DecodePacket(bytes.data(), int32_t(bytes.size()), &fields);
}

struct WellFormed {
    const char *description;
    const char *name;   // as the decoder stores it
    uint8_t mac[6];
    uint8_t ipOctets[4];  // the stated address
    uint16_t value6, value7;
    const char *text8, *text9;
    uint32_t value16, value5;
    size_t length;      // 0: any
};

const WellFormed kWellFormed[] = {
    {"name=\"Pump 1\" mac=02:56:48:00:0A:01 ip=198.18.10.11 value6=1 value7=2 text8=PV-1 "
     "text9=\"Hall A\" value16=305419896",
     "Pump 1", {0x02, 0x56, 0x48, 0x00, 0x0A, 0x01}, {198, 18, 10, 11}, 1, 2, "PV-1", "Hall A", 305419896, 0, 0},
    // Fields in another order, sub-fields too, and the largest values.
    {"name=Valve mac=025648000A02 ip=198.18.10.12 value6=65535 value7=65535 value16=4294967295 "
     "fields=group,ip,mac,name group=16,9,8,7,6 text8=abcde value5=7",
     "Valve", {0x02, 0x56, 0x48, 0x00, 0x0A, 0x02}, {198, 18, 10, 12}, 65535, 65535, "abcde", "", 4294967295u, 0, 0},
    // value5 travels only when the field list names it.
    {"name=V5 mac=025648000A03 ip=198.18.10.13 value5=3735928559",
     "V5", {0x02, 0x56, 0x48, 0x00, 0x0A, 0x03}, {198, 18, 10, 13}, 1, 0, "", "", 0, 3735928559u, 0},
    // A name of 41 bytes is stored as its first 40; a text 9 of 40 whole.
    {"name=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcde mac=025648000A04 ip=198.18.10.14 "
     "text9=0123456789012345678901234567890123456789",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd", {0x02, 0x56, 0x48, 0x00, 0x0A, 0x04}, {198, 18, 10, 14}, 1, 0,
     "", "0123456789012345678901234567890123456789", 0, 0, 0},
    // The stated address differs from the source; only the group is required.
    {"mac=025648000A05 ip=198.18.10.15 stated-ip=198.18.99.9 fields=ip,group value6=9",
     "", {0, 0, 0, 0, 0, 0}, {198, 18, 99, 9}, 9, 0, "", "", 0, 0, 0},
    // Padded to the largest datagram a receiver takes whole.
    {"name=Padded mac=025648000A06 ip=198.18.10.16 pad=150 value6=6",
     "Padded", {0x02, 0x56, 0x48, 0x00, 0x0A, 0x06}, {198, 18, 10, 16}, 6, 0, "", "", 0, 0, 150},
    // A name with a NUL inside is stored up to the NUL; another packet type.
    {"name=\"ab\\x00cd\" mac=025648000A07 ip=198.18.10.17 type=1",
     "ab", {0x02, 0x56, 0x48, 0x00, 0x0A, 0x07}, {198, 18, 10, 17}, 1, 0, "", "", 0, 0, 0},
};

TEST(DevsimReplies, WellFormedDescriptionsDecodeToTheirValues)
{
    for (const WellFormed &c : kWellFormed) {
        SCOPED_TRACE(c.description);
        devsim::Device d = Parse(c.description);
        std::vector<uint8_t> bytes = Encode(d, 0x12345678);
        if (c.length) {
            EXPECT_EQ(bytes.size(), c.length);
        }
        EXPECT_LE(bytes.size(), 150u);
        PacketFields f;
        ASSERT_EQ(Decode(bytes, f), 0);
        EXPECT_EQ(f.transaction, 0x12345678u);
        EXPECT_EQ(f.packetType, d.packetType);
        EXPECT_STREQ(f.name, c.name);
        EXPECT_EQ(0, std::memcmp(f.mac, c.mac, 6));
        EXPECT_EQ(0, std::memcmp(&f.ipAddress, c.ipOctets, 4));
        EXPECT_EQ(f.groupValue6, c.value6);
        EXPECT_EQ(f.groupValue7, c.value7);
        EXPECT_STREQ(f.groupText8, c.text8);
        EXPECT_STREQ(f.groupText9, c.text9);
        EXPECT_EQ(f.groupValue16, c.value16);
        EXPECT_EQ(f.tag5Value, c.value5);
    }
}

TEST(DevsimReplies, EveryMalformedKindIsRefused)
{
    for (devsim::Malformed kind : devsim::MalformedKinds()) {
        SCOPED_TRACE(devsim::MalformedName(kind));
        devsim::Device d = Parse(std::string("name=Broken mac=0256480014FF ip=198.18.20.66 text9=abc malformed=") +
                                 devsim::MalformedName(kind));
        std::vector<uint8_t> bytes = Encode(d, 7);
        PacketFields f;
        if (kind == devsim::Malformed::Oversize) {
            // Refused by the receive, which takes 150 bytes at most; cut to
            // 150 it would pass, which is what makes the kind a probe.
            EXPECT_GT(bytes.size(), 150u);
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 150);
            EXPECT_EQ(Decode(cut, f), 0);
        } else {
            EXPECT_EQ(Decode(bytes, f), -1);
        }
    }
}

TEST(DevsimReplies, PadReachesEveryLengthFromThreeBytesMore)
{
    devsim::Device d = Parse("name=P mac=025648000A08 ip=198.18.10.18");
    size_t base = Encode(d, 1).size();
    for (size_t total = base + 3; total <= 600; ++total) {
        d.pad = int(total);
        std::vector<uint8_t> bytes = Encode(d, 1);
        ASSERT_EQ(bytes.size(), total);
        PacketFields f;
        ASSERT_EQ(Decode(bytes, f), 0) << total;
        EXPECT_STREQ(f.name, "P");
    }
    for (size_t total : {base - 1, base + 1, base + 2}) {
        d.pad = int(total);
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_FALSE(devsim::EncodeReply(d, 1, bytes, error)) << total;
    }
}

struct BadSpec {
    const char *description;
    const char *message;  // part of the error
};

const BadSpec kBadSpecs[] = {
    {"ip=198.18.0.1", "mac is required"},
    {"mac=020000000001", "ip is required"},
    {"mac=0200000000 ip=198.18.0.1", "bad value for mac"},
    {"mac=02:00:00:00:00:0G ip=198.18.0.1", "bad value for mac"},
    {"mac=020000000001 ip=198.18.0.256", "bad value for ip"},
    {"mac=020000000001 ip=198.18.0.1 value6=65536", "bad value for value6"},
    {"mac=020000000001 ip=198.18.0.1 value6=-1", "bad value for value6"},
    {"mac=020000000001 ip=198.18.0.1 port=0", "bad value for port"},
    {"mac=020000000001 ip=198.18.0.1 malformed=nonsense", "bad value for malformed"},
    {"mac=020000000001 ip=198.18.0.1 fields=name,colour", "bad value for fields"},
    {"mac=020000000001 ip=198.18.0.1 group=6,10", "bad value for group"},
    {"mac=020000000001 ip=198.18.0.1 name=\"open", "unterminated quote"},
    {"mac=020000000001 ip=198.18.0.1 name=\\q", "unknown escape"},
    {"mac=020000000001 ip=198.18.0.1 mac=020000000002", "given twice"},
    {"mac=020000000001 ip=198.18.0.1 colour=red", "unknown key colour"},
    {"mac=020000000001 ip=198.18.0.1 loose", "expected key=value"},
    {"mac=020000000001 ip=198.18.0.1 pad=20", "cannot be reached"},
};

TEST(DevsimConfig, BadDescriptionsAreRefusedWithTheirReason)
{
    for (const BadSpec &c : kBadSpecs) {
        devsim::Device d;
        std::string error;
        EXPECT_FALSE(devsim::ParseDevice(c.description, devsim::DeviceDefaults(), d, error)) << c.description;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.description << " -> " << error;
    }
}

// Device addresses are read as inet_pton reads them: four decimal parts
// of 0 to 255 without leading zeros, and nothing else.
struct AddressCase {
    const char *text;
    bool valid;
    uint8_t bytes[4];
};

const AddressCase kAddresses[] = {
    {"198.18.0.1", true, {198, 18, 0, 1}},
    {"0.0.0.0", true, {0, 0, 0, 0}},
    {"255.255.255.255", true, {255, 255, 255, 255}},
    {"198.19.100.9", true, {198, 19, 100, 9}},
    {"256.1.1.1", false, {}},
    {"1.2.3", false, {}},
    {"1.2.3.4.5", false, {}},
    {"01.2.3.4", false, {}},
    {"1..2.3", false, {}},
    {" 1.2.3.4", false, {}},
    {"1.2.3.4 ", false, {}},
    {"", false, {}},
    {"a.b.c.d", false, {}},
    {"1.2.3.-4", false, {}},
    {"1234.1.1.1", false, {}},
    {"1.2.3.4/24", false, {}},
};

TEST(DevsimConfig, AddressesAreReadAsDottedDecimalInNetworkOrder)
{
    for (const AddressCase &c : kAddresses) {
        uint32_t address = 0x5a5a5a5a;
        EXPECT_EQ(devsim::ParseIpv4(c.text, address), c.valid) << c.text;
        if (!c.valid)
            continue;
        uint8_t bytes[4];
        std::memcpy(bytes, &address, sizeof bytes);
        EXPECT_EQ(std::memcmp(bytes, c.bytes, sizeof bytes), 0) << c.text;
        EXPECT_EQ(devsim::Ipv4Text(address), c.text);
    }
}

// The simulator takes a device's MAC address in the forms every front end
// accepts (tests/cases/macs.json); the all-zero address is a device's of
// its own here, a device without one.
TEST(DevsimConfig, MacAddressesAreTheFormsOfEveryFrontEnd)
{
    std::ifstream file(std::string(VARNHOLT_CASES_DIR) + "/macs.json", std::ios::binary);
    ASSERT_TRUE(file.good());
    for (const nlohmann::json &c : nlohmann::json::parse(file)) {
        const std::string input = c.at("input");
        SCOPED_TRACE(input);
        uint8_t mac[6] = {};
        // Refused by the tool only for what it means to a search.
        const bool zero = c.contains("error") && c.at("error").get<std::string>().find("is no device's address") !=
                                                     std::string::npos;
        EXPECT_EQ(devsim::ParseMac(input, mac), c.contains("mac") || zero);
        if (c.contains("mac")) {
            EXPECT_EQ(devsim::MacText(mac), c.at("mac").get<std::string>());
        }
    }
}

}  // namespace
