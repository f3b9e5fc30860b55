// Python objects that own one C++ value, guarded by a borrow flag.
#pragma once

#include <Python.h>

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include <sanitizer/asan_interface.h>  // its macros do nothing without AddressSanitizer

#include "borrow.hpp"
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

// Whether the memory of freed objects is kept now: not once the module's
// owner has ended (type.hpp), until a new one is made.  Written under the
// module's lock; read as objects are freed.
inline std::atomic<bool> keeping_objects{true};

// The memory of freed objects that own a T, kept for the next ones: a
// document's elements are made and freed by the thousand.  Only where one
// thread at a time runs the module.  Under AddressSanitizer kept memory is
// poisoned until it is handed out again, so that a use of a freed object
// is seen even though its memory was never given back.
template <class T>
class FreeObjects {
public:
#if defined(Py_GIL_DISABLED)
    static PyObject* take(PyTypeObject*) noexcept { return nullptr; }
    static bool keep(PyObject*) noexcept { return false; }
    static void release() noexcept {}
    static void forget() noexcept {}
#else
    // An object of `type` made anew from kept memory, or nullptr.
    static PyObject* take(PyTypeObject* type) noexcept {
        if (count_ == 0) return nullptr;
        PyObject* self = kept_[--count_];
        ASAN_UNPOISON_MEMORY_REGION(self, sizeof(Object<T>));
        return PyObject_Init(self, type);
    }
    // Keeps the memory of `self`, whose reference to its type the caller
    // drops; false when full.
    static bool keep(PyObject* self) noexcept {
        if (count_ == kLimit || !keeping_objects.load(std::memory_order_relaxed)) return false;
        kept_[count_++] = self;
        ASAN_POISON_MEMORY_REGION(self, sizeof(Object<T>));
        return true;
    }
    // Frees the memory kept, as the types' tp_free would (they have no
    // garbage collector support: PyObject_Free).
    static void release() noexcept {
        while (count_) {
            PyObject* self = kept_[--count_];
            ASAN_UNPOISON_MEMORY_REGION(self, sizeof(Object<T>));
            PyObject_Free(self);
        }
    }
    // Drops the memory kept unseen: it was an interpreter's that is gone.
    static void forget() noexcept { count_ = 0; }

private:
    static constexpr std::size_t kLimit = 256;
    static inline PyObject* kept_[kLimit];
    static inline std::size_t count_ = 0;
#endif
};

// A new object of `type` (whose instances are Object<T>) owning `value`;
// nullptr with the exception set when it cannot be made.
template <class T>
PyObject* new_object(PyTypeObject* type, T&& value) {
    // Once the object exists nothing may fail, or it would be freed unmade.
    static_assert(!std::is_reference_v<T> && std::is_nothrow_move_constructible_v<T>);
    // A static method (which has no owner to compare) may be called when
    // no owner is current: then there is no class to make an object of.
    if (!type) [[unlikely]]
        return raise_out_of_date();
    PyObject* self = FreeObjects<T>::take(type);
    if (!self && !(self = type->tp_alloc(type, 0))) return nullptr;
    auto* o = as_object<T>(self);
    new (&o->flag) BorrowFlag();
    new (&o->value) T(std::move(value));
    o->flag.mark_made();
    return self;
}

template <class T>
void dealloc(PyObject* self) {
    auto* o = as_object<T>(self);
    if (o->flag.made()) o->value.~T();  // see borrow.hpp: not made by a constructor
    o->flag.~BorrowFlag();
    PyTypeObject* type = Py_TYPE(self);
    if (!FreeObjects<T>::keep(self)) type->tp_free(self);
    Py_DECREF(type);
}

// The instances of a class whose objects own a T (type.hpp).
template <class T>
inline constexpr Instances instances_of{int(sizeof(Object<T>)), dealloc<T>, FreeObjects<T>::release,
                                        FreeObjects<T>::forget};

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
