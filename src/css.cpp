#include "css.hpp"

namespace wevra::css {

bool style_html(PyObject*, std::string&) { return false; }

int inline_style_text(PyObject*, std::string&) { return 0; }

int register_(PyObject*) { return 0; }

}  // namespace wevra::css
