/*
 * Builds a JSON object as text. The typed methods format their value and pass it to Value, which
 * appends it to text_ and returns the object so that calls chain. The text stays without its
 * closing brace until Print adds one to a copy.
 */
#include "json_writer.h"

JsonLine &JsonLine::Value(const char *key, const std::string &json)
{
    // Empty text marks the first member, which brings the opening brace: Int("a", 1).Int("b", 2)
    // leaves {"a": 1, "b": 2 in text_.
    text_ += text_.empty() ? "{\"" : ", \"";
    text_ += key;
    text_ += "\": ";
    text_ += json;
    return *this;
}

JsonLine &JsonLine::Int(const char *key, long long value) { return Value(key, std::to_string(value)); }

JsonLine &JsonLine::Unsigned(const char *key, unsigned long long value) { return Value(key, std::to_string(value)); }

JsonLine &JsonLine::Real(const char *key, double value, int digits)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return Value(key, text);
}

JsonLine &JsonLine::Bool(const char *key, bool value) { return Value(key, value ? "true" : "false"); }

JsonLine &JsonLine::Ints(const char *key, const std::vector<long> &values)
{
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i)
        text += (i ? ", " : "") + std::to_string(values[i]);
    return Value(key, text + "]");
}

JsonLine &JsonLine::Seconds(const char *key, long long seconds, long nanoseconds)
{
    char text[64];
    // The padding keeps the place value: 5 s and 42 ns give 5.000000042. Nanoseconds must lie in 0
    // to 999999999.
    std::snprintf(text, sizeof text, "%lld.%09ld", seconds, nanoseconds);
    return Value(key, text);
}

void JsonLine::Print(std::FILE *out) const
{
    std::fputs(text_.empty() ? "{}" : (text_ + "}").c_str(), out);
    std::fputc('\n', out);
    // Without the flush a line sent to a pipe could sit in the buffer while the program sleeps.
    std::fflush(out);
}
