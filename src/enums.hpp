// The keyword classes: CSS property values and HTML attribute values as
// string constants.
#pragma once

#include <Python.h>

namespace wevra::enums {

int register_(PyObject* module);

}  // namespace wevra::enums
