/*
 * Turns command-line words into options, decides when a search is over, and renders devices, watch
 * events and messages as text; it does no input or output itself. Reports are folded by
 * DeviceList_Add, ordered by DeviceList_Sorted and written by FormatTable, FormatJson or
 * FormatCsv, or compared with earlier searches by WatchList_Update, whose events go to
 * FormatWatchLine or FormatWatchJson. Device text takes a fixed path: FieldText bounds it,
 * DecodeText makes it UTF-8, then the output's own form escapes it. The lists belong to the
 * caller, so no function here keeps state between calls.
 */
#include "discover.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

namespace discover {

namespace {

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

char UpperHex(char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; }

// Five digits at most keep the value at 99999 or less, so the range check at the end sees the true
// number: "65536" fails there and "00080" gives 80. *port is written on success alone, so a
// refused text leaves the earlier value.
bool ParsePort(const std::string &text, uint16_t *port)
{
    if (text.empty() || text.size() > 5)
        return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// Plain decimal only ("3", "0.5", ".25", "2."): strtod alone would also take
// "inf", "nan", hexadecimal and leading blanks.
bool ParseSeconds(const std::string &text, double *seconds)
{
    size_t digits = 0;
    size_t points = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '.')
            ++points;
        else
            return false;
    }
    // Refuses the empty text and "." for want of a digit, and "1.2.3" for its second point. The
    // size of the number is not limited here; ParseSecondsOption does that.
    if (digits == 0 || points > 1)
        return false;
    *seconds = std::strtod(text.c_str(), nullptr);
    return true;
}

// A text field of a report: up to its NUL, never beyond its width.
std::string FieldText(const char *field, size_t width)
{
    // A field that fills its whole width has no NUL, so the width is tested before the byte is
    // read.
    size_t length = 0;
    while (length < width && field[length] != '\0')
        ++length;
    return std::string(field, length);
}

bool MacIsZero(const uint8_t mac[6])
{
    for (int i = 0; i < 6; ++i) {
        if (mac[i] != 0)
            return false;
    }
    return true;
}

// A device without a MAC address that changes its stated IP address or its name counts as another
// device. A watch then reports the new one as appeared and, once it has missed enough searches,
// the former one as left.
bool SameDevice(const DeviceReport &a, const DeviceReport &b)
{
    if (std::memcmp(a.mac, b.mac, 6) != 0)
        return false;
    // The addresses are equal by now, so testing one for zero covers both.
    if (!MacIsZero(a.mac))
        return true;
    return FieldText(a.ipText, sizeof a.ipText) == FieldText(b.ipText, sizeof b.ipText) &&
           FieldText(a.name, sizeof a.name) == FieldText(b.name, sizeof b.name);
}

// The dotted address as a number for ordering; false for a text that is
// not four decimal numbers of 0 to 255.
bool ParseIpv4(const std::string &text, uint32_t *address)
{
    uint32_t result = 0;
    size_t position = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (position >= text.size() || text[position] != '.')
                return false;
            ++position;
        }
        size_t start = position;
        uint32_t value = 0;
        // Three digits at most bound a part at 999. A fourth digit is left standing and then fails
        // the test for a dot or for the end of the text. Leading zeros are read as decimal, so
        // "010" is 10.
        while (position < text.size() && text[position] >= '0' && text[position] <= '9' && position - start < 3) {
            value = value * 10 + static_cast<uint32_t>(text[position] - '0');
            ++position;
        }
        if (position == start || value > 255)
            return false;
        result = (result << 8) | value;
    }
    if (position != text.size())
        return false;
    *address = result;
    return true;
}

std::string Hex2(unsigned char value)
{
    static const char digits[] = "0123456789ABCDEF";
    // The braces make a string of these two characters; parentheses would pick the constructor
    // that takes a count and a character.
    return std::string{digits[value >> 4], digits[value & 0x0F]};
}

// The length of the valid UTF-8 sequence at text[at], 0 when none starts
// there: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t Utf8SequenceAt(const std::string &text, size_t at)
{
    // A position past the end reads as 0, which lies below the ranges tested for following bytes,
    // so a sequence cut off by the end of the text needs no length check of its own. Callers keep
    // `at` inside the text: at its end the lead would read as 0 and count as one ASCII byte.
    auto byte = [&text](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    auto follows = [&byte](size_t i, unsigned low, unsigned high) { return byte(i) >= low && byte(i) <= high; };
    const unsigned lead = byte(at);
    if (lead < 0x80)
        return 1;
    // The leads C0 and C1 could only begin overlong forms of ASCII characters, so two-byte
    // sequences start at C2.
    if (lead >= 0xC2 && lead <= 0xDF)
        return follows(at + 1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
        // would encode a surrogate, U+D800 to U+DFFF.
        const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned high = lead == 0xED ? 0x9F : 0xBF;
        return follows(at + 1, low, high) && follows(at + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // After F0 a second byte below 90 would be an overlong form, and after F4 one above 8F
        // would pass U+10FFFF.
        const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
        return follows(at + 1, low, high) && follows(at + 2, 0x80, 0xBF) && follows(at + 3, 0x80, 0xBF) ? 4 : 0;
    }
    // What arrives here is a following byte without its lead, or one of C0, C1 and F5 to FF.
    return 0;
}

// The code point of the valid sequence of `length` bytes at text[at].
uint32_t CodePointAt(const std::string &text, size_t at, size_t length)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (length == 1)
        return lead;
    // The shifted mask keeps the lead's payload bits: 1F for two bytes, 0F for three, 07 for four.
    // For E2 80 A6 the value goes 2, then 128, then 8230, which is U+2026.
    uint32_t value = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i)
        value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return value;
}

