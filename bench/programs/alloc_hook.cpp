/*
 * Replaces the allocation functions for the whole process: each wrapper adds to one shared atomic
 * counter and then calls glibc's internal function. Calling the public name there instead would
 * re-enter the wrapper without end. The count rises before the attempt, so a request that fails
 * for lack of memory is counted too. In a sanitizer build the wrappers are left out and the
 * counter stays at zero.
 */
#include "alloc_hook.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARNHOLT_BENCH_NO_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VARNHOLT_BENCH_NO_HOOK 1
#endif
#endif

namespace {
// Relaxed: a count, read after the measured code has been joined or while
// it is known to be idle.
std::atomic<uint64_t> allocations{0};

inline void Counted() { allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

uint64_t AllocHook_Count() { return allocations.load(std::memory_order_relaxed); }

#ifdef VARNHOLT_BENCH_NO_HOOK

bool AllocHook_Available() { return false; }

#else

bool AllocHook_Available() { return true; }

// glibc's own entry points, which its public ones are aliases of.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);

void *malloc(size_t size)
{
    Counted();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    Counted();
    return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size)
{
    // One per call, even when the block only shrinks or stays in place.
    Counted();
    return __libc_realloc(block, size);
}

void free(void *block) { __libc_free(block); }

void *memalign(size_t alignment, size_t size)
{
    Counted();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    Counted();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **result, size_t alignment, size_t size)
{
    // The alignment must be a power of two no smaller than a pointer: 24 & 23 is 16, so 24 is
    // refused, uncounted and with *result untouched.
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    Counted();
    void *block = __libc_memalign(alignment, size);
    if (block == nullptr)
        return ENOMEM;
    *result = block;
    return 0;
}
}  // extern "C"

#endif
