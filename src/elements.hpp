// The element factories, one module function per row of the element table.
#pragma once

#include <Python.h>

#include "binding/type.hpp"

namespace wevra {

int register_elements(binding::Registrar& reg);

}  // namespace wevra