// These characters show nothing themselves but change the order in which the text around them is
// displayed, so TerminalUnits writes them as visible escapes.
bool IsBidiControl(uint32_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// A decoded text's shown units: one escape or one character each, so that
// a cut never falls inside either.
std::vector<std::string> TerminalUnits(const std::string &text)
{
    std::vector<std::string> units;
    for (size_t at = 0; at < text.size();) {
        size_t length = Utf8SequenceAt(text, at);
        if (length == 0)
            length = 1;  // not from DecodeText; shown as the byte it is
        // CodePointAt needs a valid sequence, so a single byte, including one that starts no
        // sequence, stands for itself.
        const uint32_t c = length == 1 ? static_cast<unsigned char>(text[at]) : CodePointAt(text, at, length);
        char escape[16];
        // These are the controls a terminal may act on. Those from 80 to 9F arrive as two bytes:
        // C2 9B is the code point 9B and becomes the four characters \x9B. No value here exceeds
        // 9F, so two digits suffice.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
            units.push_back(escape);
        } else if (IsBidiControl(c)) {
            std::snprintf(escape, sizeof escape, "\\u{%04X}", static_cast<unsigned>(c));
            units.push_back(escape);
        } else if (c == '\\' || c == '"') {
            // The backslash is escaped as well, else a text that really holds the characters \x1B
            // would look like an escaped control.
            units.push_back(std::string("\\") + static_cast<char>(c));
        } else {
            units.push_back(text.substr(at, length));
        }
        at += length;
    }
    return units;
}

// A text of the table: its terminal form, "-" when empty.
std::string TableText(const std::string &text) { return text.empty() ? "-" : TerminalText(text); }

// A text of a report field: decoded, for a table cut to its column.
std::string TableCell(const std::string &bytes) { return CutText(TableText(DecodeText(bytes)), TableTextChars); }

std::string QuotedText(const std::string &text) { return "\"" + TerminalText(text) + "\""; }

// Takes the raw bytes of a field, where JsonText takes decoded text. Text that is already UTF-8
// passes DecodeText unchanged, so the address made by FormatMac can go through here too.
std::string JsonString(const std::string &bytes) { return JsonText(DecodeText(bytes)); }

// A CSV field: quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    // A quote inside the field is doubled, so a"b becomes "a""b" with the outer quotes.
    for (char c : text)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Seconds as the command line takes them: "120", "0.5".
