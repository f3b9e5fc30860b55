// Owning reference to a Python object.
#pragma once

#include <Python.h>

#include <utility>

namespace wevra::binding {

// Holds at most one strong reference, empty when null, and drops it on destruction or move
// assignment.
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller already owns, such as a new one from the C API, without
    // incrementing; a failed call's nullptr gives an empty Ref.
    static Ref steal(PyObject* p) { return Ref(p); }
    // Adds a reference of its own, so the caller keeps theirs.
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        // The check keeps a self-move from dropping the reference it still holds.
        if (this != &other) {
            Py_XDECREF(p_);
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    // Hands the reference to the caller and leaves the Ref empty, as when returning a new
    // reference to the interpreter.
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace wevra::binding
