// Lists owned by the model: on the model's memory (alloc.hpp), as its texts are,
// so that they are counted, given back and guarded with the rest of it.
#pragma once

#include <vector>

#include "alloc.hpp"

namespace wevra::core {

template <class T>
using Vector = std::vector<T, Allocator<T>>;

}  // namespace wevra::core
