// Keeps C++ exceptions from crossing into the interpreter.
#pragma once

#include <Python.h>

#include <new>
#include <stdexcept>

namespace wevra::binding {

// Runs `body` (returning PyObject* or int); running out of memory becomes
// MemoryError, a size or count past what the model can hold OverflowError
// (its message names what), and nothing else may throw.
template <class F>
[[gnu::always_inline]] inline auto guarded(F&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected internal error");
    }
    if constexpr (std::is_pointer_v<decltype(body())>)
        return nullptr;
    else
        return -1;
}

}  // namespace wevra::binding
