#include "css.hpp"
