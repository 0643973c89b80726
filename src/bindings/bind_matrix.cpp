/*
 * Exposes Matrix and matmul to Python. The class is filled in stages: construction and indexing,
 * arithmetic, the elementwise functions generated from a macro list, and finally the fast paths.
 * An integer index reads or replaces a row, while a tuple addresses one element; the tuple getter
 * and both tuple setters go through elementAt, which refers to the slot inside the matrix. Several
 * Python names carry more than one overload, and pybind11 tries these in the order they are
 * registered, so that order matters.
 */
#include "bindings/bindings.h"
#include "bindings/fast_var.h"
#include "matrix/elementwise.h"
#include "matrix/matrix.h"

namespace corvalith {

namespace {

using namespace pybind11::literals;

constexpr const char* kMatrixDoc =
    "\nA 2D Matrix of Var objects.\n\nMatrices support all the same operations as Var objects "
    "and accumulate gradients on all variables in the matrix.\n";

// Returns a reference to the slot, not a copy, so the setters can assign through it. For the
// getter, reference_internal keeps the matrix alive while Python holds the element.
Var& elementAt(Matrix& self, const py::tuple& key) {
  // A tuple of the wrong size raises RuntimeError in Python; it does not fall through to another
  // overload.
  if (key.size() != 2) throw std::runtime_error("Use M[i, j]");
  const auto i = key[0].cast<int32_t>();
  const auto j = key[1].cast<int32_t>();
  return self.element(i, j);
}

// Items are stored one at a time, so a bad item leaves the earlier slots replaced.
void setRow(Matrix& self, int32_t index, const py::sequence& value) {
  // The index and the length are dealt with before the loop, so if either is refused no slot has
  // been written yet.
  const int32_t i = self.wrapRow(index);
  const Py_ssize_t length = PySequence_Size(value.ptr());
  // A negative length means Python has already set an error, which error_already_set carries on to
  // the caller.
  if (length < 0) throw py::error_already_set();
  self.checkRowLength(length);
  for (int32_t j = 0; j < self.cols; ++j) {
    // PySequence_GetItem returns a new reference; stealing it lets the object release it at the
    // end of each step, also when a later conversion throws.
    auto item = py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), j));
    if (!item) throw py::error_already_set();
    Var& slot = self.at(i, j);
    if (py::isinstance<Var>(item)) {
      // The slot now shares the caller's node, so gradients that reach this element also show in
      // that Var.
      slot = item.cast<const Var&>();
    } else {
      // The flag comes from the node in the slot before the item converts: a __float__ may
      // put another node there.
      const bool requires_grad = slot.requiresGrad();
      // A plain number gets a fresh node, so graphs built on the old one keep their links to it.
      // Assigning [1.0, v] to a row gives the first slot a new node and lets the second share v's.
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
            // Rebinds the slot to the node of the given Var, whereas the overload above takes only
            // a number.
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
  // With this tag a mismatched operand makes the operator return NotImplemented, so Python can try
  // the other operand's method. The named methods such as add do not have it and raise TypeError.
  const auto op = py::is_operator();
  // The casts choose between the matrix and scalar overloads of the same C++ name. Since addition
  // commutes, __radd__ reuses the scalar add: 2 + M calls it with 2.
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

// The Python name is the C++ member's name turned into a string, so the two cannot drift apart.
// The text for Var is ignored here.
#define CORVALITH_BIND(name, var_doc, matrix_doc, ...) cls.def(#name, &Matrix::name, matrix_doc);
// The default from the list becomes the Python default for alpha, so the keyword may be left out.
#define CORVALITH_BIND_ALPHA(name, default_alpha, var_doc, matrix_doc) \
  cls.def(#name, &Matrix::name, "alpha"_a = default_alpha, matrix_doc);
  // A function added to the list is bound here without further edits, but needs a Matrix member of
  // the same name to compile.
  CORVALITH_ELEMENTWISE_FUNCTIONS(CORVALITH_BIND, CORVALITH_BIND_ALPHA)
#undef CORVALITH_BIND
#undef CORVALITH_BIND_ALPHA
  cls.def("softmax", &Matrix::softmax,
          "Apply the Softmax activation function to the current matrix.")
      .def("__repr__", &Matrix::toString);
  // Receives the class once all the methods above are defined; keep new defs ahead of it.
  installMatrixFastPaths(cls);
}

void bindMatmul(py::module_& m) {
  // The cast fixes the signature, so the free function on two matrices is the one bound.
  m.def("matmul", static_cast<Matrix (*)(const Matrix&, const Matrix&)>(&matmul), "A"_a, "B"_a,
        "Matrix multiply a matrix with another matrix.");
}

}  // namespace corvalith
