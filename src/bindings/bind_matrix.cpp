#include "bindings/bindings.h"
#include "bindings/fast_var.h"
#include "matrix/matrix.h"

namespace corvalith {

namespace {

using namespace pybind11::literals;

constexpr const char* kMatrixDoc =
    "\nA 2D Matrix of Var objects.\n\nMatrices support all the same operations as Var objects "
    "and accumulate gradients on all variables in the matrix.\n";

struct MapMethod {
  const char* name;
  Matrix (Matrix::*fn)() const;
  const char* doc;
};

constexpr MapMethod kTrig[] = {
    {"sin", &Matrix::sin, "Take the sine of each variable in the current matrix."},
    {"cos", &Matrix::cos, "Take the cosine of each variable in the current matrix."},
    {"tan", &Matrix::tan, "Take the tangent of each variable in the current matrix."},
    {"sec", &Matrix::sec, "Take the secant of each variable in the current matrix."},
    {"csc", &Matrix::csc, "Take the cosecant of each variable in the current matrix."},
    {"cot", &Matrix::cot, "Take the cotangent of each variable in the current matrix."},
    {"log", &Matrix::log, "Take the natural logarithm ln(x) of each variable in the current matrix."},
    {"exp", &Matrix::exp,
     "Get the exponential value exp(var) of each variable in the current matrix."},
    {"abs", &Matrix::abs, "Take the absolute value |x| of each variable in the current matrix."},
    {"relu", &Matrix::relu,
     "Apply the Rectified Linear Unit (ReLU) activation function to each value in the current "
     "matrix."},
};

constexpr MapMethod kSmooth[] = {
    {"tanh", &Matrix::tanh,
     "Apply the Hyperbolic Tangent (Tanh) activation function to each value in the current "
     "matrix."},
    {"sigmoid", &Matrix::sigmoid,
     "Apply the Sigmoid activation function to each value in the current matrix."},
    {"silu", &Matrix::silu,
     "Apply the Sigmoid Linear Unit (SiLU) activation function to each value in the current "
     "matrix."},
};

template <std::size_t N>
void bindMaps(py::class_<Matrix>& cls, const MapMethod (&methods)[N]) {
  for (const MapMethod& f : methods) cls.def(f.name, f.fn, f.doc);
}

Var& elementAt(Matrix& self, const py::tuple& key) {
  if (key.size() != 2) throw std::runtime_error("Use M[i, j]");
  const auto i = key[0].cast<int32_t>();
  const auto j = key[1].cast<int32_t>();
  return self.element(i, j);
}

// Items are stored one at a time, so a bad item leaves the earlier slots replaced.
void setRow(Matrix& self, int32_t index, const py::sequence& value) {
  const int32_t i = self.wrapRow(index);
  const Py_ssize_t length = PySequence_Size(value.ptr());
  if (length < 0) throw py::error_already_set();
  self.checkRowLength(length);
  for (int32_t j = 0; j < self.cols; ++j) {
    auto item = py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), j));
    if (!item) throw py::error_already_set();
    Var& slot = self.at(i, j);
    if (py::isinstance<Var>(item)) {
      slot = item.cast<const Var&>();
    } else {
      // The flag comes from the node in the slot before the item converts: a __float__ may
      // put another node there.
      const bool requires_grad = slot.requiresGrad();
      slot = Var(item.cast<double>(), requires_grad);
    }
  }
}

}  // namespace

