// Python objects that own one C++ value, guarded by a borrow flag.
#pragma once

#include <Python.h>

#include <new>
#include <utility>

#include "borrow.hpp"

namespace wevra::binding {

template <class T>
struct Object {
    PyObject_HEAD
    BorrowFlag flag;
    T value;
};

template <class T>
Object<T>* as_object(PyObject* self) {
    return reinterpret_cast<Object<T>*>(self);
}

// A new object of `type` (whose instances are Object<T>) owning `value`;
// nullptr with the exception set when it cannot be made.
template <class T>
PyObject* new_object(PyTypeObject* type, T&& value) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* o = as_object<T>(self);
    new (&o->flag) BorrowFlag();
    new (&o->value) T(std::forward<T>(value));
    o->flag.mark_made();
    return self;
}

template <class T>
void dealloc(PyObject* self) {
    auto* o = as_object<T>(self);
    if (o->flag.made()) o->value.~T();  // see borrow.hpp: not made by a constructor
    o->flag.~BorrowFlag();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace wevra::binding
