// Rendering straight into a new Python str.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>
#include <utility>
#include <string_view>

#include "../../core/render.hpp"
#include "../../core/writer.hpp"
#include "ref.hpp"

namespace wevra::binding {

namespace detail {
inline bool write_utf8(void* writer, const char* data, std::size_t n) {
    return PyUnicodeWriter_WriteUTF8(static_cast<PyUnicodeWriter*>(writer), data,
                                     static_cast<Py_ssize_t>(n)) == 0;
}
// Copies into a buffer of a known size; refuses to write past its end.
struct Fill {
    char* at;
    std::size_t left;
};
inline bool fill_buffer(void* fill, const char* data, std::size_t n) {
    auto* f = static_cast<Fill*>(fill);
    if (n > f->left) {
        PyErr_SetString(PyExc_SystemError, "rendered text is longer than measured");
        return false;
    }
    std::memcpy(f->at, data, n);
    f->at += n;
    f->left -= n;
    return true;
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

// The same for a text whose length and character range are known: an ASCII
// text is written straight into a str of exactly its size, allocated once.
template <class F>
PyObject* render_str(F&& write, core::Measure size) {
    if (!size.ascii) return render_str(std::forward<F>(write));
    Ref str = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(size.bytes), 127));
    if (!str) return nullptr;
    detail::Fill fill{reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str.get())), size.bytes};
    core::Writer out(detail::fill_buffer, &fill);
    if (!write(out) || !out.finish()) return nullptr;
    if (fill.left != 0) {
        PyErr_SetString(PyExc_SystemError, "rendered text is shorter than measured");
        return nullptr;
    }
    return str.release();
}

}  // namespace wevra::binding
