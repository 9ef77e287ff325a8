/*
 * Turns key=value descriptions into Device records, one from a string or many from a file.
 * ParseDevice splits the text, converts and range-checks each pair, fills in what was not given,
 * and ends by encoding a trial reply. ParseDeviceFile runs it on each line that is neither blank
 * nor a comment and puts the path and line number before its message. Failure is a false return
 * with a message, and the output may then be partly filled, so use it only after true.
 */
#include "config.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>

#include "ipv4.h"
#include "mac.h"

namespace devsim {

namespace {

// Splits a description into key=value pairs. A value is either bare (up to
// the next blank) or in double quotes; both know the escapes \\ \" \n \t
// and \xHH, so a value can carry any byte, NUL included.
bool Tokenize(const std::string &s, std::vector<std::pair<std::string, std::string>> &out, std::string &error)
{
    size_t i = 0;
    const size_t n = s.size();
    while (true) {
        while (i < n && std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
        if (i == n)
            return true;
        size_t keyStart = i;
        while (i < n && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
        std::string key = s.substr(keyStart, i - keyStart);
        // A key ends at a blank or at '=', so blanks around '=' are an error. An empty key, as in
        // "=x", passes here and is refused by ParseDevice as unknown.
        if (i == n || s[i] != '=') {
            error = "expected key=value, found \"" + key + "\"";
            return false;
        }
        ++i;
        // A quote opens a quoted value only directly after '='. Further on in a bare value it is
        // an ordinary character.
        bool quoted = i < n && s[i] == '"';
        if (quoted)
            ++i;
        std::string value;
        // A bare value may end with the text and so counts as closed from the start. A quoted one
        // must meet its closing quote. "name=" gives an empty value.
        bool closed = !quoted;
        while (i < n) {
            char c = s[i];
            if (quoted && c == '"') {
                ++i;
                closed = true;
                break;
            }
            if (!quoted && std::isspace(static_cast<unsigned char>(c)))
                break;
            // Each escape is consumed whole, so \" adds a quote without closing the value. A blank
            // cannot be escaped with a backslash; it needs quotes or \x20.
            if (c == '\\') {
                if (i + 1 >= n) {
                    error = "a lone backslash ends the value of " + key;
                    return false;
                }
                char e = s[i + 1];
                // Steps over the backslash and the letter, so for \x the index now stands on the
                // first digit.
                i += 2;
                switch (e) {
                case '\\': value += '\\'; break;
                case '"': value += '"'; break;
                case 'n': value += '\n'; break;
                case 't': value += '\t'; break;
                case 'x': {
                    int hi = i < n ? HexDigitValue(s[i]) : -1;
                    int lo = i + 1 < n ? HexDigitValue(s[i + 1]) : -1;
                    if (hi < 0 || lo < 0) {
                        error = "\\x needs two hexadecimal digits in the value of " + key;
                        return false;
                    }
                    // For \x41 the digits are 4 and 1, giving 65, the letter A.
                    value += char(hi * 16 + lo);
                    i += 2;
                    break;
                }
                default:
                    error = std::string("unknown escape \\") + e + " in the value of " + key;
                    return false;
                }
                continue;
            }
            value += c;
            ++i;
        }
        if (!closed) {
            error = "unterminated quote in the value of " + key;
            return false;
        }
        out.emplace_back(key, value);
    }
}

// Keeps the order given and allows repeats, since the reply is written field by field from this
// list. Items are compared exactly, so a blank after a comma is refused.
bool ParseFields(const std::string &text, std::vector<Field> &fields)
{
    static const std::pair<const char *, Field> names[] = {
        {"name", Field::Name}, {"mac", Field::Mac}, {"ip", Field::Ip},
        {"group", Field::Group}, {"value5", Field::Value5},
    };
    fields.clear();
    size_t start = 0;
    // The comparison includes the end of the text, so an empty text or a trailing comma yields one
    // more, empty item, which matches no name and fails.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool known = false;
        for (const auto &n : names)
            if (item == n.first) {
                fields.push_back(n.second);
                known = true;
            }
        if (!known)
            return false;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

bool ParseGroup(const std::string &text, std::vector<uint8_t> &order)
{
    order.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        unsigned long long v;
        // Only the sub-fields that EncodeGroup can write are let through, as it silently leaves
        // out others. ParseUnsigned refuses an empty item, so a trailing comma fails here too.
        if (!ParseUnsigned(item, 255, v) || (v != 6 && v != 7 && v != 8 && v != 9 && v != 16))
            return false;
        order.push_back(uint8_t(v));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

}  // namespace

bool ParseUnsigned(const std::string &text, unsigned long long max, unsigned long long &value)
{
    // strtoull would skip leading blanks and accept a sign, turning "-1" into the largest value,
    // so these are refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char *end = nullptr;
    // Base 0 takes the base from the prefix: "0x1F" is 31 and "010" is 8.
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // errno reports overflow and a character left at end reports trailing text, as in "12ab". The
    // caller's value is written only after these checks.
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > max)
        return false;
    value = v;
    return true;
}

bool ParseMac(const std::string &text, uint8_t mac[6]) { return MacFromText(text, mac); }

// The leading :: selects the global function. Without it the name would resolve to this function,
// which would call itself without end.
std::string MacText(const uint8_t mac[6]) { return ::MacText(mac); }

bool ParseIpv4(const std::string &text, uint32_t &address) { return Ipv4FromText(text, &address); }

std::string Ipv4Text(uint32_t address) { return ::Ipv4Text(address); }

bool ParseDevice(const std::string &description, const DeviceDefaults &defaults, Device &d, std::string &error)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!Tokenize(description, pairs, error))
        return false;
    // Clears what the caller's object held before. The defaults go in ahead of the keys, so
    // answer= and delay= override them.
    d = Device();
    d.answer = defaults.answer;
    d.delayMs = defaults.delayMs;
    bool haveMac = false, haveIp = false, haveStated = false, haveFields = false;
    std::set<std::string> seen;
    for (const auto &kv : pairs) {
        const std::string &k = kv.first;
        const std::string &v = kv.second;
        unsigned long long n = 0;
        // A repeated key is an error rather than a silent win for the last value.
        if (!seen.insert(k).second) {
            error = "key " + k + " given twice";
            return false;
        }
        // Sets the message and returns false, so a branch can report and leave in one statement.
        auto bad = [&](const char *what) {
            error = "bad value for " + k + " (" + what + "): \"" + v + "\"";
            return false;
        };
        if (k == "name") {
            // A field's length is a single byte, and PutField would cut a longer value without a
            // message.
            if (v.size() > 255)
                return bad("at most 255 bytes");
            d.name = v;
        } else if (k == "mac") {
            if (!ParseMac(v, d.mac))
                return bad("12 hexadecimal digits, optionally as AA:BB:CC:DD:EE:FF");
            haveMac = true;
        } else if (k == "ip") {
            if (!ParseIpv4(v, d.address) || d.address == 0 || d.address == 0xffffffffu)
                return bad("a unicast IPv4 address");
            haveIp = true;
        } else if (k == "stated-ip") {
            if (!ParseIpv4(v, d.statedAddress))
                return bad("an IPv4 address");
            haveStated = true;
        } else if (k == "port") {
            // Zero is refused because in a Device it stands for the listening port, which is
            // chosen by leaving the key out.
            if (!ParseUnsigned(v, 65535, n) || n == 0)
                return bad("1 to 65535");
            d.port = uint16_t(n);
        } else if (k == "type") {
            if (!ParseUnsigned(v, 255, n))
                return bad("0 to 255");
            d.packetType = uint8_t(n);
        } else if (k == "value6" || k == "value7") {
            if (!ParseUnsigned(v, 65535, n))
                return bad("0 to 65535");
            (k == "value6" ? d.value6 : d.value7) = uint16_t(n);
        } else if (k == "value16" || k == "value5") {
            if (!ParseUnsigned(v, 0xffffffffull, n))
                return bad("0 to 4294967295");
            if (k == "value16") {
                d.value16 = uint32_t(n);
            } else {
                d.value5 = uint32_t(n);
                // Records that the key was given, as 0 is a valid value. It only decides the
                // default field list: a "fields" list naming value5 sends it either way.
                d.hasValue5 = true;
            }
        } else if (k == "text8" || k == "text9") {
            if (v.size() > 255)
                return bad("at most 255 bytes");
            (k == "text8" ? d.text8 : d.text9) = v;
        } else if (k == "fields") {
            if (!ParseFields(v, d.fields))
                return bad("a comma list of name, mac, ip, group, value5");
            haveFields = true;
        } else if (k == "group") {
            if (!ParseGroup(v, d.group))
                return bad("a comma list of 6, 7, 8, 9, 16");
        } else if (k == "pad") {
            // Zero is accepted and means no padding.
            if (!ParseUnsigned(v, 1400, n))
                return bad("a total length of at most 1400 bytes");
            d.pad = int(n);
        } else if (k == "malformed") {
            if (!MalformedFromName(v, d.malformed))
                return bad("a kind that --list-kinds prints");
        } else if (k == "answer") {
            if (v == "each")
                d.answer = AnswerMode::Each;
            else if (v == "first")
                d.answer = AnswerMode::First;
            else
                return bad("each or first");
        } else if (k == "delay") {
            if (!ParseUnsigned(v, 60000, n))
                return bad("0 to 60000 milliseconds");
            d.delayMs = int(n);
        } else if (k == "match") {
            if (v == "own")
                d.matchAny = false;
            else if (v == "any")
                d.matchAny = true;
            else
                return bad("own or any");
        } else if (k == "iface") {
            if (v.empty() || v.size() > 15)
                return bad("an interface name");
            d.iface = v;
        } else {
            error = "unknown key " + k;
            return false;
        }
    }
    if (!haveMac) {
        error = "mac is required";
        return false;
    }
    if (!haveIp) {
        error = "ip is required";
        return false;
    }
    if (!haveStated)
        d.statedAddress = d.address;
    if (!haveFields) {
        d.fields = {Field::Name, Field::Mac, Field::Ip, Field::Group};
        if (d.hasValue5)
            d.fields.push_back(Field::Value5);
    }
    // ParseGroup refuses an empty list, so an empty group here means that the key was not given.
    if (d.group.empty())
        d.group = {6, 7, 8, 9, 16};
    // Encoding once now turns an unreachable pad into a configuration error.
    std::vector<uint8_t> probe;
    // Any transaction number will do, as it does not affect the length. With a one-byte name and
    // otherwise default values the reply has 42 bytes: pad=43 and pad=44 fail, pad=45 works.
    if (!EncodeReply(d, 0, probe, error))
        return false;
    return true;
}

// Appends to the list without clearing it, so several files can be read into one. On failure the
// devices from the lines before the bad one stay in it.
bool ParseDeviceFile(const std::string &path, const DeviceDefaults &defaults, std::vector<Device> &devices,
                     std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (number > 100000) {
            error = path + ": too many lines";
            return false;
        }
        // '#' marks a comment only as the first character that is not blank. Later in a line it
        // belongs to a key or value.
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        Device d;
        std::string message;
        if (!ParseDevice(line, defaults, d, message)) {
            error = path + ":" + std::to_string(number) + ": " + message;
            return false;
        }
        devices.push_back(d);
    }
    return true;
}

}  // namespace devsim
