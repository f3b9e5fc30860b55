// An output buffer that hands finished text to a sink in large pieces.
//
// Rendering writes many small pieces (tag names, quotes, short texts).  They
// are copied into a fixed buffer with inline code, and the buffer goes to the
// sink whenever it fills, so a whole document is never held twice.  The sink
// only ever sees whole UTF-8 characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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

// A sink that appends to a std::string.
bool append_to_string(void* string, const char* data, std::size_t n);

}  // namespace wevra::core
