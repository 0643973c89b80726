#pragma once

#include "bindings/bindings.h"

namespace corvalith {

// Copies between a Matrix's nodes and a 2-D float64 buffer (NumPy arrays), for the package's
// from_numpy and to_numpy.
void bindNumpy(py::module_& m);

}  // namespace corvalith
