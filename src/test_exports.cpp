// What the project's own test builds export for the tests, which read it
// through ctypes: the module's namespace stays as users see it.
#include <sys/mman.h>

#include <cstddef>

#include "core/alloc.hpp"

#ifdef WEVRA_KEEP_FREED_BLOCKS
#define WEVRA_EXPORT extern "C" __attribute__((visibility("default")))

// The blocks of the module's own memory in use: the leak checks compare it
// from round to round, as the interpreter's allocators see none of them.
WEVRA_EXPORT std::size_t wevra_blocks_in_use() { return wevra::core::blocks_in_use(); }

// The address space the system would not unmap yet, and all the address
// space the module's memory holds: the tests of the system's refusals see
// through them that the path they name was taken, and what is kept.
WEVRA_EXPORT std::size_t wevra_leftover_bytes() { return wevra::core::detail::heap.system.leftover_bytes; }
WEVRA_EXPORT std::size_t wevra_mapped_bytes() { return wevra::core::detail::heap.system.mapped; }

// The address space the module has mapped and unmapped since
// wevra_count_system_calls(), for the benchmarks of programs that live near
// a limit on it.
namespace {
using wevra::core::detail::system_calls;
wevra::core::detail::SystemCalls uncounted;
std::size_t mapped_total, unmapped_total;

void* counted_map(void* at, std::size_t bytes, int prot, int flags, int fd, off_t offset) {
    void* p = uncounted.map(at, bytes, prot, flags, fd, offset);
    if (p != MAP_FAILED) mapped_total += bytes;
    return p;
}
void* counted_remap(void* at, std::size_t bytes, std::size_t new_bytes, int flags, ...) {
    void* p = uncounted.remap(at, bytes, new_bytes, flags);
    if (p != MAP_FAILED) mapped_total += new_bytes, unmapped_total += bytes;
    return p;
}
int counted_unmap(void* at, std::size_t bytes) {
    const int r = uncounted.unmap(at, bytes);
    if (r == 0) unmapped_total += bytes;
    return r;
}
}  // namespace

WEVRA_EXPORT void wevra_count_system_calls() {
    if (system_calls.map == counted_map) return;
    uncounted = system_calls;
    system_calls = {counted_map, counted_remap, counted_unmap, uncounted.advise};
}
WEVRA_EXPORT std::size_t wevra_mapped_total() { return mapped_total; }
WEVRA_EXPORT std::size_t wevra_unmapped_total() { return unmapped_total; }
#endif
