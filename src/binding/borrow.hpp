// Per-object borrow flags.
//
// Each object of the module guards its contents with one word: free, a count
// of readers, or one writer.  Under the interpreter lock a conflict can only
// come from re-entry (Python code run while an argument is converted), and it
// fails at once instead of waiting.
//
// The word is zero until the object's value has been made.  The interpreter
// hands out zeroed memory, so an instance that Python code made without the
// class's constructor (by replacing `__new__`) stays unmade: every access is
// refused, and nothing is destroyed when it goes.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace wevra::binding {

class BorrowFlag {
public:
    BorrowFlag() = default;  // not made yet
    BorrowFlag(const BorrowFlag&) = delete;
    BorrowFlag& operator=(const BorrowFlag&) = delete;

    // Called once the value is made; the flag is then free.
    void mark_made() { store(kFree); }
    bool made() const { return load() != kUnmade; }

    bool try_shared() {
#ifdef Py_GIL_DISABLED
        std::intptr_t s = state_.load(std::memory_order_relaxed);
        do {
            if (s < kFree) return false;
        } while (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire));
        return true;
#else
        if (state_ < kFree) return false;
        ++state_;
        return true;
#endif
    }
    void release_shared() {
#ifdef Py_GIL_DISABLED
        state_.fetch_sub(1, std::memory_order_release);
#else
        --state_;
#endif
    }
    bool try_exclusive() {
#ifdef Py_GIL_DISABLED
        std::intptr_t free = kFree;
        return state_.compare_exchange_strong(free, kExclusive, std::memory_order_acquire);
#else
        if (state_ != kFree) return false;
        state_ = kExclusive;
        return true;
#endif
    }
    void release_exclusive() { store(kFree); }

private:
    // kFree + n: n readers.
    static constexpr std::intptr_t kExclusive = -1, kUnmade = 0, kFree = 1;

#ifdef Py_GIL_DISABLED
    // Threads run module code in parallel: every change is atomic.
    std::intptr_t load() const { return state_.load(std::memory_order_acquire); }
    void store(std::intptr_t s) { state_.store(s, std::memory_order_release); }
    std::atomic<std::intptr_t> state_{kUnmade};
#else
    // Only the thread that holds the interpreter lock touches the flag, and
    // handing the lock over orders everything before it.
    std::intptr_t load() const { return state_; }
    void store(std::intptr_t s) { state_ = s; }
    std::intptr_t state_ = kUnmade;
#endif
};

// Scoped shared or exclusive access; test with `if (!guard)` (no exception
// is set when it was refused).
template <bool Exclusive>
class Guard {
public:
    explicit Guard(BorrowFlag& f)
        : flag_((Exclusive ? f.try_exclusive() : f.try_shared()) ? &f : nullptr) {}
    ~Guard() {
        if (!flag_) return;
        if (Exclusive)
            flag_->release_exclusive();
        else
            flag_->release_shared();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    explicit operator bool() const { return flag_ != nullptr; }

private:
    BorrowFlag* flag_;
};
using SharedGuard = Guard<false>;
using ExclusiveGuard = Guard<true>;

// Why access to `self`, guarded by `flag`, was refused: ValueError
// "uninitialized {type} object" when its value was never made, else
// RuntimeError "Already borrowed" (exclusive access was wanted) or "Already
// mutably borrowed" (shared access was wanted).  Return nullptr.
PyObject* raise_already_borrowed(const BorrowFlag& flag, PyObject* self);
PyObject* raise_already_mutably_borrowed(const BorrowFlag& flag, PyObject* self);

}  // namespace wevra::binding
