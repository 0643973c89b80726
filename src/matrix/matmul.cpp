#include <stdexcept>

#include "matrix/matrix.h"

namespace corvalith {

// Each result element is the left-to-right chain ((0 + a0*b0) + a1*b1) + ... starting from a
// constant zero, so its value, gradients and rounding are the scalar expression's; the chain
// is stored as one node per element over a shared record of the terms (Var::product).
// How products are stored and replayed in backward lives in src/autodiff/product.h and .cpp.
Matrix matmul(const Matrix& a, const Matrix& b) {
  if (a.cols != b.rows) {
    throw std::runtime_error("Dimension mismatch when attempting to matmul matrices - (" +
                             std::to_string(a.rows) + ", " + std::to_string(a.cols) + ") @ (" +
                             std::to_string(b.rows) + ", " + std::to_string(b.cols) + ")");
  }
  Matrix out = Matrix::emptyLike(a.rows, b.cols);
  if (a.rows <= 0 || b.cols <= 0) return out;
  Var::product(a.begin(), b.begin(), a.rows, a.cols, b.cols, out.begin());
  return out;
}

Matrix Matrix::matmul(const Matrix& other) const { return corvalith::matmul(*this, other); }

}  // namespace corvalith
