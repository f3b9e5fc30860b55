// The Raw class: HTML written verbatim.
#pragma once

#include "binding/type.hpp"

namespace wevra {

// Objects own their text, a core::Text.
extern binding::ClassDef raw_class;

}  // namespace wevra
