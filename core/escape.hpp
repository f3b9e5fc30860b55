// HTML escaping, the only place text is escaped: & < > " become "&amp;",
// "&lt;", "&gt;" and "&quot;" in text children and attribute values.  It
// happens once, when the text enters the document model, which then holds
// HTML text only and is written as it is.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wevra::core {

// Where the first of & < > " is in `text`, or its size when there is none.
std::size_t find_special(std::string_view text) noexcept;

inline bool is_plain(std::string_view text) noexcept { return find_special(text) == text.size(); }

// The same for the image of a short text (text.hpp), whose bytes after the
// text are none of the four.
inline bool is_plain(SmallText::Image image) noexcept {
#if defined(__SSE2__)
    const __m128i v = _mm_set_epi64x(static_cast<long long>(image.hi), static_cast<long long>(image.lo));
    const __m128i hit =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')),
                     _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&')));
    return _mm_movemask_epi8(hit) == 0;
#else
    char bytes[16];
    std::memcpy(bytes, &image.lo, 8);
    std::memcpy(bytes + 8, &image.hi, 8);
    return is_plain({bytes, 16});
#endif
}

// `text` escaped, as the model keeps it: scanned once and copied once.
SmallText escaped_long(std::string_view text);
inline SmallText escaped(std::string_view text) {
    if (text.size() <= SmallText::kInline) {  // taken into registers, then tested at once
        const SmallText::Image image = SmallText::short_image(text.data(), text.size());
        if (is_plain(image)) return SmallText(image, text.size());
    }
    return escaped_long(text);
}

}  // namespace wevra::core
