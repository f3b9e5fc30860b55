#include "alloc.hpp"

#include <cstdlib>

namespace wevra::core {

namespace detail {
MemoryHooks hooks = {std::malloc, std::free};
#ifdef WEVRA_KEEP_FREED_BLOCKS
FreeLists freed;
#endif
}  // namespace detail

void set_memory_hooks(MemoryHooks hooks) noexcept { detail::hooks = hooks; }

}  // namespace wevra::core
