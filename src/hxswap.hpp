// The HxSwap class: the htmx swap strategies as string constants.
#pragma once

#include "binding/type.hpp"

namespace wevra {

extern binding::ClassDef hxswap_class;

}  // namespace wevra
