// The CSS builders and style sheet containers.
#pragma once

#include <Python.h>

#include <string>

#include "binding/type.hpp"

namespace wevra::css {

// When `obj` is a Style whose shared access can be taken, writes its
// "<style>...</style>" block to `out` and returns true.
bool style_html(PyObject* obj, std::string& out);

// The text an InlineStyle gives the `style` attribute ("name: value" pairs
// joined by "; ").  Returns 1 with the text when `obj` is an InlineStyle, 0
// when it is not one, and -1 with RuntimeError "Already mutably borrowed"
// set when it is held for exclusive access.
int inline_style_text(PyObject* obj, std::string& out);

int register_(binding::Registrar& reg);

}  // namespace wevra::css
