// The one output of every writer of HTML, CSS and JavaScript text, and its
// measuring twin.
//
// Each output format is written once, as code over an `Out` that is either
// a Writer, which takes the text, or a Measure, which only counts it: so the
// binding layer can allocate a result of the exact size and then fill it,
// and both passes say the same by construction.
//
// A Writer copies the many small pieces of a document (tag names, quotes,
// short texts) into a fixed buffer with inline code and hands the buffer to
// a sink whenever it fills, so a whole document is never held twice.  The
// sink only ever sees whole UTF-8 characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "alloc.hpp"

namespace wevra::core {

class Writer {
public:
    // Takes `n` bytes; returns false to stop the writer (it then drops the
    // rest and reports failure from finish()).
    using Sink = bool (*)(void* context, const char* data, std::size_t n);

    Writer(Sink sink, void* context) noexcept : sink_(sink), context_(context) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void put(char c) {
        if (n_ == kSize) drain();
        buf_[n_++] = c;
    }
    void put(std::string_view s) {
        if (s.size() <= kSize - n_) {
            copy(buf_ + n_, s.data(), s.size());
            n_ += s.size();
        } else {
            put_long(s);
        }
    }
    // Hands everything written to the sink; false when the sink failed.
    bool finish();

private:
    static constexpr std::size_t kSize = 16384;

    // Short copies without a call into the C library.
    static void copy(char* d, const char* s, std::size_t n) noexcept {
        if (n > 16) {
            std::memcpy(d, s, n);
        } else if (n >= 8) {
            std::uint64_t a, b;
            std::memcpy(&a, s, 8);
            std::memcpy(&b, s + n - 8, 8);
            std::memcpy(d, &a, 8);
            std::memcpy(d + n - 8, &b, 8);
        } else if (n >= 4) {
            std::uint32_t a, b;
            std::memcpy(&a, s, 4);
            std::memcpy(&b, s + n - 4, 4);
            std::memcpy(d, &a, 4);
            std::memcpy(d + n - 4, &b, 4);
        } else if (n) {
            d[0] = s[0];
            d[n / 2] = s[n / 2];
            d[n - 1] = s[n - 1];
        }
    }
    void put_long(std::string_view s);
    void drain();

    Sink sink_;
    void* context_;
    bool failed_ = false;
    std::size_t n_ = 0;
    char buf_[kSize];
};

// Counts what a Writer would be given: its length in bytes, and whether it
// is all ASCII.
class Measure {
public:
    void put(char c) noexcept {
        ++bytes_;
        high_ |= static_cast<unsigned char>(c);
    }
    void put(std::string_view s) noexcept {
        bytes_ += s.size();
        for (unsigned char c : s) high_ |= c;
    }
    // For escapers: `extra` bytes more than the text they were given.
    void add(std::size_t extra) noexcept { bytes_ += extra; }

    std::size_t bytes() const noexcept { return bytes_; }
    bool ascii() const noexcept { return high_ < 0x80; }

private:
    std::size_t bytes_ = 0;
    unsigned char high_ = 0;
};

// A sink that appends to text owned by the model (a core::Text).
bool append_to_text(void* text, const char* data, std::size_t n);

// What `write(out)` writes, for `out` a Measure and then a Writer, as text
// owned by the model, allocated once at its size.
template <class F>
Text write_text(F&& write) {
    Measure size;
    write(size);
    Text text;
    text.reserve(size.bytes());
    Writer out(append_to_text, &text);
    write(out);
    out.finish();
    return text;
}

}  // namespace wevra::core
