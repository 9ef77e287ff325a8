// The one list of the fields the tool prints for a device. Every output
// reads it: the table's columns, the keys of JSON and CSV, the watch's
// comparison, its lines and its JSON lines. A new field is one entry.
#ifndef VARNHOLT_TOOLS_DISCOVER_FIELDS_H
#define VARNHOLT_TOOLS_DISCOVER_FIELDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "devices.h"

namespace discover {

enum class FieldKind {
    Text,     // a device's text: bytes decoded by the text rule, quoted in watch lines
    Address,  // the stated IP address: a text, shown unquoted
    Mac,      // "AA:BB:CC:DD:EE:FF"
    Number,
};

// Where a field appears besides JSON and CSV, which carry every field.
enum FieldUse : unsigned {
    InTable = 1,     // a column of the table
    InReport = 2,    // part of the report itself: in the watch's JSON lines
    Compared = 4,    // a change of it is a change of the device for the watch
    WatchHead = 8,   // leads every watch line (MAC IP "NAME") rather than following it
};

// A field's value in one device: bytes for the texts, number for numbers.
struct FieldValue {
    std::string bytes;
    int64_t number;
};

struct Field {
    const char *key;     // JSON's key and CSV's header
    const char *header;  // the table's header
    FieldKind kind;
    unsigned uses;
    FieldValue (*value)(const Device &device);
};

// In the order of the output.
const std::vector<Field> &DeviceFields();

// The field of a key; the key is one of DeviceFields().
const Field &FieldOf(const char *key);

bool SameValue(const FieldValue &a, const FieldValue &b);

// The value as the table shows it: a text by TerminalText, cut to
// TableTextChars; an empty text as "-".
std::string TableCell(const Field &field, const FieldValue &value);

// The value as a watch line shows it: texts quoted, an address as in the
// table but never cut.
std::string LineValue(const Field &field, const FieldValue &value);

// The longest text the table shows in a column, in characters: a device's
// longest text, so that only escapes make a text longer than that.
constexpr size_t TableTextChars = 40;

}  // namespace discover

#endif  // VARNHOLT_TOOLS_DISCOVER_FIELDS_H
