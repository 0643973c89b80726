#include "bindings/companion_numpy.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "matrix/matrix.h"

namespace corvalith {
namespace {

using namespace pybind11::literals;

// A 2-D float64 buffer of the matrix's shape, read or written in place through its strides
// (any layout: transposed and strided views need no copy).
struct Grid {
  char* data;
  py::ssize_t row_stride;
  py::ssize_t col_stride;
  double& at(int32_t i, int32_t j) const {
    return *reinterpret_cast<double*>(data + i * row_stride + j * col_stride);
  }
};

// The buffer as a grid of doubles; anything but a 2-D float64 buffer is refused.
Grid gridOf(const py::buffer_info& info, const char* what) {
  if (info.ndim != 2 || info.format != py::format_descriptor<double>::format() ||
      info.itemsize != static_cast<py::ssize_t>(sizeof(double))) {
    throw py::type_error(std::string(what) + " must be a 2-D float64 buffer");
  }
  return Grid{static_cast<char*>(info.ptr), info.strides[0], info.strides[1]};
}

// The same, and of the matrix's shape.
Grid gridOf(const py::buffer_info& info, const Matrix& m, const char* what) {
  const Grid grid = gridOf(info, what);
  if (info.shape[0] != m.rows || info.shape[1] != m.cols) {
    throw py::value_error(std::string(what) + " has shape (" + std::to_string(info.shape[0]) +
                          ", " + std::to_string(info.shape[1]) + "), the matrix (" +
                          std::to_string(m.rows) + ", " + std::to_string(m.cols) + ")");
  }
  return grid;
}

// A new matrix of fresh leaves holding a 2-D float64 buffer's values. Each node is made with
// its value, in one pass over the buffer (filling a matrix of zeros would go over every node a
// second time). A dimension a matrix cannot hold (beyond 32 bits) is refused, not cut.
Matrix matrixFromBuffer(const py::buffer& values, bool requires_grad) {
  const py::buffer_info info = values.request();
  const Grid grid = gridOf(info, "values");
  for (const py::ssize_t n : info.shape) {
    if (n > std::numeric_limits<int32_t>::max()) {
      throw py::value_error("values has shape (" + std::to_string(info.shape[0]) + ", " +
                            std::to_string(info.shape[1]) +
                            "); a matrix holds at most 2**31 - 1 rows and columns");
    }
  }
  const auto rows = static_cast<int32_t>(info.shape[0]);
  const auto cols = static_cast<int32_t>(info.shape[1]);
  Matrix m = Matrix::emptyLike(rows, cols);
  m.requires_grad = requires_grad;
  NodeBatch batch(m.size());  // after `m`: its nodes are counted before a throw releases them
  Var* slot = m.begin();
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < cols; ++j, ++slot) {
      NodeBatch::place(slot, batch.leaf(grid.at(i, j), requires_grad));
    }
  }
  return m;
}

// A new float64 array of the matrix's shape holding its values, or its gradients.
py::array_t<double> readMatrix(const Matrix& m, bool grad) {
  py::array_t<double> out({static_cast<py::ssize_t>(m.rows), static_cast<py::ssize_t>(m.cols)});
  const py::buffer_info info = out.request(true);
  const Grid grid = gridOf(info, m, "out");
  const Var* slot = m.begin();
  for (int32_t i = 0; i < m.rows; ++i) {
    for (int32_t j = 0; j < m.cols; ++j, ++slot) {
      grid.at(i, j) = grad ? slot->getGrad() : slot->getVal();
    }
  }
  return out;
}

}  // namespace

void bindNumpy(py::module_& m) {
  m.def("matrix_from_buffer", &matrixFromBuffer, "values"_a, "requires_grad"_a,
        "A new Matrix of fresh leaves holding a 2-D float64 buffer's values.");
  m.def("read_matrix", &readMatrix, "matrix"_a, "grad"_a,
        "A new float64 array of the matrix's values, or of its gradients.");
}

}  // namespace corvalith
