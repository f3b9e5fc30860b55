#include "writer.hpp"

namespace wevra::core {

namespace {

// Length of the longest prefix of `p[0..n)` that ends on a character
// boundary (the text is valid UTF-8, but the buffer may cut a character).
std::size_t whole_characters(const char* p, std::size_t n) noexcept {
    std::size_t i = n;
    while (i > 0 && n - i < 3 && (static_cast<unsigned char>(p[i - 1]) & 0xC0) == 0x80) --i;
    if (i == 0) return n;
    const auto lead = static_cast<unsigned char>(p[i - 1]);
    const std::size_t need = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return n - (i - 1) >= need ? n : i - 1;
}

}  // namespace

void Writer::drain() {
    const std::size_t cut = whole_characters(buf_, n_);
    if (!failed_ && !sink_(context_, buf_, cut)) failed_ = true;
    std::memmove(buf_, buf_ + cut, n_ - cut);
    n_ -= cut;
}

void Writer::put_long(std::string_view s) {
    while (!s.empty()) {
        if (n_ == kSize) drain();
        const std::size_t k = s.size() < kSize - n_ ? s.size() : kSize - n_;
        std::memcpy(buf_ + n_, s.data(), k);
        n_ += k;
        s.remove_prefix(k);
    }
}

bool Writer::finish() {
    if (n_ && !failed_ && !sink_(context_, buf_, n_)) failed_ = true;
    n_ = 0;
    return !failed_;
}

bool append_to_text(void* text, const char* data, std::size_t n) {
    static_cast<Text*>(text)->append(data, n);
    return true;
}

}  // namespace wevra::core
