// The CSS builders and style sheet containers.
#pragma once

#include <Python.h>

#include <string>

namespace wevra::css {

// When `obj` is a Style whose shared access can be taken, writes its
// "<style>...</style>" block to `out` and returns true.
bool style_html(PyObject* obj, std::string& out);

int register_(PyObject* module);

}  // namespace wevra::css
