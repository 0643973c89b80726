/*
 * Combines a matrix with another matrix or a plain number, element by element, into a new matrix
 * shaped like the left operand. Matrix operands go through broadcast, which settles how to read
 * the right side once and then hands each pair to the caller's lambda; plain numbers and powers go
 * through map, which needs no shape check.
 */
#include <stdexcept>

#include "matrix/matrix.h"

namespace corvalith {

// Only the right operand is broadcast; the shapes are tried in a fixed order.
template <class Combine>
Matrix Matrix::broadcast(const Matrix& other, Combine combine) const {
  enum class Shape { Same, Scalar, Row, Column } shape;
  // For a 3 x 4 left side, 3 x 4, 1 x 1, 1 x 4 and 3 x 1 are accepted, while 4 x 1 throws.
  if (other.rows == rows && other.cols == cols) {
    shape = Shape::Same;
  } else if (other.rows == 1 && other.cols == 1) {
    shape = Shape::Scalar;
  } else if (other.rows == 1 && other.cols == cols) {
    shape = Shape::Row;
  } else if (other.rows == rows && other.cols == 1) {
    shape = Shape::Column;
  } else {
    // subtract reports the same text as add
    throw std::runtime_error("Dimension mismatch when attempting to add matrices - (" +
                             std::to_string(rows) + ", " + std::to_string(cols) + ") + (" +
                             std::to_string(other.rows) + ", " + std::to_string(other.cols) + ")");
  }
  Matrix out = emptyLike(rows, cols);
  // The shape check has already run, so 0 x 3 with 2 x 3 throws rather than returning empty.
  if (rows <= 0 || cols <= 0) return out;
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < cols; ++j) {
      const Var* b;
      switch (shape) {
        case Shape::Same: b = &other.at(i, j); break;
        case Shape::Scalar: b = &other.at(0, 0); break;
        case Shape::Row: b = &other.at(0, j); break;
        default: b = &other.at(i, 0); break;
      }
      // A 1 x 4 right operand against three rows makes each of its Vars an operand of three
      // results.
      out.at(i, j) = combine(at(i, j), *b);
    }
  }
  return out;
}

Matrix Matrix::add(const Matrix& other) const {
  return broadcast(other, [](const Var& a, const Var& b) { return a.add(b); });
}

Matrix Matrix::subtract(const Matrix& other) const {
  return broadcast(other, [](const Var& a, const Var& b) { return a.subtract(b); });
}

Matrix Matrix::add(double x) const {
  return map([x](const Var& v) { return v.add(x); });
}

Matrix Matrix::subtract(double x) const {
  return map([x](const Var& v) { return v.subtract(x); });
}

Matrix Matrix::multiply(double x) const {
  return map([x](const Var& v) { return v.multiply(x); });
}

Matrix Matrix::divide(double x) const {
  return map([x](const Var& v) { return v.divide(x); });
}

Matrix Matrix::pow(int32_t power) const {
  return map([power](const Var& v) { return v.pow(power); });
}

}  // namespace corvalith
