// Per-object borrow flags.
//
// Each object of the module guards its contents with one word: free, a count
// of readers, or one writer.  Under the interpreter lock a conflict can only
// come from re-entry (Python code run while an argument is converted), and it
// fails at once instead of waiting.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace wevra::binding {

class BorrowFlag {
public:
    bool try_shared() {
        std::intptr_t s = state_.load(std::memory_order_relaxed);
        do {
            if (s == kExclusive) return false;
        } while (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire));
        return true;
    }
    void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
    bool try_exclusive() {
        std::intptr_t free = 0;
        return state_.compare_exchange_strong(free, kExclusive, std::memory_order_acquire);
    }
    void release_exclusive() { state_.store(0, std::memory_order_release); }

private:
    static constexpr std::intptr_t kExclusive = -1;
    std::atomic<std::intptr_t> state_{0};
};

// Scoped shared access; test with `if (!guard)` (no exception is set).
class SharedGuard {
public:
    explicit SharedGuard(BorrowFlag& f) : flag_(f.try_shared() ? &f : nullptr) {}
    ~SharedGuard() {
        if (flag_) flag_->release_shared();
    }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;
    explicit operator bool() const { return flag_ != nullptr; }

private:
    BorrowFlag* flag_;
};

// Scoped exclusive access; test with `if (!guard)` (no exception is set).
class ExclusiveGuard {
public:
    explicit ExclusiveGuard(BorrowFlag& f) : flag_(f.try_exclusive() ? &f : nullptr) {}
    ~ExclusiveGuard() {
        if (flag_) flag_->release_exclusive();
    }
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
    explicit operator bool() const { return flag_ != nullptr; }

private:
    BorrowFlag* flag_;
};

// RuntimeError "Already borrowed": exclusive access was wanted.
PyObject* raise_already_borrowed();
// RuntimeError "Already mutably borrowed": shared access was wanted.
PyObject* raise_already_mutably_borrowed();

}  // namespace wevra::binding
