// Counts calls to malloc, calloc and realloc, in all and per thread, for bench/idle_window.sh:
// preloaded into the measured program, which finds the counters by name. Not for any other use.
#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* old, size_t size);

static __thread __attribute__((tls_model("initial-exec"))) unsigned long thread_calls;
static unsigned long all_calls;

static void count(void) {
    ++thread_calls;
    __atomic_add_fetch(&all_calls, 1, __ATOMIC_RELAXED);
}

void* malloc(size_t size) {
    count();
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}

void* realloc(void* old, size_t size) {
    count();
    return __libc_realloc(old, size);
}

unsigned long bench_alloc_calls_thread(void) { return thread_calls; }
unsigned long bench_alloc_calls_all(void) { return __atomic_load_n(&all_calls, __ATOMIC_RELAXED); }
