#pragma once

#include "bindings/bindings.h"

namespace corvalith {

// The companion module's view of the one core library both modules link: the live node count,
// the node pool, and Vars made on the companion's side.
void bindCore(py::module_& m);

}  // namespace corvalith
