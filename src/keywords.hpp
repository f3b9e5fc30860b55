// The keyword classes: CSS property values and HTML attribute values as
// string constants, one class per row of tables/css_keywords.def and
// tables/html_keywords.def.
#pragma once

#include <span>

#include "binding/type.hpp"

namespace wevra {

// The CSS classes, then the HTML ones, each group in table order.
std::span<binding::ClassDef> keyword_classes();

}  // namespace wevra
