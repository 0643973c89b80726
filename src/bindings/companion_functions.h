#pragma once

#include "bindings/bindings.h"

namespace corvalith {

// The matrix helpers of the package (sum, mean, element-wise products and quotients, maximum,
// minimum, where, take, concat, transpose): loops over the scalar operations, no new node kind.
void bindFunctions(py::module_& m);

}  // namespace corvalith
