/*
 * Registers the keyword classes; as shown, it adds nothing and reports success.
 */
#include "enums.hpp"

namespace wevra::enums {

int register_(PyObject*) { return 0; }

}  // namespace wevra::enums
