#include "bindings/companion_numpy.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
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

Grid gridOf(const py::buffer_info& info, const Matrix& m, const char* what) {
  if (info.ndim != 2 || info.format != py::format_descriptor<double>::format() ||
      info.itemsize != static_cast<py::ssize_t>(sizeof(double))) {
    throw py::type_error(std::string(what) + " must be a 2-D float64 buffer");
  }
  if (info.shape[0] != m.rows || info.shape[1] != m.cols) {
    throw py::value_error(std::string(what) + " has shape (" + std::to_string(info.shape[0]) +
                          ", " + std::to_string(info.shape[1]) + "), the matrix (" +
                          std::to_string(m.rows) + ", " + std::to_string(m.cols) + ")");
  }
  return Grid{static_cast<char*>(info.ptr), info.strides[0], info.strides[1]};
}

// Writes the buffer's values into the matrix's nodes, row by row. The nodes stay where they
// are (the matrix's own, made by _corvalith): only their values change.
void fillValues(Matrix& m, const py::buffer& values) {
  const py::buffer_info info = values.request();
  const Grid grid = gridOf(info, m, "values");
  Var* slot = m.begin();
  for (int32_t i = 0; i < m.rows; ++i) {
    for (int32_t j = 0; j < m.cols; ++j, ++slot) slot->setVal(grid.at(i, j));
  }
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
  m.def("fill_values", &fillValues, "matrix"_a, "values"_a,
        "Write a 2-D float64 buffer of the matrix's shape into its elements' values.");
  m.def("read_matrix", &readMatrix, "matrix"_a, "grad"_a,
        "A new float64 array of the matrix's values, or of its gradients.");
}

}  // namespace corvalith
