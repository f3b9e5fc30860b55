#include "decimal.hpp"

#include <array>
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
    for (; v >= 10000; v /= 10000) n += 4;
    return v >= 1000 ? n + 3 : v >= 100 ? n + 2 : v >= 10 ? n + 1 : n;
}

}  // namespace

std::size_t write_decimal(long long n, char* out) noexcept {
    std::uint64_t v = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    const std::size_t size = (n < 0) + digits_of(v);
    char* p = out + size;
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

SmallText decimal_text(long long n) {
    char digits[20];
    const std::size_t size = write_decimal(n, digits);
    if (size > SmallText::kInline) return SmallText({digits, size});
    const SmallText::Image image = SmallText::fresh_image(digits, size);
    return SmallText(image, size);
}

}  // namespace wevra::core
