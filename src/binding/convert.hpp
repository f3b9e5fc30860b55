// Conversions of argument values, and the errors they raise.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "ref.hpp"

namespace wevra::binding {

// TypeError "'{type}' object is not an instance of '{target}'", or
// "'None' is not an instance of '{target}'" for None.  Returns nullptr.
PyObject* raise_wrong_type(PyObject* value, const char* target);

// Rewrites a pending TypeError of exactly that type as
// "argument '{param}': {message}" (keeping its cause); any other exception
// is left as it is.  Returns false, for use in `return argument_error(..)`.
bool argument_error(const char* param);

// The UTF-8 of a str: an ASCII one read in place, any other through the
// interpreter (which keeps the UTF-8 with the str).  nullptr with
// UnicodeEncodeError set when it holds a lone surrogate.
inline const char* utf8(PyObject* str, std::size_t& size) {
    if (PyUnicode_IS_COMPACT_ASCII(str)) {
        size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
        return static_cast<const char*>(PyUnicode_DATA(str));
    }
    Py_ssize_t n;
    const char* data = PyUnicode_AsUTF8AndSize(str, &n);
    size = static_cast<std::size_t>(n);
    return data;
}

// A str (or subclass) as UTF-8, without calling __str__.  The view points
// into the string object and lives as long as it does.  Errors are plain
// (wrap them with argument_error).
bool to_text(PyObject* value, std::string_view& out);
// Same, with the error reported for argument `param`.
inline bool text_arg(PyObject* value, const char* param, std::string_view& out) {
    if (PyUnicode_CheckExact(value) && PyUnicode_IS_COMPACT_ASCII(value)) {  // the common case
        out = std::string_view(static_cast<const char*>(PyUnicode_DATA(value)),
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)));
        return true;
    }
    return to_text(value, out) || argument_error(param);
}

// True, False, or a NumPy boolean scalar.
bool flag_arg(PyObject* value, const char* param, bool& out);

// A 32-bit signed integer, by the interpreter's 64-bit conversion.
bool int32_arg(PyObject* value, const char* param, std::int32_t& out);

// `str` made fit for UTF-8 text: itself, or a copy in which each lone
// surrogate is three U+FFFD (one per byte of its UTF-8 form).  Fails only
// for lack of memory.  Messages show names through it, with "%U", so that
// a name holding a surrogate or a NUL is shown whole.
Ref printable(PyObject* str);

// The text of a str for the document, by printable() above.
bool lossy_text(PyObject* str, std::string& out);

// The unqualified name of an object's type (`__name__`), printable.
Ref type_name(PyObject* value);

}  // namespace wevra::binding
