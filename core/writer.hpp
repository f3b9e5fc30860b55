// The one output of every writer of HTML, CSS and JavaScript text.
//
// Text goes straight into one contiguous buffer that its owner provides:
// one of the exact size of what is to be written (a rendered document,
// whose length the model knows), or one that grows on demand (text owned
// by the model).  So a document is written in one pass, with no copy in
// between, and the many small pieces (tag names, quotes, short texts) are
// copied with inline code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "alloc.hpp"
#include "text.hpp"
#include "vector.hpp"

namespace wevra::core {

class Writer {
public:
    // Gives a buffer of at least `capacity` bytes (and sets `capacity` to
    // its size, if larger) that starts with the `used` bytes written so far
    // (the same one, grown, or another), or nullptr when there is no memory.
    using Grow = char* (*)(void* owner, std::size_t used, std::size_t& capacity);

    // A buffer that grows as it is written.
    Writer(Grow grow, void* owner) noexcept : grow_(grow), owner_(owner) {}
    // The `capacity` bytes at `data`, which what is written must fit.
    Writer(char* data, std::size_t capacity) noexcept
        : data_(data), capacity_(capacity), grow_(nullptr), owner_(nullptr) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Each throws std::bad_alloc when the buffer cannot grow; a buffer of
    // fixed size with no room left is a bug in its size (WEVRA_ENSURE,
    // check.hpp).
    void put(char c) {
        if (size_ == capacity_) grow(1);
        data_[size_++] = c;
    }
    void put(std::string_view s) {
        if (s.size() > capacity_ - size_) grow(s.size());
        copy(data_ + size_, s.data(), s.size());
        size_ += s.size();
    }

    // For pieces written with moves of fixed size: where the next byte
    // goes, and how many bytes are left from there; a writer that finds
    // too few put()s the piece as it is instead.  Then advance() by as
    // many bytes as were written.
    char* cursor() const noexcept { return data_ + size_; }
    std::size_t spare() const noexcept { return capacity_ - size_; }
    void advance(std::size_t n) noexcept { size_ += n; }

    char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    static void copy(char* d, const char* s, std::size_t n) noexcept {
        if (n > 16)
            std::memcpy(d, s, n);
        else
            copy_up_to_16(d, s, n);
    }
    [[gnu::noinline]] void grow(std::size_t more);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    Grow grow_;
    void* owner_;
};

// Text a writer wrote, in a buffer on the model's memory that grew as it
// was written: it lives only until it is copied where it goes (a child, an
// attribute, a str).
struct WrittenText {
    Vector<char> buffer;
    std::size_t size = 0;

    std::string_view view() const noexcept { return {buffer.data(), size}; }
    operator std::string_view() const noexcept { return view(); }
};

// What `write(Writer&)` writes.
template <class F>
WrittenText write_text(F&& write) {
    WrittenText text;
    Writer out(
        [](void* owner, std::size_t, std::size_t& capacity) -> char* {
            auto* b = static_cast<Vector<char>*>(owner);
            b->resize(capacity);
            return b->data();
        },
        &text.buffer);
    write(out);
    text.size = out.size();
    return text;
}

}  // namespace wevra::core
