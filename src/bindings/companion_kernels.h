#pragma once

#include "bindings/bindings.h"

namespace corvalith {

// The companion module's view of the core's exact-order loops: which CPU path runs them.
void bindKernels(py::module_& m);

}  // namespace corvalith
