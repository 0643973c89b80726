#pragma once

#include "autodiff/var.h"
#include "matrix/matrix.h"

namespace corvalith {

// Each loss is a chain of scalar operations; the order of the additions fixes the result.
Var MSELoss(const Matrix& labels, const Matrix& preds);
Var MAELoss(const Matrix& labels, const Matrix& preds);
Var BCELoss(const Matrix& labels, const Matrix& preds, double eps = 1e-7);
// Labels hold one class index per row (its value truncated toward zero).
Var CrossEntropyLoss(const Matrix& labels, const Matrix& preds, double eps = 1e-9);
// eps is accepted for symmetry with CrossEntropyLoss and not used.
Var CrossEntropyLossWithLogits(const Matrix& labels, const Matrix& logits, double eps = 1e-9);

}  // namespace corvalith
