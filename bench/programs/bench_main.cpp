/*
 * Reads a command line through the caller's option table, then lets the program go on only if the
 * namespace check passes. Values are stored through the table's pointers as they are parsed, so an
 * option not given keeps the caller's default and a repeated one takes its last value. An error
 * stops parsing, but values stored before it remain.
 */
#include "bench_main.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "probe.h"

namespace {

const BenchOption *Find(const char *name, const BenchOption *options, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(options[i].name, name) == 0)
            return &options[i];
    return nullptr;
}

bool Parse(const char *program, int argc, char **argv, const BenchOption *options, size_t count)
{
    for (int i = 1; i < argc; ++i) {
        const BenchOption *option = Find(argv[i], options, count);
        if (option == nullptr) {
            std::fprintf(stderr, "%s: unknown option %s\n", program, argv[i]);
            return false;
        }
        if (option->flag != nullptr) {
            *option->flag = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value\n", program, argv[i]);
            return false;
        }
        const char *text = argv[++i];
        char *end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old error would
        // reject a good number.
        errno = 0;
        const long long value = std::strtoll(text, &end, 10);
        // Refuses text without digits, trailing characters as in "5x", overflow, and numbers
        // outside low to high, both ends included.
        if (end == text || *end != '\0' || errno != 0 || value < option->low || value > option->high) {
            std::fprintf(stderr, "%s: %s takes %lld to %lld, not %s\n", program, option->name, option->low,
                         option->high, text);
            return false;
        }
        *option->value = value;
    }
    return true;
}

}  // namespace

int Bench_Start(const char *program, int argc, char **argv, const BenchOption *options, size_t count)
{
    if (!Parse(program, argc, argv, options, count))
        return 2;
    std::string why;
    if (!LabGuard_InTestNamespace(&why)) {
        std::fprintf(stderr, "%s: refused: %s\n", program, why.c_str());
        return 77;
    }
    ProbeNet_Install();
    return -1;
}
