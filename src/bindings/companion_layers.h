#pragma once

#include "bindings/bindings.h"

namespace corvalith {

// The base for layers written in Python without built-in parameters, and the parameters of a
// network by name.
void bindLayersCompanion(py::module_& m);

}  // namespace corvalith