void bindMatrix(py::module_& m) {
  py::class_<Matrix> cls(m, "Matrix", kMatrixDoc);
  cls.def(py::init<int32_t, int32_t, bool>(), "rows"_a, "cols"_a, "requires_grad"_a = true,
          "Create a 2D Matrix of size (rows x cols) filled with 0s and optional gradient "
          "tracking.")
      .def_readonly("rows", &Matrix::rows, "Number of rows in the current 2D matrix.")
      .def_readonly("cols", &Matrix::cols, "Number of columns in the current 2D matrix.")
      .def("__getitem__", &Matrix::row, "Get a row from the Matrix.")
      .def("__setitem__", &setRow, "index"_a, "value"_a, "Set a row in the Matrix.")
      .def("__getitem__", &elementAt, py::return_value_policy::reference_internal,
           "Get an item from the Matrix.")
      .def(
          "__setitem__",
          [](Matrix& self, const py::tuple& index, double value) {
            self.replaceWithValue(elementAt(self, index), value);
          },
          "index"_a, "value"_a, "Set an item in the Matrix to a new double.")
      .def(
          "__setitem__",
          [](Matrix& self, const py::tuple& index, const Var& value) {
            elementAt(self, index) = value;
          },
          "index"_a, "value"_a, "Set an item from the Matrix to a new variable.")
      .def("resetGradAndParents", &Matrix::resetGradAndParents,
           "Set all gradients in the matrix to 0.0 and clear any parent node references.")
      .def("noGrad", &Matrix::noGrad,
           "Disable gradient tracking and detach all variables in the matrix.")
      .def("detach", &Matrix::detach,
           "Return a detached copy of this matrix with no gradient history.")
      .def("randomInit", &Matrix::randomInit,
           "Randomly initialize all variables in the matrix with small values.")
      .def("getValsMatrix", &Matrix::getValsMatrix, "Get all of the values in the matrix.")
      .def("getGradsMatrix", &Matrix::getGradsMatrix, "Get all of the gradients in the matrix.");

  using Binary = Matrix (Matrix::*)(const Matrix&) const;
  using Scalar = Matrix (Matrix::*)(double) const;
  const auto op = py::is_operator();
  cls.def("add", static_cast<Binary>(&Matrix::add), "other"_a,
          "Add another matrix to the current matrix.")
      .def("__add__", static_cast<Binary>(&Matrix::add), "other"_a, op)
      .def("add", static_cast<Scalar>(&Matrix::add), "other"_a,
           "Add a double to each variable in the current matrix.")
      .def("__add__", static_cast<Scalar>(&Matrix::add), "other"_a, op)
      .def("__radd__", static_cast<Scalar>(&Matrix::add), "other"_a, op)
      .def("subtract", static_cast<Binary>(&Matrix::subtract), "other"_a,
           "Subtract another matrix from the current matrix.")
      .def("__sub__", static_cast<Binary>(&Matrix::subtract), "other"_a, op)
      .def("subtract", static_cast<Scalar>(&Matrix::subtract), "other"_a,
           "Subtract a double from each variable in the current matrix.")
      .def("__sub__", static_cast<Scalar>(&Matrix::subtract), "other"_a, op)
      .def("multiply", &Matrix::multiply, "other"_a,
           "Multiply a double with each variable in the current matrix.")
      .def("__mul__", &Matrix::multiply, "other"_a, op)
      .def("__rmul__", &Matrix::multiply, "other"_a, op)
      .def("matmul", &Matrix::matmul, "other"_a,
           "Matrix multiply the current matrix with another matrix.")
      .def("__matmul__", &Matrix::matmul, "other"_a, op)
      .def("divide", &Matrix::divide, "other"_a,
           "Divide a double from each variable in teh current matrix.")
      .def("__truediv__", &Matrix::divide, "other"_a, op)
      .def("pow", &Matrix::pow, "power"_a,
           "Take the power of each variable in the current matrix to an integer.")
      .def("__pow__", &Matrix::pow, "power"_a, op);

  bindMaps(cls, kTrig);
  cls.def("leakyRelu", &Matrix::leakyRelu, "alpha"_a = 0.01,
          "Apply the Leaky Rectified Exponential Linear Unit (Leaky ReLU) activation function "
          "to each value in the current matrix.");
  bindMaps(cls, kSmooth);
  cls.def("elu", &Matrix::elu, "alpha"_a = 1.0,
          "Apply the Exponential Linear Unit (ELU) activation function to each value in the "
          "current matrix.")
      .def("softmax", &Matrix::softmax,
           "Apply the Softmax activation function to the current matrix.")
      .def("__repr__", &Matrix::toString);
  installMatrixFastPaths(cls);
}

void bindMatmul(py::module_& m) {
  m.def("matmul", static_cast<Matrix (*)(const Matrix&, const Matrix&)>(&matmul), "A"_a, "B"_a,
        "Matrix multiply a matrix with another matrix.");
}

}  // namespace corvalith
