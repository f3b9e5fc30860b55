// Compact text for the document model.
//
// Most texts in a document are short (attribute names and values, class
// lists, numbers, labels), so a SmallText keeps up to 15 bytes inline in its
// 16 bytes and puts longer text in one block of its own.
//
// Layout: bytes 0..14 hold the inline text, or a pointer (bytes 0..7) and a
// 56-bit length (bytes 8..14).  Byte 15 is the control byte: its low six bits
// are the mode, which says where the text is (0..15: inline, that long;
// kHeap: pointer and length; kNode: the pointer alone, which Child uses),
// and its high two bits are free for the owner (an attribute value keeps
// its flag there, a child its kind).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "alloc.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wevra::core {

// Up to 16 bytes, with fixed-size moves (two that overlap) rather than a call
// of memcpy for a length known only now.
inline void copy_up_to_16(void* to, const void* from, std::size_t n) noexcept {
    auto* d = static_cast<unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    if (n >= 8) {
        std::uint64_t a, z;
        std::memcpy(&a, s, 8);
        std::memcpy(&z, s + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &z, 8);
    } else if (n >= 4) {
        std::uint32_t a, z;
        std::memcpy(&a, s, 4);
        std::memcpy(&z, s + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &z, 4);
    } else if (n) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

// Is every byte of `text` below 0x80?  Eight bytes at a time, in four
// independent lanes.
inline bool is_ascii(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::uint64_t high[4] = {};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int lane = 0; lane < 4; ++lane) {
            std::uint64_t w;
            std::memcpy(&w, p + i + 8 * lane, 8);
            high[lane] |= w;
        }
    }
    std::uint64_t all = high[0] | high[1] | high[2] | high[3];
    for (; i < n; ++i) all |= p[i];
    return (all & 0x8080808080808080u) == 0;
}

class SmallText {
public:
    static constexpr std::size_t kInline = 15;
    // The owner's bits of the control byte; a new text has them all zero.
    static constexpr unsigned kUserBits = 2;

    // The sixteen bytes of a text, made in registers and stored at once: a
    // later load of all sixteen (a move) then takes them from that one
    // store (store-to-load forwarding), where a load over bytes stored one
    // by one cannot be forwarded and waits until they reach the cache.
    struct Image {
        std::uint64_t lo, hi;
    };
    // The first `n` (at most kInline) bytes of `s`, then zeros, as an image
    // whose control byte is still to be set.
    static Image short_image(const char* s, std::size_t n) noexcept {
        std::uint64_t lo = 0, hi = 0;
        if (n >= 8) {
            std::memcpy(&lo, s, 8);
            if (n > 8) {
                std::memcpy(&hi, s + n - 8, 8);
                hi >>= 8 * (16 - n);  // the bytes after the first eight
            }
        } else if (n >= 4) {
            std::uint32_t a, z;
            std::memcpy(&a, s, 4);
            std::memcpy(&z, s + n - 4, 4);
            lo = a | std::uint64_t(z) << (8 * (n - 4));
        } else if (n) {
            const auto* u = reinterpret_cast<const unsigned char*>(s);
            lo = u[0] | std::uint64_t(u[n / 2]) << (8 * (n / 2)) | std::uint64_t(u[n - 1]) << (8 * (n - 1));
        }
        return {lo, hi};
    }

