// Rendering straight into a new Python str.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "../../core/writer.hpp"

namespace wevra::binding {

namespace detail {
inline bool write_utf8(void* writer, const char* data, std::size_t n) {
    return PyUnicodeWriter_WriteUTF8(static_cast<PyUnicodeWriter*>(writer), data,
                                     static_cast<Py_ssize_t>(n)) == 0;
}
}  // namespace detail

// Runs `write(core::Writer&)`, which returns false with a Python exception
// set on failure, and returns the text as a new str (nullptr on failure).
// The text goes to the str's buffer in pieces, never all held twice.
template <class F>
PyObject* render_str(F&& write) {
    struct Discard {
        PyUnicodeWriter* w;
        ~Discard() {
            if (w) PyUnicodeWriter_Discard(w);
        }
    } guard{PyUnicodeWriter_Create(0)};
    if (!guard.w) return nullptr;
    core::Writer out(detail::write_utf8, guard.w);
    if (!write(out) || !out.finish()) return nullptr;
    return PyUnicodeWriter_Finish(std::exchange(guard.w, nullptr));
}

}  // namespace wevra::binding
