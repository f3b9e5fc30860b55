// Numbers as decimal text, as the interpreter's str() writes them.
#pragma once

#include <cstddef>

#include "text.hpp"

namespace wevra::core {

// Writes the digits of `n`, after a '-' when it is negative, to `out`
// (room for 20) and returns how many bytes that took.
std::size_t write_decimal(long long n, char* out) noexcept;

// repr() of a finite float (which str() is): the shortest digits that read
// back as the same value, in the interpreter's layout: fixed notation for
// decimal exponents from -4 to 16 with ".0" after an integral value,
// otherwise d.ddde+XX.  Writes to `out` (32 bytes) and returns the length;
// 0 for inf and nan.
std::size_t write_float(double value, char* out) noexcept;

// The `n` bytes of a number written just now at `s` as text of the model
// (HTML already: digits, signs, '.' and 'e' need no escaping); a short one
// taken a byte at a time (SmallText::fresh_image).
inline SmallText digits_text(const char* s, std::size_t n) {
    if (n > SmallText::kInline) return SmallText(std::string_view(s, n));
    return SmallText(SmallText::fresh_image(s, n), n);
}

// The digits of `n` as text of the model.
SmallText decimal_text(long long n);

}  // namespace wevra::core
