#include <stdexcept>

#include "matrix/matrix.h"

namespace corvalith {

// Each result element is the left-to-right chain ((0 + a0*b0) + a1*b1) + ... starting from a
// constant zero, so its graph and its rounding are the same as the scalar expression's.
Matrix matmul(const Matrix& a, const Matrix& b) {
  constexpr int32_t kLookahead = 8;
  if (a.cols != b.rows) {
    throw std::runtime_error("Dimension mismatch when attempting to matmul matrices - (" +
                             std::to_string(a.rows) + ", " + std::to_string(a.cols) + ") @ (" +
                             std::to_string(b.rows) + ", " + std::to_string(b.cols) + ")");
  }
  Matrix out = Matrix::emptyLike(a.rows, b.cols);
  if (a.rows <= 0 || b.cols <= 0) return out;
  for (int32_t i = 0; i < a.rows; ++i) {
    for (int32_t j = 0; j < b.cols; ++j) {
      Var acc(0.0, false);
      for (int32_t k = 0; k < a.cols; ++k) {
        // B is walked down a column: fetch a few rows ahead, the stride defeats the hardware
        if (k + kLookahead < a.cols) __builtin_prefetch(b.at(k + kLookahead, j).node().get(), 1);
        acc = Var::sum(std::move(acc), a.at(i, k).multiply(b.at(k, j)));
      }
      out.at(i, j) = std::move(acc);
    }
  }
  return out;
}

Matrix Matrix::matmul(const Matrix& other) const { return corvalith::matmul(*this, other); }

}  // namespace corvalith
