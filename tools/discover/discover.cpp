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
    if (digits == 0 || points > 1)
        return false;
    *seconds = std::strtod(text.c_str(), nullptr);
    return true;
}

// A text field of a report: up to its NUL, never beyond its width.
std::string FieldText(const char *field, size_t width)
{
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

bool SameDevice(const DeviceReport &a, const DeviceReport &b)
{
    if (std::memcmp(a.mac, b.mac, 6) != 0)
        return false;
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
    return std::string{digits[value >> 4], digits[value & 0x0F]};
}

std::string TableText(const std::string &text)
{
    if (text.empty())
        return "-";
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else
            out += "\\x" + Hex2(c);
    }
    return out;
}

std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else
            out += "\\u00" + Hex2(c);
    }
    return out + "\"";
}

// Seconds as the command line takes them: "120", "0.5".
std::string SecondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

int64_t Milliseconds(double seconds) { return static_cast<int64_t>(seconds * 1000.0 + 0.5); }

// The quiet period runs from the request until the first report, then from
// the latest report.
int64_t QuietSince(int64_t lastReportMs) { return lastReportMs < 0 ? 0 : lastReportMs; }

// A --quiet, --timeout or --watch value: plain decimal seconds, at most a
// day.
bool ParseSecondsOption(const std::string &name, const std::string &value, double *seconds, std::string *error)
{
    const std::string what = name == "--quiet" ? "quiet period" : name == "--watch" ? "watch interval" : "timeout";
    if (!value.empty() && value[0] == '-') {
        *error = "invalid " + what + " '" + value + "': it must not be negative";
        return false;
    }
    if (!ParseSeconds(value, seconds)) {
        *error = "invalid " + what + " '" + value + "': expected a number of seconds, such as 3 or 0.5";
        return false;
    }
    if (*seconds > MaxTimeoutSeconds) {
        *error = "invalid " + what + " '" + value + "': at most 86400 seconds";
        return false;
    }
    return true;
}

struct Row {
    std::vector<std::string> cells;
};

// A text in double quotes: TableText's escapes, and \" for a quote.
std::string QuotedText(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '\\' || c == '"')
            out += std::string("\\") + static_cast<char>(c);
        else if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else
            out += "\\x" + Hex2(c);
    }
    return out + "\"";
}

// The fields of a report that a watch compares, in the order of the output.
enum class FieldKind { Text, Address, Number };

struct ReportField {
    const char *name;
    FieldKind kind;
    std::string text;  // Text and Address
    uint32_t number;   // Number
};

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

std::string TableValue(const ReportField &field)
{
    switch (field.kind) {
    case FieldKind::Number:
        return std::to_string(field.number);
    case FieldKind::Address:
        return TableText(field.text);
    case FieldKind::Text:
        break;
    }
    return QuotedText(field.text);
}

std::string JsonValue(const ReportField &field)
{
    return field.kind == FieldKind::Number ? std::to_string(field.number) : JsonString(field.text);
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

std::string AdapterKey(const AdapterAddress &entry) { return entry.adapter + '\0' + entry.address; }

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
            others.erase(match);
            continue;
        }
        const size_t i = static_cast<size_t>(std::find(names.begin(), names.end(), entry.adapter) - names.begin());
        if (i == names.size()) {
            names.push_back(entry.adapter);
            addresses.push_back("");
        }
        addresses[i] += " " + TableText(entry.address);
    }
    std::string out;
    for (size_t i = 0; i < names.size(); ++i)
        out += (i > 0 ? ", " : "") + TableText(names[i]) + addresses[i];
    return out;
}

enum Align { Left, Right };

}  // namespace

