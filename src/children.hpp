// Child conversion: what each Python value stands for among an element's
// or a fragment's children, and the rendering protocol.
#pragma once

#include <Python.h>

#include "binding/function.hpp"
#include "binding/type.hpp"
#include "core/element.hpp"

namespace wevra {

// Appends what each value stands for, in order; false with the exception
// set (what was appended is left for the caller to drop).
bool collect_children(binding::Args values, core::ChildrenBuilder& out);

// The rendering protocol: calls value.__wevra_render__() when it has one.
// Returns the result, nullptr with an exception set, or nullptr without an
// exception when the protocol is absent.
PyObject* call_render_protocol(PyObject* value);
extern binding::InternedName protocol_name;

// RecursionError: nesting passes core::kMaxDepth.  Returns nullptr.
PyObject* raise_too_deep();

}  // namespace wevra
