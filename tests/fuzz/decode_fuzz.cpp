// Fuzz target for the reply decoder. Besides the sanitizers' checks it
// compares every result with a second decoding written as plainly as the
// rules allow (a byte cursor and no shared helpers), and checks what a
// successful decoding promises the reply path.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/codec.h"

namespace {

// The parser moves at forward only after checking the length against Left(), so at never passes
// size and the unsigned subtraction cannot wrap.
struct Cursor {
    const uint8_t *data;
    size_t size;
    size_t at;
    size_t Left() const { return size - at; }
};

// Returns nothing because a bad entry does not reject the packet by itself: parsing of this group
// stops there and the values already stored stay.
void ReferenceGroup(const uint8_t *group, size_t size, PacketFields *out)
{
    size_t at = 0;
    while (size - at >= 2) {
        unsigned sub = group[at], length = group[at + 1];
        // With size 4 and at 0, length 2 gives 4 <= 4 and fits, while length 3 gives 5 and ends
        // the group.
        bool fits = at + 2 + length <= size;
        bool valid = (sub == 6 && length == 2) || (sub == 7 && length == 2) || (sub == 16 && length == 4) ||
                     (sub == 8 && length <= 5) || (sub == 9 && length <= 40);
        if (!fits || !valid)
            return;
        const uint8_t *v = group + at + 2;
        if (sub == 6)
            out->groupValue6 = static_cast<uint16_t>(v[0] + 256 * v[1]);
        if (sub == 7)
            out->groupValue7 = static_cast<uint16_t>(v[0] + 256 * v[1]);
        // The unsigned factors matter: a top byte of 0xFF times 16777216 would overflow a signed
        // int.
        if (sub == 16)
            out->groupValue16 = v[0] + 256u * v[1] + 65536u * v[2] + 16777216u * v[3];
        if (sub == 8) {
            // A repeated shorter text leaves the old tail: "abcde" then "x" gives x, NUL, c, d, e,
            // NUL. The final memcmp sees those bytes too.
            std::memcpy(out->groupText8, v, length);
            out->groupText8[length] = 0;
        }
        if (sub == 9) {
            std::memcpy(out->groupText9, v, length);
            out->groupText9[length] = 0;
        }
        at += 2 + length;
    }
}

int Reference(const uint8_t *data, size_t size, PacketFields *out)
{
    if (size < 5)
        return -1;
    out->packetType = data[0];
    out->transaction = data[1] + 256u * data[2] + 65536u * data[3] + 16777216u * data[4];
    Cursor c = {data, size, 5};
    // An accepted item takes at least 3 bytes, since every tag refuses length 0. One or two bytes
    // left over end the loop and are rejected below.
    while (c.Left() >= 3) {
        unsigned tag = data[c.at], length = data[c.at + 1];
        c.at += 2;
        if (tag < 1 || tag > 5)
            return -1;
        if (length > c.Left())
            return -1;
        const uint8_t *v = data + c.at;
        if (tag == 1) {
            if (length == 0)
                return -1;
            // Only the stored name is cut: for length 50, 40 bytes are kept but the cursor still
            // moves on by 50.
            size_t kept = length > 40 ? 40 : length;
            std::memcpy(out->name, v, kept);
            out->name[kept] = 0;
        } else if (tag == 2) {
            if (length != 6)
                return -1;
            std::memcpy(out->mac, v, 6);
        } else if (tag == 3) {
            if (length != 4)
                return -1;
            // Copied in wire order, unlike the little-endian integers assembled elsewhere.
            std::memcpy(&out->ipAddress, v, 4);
        } else if (tag == 4) {
            if (length == 0)
                return -1;
            ReferenceGroup(v, length, out);
        } else {
            if (length != 4)
                return -1;
            out->tag5Value = v[0] + 256u * v[1] + 65536u * v[2] + 16777216u * v[3];
        }
        c.at += length;
    }
    if (c.Left() != 0)
        return -1;
    // A missing sub 6 and one carrying 0 are refused alike, because the caller zeroed the fields.
    return out->groupValue6 != 0 ? 0 : -1;
}

bool Terminated(const char *text, size_t width)
{
    return std::memchr(text, 0, width) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size heap copy, so the address sanitizer sees any read past it.
    uint8_t *copy = static_cast<uint8_t *>(std::calloc(size ? size : 1, 1));
    if (copy == nullptr)
        return 0;
    // For an empty input data may be null, which memcpy must not be given even for 0 bytes.
    if (size)
        std::memcpy(copy, data, size);
    PacketFields fields, expected;
    // Zeroing both structs whole also sets any padding, which the memcmp below compares.
    std::memset(&fields, 0, sizeof fields);
    std::memset(&expected, 0, sizeof expected);
    int result = DecodePacket(copy, static_cast<int32_t>(size), &fields);
    int reference = Reference(copy, size, &expected);
    if (result != reference)
        std::abort();
    // After a rejection the fields are not compared, as either decoder may have stored some before
    // failing.
    if (result == 0) {
        if (std::memcmp(&fields, &expected, sizeof fields) != 0)
            std::abort();
        if (fields.groupValue6 == 0 || !Terminated(fields.name, sizeof fields.name) ||
            !Terminated(fields.groupText8, sizeof fields.groupText8) ||
            !Terminated(fields.groupText9, sizeof fields.groupText9))
            std::abort();
    }
    std::free(copy);
    return 0;
}
