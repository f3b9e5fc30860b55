// The attribute methods of Element (id, cls, style, hidden, data, hx_get
// ...) and of Script (src, defer, async_ ...): one per row of
// tables/element_attributes.def and tables/script_attributes.def.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

namespace wevra {

inline constexpr std::size_t kElementAttributeCount = 0
#define WEVRA_ATTRIBUTE(...) +1
#include "tables/element_attributes.def"
    ;
inline constexpr std::size_t kScriptAttributeCount = 0
#define WEVRA_ATTRIBUTE(...) +1
#include "tables/script_attributes.def"
    ;

// The methods in table order.
std::array<PyMethodDef, kElementAttributeCount> element_attribute_methods();
std::array<PyMethodDef, kScriptAttributeCount> script_attribute_methods();

}  // namespace wevra
