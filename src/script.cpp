#include "script.hpp"

namespace wevra::script {

bool script_html(PyObject*, std::string&) { return false; }

int register_(PyObject*) { return 0; }

}  // namespace wevra::script
