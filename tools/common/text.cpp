/*
 * Turns raw bytes into text fit for a terminal. FieldText takes a text out of a fixed-width field,
 * DecodeText makes it valid UTF-8, TerminalText escapes what could steer or mislead the terminal,
 * and CutText shortens the result; it must come after TerminalText because it recognises that
 * function's escapes. JsonForTerminal does the escaping for finished JSON, in JSON's own notation.
 */
#include "text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// The length of the valid UTF-8 sequence at text[at], 0 when none starts
// there: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t Utf8SequenceAt(const std::string &text, size_t at)
{
    // Past the end a byte reads as 0, which is no continuation byte, so a sequence cut off by the
    // end fails without a check of its own.
    auto byte = [&text](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    auto follows = [&byte](size_t i, unsigned low, unsigned high) { return byte(i) >= low && byte(i) <= high; };
    const unsigned lead = byte(at);
    if (lead < 0x80)
        return 1;
    // C0 and C1 could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF)
        return follows(at + 1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would be a
        // surrogate.
        const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned high = lead == 0xED ? 0x9F : 0xBF;
        return follows(at + 1, low, high) && follows(at + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // F0 needs 90 or more to reach U+10000, and F4 8F is the last prefix within U+10FFFF.
        const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
        return follows(at + 1, low, high) && follows(at + 2, 0x80, 0xBF) && follows(at + 3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// The code point of the valid sequence of `length` bytes at text[at].
uint32_t CodePointAt(const std::string &text, size_t at, size_t length)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (length == 1)
        return lead;
    // The mask leaves the lead byte's own bits: 1F, 0F or 07 for lengths 2, 3 and 4. E2 80 A6
    // gives 2, then 80, then 2026 (hex).
    uint32_t value = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i)
        value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return value;
}

// These characters change the direction of the text around them, so a line could read differently
// from what it holds.
bool IsBidiControl(uint32_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string DecodeText(const std::string &bytes)
{
    for (size_t at = 0; at < bytes.size();) {
        const size_t length = Utf8SequenceAt(bytes, at);
        if (length == 0) {
            // One byte that is not UTF-8 makes the whole text ISO 8859-1.
            std::string out;
            for (unsigned char c : bytes) {
                if (c < 0x80) {
                    out += static_cast<char>(c);
                } else {
                    // An ISO 8859-1 byte is its own code point and takes two bytes in UTF-8: E9
                    // becomes C3 A9.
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

std::string TerminalText(const std::string &text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t length = Utf8SequenceAt(text, at);
        if (length == 0)
            length = 1;  // not from DecodeText; shown as the byte it is
        const uint32_t c = length == 1 ? static_cast<unsigned char>(text[at]) : CodePointAt(text, at, length);
        char escape[16];
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
            // c is at most 9F here, so there are exactly two digits, as CutText expects.
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
            out += escape;
        } else if (IsBidiControl(c)) {
            std::snprintf(escape, sizeof escape, "\\u{%04X}", static_cast<unsigned>(c));
            // Backslash and quote are escaped below, so an escape written here cannot be confused
            // with the same characters in the input.
            out += escape;
        } else if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

// The field need not end in a NUL: reading stops at width.
std::string FieldText(const char *field, size_t width)
{
    size_t length = 0;
    while (length < width && field[length] != '\0')
        ++length;
    return std::string(field, length);
}

size_t CharCount(const std::string &text)
{
    size_t count = 0;
    for (unsigned char c : text) {
        // Bytes of the form 10xxxxxx continue a character; all others start one.
        if ((c & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

// A maxChars of 0 means no limit. Escapes are kept whole, so the result can be shorter than
// allowed: "ab\x1Bcd" (8 characters) cut to 6 gives "ab" and the ellipsis.
std::string CutText(const std::string &shown, size_t maxChars)
{
    if (CharCount(shown) <= maxChars || maxChars == 0)
        return shown;
    // The units of a shown text: an escape (a backslash and what follows
    // it, up to the next backslash or character that is not part of it)
    // or one character.
    std::vector<std::string> units;
    for (size_t at = 0; at < shown.size();) {
        size_t end = at + 1;
        if (shown[at] == '\\' && end < shown.size()) {
            if (shown[end] == 'x')
                end = std::min(shown.size(), end + 3);
            else if (shown[end] == 'u' && shown.find('}', end) != std::string::npos)
                end = shown.find('}', end) + 1;
            else
                end += 1;
        } else {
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
        // One character is kept back for the ellipsis.
        if (count + length > maxChars - 1)
            break;
        out += unit;
        count += length;
    }
    return out + "\xE2\x80\xA6";
}

std::string JsonForTerminal(const std::string &json)
{
    std::string out;
    out.reserve(json.size());
    for (size_t at = 0; at < json.size();) {
        size_t length = Utf8SequenceAt(json, at);
        if (length == 0)
            length = 1;
        const uint32_t c = length == 1 ? static_cast<unsigned char>(json[at]) : CodePointAt(json, at, length);
        // Characters below 0x20 need no case: JSON allows them raw only as white space between
        // items. Those caught here can stand only inside strings, where the escape keeps the
        // value.
        if (c == 0x7F || (c >= 0x80 && c <= 0x9F) || IsBidiControl(c)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out.append(json, at, length);
        }
        at += length;
    }
    return out;
}
