#include "css.hpp"

namespace wevra::css {

bool style_html(PyObject*, std::string&) { return false; }

int register_(PyObject*) { return 0; }

}  // namespace wevra::css
