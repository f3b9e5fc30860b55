#include "escape.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace wevra::core {
namespace {

constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> t{};
    t['&'] = t['<'] = t['>'] = t['"'] = true;
    return t;
}();

// Bytes each character adds when escaped.
constexpr std::array<unsigned char, 256> kExtra = [] {
    std::array<unsigned char, 256> t{};
    t['&'] = 4;  // &amp;
    t['<'] = 3;  // &lt;
    t['>'] = 3;  // &gt;
    t['"'] = 5;  // &quot;
    return t;
}();

}  // namespace

// The four are two pairs one bit apart: '<' and '>' are the bytes that
// become '>' with bit 1 set, '"' and '&' those that become '&' with bit 2
// set.  So a block is tested with two comparisons.
std::size_t find_special(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i angle = _mm_set1_epi8(0x02), angles = _mm_set1_epi8('>');
    const __m128i amp = _mm_set1_epi8(0x04), amps = _mm_set1_epi8('&');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, angle), angles),
                                         _mm_cmpeq_epi8(_mm_or_si128(v, amp), amps));
        if (const int mask = _mm_movemask_epi8(hit)) return i + unsigned(__builtin_ctz(unsigned(mask)));
    }
#endif
    // Eight bytes at a time: a byte of x is zero where the text has one of
    // the four (the lowest flagged byte is exact).
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        const std::uint64_t a = (v | kOnes * 0x02) ^ (kOnes * '>');
        const std::uint64_t b = (v | kOnes * 0x04) ^ (kOnes * '&');
        const std::uint64_t zero = ((a - kOnes) & ~a & kHigh) | ((b - kOnes) & ~b & kHigh);
        if (zero) return i + unsigned(__builtin_ctzll(zero)) / 8;
    }
    for (; i < n; ++i)
        if (kSpecial[p[i]]) return i;
    return n;
}

SmallText escaped_long(std::string_view text) {
    const std::size_t first = find_special(text);
    if (first == text.size()) return SmallText(text);
    std::size_t size = text.size();
    for (std::size_t i = first; i < text.size(); ++i) size += kExtra[static_cast<unsigned char>(text[i])];
    return SmallText(size, [&](char* d) {
        std::memcpy(d, text.data(), first);
        d += first;
        for (std::size_t i = first; i < text.size(); ++i) {
            switch (text[i]) {
                case '&': std::memcpy(d, "&amp;", 5), d += 5; break;
                case '<': std::memcpy(d, "&lt;", 4), d += 4; break;
                case '>': std::memcpy(d, "&gt;", 4), d += 4; break;
                case '"': std::memcpy(d, "&quot;", 6), d += 6; break;
                default: *d++ = text[i];
            }
        }
    });
}

}  // namespace wevra::core
