// The simulator's log: one JSON object a line, flushed line by line so that
// a reader sees every event as soon as it happened, also after a kill.
#ifndef VARNHOLT_DEVSIM_JSONLOG_H
#define VARNHOLT_DEVSIM_JSONLOG_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace devsim {

// A JSON string literal of arbitrary bytes: valid UTF-8 passes, control
// characters and bytes that are not UTF-8 become \u00XX (their Latin-1
// reading), so the line always parses.
std::string JsonString(const std::string &bytes);
std::string HexText(const uint8_t *data, size_t length);

// Builds one object; keys are added in order.
struct JsonObject {
    std::string text = "{";

    JsonObject &Str(const char *key, const std::string &value);
    JsonObject &Num(const char *key, double value);
    JsonObject &Int(const char *key, long long value);
    JsonObject &Bool(const char *key, bool value);
    JsonObject &Null(const char *key);
    JsonObject &Raw(const char *key, const std::string &json);  // value already JSON
    std::string Close() const { return text + "}"; }

private:
    void Key(const char *key);
};

std::string JsonStringArray(const std::vector<std::string> &items);

struct JsonLog {
    FILE *file = nullptr;
    bool owned = false;
};

bool JsonLog_Open(JsonLog &log, const std::string &path);  // "-" is standard output
// Writes {"t": seconds since the epoch, "event": event, ...rest of object}.
void JsonLog_Write(JsonLog &log, const char *event, const JsonObject &fields);
void JsonLog_Close(JsonLog &log);

}  // namespace devsim

#endif
