// Compact text for the document model.
//
// Most texts in a document are short (tag names, attribute names, class
// lists, numbers, labels), so a SmallText keeps up to 15 bytes inline in its
// 16 bytes and puts longer text in one block of its own.  Tag names of the
// element factories are not copied at all: they point at static storage.
//
// Layout: bytes 0..14 hold the inline text, or a pointer (bytes 0..7) and a
// 56-bit length (bytes 8..14).  Byte 15 is the control byte: its low six bits
// say where the text is (0..15: inline length; kStatic; kHeap; kNode for the
// pointer-only form Child uses) and its high two bits are free for the owner
// (an attribute value keeps its flag there, a child its kind).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "alloc.hpp"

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

class SmallText {
public:
    static constexpr std::size_t kInline = 15;

    SmallText() noexcept { std::memset(b_, 0, sizeof b_); }
    explicit SmallText(std::string_view s) {
        if (s.size() <= kInline) {
            std::memset(b_, 0, sizeof b_);
            copy_short(s.data(), s.size());
            b_[15] = static_cast<unsigned char>(s.size());
            return;
        }
        char* p = static_cast<char*>(allocate(s.size()));
        std::memcpy(p, s.data(), s.size());
        b_[15] = 0;
        set_pointer(p, s.size(), kHeap);
    }
    // `n` bytes that `fill(char*)` writes in place.
    template <class F>
    SmallText(std::size_t n, F&& fill) {
        std::memset(b_, 0, sizeof b_);
        if (n <= kInline) {
            fill(reinterpret_cast<char*>(b_));
            b_[15] = static_cast<unsigned char>(n);
            return;
        }
        char* p = static_cast<char*>(allocate(n));
        fill(p);
        set_pointer(p, n, kHeap);
    }
    // Text in storage that outlives every document (not copied, not freed).
    static SmallText from_static(std::string_view s) noexcept {
        SmallText t;
        t.set_pointer(s.data(), s.size(), kStatic);
        return t;
    }

    SmallText(const SmallText& other) {
        if (other.mode() == kHeap) {
            SmallText copy(other.view());
            copy.set_user(other.user());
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

    // Two bits the owner may use; copies and moves keep them.
    unsigned user() const noexcept { return b_[15] >> 6; }
    void set_user(unsigned bits) noexcept {
        b_[15] = static_cast<unsigned char>((b_[15] & 0x3f) | (bits << 6));
    }

protected:
    static constexpr unsigned kNode = 61;    // bytes 0..7: a pointer the owner manages
    static constexpr unsigned kStatic = 62;  // pointer and length, not owned
    static constexpr unsigned kHeap = 63;    // pointer and length, owned

    unsigned mode() const noexcept { return b_[15] & 0x3f; }
    const char* pointer() const noexcept {
        const char* p;
        std::memcpy(&p, b_, sizeof p);
        return p;
    }
    std::size_t length() const noexcept {
        std::uint64_t n;
        std::memcpy(&n, b_ + 8, sizeof n);
        return static_cast<std::size_t>(n & ((std::uint64_t(1) << 56) - 1));
    }
    void set_pointer(const void* p, std::size_t n, unsigned mode) noexcept {
        unsigned user_bits = b_[15] & 0xc0;
        std::memcpy(b_, &p, sizeof p);
        std::uint64_t len = n;
        std::memcpy(b_ + 8, &len, 7);
        b_[15] = static_cast<unsigned char>(user_bits | mode);
    }
    // Leaves this empty without freeing what it held (it was moved away).
    void forget() noexcept { std::memset(b_, 0, sizeof b_); }

    void copy_short(const char* s, std::size_t n) noexcept { copy_up_to_16(b_, s, n); }

    alignas(8) unsigned char b_[16];
};

inline bool operator==(const SmallText& a, std::string_view b) noexcept { return a.view() == b; }

}  // namespace wevra::core