std::string SecondsText(double seconds)
{
    char text[32];
    // %g drops trailing zeros and keeps six significant digits, enough to print a day's 86400 in
    // full and not with an exponent.
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// Adds a half before cutting, which rounds to the nearest millisecond for values that are not
// negative: 0.0006 gives 1 and 0.0004 gives 0. SearchRule_From has to deal with that 0.
int64_t Milliseconds(double seconds) { return static_cast<int64_t>(seconds * 1000.0 + 0.5); }

// The quiet period runs from the request until the first report, then from
// the latest report.
int64_t QuietSince(int64_t lastReportMs) { return lastReportMs < 0 ? 0 : lastReportMs; }

// A --quiet, --timeout or --watch value: plain decimal seconds, at most a
// day.
bool ParseSecondsOption(const std::string &name, const std::string &value, double *seconds, std::string *error)
{
    const std::string what = name == "--quiet" ? "quiet period" : name == "--watch" ? "watch interval" : "timeout";
    const std::string shown = TerminalText(DecodeText(value));
    // ParseSeconds would refuse the minus sign too, but with the general message; testing it first
    // lets the user read the actual reason.
    if (!value.empty() && value[0] == '-') {
        *error = "invalid " + what + " '" + shown + "': it must not be negative";
        return false;
    }
    if (!ParseSeconds(value, seconds)) {
        *error = "invalid " + what + " '" + shown + "': expected a number of seconds, such as 3 or 0.5";
        return false;
    }
    // *seconds already holds the value that is refused here, so after false the caller must not
    // use it.
    if (*seconds > MaxTimeoutSeconds) {
        *error = "invalid " + what + " '" + shown + "': at most 86400 seconds";
        return false;
    }
    return true;
}

// One line of the table. FormatTable reads the cells by column index, so each row needs one cell
// per header, in the headers' order.
struct Row {
    std::vector<std::string> cells;
};

// The fields of a report that a watch compares, in the order of the output.
enum class FieldKind { Text, Address, Number };

// One field in a form that can be compared and printed without knowing its place in the report.
// The member that the kind does not use stays empty or 0, so a comparison can test both text and
// number without looking at the kind.
struct ReportField {
    const char *name;
    FieldKind kind;
    std::string text;  // Text and Address
    uint32_t number;   // Number
};

// Gives the same fields in the same order for any report, so two results can be walked side by
// side by index. The MAC address is left out because SameDevice has already found it equal. A
// field added here joins the comparison and the watch's lists of changes, but JsonDeviceFields
// names its fields itself and has to be extended separately.
std::vector<ReportField> ReportFields(const DeviceReport &r)
{
    return {
        {"name", FieldKind::Text, FieldText(r.name, sizeof r.name), 0},
        {"ip", FieldKind::Address, FieldText(r.ipText, sizeof r.ipText), 0},
        {"value6", FieldKind::Number, "", r.groupValue6},
        {"value7", FieldKind::Number, "", r.groupValue7},
        {"text8", FieldKind::Text, FieldText(r.groupText8, sizeof r.groupText8), 0},
        {"text9", FieldKind::Text, FieldText(r.groupText9, sizeof r.groupText9), 0},
        {"value16", FieldKind::Number, "", r.groupValue16},
    };
}

// Unlike TableCell this does not cut, so a watch line shows the old and the new value whole even
// where they differ only near the end.
std::string TableValue(const ReportField &field)
{
    switch (field.kind) {
    case FieldKind::Number:
        return std::to_string(field.number);
    case FieldKind::Address:
        return TableText(DecodeText(field.text));
    case FieldKind::Text:
        break;
    }
    return QuotedText(DecodeText(field.text));
}

std::string JsonValue(const ReportField &field)
{
    // A number goes out bare; the other kinds become JSON strings, an empty one as "".
    return field.kind == FieldKind::Number ? std::to_string(field.number) : JsonText(DecodeText(field.text));
}

// "name": ..., "mac": ..., ..., "value16": N: a device's fields in the JSON
// output, without the braces.
std::string JsonDeviceFields(const DeviceReport &r)
{
    return "\"name\": " + JsonString(FieldText(r.name, sizeof r.name)) + ", \"mac\": " + JsonString(FormatMac(r.mac)) +
           ", \"ip\": " + JsonString(FieldText(r.ipText, sizeof r.ipText)) +
           ", \"value6\": " + std::to_string(r.groupValue6) + ", \"value7\": " + std::to_string(r.groupValue7) +
           ", \"text8\": " + JsonString(FieldText(r.groupText8, sizeof r.groupText8)) +
           ", \"text9\": " + JsonString(FieldText(r.groupText9, sizeof r.groupText9)) +
           ", \"value16\": " + std::to_string(r.groupValue16);
}

// The NUL between the parts keeps different pairs apart: without it, adapter "a" with address "bc"
// and adapter "ab" with address "c" would give the same key.
std::string AdapterKey(const AdapterAddress &entry) { return entry.adapter + '\0' + entry.address; }

// Sorting makes two lists with the same entries in another order compare equal. Duplicates are
// kept, so an entry listed twice differs from one listed once.
std::vector<std::string> AdapterKeys(const std::vector<AdapterAddress> &list)
{
    std::vector<std::string> keys;
    for (const AdapterAddress &entry : list)
        keys.push_back(AdapterKey(entry));
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The entries of `from` that `without` lacks, as "NAME ADDRESS ADDRESS,
// NAME ADDRESS", each adapter once, in the order of `from`.
std::string AdaptersMissingIn(const std::vector<AdapterAddress> &from, const std::vector<AdapterAddress> &without)
{
    std::vector<std::string> others = AdapterKeys(without);
    std::vector<std::string> names;
    std::vector<std::string> addresses;  // of names[i]
    for (const AdapterAddress &entry : from) {
        auto match = std::find(others.begin(), others.end(), AdapterKey(entry));
        if (match != others.end()) {
            // A match is used up, so an entry that stands twice in `from` and once in `without` is
            // still reported once.
            others.erase(match);
            continue;
        }
        // For an adapter not met before, std::find gives the end and i equals names.size(); both
        // vectors then grow together, so that addresses[i] belongs to names[i]. The entries (a,
        // 1), (b, 2), (a, 3) come out as "a 1 3, b 2".
        const size_t i = static_cast<size_t>(std::find(names.begin(), names.end(), entry.adapter) - names.begin());
        if (i == names.size()) {
            names.push_back(entry.adapter);
            addresses.push_back("");
        }
        addresses[i] += " " + TerminalText(DecodeText(entry.address));
    }
    std::string out;
    for (size_t i = 0; i < names.size(); ++i)
        out += (i > 0 ? ", " : "") + TerminalText(DecodeText(names[i])) + addresses[i];
    return out;
}

enum Align { Left, Right };

}  // namespace

// The numbers in this text are written out and not taken from the constants, so a change to a
// limit such as MaxTimeoutSeconds or TableTextChars, or to an option in ParseArguments, needs an
// edit here as well.
std::string UsageText()
{
    return "Usage: varnholt-discover [--port N] [--mac AABBCCDDEEFF] [--quiet SECONDS]\n"
           "                         [--timeout SECONDS] [--watch SECONDS]\n"
           "                         [--json | --csv] [--verbose]\n"
           "\n"
           "Finds the devices on the local network: broadcasts a discovery request to\n"
           "UDP port 10000 from every network adapter, collects the replies until the\n"
           "search is complete and prints each device once. The library\n"
           "acknowledges every reply it reports, to the address and port the reply\n"
           "came from.\n"
           "\n"
           "  --port N          local UDP port to send from and receive on, 1-65535\n"
           "                    (default 10001); the devices reply to it\n"
           "  --mac MAC         ask only for the device with this MAC address: 12\n"
           "                    hexadecimal digits, or six pairs separated by ':' or '-'\n"
           "                    (the all-zero address names no device and is refused)\n"
           "  --quiet SECONDS   the search is complete once no reply has come for this\n"
           "                    long, counted from the request and then from the latest\n"
           "                    reply (default 1); 0: no quiet rule, a fixed wait of\n"
           "                    the whole --timeout, complete if its last second\n"
           "                    brought no reply\n"
           "  --timeout SECONDS the longest search (default 120)\n"
           "  --watch SECONDS   search again and again, one search every SECONDS (at\n"
           "                    least 1), until interrupted, and print a line when a\n"
           "                    device appears, changes or leaves (see Watching)\n"
           "  --json            print {\"complete\": ..., \"elapsed_ms\": ..., \"devices\":\n"
           "                    [...]} instead of a table; with --watch one JSON\n"
           "                    object per line\n"
           "  --csv             print the devices as CSV (RFC 4180): a header row of\n"
           "                    the JSON's field names, then one row per device\n"
           "  -v, --verbose     list on standard error the adapters and addresses\n"
           "                    searched; JSON adds them as \"adapters\"\n"
           "  -h, --help        print this text\n"
           "  --version         print the program's name and version\n"
           "\n"
           "SECONDS is a decimal number such as 0.5, at most 86400. With --mac the same\n"
           "rule holds: the search ends a quiet period after the device's last reply,\n"
           "or after the request when it does not answer.\n"
           "\n"
           "Replies to the three copies of a request are folded into one line per MAC\n"
           "address (devices without one: per stated IP address and name), with the\n"
           "number of replies; the lines are sorted by IP address. A device's text is\n"
           "UTF-8 when its bytes are valid UTF-8, else ISO 8859-1, one character per\n"
           "byte. JSON and CSV carry the characters; the table and the watch lines\n"
           "show them, but write controls as \\xNN, bidirectional controls as\n"
           "\\u{NNNN}, and \\ and \" as \\\\ and \\\"; the table cuts a text longer than\n"
           "40 characters, ending it with an ellipsis.\n"
           "JSON gives each device's replies and the time of its first reply after the\n"
           "request (first_report_ms), and the search's duration (elapsed_ms).\n"
           "\n"
           "How long a search takes: each device answers every copy of the request,\n"
           "and the library takes one waiting reply per adapter about every 120 ms, so\n"
           "N devices take about 3N / adapters x 120 ms, plus the quiet period (200\n"
           "devices on two adapters: about 37 s). When the search reaches --timeout\n"
           "without a quiet period, the tool says on standard error that the list\n"
           "may be incomplete, and JSON has \"complete\": false. Ctrl-C ends the\n"
           "search early, prints what was found (\"complete\": false), says so on\n"
           "standard error and exits with 130.\n"
           "\n"
           "Replies wait in a receive queue per adapter until the library takes them;\n"
           "replies beyond what the queue holds are lost. The queue holds about 960\n"
           "datagrams, what the library drains within the default --timeout; Linux\n"
           "grants it only where net.core.rmem_max is at least 400000 (sysctl -w\n"
           "net.core.rmem_max=400000). On Linux a search also waits until those\n"
           "queues are empty.\n"
           "\n"
           "Watching: with --watch each search ends by the rule above, and the next\n"
           "one starts SECONDS after the start of the one before (at once when that\n"
           "one took longer). At the end of each search the tool prints one line,\n"
           "beginning with the local time (YYYY-MM-DD HH:MM:SS),\n"
           "for each device that answered and was not known (+: in the first\n"
           "search, every device that answers), whose name, IP address, a value or\n"
           "a text differs from what it said before (~, with each changed field's\n"
           "old and new value), and that has not answered two searches in a row (-):\n"
           "  2026-12-25 21:05:09 + 00:1A:2B:3C:5E:10 198.18.2.30 \"Pump\" value6=7\n"
           "    value7=1 text8=\"P-1\" text9=\"Hall\" value16=0   (one line in the output)\n"
           "  2026-12-25 21:05:14 ~ 00:1A:2B:3C:5E:10 198.18.2.31 \"Pump\" ip 198.18.2.30\n"
           "    -> 198.18.2.31\n"
           "  2026-12-25 21:05:24 - 00:1A:2B:3C:5E:10 198.18.2.31 \"Pump\" no answer to 2\n"
           "    searches in a row\n"
           "Texts are quoted, escaped as in the table. With --json every line is\n"
           "one object: {\"time\": \"2026-12-25T20:05:09.250Z\" (RFC 3339, UTC),\n"
           "\"event\": \"appeared\", \"name\": ..., \"mac\": ..., ...,\n"
           "\"value16\": ...}; \"changed\" adds \"changed\": {\"ip\": {\"old\": ..., \"new\":\n"
           "...}, ...}; \"left\" gives the device's fields as last seen. A search cut\n"
           "short by --timeout, or one whose request could not be sent, counts as\n"
           "no miss for the devices it did not find. When a request cannot be sent\n"
           "(an adapter was removed) or the machine's adapters have changed, the tool\n"
           "says so on standard error and opens the network again with the adapters\n"
           "of the moment, so that new ones are searched too; when that fails, it\n"
           "says why, tries again every SECONDS and says when it succeeded. Ctrl-C\n"
           "or SIGTERM ends the watch; a search under way is dropped.\n"
           "\n"
           "Exit status: 0 when the search ran (also when no device answered); 1 when\n"
           "the network could not be used (for example the port is in use) or no\n"
           "adapter but loopback is up; 2 for a bad argument; 3 when the output\n"
           "could not be written (for example a full disk); 130 when Ctrl-C ended a\n"
           "single search. A watch ends with 0 when it is interrupted; it never\n"
           "gives up on the network, and ends with 3 when its output cannot be\n"
           "written (1 when Windows Sockets cannot be started).\n";
}

// Walks the bytes sequence by sequence and returns them unchanged if every one is valid UTF-8; the
// first that is not switches the whole text to the other reading. Either way the result is valid
// UTF-8, which the escaping and counting functions build on.
std::string DecodeText(const std::string &bytes)
{
    for (size_t at = 0; at < bytes.size();) {
        const size_t length = Utf8SequenceAt(bytes, at);
        if (length == 0) {
            // One byte that is not UTF-8 makes the whole text ISO 8859-1.
            std::string out;
            // Starts again at the first byte, so a sequence already found valid is now read byte
            // by byte: C3 A9 with a lone FF after it comes out as three characters, not two.
            for (unsigned char c : bytes) {
                if (c < 0x80) {
                    out += static_cast<char>(c);
                } else {
                    // The top two bits go into the lead and the lower six into the following byte:
                    // E9 becomes C3 A9.
                    out += static_cast<char>(0xC0 | (c >> 6));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                }
            }
            return out;
        }
        at += length;
    }
    return bytes;
}

// Expects text from DecodeText and is to be applied once: a second pass would escape the
// backslashes of the first, turning \x1B into \\x1B.
std::string TerminalText(const std::string &text)
{
    std::string out;
    for (const std::string &unit : TerminalUnits(text))
        out += unit;
    return out;
}

std::string JsonText(const std::string &text)
{
    std::string out = "\"";
    // The byte must be unsigned: as a negative char, any byte of a multi-byte character would pass
    // for a control in the test below. Such bytes go out unchanged, so the caller has to bring
    // UTF-8.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                // The escape takes six characters and its NUL, which fits the eight bytes.
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

size_t CharCount(const std::string &text)
{
    size_t count = 0;
    for (unsigned char c : text) {
        // Following bytes of a UTF-8 sequence have the top bits 10 and are not counted, so the
        // count is of code points, not of bytes: "\xE2\x80\xA6" counts as 1.
        if ((c & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

std::string CutText(const std::string &shown, size_t maxChars)
{
    // A maximum of 0 means no cut, and returning here also keeps maxChars - 1 below from wrapping
    // around to a huge number.
    if (CharCount(shown) <= maxChars || maxChars == 0)
        return shown;
    // The units of a shown text: an escape (a backslash and what follows
    // it, up to the next backslash or character that is not part of it)
    // or one character.
    std::vector<std::string> units;
    for (size_t at = 0; at < shown.size();) {
        size_t end = at + 1;
        if (shown[at] == '\\' && end < shown.size()) {
            // From the x on, three characters belong to the escape, the x and two digits; the
            // minimum stops at the end of a text that breaks off sooner.
            if (shown[end] == 'x')
                end = std::min(shown.size(), end + 3);
            else if (shown[end] == 'u' && shown.find('}', end) != std::string::npos)
                end = shown.find('}', end) + 1;
            else
                end += 1;
        } else {
            // Takes the following bytes along with their lead, so a cut cannot leave half a
            // character.
            while (end < shown.size() && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80)
                ++end;
        }
        units.push_back(shown.substr(at, end - at));
        at = end;
    }
    std::string out;
    size_t count = 0;
    for (const std::string &unit : units) {
        const size_t length = CharCount(unit);
        // One place stays free for the ellipsis. With maxChars 5, ab\x1Bcd has room for 4: a and b
        // make 2, the escape would make 6, so the result is "ab" and the ellipsis.
        if (count + length > maxChars - 1)
            break;
        out += unit;
        count += length;
    }
    // These three bytes are the ellipsis in UTF-8, one character for CharCount, so the result
    // never exceeds maxChars.
    return out + "\xE2\x80\xA6";
}

// Brings the accepted spellings to twelve uppercase digits without separators. *macText is written
// only on success, and on failure *error quotes the text as given, in its terminal form.
bool ParseMac(const std::string &text, std::string *macText, std::string *error)
{
    const std::string head = "invalid MAC address \"" + TerminalText(DecodeText(text)) + "\": ";
    std::string digits;
    bool formed = true;
    if (text.size() == 12) {
        digits = text;
    } else if (text.size() == 17 && (text[2] == ':' || text[2] == '-')) {
        // In a text of 17 characters the separators stand at 2, 5, 8, 11 and 14, the indexes that
        // leave 2 when divided by 3. Each must equal the first, so a mixture of colons and hyphens
        // is refused.
        for (size_t i = 0; i < text.size(); ++i) {
            if (i % 3 != 2)
                digits += text[i];
            else if (text[i] != text[2])
                formed = false;
        }
    } else {
        formed = false;
    }
    for (char &c : digits) {
        // formed can only go from true to false here, so one wrong character, or a wrong separator
        // found earlier, decides the outcome.
        formed = formed && IsHexDigit(c);
        c = UpperHex(c);
    }
    if (!formed) {
        *error = head + "expected 12 hexadecimal digits, such as 00A0B1C2D3E4, 00:A0:B1:C2:D3:E4 or 00-A0-B1-C2-D3-E4";
        return false;
    }
    // The library takes twelve zero digits for no MAC address at all, and
    // would ask every device.
    if (digits == "000000000000") {
        *error = head + "00:00:00:00:00:00 is no device's address; to search for every device, give no MAC address";
        return false;
    }
    *macText = digits;
    return true;
}

// Reads the words from left to right, splitting off or fetching a value before the name is acted
// on, and stops at the first error. The options start from their defaults on each call, and a
// repeated value option keeps the last value. After false they may be partly filled and only
// *error counts.
bool ParseArguments(const std::vector<std::string> &args, Options *options, std::string *error)
{
    *options = Options();
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        // Only long names are split, so "-v=1" stays whole and is refused as an unknown option.
        if (name.compare(0, 2, "--") == 0) {
            size_t equals = name.find('=');
            // The first equals sign divides, so a value may hold more of them. "--port=" has a
            // value, the empty one, which ParsePort refuses; it does not take the next word.
            if (equals != std::string::npos) {
                value = name.substr(equals + 1);
                name = name.substr(0, equals);
                hasValue = true;
            }
        }
        bool takesValue =
            name == "--port" || name == "--mac" || name == "--quiet" || name == "--timeout" || name == "--watch";
        if (!takesValue && hasValue) {
            *error = "option " + TerminalText(DecodeText(name)) + " takes no value";
            return false;
        }
        if (takesValue && !hasValue) {
            if (i + 1 >= args.size()) {
                *error = "option " + name + " needs a value";
                return false;
            }
            // The next word is taken whatever it looks like, so that "--quiet -1" gets the message
            // about negative numbers; "--port --json" is refused as a port for the same reason.
            // Advancing i keeps the value from being read as an option.
            value = args[++i];
        }

        if (name == "--help" || name == "-h") {
            // Parsing goes on, so a wrong argument after --help still makes the call fail.
            options->help = true;
        } else if (name == "--version") {
            options->version = true;
        } else if (name == "--json") {
            options->json = true;
        } else if (name == "--csv") {
            options->csv = true;
        } else if (name == "--verbose" || name == "-v") {
            options->verbose = true;
        } else if (name == "--port") {
            if (!ParsePort(value, &options->port)) {
                *error = "invalid port '" + TerminalText(DecodeText(value)) + "': expected a number from 1 to 65535";
                return false;
            }
        } else if (name == "--mac") {
            if (!ParseMac(value, &options->macText, error))
                return false;
        } else if (name == "--quiet") {
            if (!ParseSecondsOption(name, value, &options->quietSeconds, error))
                return false;
        } else if (name == "--timeout") {
            if (!ParseSecondsOption(name, value, &options->timeoutSeconds, error))
                return false;
        } else if (name == "--watch") {
            if (!ParseSecondsOption(name, value, &options->watchSeconds, error))
                return false;
            // ParseSecondsOption lets 0 through, which is a rule of its own for --quiet but no
            // interval for a watch. The check on --csv below takes a positive value as the sign of
            // a watch.
            if (options->watchSeconds < MinWatchSeconds) {
                *error = "invalid watch interval '" + TerminalText(DecodeText(value)) + "': at least " + SecondsText(MinWatchSeconds) + " second";
                return false;
            }
        } else if (!name.empty() && name[0] == '-') {
            *error = "unknown option '" + TerminalText(DecodeText(name)) + "'";
            return false;
        } else {
            *error = "unexpected argument '" + TerminalText(DecodeText(name)) + "'";
            return false;
        }
    }
    // Conflicts are checked after the loop, so the order of the options does not matter.
    if (options->json && options->csv) {
        *error = "options --json and --csv exclude each other";
        return false;
    }
    if (options->csv && options->watchSeconds > 0) {
        *error = "option --csv is for a single search, not for --watch";
        return false;
    }
    return true;
}

// Turns the seconds of the options into whole milliseconds: 0.5 and 120 become 500 and 120000,
// while a quiet period of 0.0004 would round to 0 and is raised to 1.
SearchRule SearchRule_From(const Options &options)
{
    // A positive quiet period shorter than a millisecond is one: 0 is the
    // fixed wait, another rule altogether.
    const int64_t quietMs = options.quietSeconds > 0 ? std::max<int64_t>(1, Milliseconds(options.quietSeconds)) : 0;
    return SearchRule{quietMs, Milliseconds(options.timeoutSeconds)};
}

// Times count from the request, and a negative lastReportMs means that no report has come.
// `queued` says that datagrams still wait, which holds off the quiet end but not the timeout, so a
// search cannot outlast timeoutMs because of them.
SearchState Search_State(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs, bool queued)
{
    // Quiet is tested first, so a search that meets both ends at once counts as quiet: with a
    // quiet period of 1000, a timeout of 5000 and the last report at 4000, the state at 5000 is
    // Quiet, not TimedOut.
    if (rule.quietMs > 0 && !queued && nowMs - QuietSince(lastReportMs) >= rule.quietMs)
        return SearchState::Quiet;
    if (nowMs >= rule.timeoutMs)
        return SearchState::TimedOut;
    return SearchState::Searching;
}

// How long the caller may wait before the state can change without a new report: until the nearer
// of the two ends. With a quiet period of 1000, a timeout of 120000 and the last report at 3500,
// the answer at 4200 is 300.
int64_t Search_WaitMs(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs, bool queued)
{
    if (Search_State(rule, nowMs, lastReportMs, queued) != SearchState::Searching)
        return 0;
    int64_t wait = rule.timeoutMs - nowMs;
    // While datagrams wait, the quiet end is no deadline and may already lie in the past, which
    // would make the wait negative.
    if (rule.quietMs > 0 && !queued)
        wait = std::min(wait, QuietSince(lastReportMs) + rule.quietMs - nowMs);
    return wait;
}

// Judges the ended search. Waiting datagrams may hold replies, so they rule completeness out,
// however the search ended.
bool Search_Complete(const SearchRule &rule, SearchState end, int64_t endMs, int64_t lastReportMs, bool queued)
{
    if (queued)
        return false;
    if (end == SearchState::Quiet)
        return true;
    // Without a quiet rule the search always runs to its timeout, so its last stretch is judged
    // instead. If DefaultQuietSeconds were 1, an end at 5000 would be complete with the last
    // report at 3900 and incomplete with it at 4200. With no report at all the stretch is the
    // whole search.
    return end == SearchState::TimedOut && rule.quietMs == 0 &&
           endMs - QuietSince(lastReportMs) >= Milliseconds(DefaultQuietSeconds);
}

// Looks through the list from its start for each report, so the entries stay in the order in which
// the devices first answered.
void DeviceList_Add(DeviceList *list, const DeviceReport &report, int64_t atMs)
{
    for (Device &device : list->devices) {
        if (SameDevice(device.report, report)) {
            // The newest values replace the old ones, while firstReportMs stays that of the first
            // report.
            device.report = report;
            ++device.replies;
            return;
        }
    }
    list->devices.push_back(Device{report, 1, atMs});
}

std::vector<Device> DeviceList_Sorted(const DeviceList &list)
{
    std::vector<Device> sorted = list.devices;
    // Addresses that do not parse go last, ordered by their text.
    auto key = [](const Device &device) {
        std::string ip = FieldText(device.report.ipText, sizeof device.report.ipText);
        uint32_t address = 0;
        bool valid = ParseIpv4(ip, &address);
        std::string mac(reinterpret_cast<const char *>(device.report.mac), 6);
        // False sorts before true, so !valid puts readable addresses first. An unreadable one
        // leaves address at 0, so its text decides. std::string compares bytes as unsigned, which
        // orders the MAC addresses by byte value.
        return std::make_tuple(!valid, address, ip, mac, FieldText(device.report.name, sizeof device.report.name));
    };
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&key](const Device &a, const Device &b) { return key(a) < key(b); });
    return sorted;
}

std::string FormatMac(const uint8_t mac[6])
{
    std::string out;
    for (int i = 0; i < 6; ++i) {
        if (i > 0)
            out += ':';
        out += Hex2(mac[i]);
    }
    return out;
}

// Builds all the cells first, since a column's width is known only once its longest cell is, and
// then pads and joins them line by line.
std::string FormatTable(const std::vector<Device> &devices)
{
    static const char *const headers[] = {"NAME", "MAC", "IP ADDRESS", "VALUE6", "VALUE7",
                                          "TEXT8", "TEXT9", "VALUE16", "REPLIES"};
    // One entry per header, in the same order; a new column needs its place in both arrays and in
    // the row built below.
    static const Align aligns[] = {Left, Left, Left, Right, Right, Left, Left, Right, Right};
    const size_t columns = sizeof headers / sizeof headers[0];

    std::vector<Row> rows;
    // The headers go in as the first row, so a column is never narrower than its title.
    rows.push_back(Row{std::vector<std::string>(headers, headers + columns)});
    for (const Device &device : devices) {
        const DeviceReport &r = device.report;
        rows.push_back(Row{{
            TableCell(FieldText(r.name, sizeof r.name)),
            FormatMac(r.mac),
            TableCell(FieldText(r.ipText, sizeof r.ipText)),
            std::to_string(r.groupValue6),
            std::to_string(r.groupValue7),
            TableCell(FieldText(r.groupText8, sizeof r.groupText8)),
            TableCell(FieldText(r.groupText9, sizeof r.groupText9)),
            std::to_string(r.groupValue16),
            std::to_string(device.replies),
        }});
    }

    std::vector<size_t> widths(columns, 0);
    for (const Row &row : rows) {
        for (size_t c = 0; c < columns; ++c)
            widths[c] = std::max(widths[c], CharCount(row.cells[c]));
    }

    std::string out;
    for (const Row &row : rows) {
        std::string line;
        for (size_t c = 0; c < columns; ++c) {
            const std::string &cell = row.cells[c];
            // The width is the largest count in the column, so this subtraction cannot go below
            // zero. Counting characters and not bytes keeps columns level when a name holds
            // multi-byte characters.
            std::string padding(widths[c] - CharCount(cell), ' ');
            if (c > 0)
                line += "  ";
            line += aligns[c] == Right ? padding + cell : cell + padding;
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    return out;
}

// The devices come out in the order given, so the caller sorts them first if the output is to be
// sorted.
std::string FormatJson(const std::vector<Device> &devices, const SearchSummary &summary,
                       const std::vector<AdapterAddress> *adapters)
{
    std::string out = std::string("{\"complete\": ") + (summary.complete ? "true" : "false") +
                      ", \"elapsed_ms\": " + std::to_string(summary.elapsedMs);
    // A null pointer leaves the key out altogether, while an empty list gives "adapters": [].
    if (adapters != nullptr) {
        out += ", \"adapters\": [";
        for (size_t i = 0; i < adapters->size(); ++i)
            out += std::string(i > 0 ? ", " : "") + "{\"name\": " + JsonString((*adapters)[i].adapter) +
                   ", \"address\": " + JsonString((*adapters)[i].address) + "}";
        out += "]";
    }
    out += ", \"devices\": [";
    // Without devices the array closes on the same line; otherwise each device gets a line of its
    // own.
    if (devices.empty())
        return out + "]}\n";
    out += "\n";
    for (size_t i = 0; i < devices.size(); ++i) {
        out += "  {" + JsonDeviceFields(devices[i].report) +
               ", \"replies\": " + std::to_string(devices[i].replies) +
               ", \"first_report_ms\": " + std::to_string(devices[i].firstReportMs) + "}";
        // JSON allows no comma after the last element.
        out += i + 1 < devices.size() ? ",\n" : "\n";
    }
    return out + "]}\n";
}

std::string FormatCsv(const std::vector<Device> &devices)
{
    // The names stand in the order in which the loop below writes the values, so a change to one
    // needs the same change to the other.
    std::string out = "name,mac,ip,value6,value7,text8,text9,value16,replies,first_report_ms\r\n";
    for (const Device &device : devices) {
        const DeviceReport &r = device.report;
        // Texts from the device pass through CsvField because they may hold a comma, a quote or a
        // line break; the numbers and the MAC address cannot.
        out += CsvField(DecodeText(FieldText(r.name, sizeof r.name))) + "," + FormatMac(r.mac) + "," +
               CsvField(DecodeText(FieldText(r.ipText, sizeof r.ipText))) + "," + std::to_string(r.groupValue6) +
               "," + std::to_string(r.groupValue7) + "," +
               CsvField(DecodeText(FieldText(r.groupText8, sizeof r.groupText8))) + "," +
               CsvField(DecodeText(FieldText(r.groupText9, sizeof r.groupText9))) + "," +
               std::to_string(r.groupValue16) + "," + std::to_string(device.replies) + "," +
               std::to_string(device.firstReportMs) + "\r\n";
    }
    return out;
}

std::string AdaptersSearchedText(const std::vector<AdapterAddress> &adapters)
{
    std::string out;
    for (const AdapterAddress &entry : adapters)
        out += "searching on adapter " + TerminalText(DecodeText(entry.adapter)) + " from " +
               TerminalText(DecodeText(entry.address)) + "\n";
    return out;
}

std::string NoAdapterText()
{
    return "no network adapter to search: none is up with an IPv4 address besides loopback and point-to-point links";
}

std::string InterruptedText() { return "interrupted: the search ended early, so the list may be incomplete"; }

// Prints the fields as they are and converts no time zone, so the caller must hand in local time
// here and UTC to UtcTimeText, which adds the Z regardless.
std::string LocalTimeText(const WallTime &t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

std::string UtcTimeText(const WallTime &t)
{
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.millisecond);
    return text;
}

std::vector<std::string> ChangedFields(const DeviceReport &before, const DeviceReport &now)
{
    const std::vector<ReportField> old = ReportFields(before);
    const std::vector<ReportField> current = ReportFields(now);
    std::vector<std::string> changed;
    for (size_t i = 0; i < old.size(); ++i) {
        // Both members can be compared for each kind, since the unused one is the same on both
        // sides.
        if (old[i].text != current[i].text || old[i].number != current[i].number)
            changed.push_back(old[i].name);
    }
    return changed;
}

// Brings the list up to date with one finished search and returns what changed: first the appeared
// and changed devices in the order of `found`, then those that left. With countMisses false,
// absent devices keep the miss count they had, so a search that proves nothing neither brings them
// closer to leaving nor clears earlier misses.
std::vector<WatchEvent> WatchList_Update(WatchList *list, const std::vector<Device> &found, bool countMisses)
{
    std::vector<WatchEvent> events;
    // seen[i] belongs to list->devices[i], so a device added to the list below adds its own entry
    // here too; otherwise it would have no mark in the second loop.
    std::vector<bool> seen(list->devices.size(), false);
    for (const Device &device : found) {
        size_t i = 0;
        while (i < list->devices.size() && !SameDevice(list->devices[i].report, device.report))
            ++i;
        if (i == list->devices.size()) {
            list->devices.push_back(WatchedDevice{device.report, 0});
            seen.push_back(true);
            events.push_back(WatchEvent{WatchEventKind::Appeared, device.report, device.report});
            continue;
        }
        WatchedDevice &known = list->devices[i];
        seen[i] = true;
        // Any answer starts the count afresh, so only searches missed in a row add up.
        known.misses = 0;
        if (!ChangedFields(known.report, device.report).empty())
            events.push_back(WatchEvent{WatchEventKind::Changed, device.report, known.report});
        // Stored after the comparison and the event, which both need the earlier report. It is
        // stored even without a change, so the next search compares with the latest answer.
        known.report = device.report;
    }
    std::vector<WatchedDevice> kept;
    for (size_t i = 0; i < list->devices.size(); ++i) {
        WatchedDevice &known = list->devices[i];
        // The order of the conditions matters: the count rises only for a device that was not seen
        // in a search that counts. With WatchMissesToLeave at 2, the first miss makes it 1 and
        // keeps the device; the second makes it 2 and drops it with an event.
        if (!seen[i] && countMisses && ++known.misses >= WatchMissesToLeave)
            events.push_back(WatchEvent{WatchEventKind::Left, known.report, known.report});
        else
            kept.push_back(known);
    }
    // Devices are dropped by building a second list, so the indexes shared with `seen` hold
    // throughout the loop.
    list->devices.swap(kept);
    return events;
}

// Each line starts with time, mark, MAC address, IP address and name. For a change these are the
// new values, with the old ones only in the list that follows.
std::string FormatWatchLine(const WatchEvent &event, const WallTime &local)
{
    const DeviceReport &r = event.report;
    const char *mark = event.kind == WatchEventKind::Appeared ? "+" : event.kind == WatchEventKind::Changed ? "~" : "-";
    std::string out = LocalTimeText(local) + " " + mark + " " + FormatMac(r.mac) + " " +
                      TableText(DecodeText(FieldText(r.ipText, sizeof r.ipText))) + " " +
                      QuotedText(DecodeText(FieldText(r.name, sizeof r.name)));
    const std::vector<ReportField> now = ReportFields(r);
    if (event.kind == WatchEventKind::Appeared) {
        for (const ReportField &field : now) {
            // The IP address and the name already stand at the front of the line.
            if (field.kind != FieldKind::Address && std::strcmp(field.name, "name") != 0)
                out += std::string(" ") + field.name + "=" + TableValue(field);
        }
    } else if (event.kind == WatchEventKind::Changed) {
        const std::vector<ReportField> old = ReportFields(event.previous);
        // A blank leads into the first change and a comma separates the later ones, as in: value6
        // 7 -> 8, value7 1 -> 2.
        const char *separator = " ";
        for (size_t i = 0; i < now.size(); ++i) {
            if (old[i].text == now[i].text && old[i].number == now[i].number)
                continue;
            out += std::string(separator) + now[i].name + " " + TableValue(old[i]) + " -> " + TableValue(now[i]);
            separator = ", ";
        }
    } else {
        out += " no answer to " + std::to_string(WatchMissesToLeave) + " searches in a row";
    }
    return out + "\n";
}

// One object on one line, ended by a line feed, so a reader can take the stream line by line; line
// breaks inside texts are escaped by JsonText.
std::string FormatWatchJson(const WatchEvent &event, const WallTime &utc)
{
    const char *name = event.kind == WatchEventKind::Appeared  ? "appeared"
                       : event.kind == WatchEventKind::Changed ? "changed"
                                                               : "left";
    std::string out = "{\"time\": \"" + UtcTimeText(utc) + "\", \"event\": \"" + name + "\", " +
                      JsonDeviceFields(event.report);
    if (event.kind == WatchEventKind::Changed) {
        const std::vector<ReportField> old = ReportFields(event.previous);
        const std::vector<ReportField> now = ReportFields(event.report);
        // Still being empty marks the first entry, which gets no comma before it.
        std::string changed;
        for (size_t i = 0; i < now.size(); ++i) {
            if (old[i].text == now[i].text && old[i].number == now[i].number)
                continue;
            changed += std::string(changed.empty() ? "" : ", ") + "\"" + now[i].name + "\": {\"old\": " +
                       JsonValue(old[i]) + ", \"new\": " + JsonValue(now[i]) + "}";
        }
        out += ", \"changed\": {" + changed + "}";
    }
    return out + "}\n";
}

bool SameAdapters(const std::vector<AdapterAddress> &before, const std::vector<AdapterAddress> &now)
{
    return AdapterKeys(before) == AdapterKeys(now);
}

// Meant for lists that SameAdapters has found different: at least one of the two parts then has
// content, where equal lists would leave the parentheses empty.
std::string AdaptersChangedText(const std::vector<AdapterAddress> &before, const std::vector<AdapterAddress> &now)
{
    // The same function gives both parts with the lists exchanged: what is now and was not before
    // was added, and the reverse was removed.
    const std::string added = AdaptersMissingIn(now, before);
    const std::string removed = AdaptersMissingIn(before, now);
    std::string what;
    if (!added.empty())
        what = "added " + added;
    if (!removed.empty())
        what += (what.empty() ? "" : "; ") + std::string("removed ") + removed;
    return "the network adapters changed (" + what + "): opening the network again";
}

std::string SendFailedText()
{
    return "a discovery request could not be sent (was an adapter removed?): opening the network again";
}

std::string WatchRetryText(const std::string &failure, double watchSeconds)
{
    return failure + "; trying again every " + SecondsText(watchSeconds) + " s";
}

std::string ProgressText(size_t deviceCount, uint64_t replyCount, int64_t elapsedMs)
{
    // Works in whole tenths and cuts the rest: 12345 ms gives 123 tenths and prints as 12.3. A
    // negative time counts as 0, so no minus sign reaches the line.
    const int64_t tenths = std::max<int64_t>(elapsedMs, 0) / 100;
    return "searching... " + std::to_string(deviceCount) + (deviceCount == 1 ? " device, " : " devices, ") +
           std::to_string(replyCount) + (replyCount == 1 ? " reply, " : " replies, ") + std::to_string(tenths / 10) +
           "." + std::to_string(tenths % 10) + " s";
}

std::string IncompleteText(const Options &options)
{
    // Suggests twice the timeout that fell short, but at least one second and at most what
    // ParseSecondsOption accepts: 120 leads to 240, and 0.3 leads to 1.
    const double longer = std::min(MaxTimeoutSeconds, std::max(2 * options.timeoutSeconds, 1.0));
    // Without a quiet rule the search is judged by the default quiet period.
    const double quiet = options.quietSeconds > 0 ? options.quietSeconds : DefaultQuietSeconds;
    return "warning: the search reached --timeout " + SecondsText(options.timeoutSeconds) +
           " s without a quiet period (" + SecondsText(quiet) +
           " s without replies), so the list may be incomplete; wait longer with a larger --timeout, such as "
           "--timeout " + SecondsText(longer) + " (a search takes about 3 x devices / adapters x 120 ms)";
}

// Picks the likeliest cause from the counts, with the most certain first: too many adapters for
// the library, then none at all, then the port, which is left as a probability because the counts
// cannot show it.
std::string CreateFailureText(uint16_t port, const AdapterCount *count)
{
    const std::string prefix = "cannot open the network on local UDP port " + std::to_string(port) + ": ";
    // Without counts neither cause can be ruled out, so the message names both.
    if (count == nullptr)
        return prefix + "the port may be in use (choose another with --port) or no network adapter is up";
    if (count->slots > MaxAdapters) {
        const std::string limit = "; the library serves at most " + std::to_string(MaxAdapters);
        // Equal numbers mean that the adapters alone pass the limit. Otherwise the addresses are
        // named too, since a count of adapters below the limit would not explain the failure.
        if (count->slots == count->adapters)
            return prefix + "this machine has " + std::to_string(count->adapters) +
                   " network adapters with IPv4 addresses" + limit;
        return prefix + "this machine has " + std::to_string(count->adapters) + " network adapters whose " +
               std::to_string(count->addresses) + " addresses take the room of " + std::to_string(count->slots) +
               " in the adapter list" + limit;
    }
    if (count->adapters == 0)
        return prefix + "no network adapter with an IPv4 address is up";
    return prefix + "the port is probably in use (choose another with --port)";
}

}  // namespace discover