std::string UsageText()
{
    return "Usage: varnholt-discover [--port N] [--mac AABBCCDDEEFF] [--quiet SECONDS]\n"
           "                         [--timeout SECONDS] [--watch SECONDS] [--json]\n"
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
           "  -h, --help        print this text\n"
           "  --version         print the program's name and version\n"
           "\n"
           "SECONDS is a decimal number such as 0.5, at most 86400. With --mac the same\n"
           "rule holds: the search ends a quiet period after the device's last reply,\n"
           "or after the request when it does not answer.\n"
           "\n"
           "Replies to the three copies of a request are folded into one line per MAC\n"
           "address (devices without one: per stated IP address and name), with the\n"
           "number of replies; the lines are sorted by IP address. Bytes of texts that\n"
           "are not printable ASCII are shown as \\xNN in the table and as \\u00XX in JSON.\n"
           "JSON gives each device's replies and the time of its first reply after the\n"
           "request (first_report_ms), and the search's duration (elapsed_ms).\n"
           "\n"
           "How long a search takes: each device answers every copy of the request,\n"
           "and the library takes one waiting reply per adapter about every 120 ms, so\n"
           "N devices take about 3N / adapters x 120 ms, plus the quiet period (200\n"
           "devices on two adapters: about 37 s). When the search reaches --timeout\n"
           "without a quiet period, the tool says on standard error that the list\n"
           "may be incomplete, and JSON has \"complete\": false. Ctrl-C ends the\n"
           "search early and prints what was found (\"complete\": false).\n"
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
           "one took longer). At the end of each search the tool prints one line\n"
           "for each device that answered and was not known (+: in the first\n"
           "search, every device that answers), whose name, IP address, a value or\n"
           "a text differs from what it said before (~, with each changed field's\n"
           "old and new value), and that has not answered two searches in a row (-):\n"
           "  + 00:1A:2B:3C:5E:10 198.18.2.30 \"Pump\" value6=7 value7=1 text8=\"P-1\"\n"
           "    text9=\"Hall\" value16=0          (one line in the output)\n"
           "  ~ 00:1A:2B:3C:5E:10 198.18.2.31 \"Pump\" ip 198.18.2.30 -> 198.18.2.31\n"
           "  - 00:1A:2B:3C:5E:10 198.18.2.31 \"Pump\" no answer to 2 searches in a row\n"
           "Texts are quoted, with \\\", \\\\ and \\xNN escapes. With --json every line is\n"
           "one object: {\"event\": \"appeared\", \"name\": ..., \"mac\": ..., ...,\n"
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
           "Exit status: 0 when the search ran (also when no device answered), 1 when\n"
           "the network could not be used (for example the port is in use), 2 for a\n"
           "bad argument. A watch ends with 0 when it is interrupted; it never gives\n"
           "up on the network, and ends with 1 only when its output cannot be\n"
           "written (or Windows Sockets cannot be started).\n";
}

bool NormaliseMac(const std::string &text, std::string *macText)
{
    std::string digits;
    if (text.size() == 12) {
        digits = text;
    } else if (text.size() == 17) {
        char separator = text[2];
        if (separator != ':' && separator != '-')
            return false;
        for (size_t i = 0; i < text.size(); ++i) {
            if (i % 3 == 2) {
                if (text[i] != separator)
                    return false;
            } else {
                digits += text[i];
            }
        }
    } else {
        return false;
    }
    for (char &c : digits) {
        if (!IsHexDigit(c))
            return false;
        c = UpperHex(c);
    }
    *macText = digits;
    return true;
}

bool ParseArguments(const std::vector<std::string> &args, Options *options, std::string *error)
{
    *options = Options();
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        if (name.compare(0, 2, "--") == 0) {
            size_t equals = name.find('=');
            if (equals != std::string::npos) {
                value = name.substr(equals + 1);
                name = name.substr(0, equals);
                hasValue = true;
            }
        }
        bool takesValue =
            name == "--port" || name == "--mac" || name == "--quiet" || name == "--timeout" || name == "--watch";
        if (!takesValue && hasValue) {
            *error = "option " + name + " takes no value";
            return false;
        }
        if (takesValue && !hasValue) {
            if (i + 1 >= args.size()) {
                *error = "option " + name + " needs a value";
                return false;
            }
            value = args[++i];
        }

        if (name == "--help" || name == "-h") {
            options->help = true;
        } else if (name == "--version") {
            options->version = true;
        } else if (name == "--json") {
            options->json = true;
        } else if (name == "--port") {
            if (!ParsePort(value, &options->port)) {
                *error = "invalid port '" + value + "': expected a number from 1 to 65535";
                return false;
            }
        } else if (name == "--mac") {
            if (!NormaliseMac(value, &options->macText)) {
                *error = "invalid MAC address '" + value +
                         "': expected 12 hexadecimal digits, such as 00A0B1C2D3E4 or 00:A0:B1:C2:D3:E4";
                return false;
            }
        } else if (name == "--quiet") {
            if (!ParseSecondsOption(name, value, &options->quietSeconds, error))
                return false;
        } else if (name == "--timeout") {
            if (!ParseSecondsOption(name, value, &options->timeoutSeconds, error))
                return false;
        } else if (name == "--watch") {
            if (!ParseSecondsOption(name, value, &options->watchSeconds, error))
                return false;
            if (options->watchSeconds < MinWatchSeconds) {
                *error = "invalid watch interval '" + value + "': at least " + SecondsText(MinWatchSeconds) + " second";
                return false;
            }
        } else if (!name.empty() && name[0] == '-') {
            *error = "unknown option '" + name + "'";
            return false;
        } else {
            *error = "unexpected argument '" + name + "'";
            return false;
        }
    }
    return true;
}