    // The same for bytes stored just now, a byte or a few at a time, which
    // are taken a byte at a time: each load is then forwarded from the store
    // that wrote its byte (store-to-load forwarding), where a wider load
    // over several of those stores would wait until they reached the cache.
    static Image fresh_image(const char* s, std::size_t n) noexcept {
        Image image{0, 0};
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t byte = static_cast<unsigned char>(s[i]);
            if (i < 8)
                image.lo |= byte << (8 * i);
            else
                image.hi |= byte << (8 * (i - 8));
        }
        return image;
    }

    SmallText() noexcept { store({0, 0}); }
    // `s` with the owner's two bits.
    explicit SmallText(std::string_view s, unsigned user = 0) {
        if (s.size() <= kInline) {
            const Image image = short_image(s.data(), s.size());
            store({image.lo, image.hi | control(s.size(), user)});
            return;
        }
        char* p = static_cast<char*>(allocate(s.size()));
        std::memcpy(p, s.data(), s.size());
        set_pointer(p, s.size(), kHeap, user);
    }
    // A short text from its image (as short_image() made it).
    SmallText(Image image, std::size_t n, unsigned user = 0) noexcept {
        store({image.lo, image.hi | control(n, user)});
    }
    // `n` bytes that `fill(char*)` writes in place.
    template <class F>
    SmallText(std::size_t n, F&& fill) {
        if (n <= kInline) {
            unsigned char bytes[16] = {};
            fill(reinterpret_cast<char*>(bytes));
            bytes[kControl] = static_cast<unsigned char>(n);  // inline, no owner's bits
            std::memcpy(b_, bytes, sizeof b_);
            return;
        }
        char* p = static_cast<char*>(allocate(n));
        fill(p);
        set_pointer(p, n, kHeap, 0);
    }
    SmallText(const SmallText& other) {
        if (other.mode() == kHeap) {
            SmallText copy(other.view(), other.user());
            std::memcpy(b_, copy.b_, sizeof b_);
            copy.forget();
        } else {
            std::memcpy(b_, other.b_, sizeof b_);
        }
    }
    SmallText(SmallText&& other) noexcept {
        std::memcpy(b_, other.b_, sizeof b_);
        other.forget();
    }
    // Takes over what `other` holds; `other` is not to be used or destroyed
    // after (its storage is about to be reused or freed).
    struct Relocate {};
    SmallText(Relocate, const SmallText& other) noexcept { std::memcpy(b_, other.b_, sizeof b_); }
    SmallText& operator=(SmallText other) noexcept {
        swap(other);
        return *this;
    }
    ~SmallText() {
        if (mode() == kHeap) deallocate(const_cast<char*>(pointer()), length());
    }
    void swap(SmallText& other) noexcept {
        unsigned char t[16];
        std::memcpy(t, b_, 16);
        std::memcpy(b_, other.b_, 16);
        std::memcpy(other.b_, t, 16);
    }

    std::string_view view() const noexcept {
        unsigned m = mode();
        if (m <= kInline) return {reinterpret_cast<const char*>(b_), m};
        return {pointer(), length()};
    }
    operator std::string_view() const noexcept { return view(); }
    bool empty() const noexcept { return view().empty(); }
    // Kept inline: all 16 bytes from the start of view() may be read.
    bool padded() const noexcept { return mode() <= kInline; }

    // The owner's bits, given when the text is made; copies and moves keep
    // them.
    unsigned user() const noexcept { return b_[kControl] >> kModeBits; }

protected:
    // The control byte is the last, the top of an image's high word, above
    // the length: the mode in its low bits, the owner's bits above them.
    static constexpr unsigned kControl = 15, kLengthBits = 8 * (kControl - 8), kModeBits = 8 - kUserBits;
    // The modes past the inline lengths: a pointer the owner manages (bytes
    // 0..7; the length is 0), and a pointer and length, owned.
    static constexpr unsigned kNode = (1u << kModeBits) - 2, kHeap = kNode + 1;
    // Inline text ends before the control byte, and view() and padded()
    // take every mode up to kInline for its length.
    static_assert(kInline <= kControl && kInline < kNode && kNode < kHeap && kHeap < 1u << kModeBits);
    static_assert(sizeof(void*) <= 8);

    // The control byte of an image: the mode (or the inline length) and the
    // owner's bits.
    static constexpr std::uint64_t control(std::size_t mode, unsigned user) noexcept {
        return std::uint64_t(mode | user << kModeBits) << kLengthBits;
    }
    unsigned mode() const noexcept { return b_[kControl] & ((1u << kModeBits) - 1); }
    const char* pointer() const noexcept {
        const char* p;
        std::memcpy(&p, b_, sizeof p);
        return p;
    }
    std::size_t length() const noexcept {
        std::uint64_t n;
        std::memcpy(&n, b_ + 8, sizeof n);
        return static_cast<std::size_t>(n & ((std::uint64_t(1) << kLengthBits) - 1));
    }
    void set_pointer(const void* p, std::size_t n, unsigned mode, unsigned user) noexcept {
        store({reinterpret_cast<std::uintptr_t>(p), std::uint64_t(n) | control(mode, user)});
    }
    void store(Image image) noexcept {
#if defined(__SSE2__)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b_),
                         _mm_set_epi64x(static_cast<long long>(image.hi), static_cast<long long>(image.lo)));
#else
        std::memcpy(b_, &image.lo, 8);
        std::memcpy(b_ + 8, &image.hi, 8);
#endif
    }
    // Leaves this empty without freeing what it held (it was moved away).
    void forget() noexcept { store({0, 0}); }

    alignas(8) unsigned char b_[16];
};

inline bool operator==(const SmallText& a, std::string_view b) noexcept { return a.view() == b; }

// Text owned by the model (selectors, property values, raw CSS, HTML and
// script, handlers), held as an element's text is: inline up to 15 bytes,
// else in a block of exactly its length.  No terminator is kept, so a text
// the size of a block takes that block, not the next one up.
class Text : public SmallText {
public:
    Text() noexcept = default;
    explicit Text(std::string_view s) : SmallText(s) {}
    // `n` bytes that `fill(char*)` writes in place.
    template <class F>
    Text(std::size_t n, F&& fill) : SmallText(n, std::forward<F>(fill)) {}

    const char* data() const noexcept { return view().data(); }
    std::size_t size() const noexcept { return view().size(); }
};

}  // namespace wevra::core
