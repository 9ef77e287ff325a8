/*
 * Builds the datagram of a simulated device, either well-formed or broken in one chosen way, and
 * translates between those kinds and their names. EncodeReply writes the header, then the fields
 * in the configured order, then the ending that the kind asks for or the padding. A kind can act
 * before the fields, while they are written or after them, and those that return early are not
 * padded. The helpers append to the vector they are given, so the order of calls is the order of
 * the bytes.
 */
#include "device.h"

#include <algorithm>

namespace devsim {

namespace {

struct KindName {
    Malformed kind;
    const char *name;
};

// Lookups in both directions and MalformedKinds read this table. A kind without a row would be
// named "?" and could not be chosen by name, and the row order is the order in which kinds are
// listed.
const KindName kKindNames[] = {
    {Malformed::None, "none"},
    {Malformed::TruncatedField, "truncated-field"},
    {Malformed::UnknownTag, "unknown-tag"},
    {Malformed::NoValue6, "no-value6"},
    {Malformed::Value6Zero, "value6-zero"},
    {Malformed::Oversize, "oversize"},
    {Malformed::EmptyName, "empty-name"},
    {Malformed::TrailingBytes, "trailing-bytes"},
    {Malformed::BadMacLength, "bad-mac-length"},
    {Malformed::BadIpLength, "bad-ip-length"},
    {Malformed::EmptyGroup, "empty-group"},
    {Malformed::HeaderOnly, "header-only"},
    {Malformed::Short, "short"},
};

// Largest datagram a receiver of this protocol takes whole.
constexpr size_t kReplyLimit = 150;

// Shifting fixes the byte order whatever the host uses: 0x1234 is sent as 34 12.
void Put16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void Put32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// Tag, length, value. Values longer than a length byte can say are cut, so
// the datagram stays walkable.
void PutField(std::vector<uint8_t> &out, uint8_t tag, const uint8_t *value, size_t length)
{
    length = std::min<size_t>(length, 255);
    out.push_back(tag);
    out.push_back(uint8_t(length));
    out.insert(out.end(), value, value + length);
}

void PutField(std::vector<uint8_t> &out, uint8_t tag, const std::string &text)
{
    // The size comes from the string, not from a terminator, so NUL bytes inside the text are sent
    // as well.
    PutField(out, tag, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// A group that a receiver reads and skips without storing anything: its
// first sub-field has an unknown sub-tag (10), which ends the group. It
// takes 2 + `value` bytes, value >= 1.
void PutFiller(std::vector<uint8_t> &out, size_t value)
{
    out.push_back(uint8_t(Field::Group));
    out.push_back(uint8_t(value));
    // With value 5 the bytes are 4, 5, 10, 3, 0, 0, 0: seven in all. The inner length is value - 2
    // because sub-tag and length take two bytes themselves.
    if (value >= 2) {
        out.push_back(10);
        out.push_back(uint8_t(value - 2));
        out.insert(out.end(), value - 2, 0);
    } else {
        // A value of one byte has room for a sub-tag only, with no length after it.
        out.push_back(0);
    }
}

// Grows `out` to exactly `total` bytes with filler groups. Impossible for a
// growth of 1 or 2 bytes, since a field takes at least 3.
bool PadTo(std::vector<uint8_t> &out, size_t total)
{
    while (out.size() < total) {
        size_t missing = total - out.size();
        if (missing < 3)
            return false;
        // A field takes at most 257 bytes. With 258 missing, a full one would leave 1, which no
        // field can fill, so 255 are taken and then 3.
        size_t take = std::min<size_t>(missing, 2 + 255);
        // Leave nothing the next filler cannot cover.
        if (missing - take > 0 && missing - take < 3)
            take = missing - 3;
        PutFiller(out, take - 2);
    }
    // False also when `out` was longer than `total` from the start, as nothing is removed.
    return out.size() == total;
}

// Writes the sub-fields in the given order, a repeated number twice. value6 is a parameter because
// EncodeReply may replace the device's own value with 0.
std::vector<uint8_t> EncodeGroup(const Device &d, const std::vector<uint8_t> &order, uint16_t value6)
{
    std::vector<uint8_t> g;
    for (uint8_t sub : order) {
        switch (sub) {
        case 6:
            g.push_back(6), g.push_back(2), Put16(g, value6);
            break;
        case 7:
            g.push_back(7), g.push_back(2), Put16(g, d.value7);
            break;
        case 8:
            PutField(g, 8, d.text8);
            break;
        case 9:
            PutField(g, 9, d.text9);
            break;
        case 16:
            g.push_back(16), g.push_back(4), Put32(g, d.value16);
            break;
        default:
            break;
        }
    }
    return g;
}

}  // namespace

bool EncodeReply(const Device &d, uint32_t transaction, std::vector<uint8_t> &out, std::string &error)
{
    out.clear();
    out.push_back(d.packetType);
    Put32(out, transaction);
    if (d.malformed == Malformed::Short) {
        // Drops the most significant byte of the transaction number, leaving 4 of the 5 header
        // bytes.
        out.pop_back();
        return true;
    }
    if (d.malformed == Malformed::HeaderOnly)
        return true;

    // A copy, because the device is const and the list may be changed below. The default serves a
    // Device that was not filled by ParseDevice.
    std::vector<Field> fields = d.fields;
    if (fields.empty()) {
        fields = {Field::Name, Field::Mac, Field::Ip, Field::Group};
        if (d.hasValue5)
            fields.push_back(Field::Value5);
    }
    // The kind needs a name field to send empty, so one is put first when the list has none.
    if (d.malformed == Malformed::EmptyName && std::find(fields.begin(), fields.end(), Field::Name) == fields.end())
        fields.insert(fields.begin(), Field::Name);

    std::vector<uint8_t> order = d.group.empty() ? std::vector<uint8_t>{6, 7, 8, 9, 16} : d.group;
    if (d.malformed == Malformed::NoValue6) {
        // Removes each 6. If nothing else was listed, 7 takes its place, so that the reply shows a
        // missing sub-field 6 and not an empty group.
        order.erase(std::remove(order.begin(), order.end(), uint8_t(6)), order.end());
        if (order.empty())
            order.push_back(7);
    }
    uint16_t value6 = d.malformed == Malformed::Value6Zero ? 0 : d.value6;

    for (Field f : fields) {
        switch (f) {
        case Field::Name:
            if (d.malformed == Malformed::EmptyName)
                PutField(out, 1, nullptr, 0);
            else
                PutField(out, 1, d.name);
            break;
        case Field::Mac:
            // The length byte is shortened along with the value, so a receiver can still step to
            // the next field and only the length of this one is wrong.
            PutField(out, 2, d.mac, d.malformed == Malformed::BadMacLength ? 5 : 6);
            break;
        case Field::Ip: {
            // The address travels as its four octets, first octet first,
            // which is how it is held here already.
            const uint8_t *a = reinterpret_cast<const uint8_t *>(&d.statedAddress);
            PutField(out, 3, a, d.malformed == Malformed::BadIpLength ? 3 : 4);
            break;
        }
        case Field::Group: {
            // Built in a buffer of its own because the length has to be written before the
            // content.
            std::vector<uint8_t> g = EncodeGroup(d, order, value6);
            PutField(out, 4, g.data(), g.size());
            break;
        }
        case Field::Value5: {
            std::vector<uint8_t> v;
            Put32(v, d.value5);
            PutField(out, 5, v.data(), v.size());
            break;
        }
        }
    }

    // The kinds handled here return and ignore `pad`. Those already applied above, such as
    // NoValue6 or BadMacLength, go on to the padding like a normal reply.
    switch (d.malformed) {
    case Malformed::TruncatedField: {
        static const uint8_t partial[] = {'c', 'u', 't'};
        out.push_back(1);
        out.push_back(20);  // announces 20 bytes, 3 follow
        out.insert(out.end(), partial, partial + sizeof partial);
        return true;
    }
    case Malformed::UnknownTag:
        out.insert(out.end(), {9, 2, 0, 0});
        return true;
    case Malformed::TrailingBytes:
        out.insert(out.end(), {5, 0});
        return true;
    case Malformed::EmptyGroup:
        out.insert(out.end(), {4, 0});
        return true;
    case Malformed::Oversize:
        // The first 150 bytes alone would be a well-formed reply, so a
        // receiver that cuts the datagram instead of refusing it is caught.
        if (out.size() + 3 <= kReplyLimit)
            PadTo(out, kReplyLimit);
        // Adds 22 bytes, so a reply padded to 150 ends at 172. One of 148 or more is not padded
        // and still passes the limit: 148 + 22 = 170.
        PutFiller(out, 20);
        return true;
    default:
        break;
    }

    if (d.pad > 0 && size_t(d.pad) != out.size()) {
        // A reply is not shortened to fit. PadTo can fail only before its first filler, so the
        // size in the message is that of the unpadded reply.
        if (size_t(d.pad) < out.size() || !PadTo(out, size_t(d.pad))) {
            error = "pad=" + std::to_string(d.pad) + " cannot be reached from a reply of " +
                    std::to_string(out.size()) + " bytes (it must be equal or at least 3 more)";
            return false;
        }
    }
    return true;
}

const char *MalformedName(Malformed kind)
{
    for (const KindName &k : kKindNames)
        if (k.kind == kind)
            return k.name;
    return "?";
}

// `kind` keeps its value when the name is unknown.
bool MalformedFromName(const std::string &name, Malformed &kind)
{
    for (const KindName &k : kKindNames)
        if (name == k.name) {
            kind = k.kind;
            return true;
        }
    return false;
}

const std::vector<Malformed> &MalformedKinds()
{
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    static const std::vector<Malformed> kinds = [] {
        std::vector<Malformed> v;
        for (const KindName &k : kKindNames)
            if (k.kind != Malformed::None)
                v.push_back(k.kind);
        return v;
    }();
    return kinds;
}

}  // namespace devsim
