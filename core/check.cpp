/*
 * Reports failed checks: a check prints its file, line and condition to stderr and aborts; an
 * internal error throws.
 */
#include "check.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace wevra::core {

void check_failed(const char* what, const char* file, int line) noexcept {
    std::fprintf(stderr, "%s:%d: internal check failed: %s\n", file, line, what);
    std::abort();
}

void internal_error(const char* what) { throw std::logic_error(what); }

}  // namespace wevra::core
