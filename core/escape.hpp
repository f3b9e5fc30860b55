// HTML escaping, the only place text is escaped: & < > " become "&amp;",
// "&lt;", "&gt;" and "&quot;" in text children and attribute values.  It
// happens once, when the text enters the document model, which then holds
// HTML text only and is written as it is.
#pragma once

#include <cstddef>
#include <string_view>

#include "text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wevra::core {

// Where the first of & < > " is in `text`, or its size when there is none.
std::size_t find_special(std::string_view text) noexcept;

inline bool is_plain(std::string_view text) noexcept { return find_special(text) == text.size(); }

// The same for a text of at most 16 bytes with 16 readable from its start
// (kept inline, text.hpp): one test of all sixteen.
inline bool is_plain_short(const char* p, std::size_t n) noexcept {
#if defined(__SSE2__)
    // '<' and '>' become '>' with bit 1 set; '"' and '&' become '&' with bit 2.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')),
                     _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&')));
    return (static_cast<unsigned>(_mm_movemask_epi8(hit)) & ((1u << n) - 1)) == 0;
#else
    return is_plain({p, n});
#endif
}

// `text` escaped, as the model keeps it: scanned once and copied once.
SmallText escaped_long(std::string_view text);
inline SmallText escaped(std::string_view text) {
    if (text.size() <= SmallText::kInline) {  // copied inline first, then tested at once
        SmallText kept(text);
        if (is_plain_short(kept.view().data(), text.size())) return kept;
    }
    return escaped_long(text);
}

}  // namespace wevra::core
