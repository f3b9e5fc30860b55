// The element factories (Div, Span, ...: one module function per row of
// tables/elements.def) and Custom.
#pragma once

#include <Python.h>

#include <span>

namespace wevra {

// In table order, Html first.
std::span<PyMethodDef> element_factories();

extern PyMethodDef custom_def;

}  // namespace wevra
