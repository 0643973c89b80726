#pragma once

#include <cstddef>

namespace corvalith {

// Adam's step for n parameters side by side: the same operations in the same order as for one
// parameter (optimizer.cpp's adamUpdate), each parameter in a lane of its own. Division and
// square root are correctly rounded in every lane, and nothing is contracted, so the bits are
// those of the one-at-a-time loop. `decay` is AdamW's decoupled weight decay, or null.
struct AdamStep {
  double lr, beta1, beta2, epsilon, correction1, correction2;
  const double* decay;
};
void adamSteps(const AdamStep& c, double* vals, const double* grads, double* m, double* v,
               std::size_t n);

}  // namespace corvalith
