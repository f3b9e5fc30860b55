// The module function `render`.
#pragma once

#include <Python.h>

namespace wevra {

extern PyMethodDef render_def;

}  // namespace wevra
