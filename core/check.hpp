// Checks of the code's own invariants, where breaking one would write past
// the end of a buffer or leave a wrong result.  A failed check is a bug: the
// debug and sanitizer builds stop there at once, with where it was.  A
// release build leaves WEVRA_CHECK to the caller, which fails safely
// instead (MemoryError, say); WEVRA_ENSURE it keeps, as an internal error.
#pragma once

namespace wevra::core {

[[noreturn]] void check_failed(const char* what, const char* file, int line) noexcept;
// Throws std::logic_error, which the binding layer raises as an internal
// error (SystemError).
[[noreturn]] void internal_error(const char* what);

}  // namespace wevra::core

#if !defined(NDEBUG) || defined(WEVRA_SANITIZE)
#define WEVRA_CHECK(condition) \
    ((condition) ? void(0) : ::wevra::core::check_failed(#condition, __FILE__, __LINE__))
#define WEVRA_ENSURE(condition) WEVRA_CHECK(condition)
#else
#define WEVRA_CHECK(condition) void(0)
#define WEVRA_ENSURE(condition) ((condition) ? void(0) : ::wevra::core::internal_error(#condition))
#endif
