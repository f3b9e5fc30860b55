#include "alloc.hpp"

#include <cstdlib>

namespace wevra::core {

namespace detail {
MemoryHooks hooks = {std::malloc, std::free};
}

void set_memory_hooks(MemoryHooks hooks) noexcept { detail::hooks = hooks; }

}  // namespace wevra::core
