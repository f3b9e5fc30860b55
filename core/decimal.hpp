// Decimal digits of integers, as the interpreter's str() writes them.
#pragma once

#include <cstddef>

#include "text.hpp"

namespace wevra::core {

// Writes the digits of `n`, after a '-' when it is negative, to `out`
// (room for 20) and returns how many bytes that took.
std::size_t write_decimal(long long n, char* out) noexcept;

// The same as text of the model (HTML already: digits need no escaping).
SmallText decimal_text(long long n);

}  // namespace wevra::core
