// The attribute methods of Element (id, cls, style, hidden, data, hx_get ...),
// one per row of generated/element_attributes.def.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

namespace wevra {

inline constexpr std::size_t kAttributeMethodCount = 0
#define WEVRA_ATTRIBUTE(...) +1
#include "../generated/element_attributes.def"
    ;

// Element's method table: the two rendering methods given, then the
// attribute methods in table order, then the end marker.
using ElementMethodTable = std::array<PyMethodDef, 2 + kAttributeMethodCount + 1>;
ElementMethodTable element_method_table(const PyMethodDef& html, const PyMethodDef& repr_html);

}  // namespace wevra
