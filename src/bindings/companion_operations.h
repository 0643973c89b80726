#pragma once

#include "bindings/bindings.h"

namespace corvalith {

// The companion module's names for the operations that made a graph's nodes.
void bindOperations(py::module_& m);

}  // namespace corvalith
