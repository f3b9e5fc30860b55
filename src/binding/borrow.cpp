/*
 * Words the error for a refused Guard: an object whose value was never made gets ValueError naming
 * its type, and a made one gets RuntimeError with the caller's message.
 */
#include "borrow.hpp"

#include "convert.hpp"
#include "ref.hpp"

namespace wevra::binding {

namespace {

PyObject* refuse(const BorrowFlag& flag, PyObject* self, const char* message) {
    if (flag.made()) {
        PyErr_SetString(PyExc_RuntimeError, message);
        return nullptr;
    }
    // If the type name cannot be had, its error stays set instead.
    Ref name = type_name(self);
    if (name) PyErr_Format(PyExc_ValueError, "uninitialized %U object", name.get());
    return nullptr;
}

}  // namespace

PyObject* raise_already_borrowed(const BorrowFlag& flag, PyObject* self) {
    return refuse(flag, self, "Already borrowed");
}

PyObject* raise_already_mutably_borrowed(const BorrowFlag& flag, PyObject* self) {
    return refuse(flag, self, "Already mutably borrowed");
}

}  // namespace wevra::binding
