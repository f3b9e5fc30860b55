/*
 * Formats integers and doubles as decimal text. Integers are written backwards from their end,
 * found by counting digits first, two digits at a time from a table. Floats take the shortest
 * round-trip digits from std::to_chars in scientific form, which are then laid out in fixed or
 * exponent notation.
 */
#include "decimal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace wevra::core {
namespace {

// "00" "01" ... "99": two digits at a time.
constexpr std::array<char, 200> kPairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[2 * i] = char('0' + i / 10);
        t[2 * i + 1] = char('0' + i % 10);
    }
    return t;
}();

unsigned digits_of(std::uint64_t v) noexcept {
    unsigned n = 1;
    // Four digits per division by 10000, then the rest: 12345 takes one step to n = 5, v = 1, and
    // returns 5.
    for (; v >= 10000; v /= 10000) n += 4;
    return v >= 1000 ? n + 3 : v >= 100 ? n + 2 : v >= 10 ? n + 1 : n;
}

}  // namespace

std::size_t write_decimal(long long n, char* out) noexcept {
    // Negating in unsigned arithmetic keeps the most negative value in range, where -n would
    // overflow.
    std::uint64_t v = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    const std::size_t size = (n < 0) + digits_of(v);
    char* p = out + size;
    // Fills from the end: 1234 writes "34", then "12".
    for (; v >= 100; v /= 100) {
        p -= 2;
        std::memcpy(p, kPairs.data() + 2 * (v % 100), 2);
    }
    if (v >= 10) {
        p -= 2;
        std::memcpy(p, kPairs.data() + 2 * v, 2);
    } else {
        *--p = static_cast<char>('0' + v);
    }
    if (n < 0) *--p = '-';
    return size;
}

std::size_t write_float(double value, char* out) noexcept {
    if (!std::isfinite(value)) return 0;
    char sci[32];  // "-d.dddddddddddddddde-308"
    const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char* p = sci;
    char* o = out;
    if (*p == '-') *o++ = *p++;
    char digits[17];
    std::size_t n = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int exponent = 0;
    // Skips the 'e' and a '+', which from_chars does not read: "e+05" gives 5, "e-05" gives -5.
    std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
    const int point = exponent + 1;  // digits before the decimal point
    auto put = [&](const char* s, std::size_t k) { o = std::copy(s, s + k, o); };
    // A point from -3 to 16 means an exponent from -4 to 15: 0.0001 has point -3 and prints as
    // 0.0001; 1e16 has point 17 and takes exponent form.
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            put("0.", 2);
            o = std::fill_n(o, -point, '0');
            put(digits, n);
        } else if (std::size_t(point) >= n) {
            put(digits, n);
            o = std::fill_n(o, std::size_t(point) - n, '0');
            put(".0", 2);
        } else {
            put(digits, std::size_t(point));
            *o++ = '.';
            put(digits + point, n - std::size_t(point));
        }
    } else {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            put(digits + 1, n - 1);
        }
        *o++ = 'e';
        *o++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        // The exponent always has at least two digits: 1e-5 prints as 1e-05.
        if (magnitude < 10) *o++ = '0';
        o += write_decimal(magnitude, o);
    }
    return static_cast<std::size_t>(o - out);
}

// 19 digits and a sign fill the 20 bytes.
SmallText decimal_text(long long n) {
    char digits[20];
    return digits_text(digits, write_decimal(n, digits));
}

}  // namespace wevra::core
