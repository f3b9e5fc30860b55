// The attribute methods of Element, as entries of its method table.
#pragma once

#define WEVRA_ELEMENT_ATTRIBUTE_METHODS
