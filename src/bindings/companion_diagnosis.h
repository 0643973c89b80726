#pragma once

#include "bindings/bindings.h"

namespace corvalith {

// The companion module's questions about the counted pass (Var::backward()).
void bindDiagnosis(py::module_& m);

}  // namespace corvalith
