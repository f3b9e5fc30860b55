// Child conversion: what each Python value stands for among an element's
// or a fragment's children, and the rendering protocol.
#pragma once

#include <Python.h>

#include "binding/function.hpp"
#include "binding/type.hpp"
#include "core/element.hpp"
#include "element.hpp"

namespace wevra {

// What `value` stands for, `depth` levels of lists and rendering protocol
// results down, appended; false with the exception set.  The tests in their
// fixed order; the first that matches decides.
bool collect_any(PyObject* value, core::ChildrenBuilder& out, unsigned depth);

// The same, with the commonest children in line, as what the general tests
// would make of them: None, an ASCII str and an element.
inline bool collect(PyObject* value, core::ChildrenBuilder& out, unsigned depth) {
    if (value == Py_None) return true;  // no child
    if (Py_IS_TYPE(value, &PyUnicode_Type) && PyUnicode_IS_COMPACT_ASCII(value)) {
        out.text({static_cast<const char*>(PyUnicode_DATA(value)),
                  static_cast<std::size_t>(PyUnicode_GET_LENGTH(value))});
        return true;
    }
    if (Py_IS_TYPE(value, element_class.type.get())) {
        if (binding::Shared<ElementHandle> e{value, element_class}) {
            out.element(*e);
            return true;
        }
    }
    return collect_any(value, out, depth);
}

// Appends what each value stands for, in order; false with the exception
// set (what was appended is left for the caller to drop).
inline bool collect_children(binding::Args values, core::ChildrenBuilder& out) {
    out.reserve(static_cast<std::size_t>(values.size));
    for (PyObject* value : values)
        if (!collect(value, out, 0)) return false;
    return true;
}

// The rendering protocol: calls value.__wevra_render__() when it has one.
// Returns the result, nullptr with an exception set, or nullptr without an
// exception when the protocol is absent.
PyObject* call_render_protocol(PyObject* value);
extern binding::InternedName protocol_name;

// RecursionError: nesting passes core::kMaxDepth.  Returns nullptr.
PyObject* raise_too_deep();

}  // namespace wevra
