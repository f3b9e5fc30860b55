// What the project's own test builds export for the tests, which read it
// through ctypes: the module's namespace stays as users see it.
#include <cstddef>

#include "core/alloc.hpp"

#ifdef WEVRA_KEEP_FREED_BLOCKS
#define WEVRA_EXPORT extern "C" __attribute__((visibility("default")))

// The blocks of the module's own memory in use: the leak checks compare it
// from round to round, as the interpreter's allocators see none of them.
WEVRA_EXPORT std::size_t wevra_blocks_in_use() { return wevra::core::blocks_in_use(); }

// The address space the system would not unmap yet: the tests of its
// refusals see through it that the path they name was taken.
WEVRA_EXPORT std::size_t wevra_leftover_bytes() { return wevra::core::detail::heap.leftover_bytes; }
#endif
