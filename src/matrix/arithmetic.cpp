/*
 * Element-wise arithmetic between two matrices, or between a matrix and a number. Matrix operands
 * go through broadcast, which picks a shape rule once and then builds one result node per element
 * in row-major order; plain numbers go through map with the constant stored in the kernel.
 */
#include <stdexcept>

#include "matrix/matrix.h"

namespace corvalith {

// Only the right operand is broadcast; the shapes are tried in a fixed order.
template <class Kernel>
Matrix Matrix::broadcast(const Matrix& other, const Kernel& kernel) const {
  // For a 3 x 4 left side, 1 x 4 is Row and 3 x 1 is Column. The order decides overlaps: a 1 x 1
  // operand against 3 x 1 also fits Row, but Scalar is tried first. A 1 x 4 left side with a 3 x 4
  // right side throws.
  enum class Shape { Same, Scalar, Row, Column } shape;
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
  // Comes after the shape test, so empty matrices with mismatched shapes still throw.
  if (rows <= 0 || cols <= 0) return out;
  NodeBatch batch(out.size());  // after `out`: its nodes are counted before a throw releases them
  Var* dst = out.begin();
  const Var* a = begin();
  // `a` and `dst` advance through every element, while `b` moves only for Same. Otherwise it stays
  // at the start and is indexed by column for Row or by row for Column.
  const Var* b = other.begin();
  for (int32_t i = 0; i < rows; ++i) {
    switch (shape) {
      case Shape::Same:
        for (int32_t j = 0; j < cols; ++j)
          NodeBatch::place(dst++, batch.binary(kernel, *a++, *b++));
        break;
      case Shape::Scalar:
        for (int32_t j = 0; j < cols; ++j) NodeBatch::place(dst++, batch.binary(kernel, *a++, *b));
        break;
      case Shape::Row:
        for (int32_t j = 0; j < cols; ++j)
          NodeBatch::place(dst++, batch.binary(kernel, *a++, b[j]));
        break;
      default:
        for (int32_t j = 0; j < cols; ++j)
          NodeBatch::place(dst++, batch.binary(kernel, *a++, b[i]));
        break;
    }
  }
  return out;
}

Matrix Matrix::add(const Matrix& other) const { return broadcast(other, ops::Add{}); }

Matrix Matrix::subtract(const Matrix& other) const { return broadcast(other, ops::Subtract{}); }

Matrix Matrix::add(double x) const { return map(ops::AddConstant{x}); }

Matrix Matrix::subtract(double x) const { return map(ops::SubtractConstant{x}); }

Matrix Matrix::multiply(double x) const { return map(ops::MultiplyBy{x}); }

Matrix Matrix::divide(double x) const { return map(ops::DivideBy{x}); }

Matrix Matrix::pow(int32_t power) const { return map(ops::Pow{power}); }

}  // namespace corvalith
