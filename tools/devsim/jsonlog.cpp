/*
 * Writes a log with one JSON object per line and builds the JSON text for it. Callers collect
 * fields in a JsonObject and pass it to JsonLog_Write, which puts the time and the event name
 * first and adds the closing brace. The object's text is therefore unfinished by itself: one
 * opening character, then the fields. JsonLog_Open has to succeed before anything is written,
 * since a write without a file does nothing.
 */
#include "jsonlog.h"

#include <chrono>
#include <cmath>

namespace devsim {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Length(const std::string &s, size_t i)
{
    // The caller must pass an index inside the string. ASCII bytes give 0 here, and JsonString
    // deals with them before asking.
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4, cp = c & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop, which reads n - 1 bytes further on.
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (t & 0x3f);
    }
    // Overlong forms and surrogates show only in the decoded value: E0 80 AF decodes to 0x2F,
    // below 0x800, and is refused.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

}  // namespace

std::string JsonString(const std::string &s)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++i;
        } else if (c >= 0x20 && c < 0x7f) {
            out += char(c);
            ++i;
        } else if (c >= 0x80 && Utf8Length(s, i) > 0) {
            size_t n = Utf8Length(s, i);
            out.append(s, i, n);
            i += n;
        } else {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
        }
    }
    return out + "\"";
}

std::string HexText(const uint8_t *data, size_t length)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += hex[data[i] >> 4];
        out += hex[data[i] & 15];
    }
    return out;
}

void JsonObject::Key(const char *key)
{
    // Text longer than its single opening character already has a field, so a comma is due.
    // Repeated keys are not detected.
    if (text.size() > 1)
        text += ", ";
    text += JsonString(key);
    text += ": ";
}

// Returns the object itself, as the other adders do, so that calls can be chained.
JsonObject &JsonObject::Str(const char *key, const std::string &value)
{
    Key(key);
    text += JsonString(value);
    return *this;
}

JsonObject &JsonObject::Num(const char *key, double value)
{
    Key(key);
    char buf[64];
    // JSON has no form for NaN or infinity, so these become null.
    if (std::isfinite(value))
        std::snprintf(buf, sizeof buf, "%.6f", value);
    else
        std::snprintf(buf, sizeof buf, "null");
    text += buf;
    return *this;
}

JsonObject &JsonObject::Int(const char *key, long long value)
{
    Key(key);
    text += std::to_string(value);
    return *this;
}

JsonObject &JsonObject::Bool(const char *key, bool value)
{
    Key(key);
    text += value ? "true" : "false";
    return *this;
}

JsonObject &JsonObject::Null(const char *key)
{
    Key(key);
    text += "null";
    return *this;
}

JsonObject &JsonObject::Raw(const char *key, const std::string &json)
{
    Key(key);
    // Inserted without escaping, so `json` must already be a complete JSON value, such as the
    // result of JsonStringArray.
    text += json;
    return *this;
}

std::string JsonStringArray(const std::vector<std::string> &items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ", ";
        out += JsonString(items[i]);
    }
    return out + "]";
}

bool JsonLog_Open(JsonLog &log, const std::string &path)
{
    if (path == "-") {
        log.file = stdout;
        // Standard output is not owned, which keeps JsonLog_Close from closing it.
        log.owned = false;
        return true;
    }
    // Mode "w" empties an existing file.
    log.file = std::fopen(path.c_str(), "w");
    log.owned = log.file != nullptr;
    return log.file != nullptr;
}

void JsonLog_Write(JsonLog &log, const char *event, const JsonObject &fields)
{
    if (!log.file)
        return;
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
    char head[96];
    // The fraction is padded to six digits: 12000345 microseconds give 12.000345, where an
    // unpadded 345 would read as 12.345.
    std::snprintf(head, sizeof head, "{\"t\": %lld.%06lld, \"event\": ", us / 1000000, us % 1000000);
    std::string line = head + JsonString(event);
    // Skips the object's opening character, as the head has already written a brace.
    if (fields.text.size() > 1)
        line += ", " + fields.text.substr(1);
    line += "}\n";
    // The line goes out in one call and is flushed, so it does not wait in the stream's buffer for
    // later events.
    std::fwrite(line.data(), 1, line.size(), log.file);
    std::fflush(log.file);
}

void JsonLog_Close(JsonLog &log)
{
    if (log.file && log.owned)
        std::fclose(log.file);
    // Clearing the pointer makes a second close harmless and turns later writes into no-ops.
    log.file = nullptr;
    log.owned = false;
}

}  // namespace devsim
