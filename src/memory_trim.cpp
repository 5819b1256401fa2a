// jemalloc's settings for the server and the start-up check that they took effect.
#include "memory_trim.hpp"

#include <cstddef>

extern "C" {

// Read by jemalloc at its first allocation, before main. A background thread purges:
// dirty pages go back after about a second (dirty_decay_ms), at once with MADV_DONTNEED
// (muzzy_decay_ms 0: pages given back with MADV_FREE would stay in RSS until the kernel
// runs short of memory). The allocating threads never purge, so no I/O thread waits for
// it; more than a second of decay would leave a flood's memory resident past the
// bounds the isolation benchmark checks, less would make churning heaps fault pages in
// again.
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";

// jemalloc's control interface; null where another allocator serves (a weak reference).
int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

}  // extern "C"

namespace quelvant {

void startMemoryTrim() {
    if (mallctl == nullptr) return;
    bool on = false;
    std::size_t len = sizeof on;
    if (mallctl("background_thread", &on, &len, nullptr, 0) == 0 && on) return;
    on = true;
    mallctl("background_thread", nullptr, nullptr, &on, sizeof on);
}

}  // namespace quelvant
