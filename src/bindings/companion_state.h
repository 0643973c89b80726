#pragma once

#include "bindings/bindings.h"

namespace corvalith {

// Reading and writing the state that copies, pickles and checkpoints carry: the values,
// gradients and flags of matrices and scalars, the hyperparameters of parameterised layers, and
// an optimizer's hyperparameters, step count and per-parameter slots.
void bindState(py::module_& m);

}  // namespace corvalith
