// Python objects that own one C++ value, guarded by a borrow flag.
#pragma once

#include <Python.h>

#include <new>
#include <type_traits>
#include <utility>

#include "borrow.hpp"
#include "ref.hpp"
#include "type.hpp"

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

// The memory of the module's objects is the document model's (core/alloc)
// where that keeps freed memory: it is kept for reuse and given back by the
// same rule, a document's elements being made and freed by the thousand,
// and never goes through the interpreter's allocator, whose arenas a few
// objects kept would hold.  They are then the tp_alloc and tp_free of
// every class with instances; elsewhere (a free-threaded build) the
// interpreter's own are (type.cpp).
PyObject* allocate_object(PyTypeObject* type, Py_ssize_t nitems);
void free_object(void* self);

// A new object of `type` (whose instances are Object<T>) owning `value`;
// nullptr with the exception set when it cannot be made.  The caller holds
// `type` (a constructor is given its class).
template <class T>
PyObject* new_object(PyTypeObject* type, T&& value) {
    // Once the object exists nothing may fail, or it would be freed unmade.
    static_assert(!std::is_reference_v<T> && std::is_nothrow_move_constructible_v<T>);
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* o = as_object<T>(self);
    new (&o->flag) BorrowFlag();
    new (&o->value) T(std::move(value));
    o->flag.mark_made();
    return self;
}

// A new object of the module's class `def`, read as it is now: for a
// module function or static method, which holds no owner to compare (see
// hold, type.hpp).  RuntimeError when there is no such class now (no owner
// is current).
template <class T>
PyObject* new_object(const ClassDef& def, T&& value) {
#ifdef Py_GIL_DISABLED
    if (owners_may_end.load(std::memory_order_acquire)) [[unlikely]] {
        Ref type = Ref::steal(reinterpret_cast<PyObject*>(hold_under_lock(def.type)));
        if (!type) return raise_out_of_date();
        return new_object(reinterpret_cast<PyTypeObject*>(type.get()), std::move(value));
    }
#endif
    // The class is used before any Python code runs, and the new object
    // then holds it.
    PyTypeObject* type = def.type.get();
    if (!type) [[unlikely]]
        return raise_out_of_date();
    return new_object(type, std::move(value));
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

// The instances of a class whose objects own a T (type.hpp).
template <class T>
inline constexpr Instances instances_of{int(sizeof(Object<T>)), dealloc<T>};

// Shared access to the value of `obj` when it is an object of class `def`
// (whose objects own a T) and can be read now.  Where an object of the
// module may stand among other values, one that is held for writing, or
// that no constructor made, counts as no object of its class.
template <class T>
class Shared {
public:
    Shared(PyObject* obj, const ClassDef& def)
        : o_(is_instance(obj, def) ? as_object<T>(obj) : nullptr),
          held_(o_ && o_->flag.try_shared()) {}
    ~Shared() {
        if (held_) o_->flag.release_shared();
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    explicit operator bool() const { return held_; }
    const T& operator*() const { return o_->value; }
    const T* operator->() const { return &o_->value; }

    // Of the class, but not to be read now.
    bool refused() const { return o_ && !held_; }
    // Raises why (see borrow.hpp); returns nullptr.
    PyObject* raise_refused() const {
        return raise_already_mutably_borrowed(o_->flag, reinterpret_cast<PyObject*>(o_));
    }

private:
    Object<T>* o_;
    bool held_;
};

}  // namespace wevra::binding
