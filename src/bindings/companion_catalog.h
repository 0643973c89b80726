#pragma once

#include "bindings/bindings.h"

namespace corvalith {

// The companion module's lists of the losses and the optimizers (losses.h, optimizer.h), for the
// package's tables.
void bindCatalog(py::module_& m);

}  // namespace corvalith