SearchRule SearchRule_From(const Options &options)
{
    // A positive quiet period shorter than a millisecond is one: 0 is the
    // fixed wait, another rule altogether.
    const int64_t quietMs = options.quietSeconds > 0 ? std::max<int64_t>(1, Milliseconds(options.quietSeconds)) : 0;
    return SearchRule{quietMs, Milliseconds(options.timeoutSeconds)};
}

SearchState Search_State(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs, bool queued)
{
    if (rule.quietMs > 0 && !queued && nowMs - QuietSince(lastReportMs) >= rule.quietMs)
        return SearchState::Quiet;
    if (nowMs >= rule.timeoutMs)
        return SearchState::TimedOut;
    return SearchState::Searching;
}

int64_t Search_WaitMs(const SearchRule &rule, int64_t nowMs, int64_t lastReportMs, bool queued)
{
    if (Search_State(rule, nowMs, lastReportMs, queued) != SearchState::Searching)
        return 0;
    int64_t wait = rule.timeoutMs - nowMs;
    if (rule.quietMs > 0 && !queued)
        wait = std::min(wait, QuietSince(lastReportMs) + rule.quietMs - nowMs);
    return wait;
}

bool Search_Complete(const SearchRule &rule, SearchState end, int64_t endMs, int64_t lastReportMs, bool queued)
{
    if (queued)
        return false;
    if (end == SearchState::Quiet)
        return true;
    return end == SearchState::TimedOut && rule.quietMs == 0 &&
           endMs - QuietSince(lastReportMs) >= Milliseconds(DefaultQuietSeconds);
}

