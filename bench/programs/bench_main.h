// The frame of the benchmark programs that drive the library over the real
// network layer in the lab: their numeric options from a table, the refusal
// to run outside a lab namespace, and the counting network layer installed
// before the first instance exists.
#ifndef VARNHOLT_BENCH_MAIN_H
#define VARNHOLT_BENCH_MAIN_H

#include <cstddef>
#include <random>

// One option: "--name VALUE" with VALUE a whole number from low to high,
// or, with flag set, "--name" alone.
struct BenchOption {
    const char *name;
    long long *value;
    long long low, high;
    bool *flag;
};

// Parses argv against the table, checks the namespace and installs the
// probe. Returns -1 when the program may go on, otherwise its exit status:
// 2 for a bad command line, 77 (skipped) outside a lab namespace.
int Bench_Start(const char *program, int argc, char **argv, const BenchOption *options, size_t count);

template <size_t N>
int Bench_Start(const char *program, int argc, char **argv, const BenchOption (&options)[N])
{
    return Bench_Start(program, argc, argv, options, N);
}

// Runs RUN(run, random) for each of `runs` runs, with one random source
// seeded afresh for the whole series; the status is 0 when every run gave 0.
template <typename Run>
int Bench_Runs(long long runs, Run run)
{
    std::random_device seed;
    std::mt19937 random(seed());
    int status = 0;
    for (int i = 0; i < runs; ++i)
        status |= run(i, random);
    return status;
}

#endif
