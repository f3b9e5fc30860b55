// The keyword classes: CSS property values and HTML attribute values as
// string constants.
#pragma once

#include <Python.h>

#include "binding/type.hpp"

namespace wevra::enums {

int register_(binding::Registrar& reg);

}  // namespace wevra::enums