void DeviceList_Add(DeviceList *list, const DeviceReport &report, int64_t atMs)
{
    for (Device &device : list->devices) {
        if (SameDevice(device.report, report)) {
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

std::string FormatTable(const std::vector<Device> &devices)
{
    static const char *const headers[] = {"NAME", "MAC", "IP ADDRESS", "VALUE6", "VALUE7",
                                          "TEXT8", "TEXT9", "VALUE16", "REPLIES"};
    static const Align aligns[] = {Left, Left, Left, Right, Right, Left, Left, Right, Right};
    const size_t columns = sizeof headers / sizeof headers[0];

    std::vector<Row> rows;
    rows.push_back(Row{std::vector<std::string>(headers, headers + columns)});
    for (const Device &device : devices) {
        const DeviceReport &r = device.report;
        rows.push_back(Row{{
            TableText(FieldText(r.name, sizeof r.name)),
            FormatMac(r.mac),
            TableText(FieldText(r.ipText, sizeof r.ipText)),
            std::to_string(r.groupValue6),
            std::to_string(r.groupValue7),
            TableText(FieldText(r.groupText8, sizeof r.groupText8)),
            TableText(FieldText(r.groupText9, sizeof r.groupText9)),
            std::to_string(r.groupValue16),
            std::to_string(device.replies),
        }});
    }

    std::vector<size_t> widths(columns, 0);
    for (const Row &row : rows) {
        for (size_t c = 0; c < columns; ++c)
            widths[c] = std::max(widths[c], row.cells[c].size());
    }

    std::string out;
    for (const Row &row : rows) {
        std::string line;
        for (size_t c = 0; c < columns; ++c) {
            const std::string &cell = row.cells[c];
            std::string padding(widths[c] - cell.size(), ' ');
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

std::string FormatJson(const std::vector<Device> &devices, const SearchSummary &summary)
{
    std::string out = std::string("{\"complete\": ") + (summary.complete ? "true" : "false") +
                      ", \"elapsed_ms\": " + std::to_string(summary.elapsedMs) + ", \"devices\": [";
    if (devices.empty())
        return out + "]}\n";
    out += "\n";
    for (size_t i = 0; i < devices.size(); ++i) {
        out += "  {" + JsonDeviceFields(devices[i].report) +
               ", \"replies\": " + std::to_string(devices[i].replies) +
               ", \"first_report_ms\": " + std::to_string(devices[i].firstReportMs) + "}";
        out += i + 1 < devices.size() ? ",\n" : "\n";
    }
    return out + "]}\n";
}

std::vector<std::string> ChangedFields(const DeviceReport &before, const DeviceReport &now)
{
    const std::vector<ReportField> old = ReportFields(before);
    const std::vector<ReportField> current = ReportFields(now);
    std::vector<std::string> changed;
    for (size_t i = 0; i < old.size(); ++i) {
        if (old[i].text != current[i].text || old[i].number != current[i].number)
            changed.push_back(old[i].name);
    }
    return changed;
}

std::vector<WatchEvent> WatchList_Update(WatchList *list, const std::vector<Device> &found, bool countMisses)
{
    std::vector<WatchEvent> events;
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
        known.misses = 0;
        if (!ChangedFields(known.report, device.report).empty())
            events.push_back(WatchEvent{WatchEventKind::Changed, device.report, known.report});
        known.report = device.report;
    }
    std::vector<WatchedDevice> kept;
    for (size_t i = 0; i < list->devices.size(); ++i) {
        WatchedDevice &known = list->devices[i];
        if (!seen[i] && countMisses && ++known.misses >= WatchMissesToLeave)
            events.push_back(WatchEvent{WatchEventKind::Left, known.report, known.report});
        else
            kept.push_back(known);
    }
    list->devices.swap(kept);
    return events;
}

std::string FormatWatchLine(const WatchEvent &event)
{
    const DeviceReport &r = event.report;
    const char *mark = event.kind == WatchEventKind::Appeared ? "+" : event.kind == WatchEventKind::Changed ? "~" : "-";
    std::string out = std::string(mark) + " " + FormatMac(r.mac) + " " +
                      TableText(FieldText(r.ipText, sizeof r.ipText)) + " " +
                      QuotedText(FieldText(r.name, sizeof r.name));
    const std::vector<ReportField> now = ReportFields(r);
    if (event.kind == WatchEventKind::Appeared) {
        for (const ReportField &field : now) {
            if (field.kind != FieldKind::Address && std::strcmp(field.name, "name") != 0)
                out += std::string(" ") + field.name + "=" + TableValue(field);
        }
    } else if (event.kind == WatchEventKind::Changed) {
        const std::vector<ReportField> old = ReportFields(event.previous);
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

std::string FormatWatchJson(const WatchEvent &event)
{
    const char *name = event.kind == WatchEventKind::Appeared  ? "appeared"
                       : event.kind == WatchEventKind::Changed ? "changed"
                                                               : "left";
    std::string out = std::string("{\"event\": \"") + name + "\", " + JsonDeviceFields(event.report);
    if (event.kind == WatchEventKind::Changed) {
        const std::vector<ReportField> old = ReportFields(event.previous);
        const std::vector<ReportField> now = ReportFields(event.report);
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

std::string AdaptersChangedText(const std::vector<AdapterAddress> &before, const std::vector<AdapterAddress> &now)
{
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
    const int64_t tenths = std::max<int64_t>(elapsedMs, 0) / 100;
    return "searching... " + std::to_string(deviceCount) + (deviceCount == 1 ? " device, " : " devices, ") +
           std::to_string(replyCount) + (replyCount == 1 ? " reply, " : " replies, ") + std::to_string(tenths / 10) +
           "." + std::to_string(tenths % 10) + " s";
}

std::string IncompleteText(const Options &options)
{
    const double longer = std::min(MaxTimeoutSeconds, std::max(2 * options.timeoutSeconds, 1.0));
    // Without a quiet rule the search is judged by the default quiet period.
    const double quiet = options.quietSeconds > 0 ? options.quietSeconds : DefaultQuietSeconds;
    return "warning: the search reached --timeout " + SecondsText(options.timeoutSeconds) +
           " s without a quiet period (" + SecondsText(quiet) +
           " s without replies), so the list may be incomplete; wait longer with a larger --timeout, such as "
           "--timeout " + SecondsText(longer) + " (a search takes about 3 x devices / adapters x 120 ms)";
}

std::string CreateFailureText(uint16_t port, const AdapterCount *count)
{
    const std::string prefix = "cannot open the network on local UDP port " + std::to_string(port) + ": ";
    if (count == nullptr)
        return prefix + "the port may be in use (choose another with --port) or no network adapter is up";
    if (count->slots > MaxAdapters) {
        const std::string limit = "; the library serves at most " + std::to_string(MaxAdapters);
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
