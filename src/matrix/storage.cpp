#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

#include <cstdint>
#include <random>
#include <stdexcept>

#include "matrix/matrix.h"

namespace corvalith {

namespace {

// What one element costs at the least: its slot and the node it is filled with, with the
// node's links (the node's reference counts included).
constexpr std::size_t kElementBytes = sizeof(Var) + sizeof(Var::Node) + Var::Node::kLinkBytes + 16;

std::size_t physicalMemory() {
  static const std::size_t bytes = [] {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return SIZE_MAX;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
#else
    // A system that does not say how much memory it has: no grid is refused for its size.
    return static_cast<std::size_t>(SIZE_MAX);
#endif
  }();
  return bytes;
}

// The grid's element count; a negative dimension fails like an oversized vector would. A grid
// that could never fit in this machine's memory is refused before anything is allocated, rather
// than filled until the system runs out of memory. (Both counts are below 2^31, so their product
// cannot overflow 64 bits.)
std::size_t elementCount(int32_t rows, int32_t cols) {
  if (rows < 0 || (rows > 0 && cols < 0)) throw std::length_error("vector");
  if (rows == 0) return 0;
  const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  if (n > physicalMemory() / kElementBytes) {
    throw MatrixSizeError("Matrix of " + std::to_string(rows) + " x " + std::to_string(cols) +
                          " elements needs more memory than this machine has");
  }
  return n;
}

template <class Field>
std::string grid(const Matrix& m, Field field) {
  std::string out;
  if (m.rows <= 0) return out;
  for (int32_t i = 0; i < m.rows; ++i) {
    for (int32_t j = 0; j < m.cols; ++j) {
      out += std::to_string(field(m.at(i, j)));
      out += ' ';
    }
    out += '\n';
  }
  return out;
}

}  // namespace

Matrix::Matrix(int32_t rows_, int32_t cols_, bool requires_grad_)
    : rows(rows_), cols(cols_), requires_grad(requires_grad_) {
  const std::size_t n = elementCount(rows_, cols_);
  data_.reserve(n);
  for (std::size_t k = 0; k < n; ++k) data_.emplace_back(0.0, requires_grad_);
}

Matrix::Matrix(int32_t rows_, int32_t cols_, Unfilled)
    : rows(rows_), cols(cols_), requires_grad(true) {
  data_.resize(elementCount(rows_, cols_));
}

Matrix Matrix::emptyLike(int32_t rows_, int32_t cols_) { return Matrix(rows_, cols_, Unfilled{}); }

int32_t Matrix::wrapRow(int32_t i) const {
  int64_t k = i;
  if (k < 0) k += rows;
  if (k < 0 || k >= rows) {
    throw std::out_of_range("Matrix row index " + std::to_string(i) + " out of range");
  }
  return static_cast<int32_t>(k);
}

Var& Matrix::element(int32_t i, int32_t j) {
  int64_t r = i, c = j;
  if (r < 0) r += rows;
  if (c < 0) c += cols;
  if (r < 0 || r >= rows || c < 0 || c >= cols) {
    throw std::out_of_range("Matrix indices " + std::to_string(i) + " and " + std::to_string(j) +
                            " out of range");
  }
  return at(static_cast<int32_t>(r), static_cast<int32_t>(c));
}

Matrix Matrix::row(int32_t i) const {
  const int32_t r = wrapRow(i);
  Matrix out(1, cols, Unfilled{});
  for (int32_t j = 0; j < cols; ++j) out.at(0, j) = at(r, j);
  return out;
}

void Matrix::checkRowLength(std::ptrdiff_t length) const {
  if (length != cols) {
    throw std::runtime_error("Row size mismatch: " + std::to_string(length) + " is not equal to " +
                             std::to_string(cols));
  }
}

void Matrix::replaceWithValue(Var& slot, double x) const { slot = Var(x, slot.requiresGrad()); }

void Matrix::resetGradAndParents() {
  const std::size_t n = data_.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kStreamAhead < n) prefetchNode(data_[k + kStreamAhead].node().get());
    data_[k].resetGradAndParents();
  }
}

void Matrix::noGrad() {
  for (Var& v : data_) v.noGrad();
}

Matrix Matrix::detach() const {
  Matrix out(rows, cols, Unfilled{});
  out.requires_grad = false;
  for (std::size_t k = 0; k < data_.size(); ++k) out.data_[k] = data_[k].detach();
  return out;
}

// Every element draws from its own engine, seeded with a fresh draw from the operating
// system's entropy source. Opening that source costs far more than a draw, so it stays open.
void Matrix::randomInit() {
  static std::random_device* device = new std::random_device();
  for (Var& v : data_) {
    std::mt19937 engine((*device)());
    std::uniform_real_distribution<double> uniform(-0.01, 0.01);
    v.setVal(uniform(engine));
  }
}

std::string Matrix::getValsMatrix() const {
  return grid(*this, [](const Var& v) { return v.getVal(); });
}

std::string Matrix::getGradsMatrix() const {
  return grid(*this, [](const Var& v) { return v.getGrad(); });
}

std::string Matrix::toString() const {
  return "Matrix(" + std::to_string(rows) + ", " + std::to_string(cols) + ") = \n" +
         getValsMatrix();
}

}  // namespace corvalith
