#include "matrix/matrix.h"

namespace corvalith {

// Row by row: shift by the row's maximum (a plain number, outside the graph), exponentiate,
// sum left to right from a constant zero, then divide each exponential by that sum.
Matrix Matrix::softmax() const {
  Matrix out = emptyLike(rows, cols);
  if (rows <= 0 || cols <= 0) return out;
  for (int32_t i = 0; i < rows; ++i) {
    double m = at(i, 0).getVal();
    for (int32_t j = 1; j < cols; ++j) {
      if (at(i, j).getVal() > m) m = at(i, j).getVal();
    }
    Var sum(0.0, false);
    for (int32_t j = 0; j < cols; ++j) {
      out.at(i, j) = at(i, j).subtract(m).exp();
      sum = sum.add(out.at(i, j));
    }
    for (int32_t k = 0; k < cols; ++k) out.at(i, k) = out.at(i, k).divide(sum);
  }
  return out;
}

}  // namespace corvalith
