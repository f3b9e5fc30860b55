#include "check.hpp"

#include <cstdio>
#include <cstdlib>

namespace wevra::core {

void check_failed(const char* what, const char* file, int line) noexcept {
    std::fprintf(stderr, "%s:%d: internal check failed: %s\n", file, line, what);
    std::abort();
}

}  // namespace wevra::core
