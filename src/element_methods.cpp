#include "element_methods.hpp"
