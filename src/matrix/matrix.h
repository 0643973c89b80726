#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "autodiff/ops.h"
#include "autodiff/var.h"
#include "matrix/elementwise.h"

namespace corvalith {

// Raised when a matrix would need more memory than the machine has (Python MemoryError).
class MatrixSizeError : public std::bad_alloc {
 public:
  explicit MatrixSizeError(const std::string& message) : message_(message) {}
  const char* what() const noexcept override { return message_.what(); }

 private:
  std::runtime_error message_;  // a message whose copies never throw
};

// A fixed-size, row-major grid of Var handles. Slots never move after construction, so
// references to them stay valid for the matrix's life.
class Matrix {
 public:
  Matrix(int32_t rows, int32_t cols, bool requires_grad = true);
  Matrix(const Matrix&) = default;
  Matrix(Matrix&&) noexcept = default;
  Matrix& operator=(const Matrix&) = default;
  Matrix& operator=(Matrix&&) noexcept = default;
  // Drops every element's reference, then releases what dies in one pass (storage.cpp).
  ~Matrix();

  int32_t rows;
  int32_t cols;
  bool requires_grad;

  Var& at(int32_t i, int32_t j) { return data_[index(i, j)]; }
  const Var& at(int32_t i, int32_t j) const { return data_[index(i, j)]; }
  std::size_t size() const { return data_.size(); }
  Var* begin() { return data_.data(); }
  Var* end() { return data_.data() + data_.size(); }
  const Var* begin() const { return data_.data(); }
  const Var* end() const { return data_.data() + data_.size(); }

  // Python-style access: a negative index counts from the end once; errors name the key.
  int32_t wrapRow(int32_t i) const;
  Var& element(int32_t i, int32_t j);
  Matrix row(int32_t i) const;
  void checkRowLength(std::ptrdiff_t length) const;
  // A fresh leaf with value x that keeps the tracking flag of the node it replaces.
  void replaceWithValue(Var& slot, double x) const;

  void resetGradAndParents();
  void noGrad();
  Matrix detach() const;
  void randomInit();
  std::string getValsMatrix() const;
  std::string getGradsMatrix() const;
  std::string toString() const;

  Matrix add(const Matrix& other) const;
  Matrix add(double x) const;
  Matrix subtract(const Matrix& other) const;
  Matrix subtract(double x) const;
  Matrix multiply(double x) const;
  Matrix divide(double x) const;
  Matrix pow(int32_t power) const;
  Matrix matmul(const Matrix& other) const;

  // The element-wise functions sin, cos, ..., elu: one per row of elementwise.h, each the Var
  // function of the same name applied slot by slot.
#define CORVALITH_DECLARE(name, ...) Matrix name() const;
#define CORVALITH_DECLARE_ALPHA(name, default_alpha, ...) \
  Matrix name(double alpha = default_alpha) const;
  CORVALITH_ELEMENTWISE_FUNCTIONS(CORVALITH_DECLARE, CORVALITH_DECLARE_ALPHA)
#undef CORVALITH_DECLARE
#undef CORVALITH_DECLARE_ALPHA
  Matrix softmax() const;

  // A result of the same shape whose slots are still empty; operations fill every slot.
  static Matrix emptyLike(int32_t rows, int32_t cols);

 private:
  struct Unfilled {};
  Matrix(int32_t rows, int32_t cols, Unfilled);
  std::size_t index(int32_t i, int32_t j) const {
    return static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) +
           static_cast<std::size_t>(j);
  }
  template <class Kernel>
  Matrix map(const Kernel& kernel) const;
  template <class Kernel>
  Matrix broadcast(const Matrix& other, const Kernel& kernel) const;

  std::vector<Var> data_;
};

Matrix matmul(const Matrix& a, const Matrix& b);

// A result of the same shape whose element (i, j) is the kernel's operation (ops.h) on element
// (i, j), in row-major order: the node the Var operation makes.
template <class Kernel>
Matrix Matrix::map(const Kernel& kernel) const {
  Matrix out = emptyLike(rows, cols);
  NodeBatch batch(size());  // after `out`: its nodes are counted before a throw releases them
  Var* dst = out.begin();
  for (const Var& v : data_) NodeBatch::place(dst++, batch.unary(kernel, v));
  return out;
}

}  // namespace corvalith
