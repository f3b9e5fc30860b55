#include "writer.hpp"

#include <new>

#include "check.hpp"

namespace wevra::core {

void Writer::grow(std::size_t more) {
    // A buffer of fixed size was made for exactly what is written: running
    // past its end means the length was measured wrong.
    WEVRA_ENSURE(grow_);
    // Doubling while the text is small; past a mebibyte by a quarter, so
    // that a large text holds at most a fifth more than it needs while it
    // is written (it is then copied where it goes, at its exact length).
    constexpr std::size_t kFirst = 256, kLarge = std::size_t(1) << 20;
    std::size_t wanted = capacity_ < kFirst ? kFirst
                         : capacity_ < kLarge ? capacity_ * 2
                                              : capacity_ + capacity_ / 4;
    if (wanted - size_ < more) wanted = size_ + more;
    const std::size_t asked = wanted;
    char* grown = grow_(owner_, size_, wanted);
    if (!grown) throw std::bad_alloc();
    // An owner may give more than was asked, never less: what follows
    // writes up to the size asked.
    WEVRA_CHECK(wanted >= asked);
    if (wanted < asked) throw std::bad_alloc();
    data_ = grown;
    capacity_ = wanted;  // as the owner gave it
}

}  // namespace wevra::core
