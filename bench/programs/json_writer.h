// One JSON object on one line, the form in which every bench program
// prints its results for bench/report.py. Keys are the programs' own
// (plain ASCII, nothing to escape); numbers keep the digits a program asks
// for, so that a line reads the same as before.
#ifndef VARNHOLT_BENCH_JSON_WRITER_H
#define VARNHOLT_BENCH_JSON_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class JsonLine {
public:
    JsonLine &Int(const char *key, long long value);
    JsonLine &Unsigned(const char *key, unsigned long long value);
    // `digits` after the point, as printf's %.*f.
    JsonLine &Real(const char *key, double value, int digits);
    JsonLine &Bool(const char *key, bool value);
    JsonLine &Ints(const char *key, const std::vector<long> &values);
    // Seconds and nanoseconds as one number with nine digits after the
    // point, exact where a double would round.
    JsonLine &Seconds(const char *key, long long seconds, long nanoseconds);

    // Writes the object and a newline, and flushes.
    void Print(std::FILE *out = stdout) const;

private:
    JsonLine &Value(const char *key, const std::string &json);
    std::string text_;
};

#endif
