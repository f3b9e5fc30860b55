// The Fragment class: children written in place, without a wrapper element.
#pragma once

#include "binding/type.hpp"

namespace wevra {

// Objects own a core::FragmentPtr.
extern binding::ClassDef fragment_class;

}  // namespace wevra
