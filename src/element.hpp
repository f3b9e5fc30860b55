// The Element class: one HTML element, made by the element factories and
// changed by its attribute methods.
#pragma once

#include <Python.h>

#include "binding/object.hpp"
#include "binding/type.hpp"
#include "core/element.hpp"

namespace wevra {

// The element a Python Element owns, shared with the documents it became a
// child of (see core/element.hpp).
using ElementHandle = core::ElementPtr;
using PyElement = binding::Object<ElementHandle>;

extern binding::ClassDef element_class;

// A new Python Element owning a new element with these children;
// RecursionError when they nest too deeply.
PyObject* new_element(const core::Tag& tag, core::ChildrenBuilder& children);

}  // namespace wevra
