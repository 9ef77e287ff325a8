// Counts every heap allocation of the process: the benchmark programs
// replace the C library's allocator entry points (and so operator new, which
// calls malloc) with counting ones that forward to the C library. The
// library allocates only through malloc and calloc, so nothing escapes the
// count.
//
// Under the address and thread sanitizers, which bring allocators of their
// own, nothing is replaced and AllocHook_Available() is false.
#ifndef VARNHOLT_BENCH_ALLOC_HOOK_H
#define VARNHOLT_BENCH_ALLOC_HOOK_H

#include <cstdint>

// True when the counting allocator is in place.
bool AllocHook_Available();

// Allocations (malloc, calloc, realloc, the aligned forms; not free) made
// by every thread of the process since it started.
uint64_t AllocHook_Count();

#endif
