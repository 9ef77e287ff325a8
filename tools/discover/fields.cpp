/*
 * Describes each device field once, with its key, heading, kind, flags and a function that reads
 * it from a Device, and turns the values read into text. A value fills either its bytes or its
 * number and leaves the other empty or zero. Callers read a value through the field, then pass
 * both to TableCell or LineValue, which choose the form by kind.
 */
#include "fields.h"

#include <cstring>

#include "text.h"

namespace discover {

namespace {

// sizeof needs the array member itself, so the width always follows the declaration and a text
// without a NUL stays within its field.
#define VARNHOLT_TEXT(member) \
    [](const Device &d) { return FieldValue{FieldText(d.report.member, sizeof d.report.member), 0}; }
#define VARNHOLT_NUMBER(expression) \
    [](const Device &d) { return FieldValue{std::string(), static_cast<int64_t>(expression)}; }

const unsigned ReportValue = InTable | InReport | Compared;

}  // namespace

const std::vector<Field> &DeviceFields()
{
    // Built on the first call and kept until the program ends, so references to its fields stay
    // valid. The MAC address lacks Compared.
    static const std::vector<Field> fields = {
        {"name", "NAME", FieldKind::Text, ReportValue | WatchHead, VARNHOLT_TEXT(name)},
        {"mac", "MAC", FieldKind::Mac, InTable | InReport | WatchHead,
         [](const Device &d) { return FieldValue{FormatMac(d.report.mac), 0}; }},
        {"ip", "IP ADDRESS", FieldKind::Address, ReportValue | WatchHead, VARNHOLT_TEXT(ipText)},
        {"value6", "VALUE6", FieldKind::Number, ReportValue, VARNHOLT_NUMBER(d.report.groupValue6)},
        {"value7", "VALUE7", FieldKind::Number, ReportValue, VARNHOLT_NUMBER(d.report.groupValue7)},
        {"text8", "TEXT8", FieldKind::Text, ReportValue, VARNHOLT_TEXT(groupText8)},
        {"text9", "TEXT9", FieldKind::Text, ReportValue, VARNHOLT_TEXT(groupText9)},
        {"value16", "VALUE16", FieldKind::Number, ReportValue, VARNHOLT_NUMBER(d.report.groupValue16)},
        {"replies", "REPLIES", FieldKind::Number, InTable, VARNHOLT_NUMBER(d.replies)},
        {"first_report_ms", "", FieldKind::Number, 0, VARNHOLT_NUMBER(d.firstReportMs)},
    };
    return fields;
}

#undef VARNHOLT_TEXT
#undef VARNHOLT_NUMBER

const Field &FieldOf(const char *key)
{
    for (const Field &field : DeviceFields()) {
        if (std::strcmp(field.key, key) == 0)
            return field;
    }
    // An unknown key yields the first field, name.
    return DeviceFields().front();
}

// Comparing both halves works for every kind, since the unused half is always equal.
bool SameValue(const FieldValue &a, const FieldValue &b) { return a.bytes == b.bytes && a.number == b.number; }

namespace {

// An address or a text as a terminal shows it; "-" for an empty one.
std::string ShownText(const FieldValue &value)
{
    return value.bytes.empty() ? "-" : TerminalText(DecodeText(value.bytes));
}

}  // namespace

std::string TableCell(const Field &field, const FieldValue &value)
{
    switch (field.kind) {
    case FieldKind::Number:
        return std::to_string(value.number);
    case FieldKind::Mac:
        return value.bytes;
    case FieldKind::Text:
    case FieldKind::Address:
        break;
    }
    // Cut after escaping, so the limit counts shown characters.
    return CutText(ShownText(value), TableTextChars);
}

std::string LineValue(const Field &field, const FieldValue &value)
{
    switch (field.kind) {
    case FieldKind::Number:
        return std::to_string(value.number);
    case FieldKind::Mac:
        return value.bytes;
    case FieldKind::Address:
        return ShownText(value);
    case FieldKind::Text:
        break;
    }
    // The quotes keep an empty text visible as "".
    return "\"" + TerminalText(DecodeText(value.bytes)) + "\"";
}

}  // namespace discover
