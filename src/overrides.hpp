// Element and its companions (Fragment, Raw, HxSwap), child conversion and
// the rendering protocol.
#pragma once

#include <Python.h>

#include <string>

#include "../core/element.hpp"
#include "binding/object.hpp"
#include "binding/type.hpp"

namespace wevra {

// The element a Python Element owns, shared with the documents it became a
// child of (see core/element.hpp).
using ElementHandle = core::ElementPtr;
using PyElement = binding::Object<ElementHandle>;
using PyFragment = binding::Object<core::FragmentPtr>;
using PyRaw = binding::Object<std::string>;

extern binding::ClassDef element_class;
extern binding::ClassDef fragment_class;
extern binding::ClassDef raw_class;
extern binding::ClassDef hxswap_class;

// Makes a new Python Element owning a new element with these children;
// RecursionError when the children nest too deeply.
PyObject* new_element(core::Tag tag, bool is_void, core::ChildrenBuilder& children);

// Appends what one Python value stands for as children; false with the
// exception set.
bool collect_child(PyObject* value, core::ChildrenBuilder& out);
// Converts positional child arguments.
bool collect_children(PyObject* const* args, Py_ssize_t n, core::ChildrenBuilder& out);

// The rendering protocol: calls value.__wevra_render__() when it has one.
// Returns the result, nullptr with an exception set, or nullptr without an
// exception when the protocol is absent.
PyObject* call_render_protocol(PyObject* value);

// Raised when nesting passes core::kMaxDepth.
void raise_too_deep();

namespace overrides {
int register_(binding::Registrar& reg);
}

}  // namespace wevra
