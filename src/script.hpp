// The script classes: Script, On, EventHandler and RawJs.
#pragma once

#include <Python.h>

#include <string>

#include "binding/type.hpp"

namespace wevra::script {

// When `obj` is a Script whose shared access can be taken, appends its
// "<script>...</script>" block to `out` and returns true.
bool script_html(PyObject* obj, std::string& out);

int register_(binding::Registrar& reg);

}  // namespace wevra::script
