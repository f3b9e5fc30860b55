// Rendering to str: the module function `render`, and the `__html__` and
// `_repr_html_` methods of the classes whose objects render.
#pragma once

#include <Python.h>

#include <array>

#include "binding/function.hpp"
#include "core/render.hpp"

namespace wevra {

// The HTML of `source` as a new str (the one path from the core's writers
// to Python text): when the system refuses the str, what the module keeps
// makes room for it.
PyObject* html_str(const core::ElementNode& source);
PyObject* html_str(const core::FragmentNode& source);
PyObject* html_str(const core::StyleSheet& source);
PyObject* html_str(const core::ScriptBlock& source);
// A Raw's text as it is.
PyObject* html_str(const core::Text& raw);

// What __html__ returns for each kind of value: the HTML of an element, a
// fragment, a style or script block; a Raw's text as it is.
inline PyObject* html_of(const core::ElementPtr& e) { return html_str(*e); }
inline PyObject* html_of(const core::FragmentPtr& f) { return html_str(*f); }
inline PyObject* html_of(const core::StyleSheet& s) { return html_str(s); }
inline PyObject* html_of(const core::ScriptBlock& s) { return html_str(s); }
inline PyObject* html_of(const core::Text& raw) { return html_str(raw); }

// The `__html__` and `_repr_html_` entries of a class whose objects own a
// T: one method under two names, with shared access to the value.
template <class T>
std::array<PyMethodDef, 2> html_methods() {
    constexpr auto body = [](const T& value) { return html_of(value); };
    return {binding::reader_def<+body>("__html__", "__html__($self)\n--\n\n"),
            binding::reader_def<+body>("_repr_html_", "_repr_html_($self)\n--\n\n")};
}

extern PyMethodDef render_def;

}  // namespace wevra
