#pragma once

#include <vector>

#include "autodiff/var.h"
#include "matrix/matrix.h"

namespace corvalith {

// Every loss, listed once: its name in the module, the short name fit() takes, and whether its
// labels are class indices (one per row). The bindings register each of them; the package reads
// the list through the companion module.
struct LossEntry {
  const char* name;
  const char* key;
  bool class_indices;
};
const std::vector<LossEntry>& lossTable();

// Each loss is a chain of scalar operations; the order of the additions fixes the result.
Var MSELoss(const Matrix& labels, const Matrix& preds);
Var MAELoss(const Matrix& labels, const Matrix& preds);
Var BCELoss(const Matrix& labels, const Matrix& preds, double eps = 1e-7);
// Labels hold one class index per row (its value truncated toward zero).
Var CrossEntropyLoss(const Matrix& labels, const Matrix& preds, double eps = 1e-9);
// eps is accepted for symmetry with CrossEntropyLoss and not used.
Var CrossEntropyLossWithLogits(const Matrix& labels, const Matrix& logits, double eps = 1e-9);

}  // namespace corvalith
