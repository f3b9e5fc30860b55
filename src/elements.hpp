// The element factories, one module function per row of the element table.
#pragma once

#include <Python.h>

namespace wevra {

int register_elements(PyObject* module);

}  // namespace wevra
