// Checks of the code's own invariants, where breaking one would write past
// the end of a buffer.  A failed check is a bug: the debug and sanitizer
// builds stop there at once, with where it was; a release build leaves the
// check to the caller, which fails safely instead (MemoryError, say).
#pragma once

namespace wevra::core {

[[noreturn]] void check_failed(const char* what, const char* file, int line) noexcept;

}  // namespace wevra::core

#if !defined(NDEBUG) || defined(WEVRA_SANITIZE)
#define WEVRA_CHECK(condition) \
    ((condition) ? void(0) : ::wevra::core::check_failed(#condition, __FILE__, __LINE__))
#else
#define WEVRA_CHECK(condition) void(0)
#endif
