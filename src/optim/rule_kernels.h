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

// The same step over parameters that live in nodes, updated where they are: `handles` are n node
// addresses side by side, and a node holds its value `val_at` and its gradient `grad_at` bytes
// from its start. Eight parameters go at a time while their eight addresses ascend (eight
// different nodes, so each is updated once from its own value); the loop stops before the first
// eight that do not, and before the last few. Eight nodes that lie one after another, each
// `node_bytes` long, are read as whole lines, and only their values written. Returns how many
// parameters from the first it updated: 0 on a CPU path without such a loop.
std::size_t adamNodes(const AdamStep& c, const void* handles, std::size_t n, std::size_t val_at,
                      std::size_t grad_at, std::size_t node_bytes, double* m, double* v);

}  // namespace corvalith
