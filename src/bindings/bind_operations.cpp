#include "bindings/bindings.h"
#include "matrix/matrix.h"

namespace corvalith {

namespace {

using namespace pybind11::literals;

struct Operation {
  const char* name;
  Var (Var::*on_var)() const;
  Matrix (Matrix::*on_matrix)() const;
  const char* var_doc;
  const char* matrix_doc;
};

constexpr Operation kOperations[] = {
    {"sin", &Var::sin, &Matrix::sin, "Take the sine of a variable.",
     "Take the sine of each variable in a matrix."},
    {"cos", &Var::cos, &Matrix::cos, "Take the cosine of a variable.",
     "Take the cosine of each variable in a matrix."},
    {"tan", &Var::tan, &Matrix::tan, "Take the tangent of a variable.",
     "Take the tangent of each variable in a matrix."},
    {"sec", &Var::sec, &Matrix::sec, "Take the secant of a variable.",
     "Take the secant of each variable in a matrix."},
    {"csc", &Var::csc, &Matrix::csc, "Take the cosecant of a variable.",
     "Take the cosecant of each variable in a matrix."},
    {"cot", &Var::cot, &Matrix::cot, "Take the cotangent of a variable.",
     "Take the cotangent of each variable in a matrix."},
    {"log", &Var::log, &Matrix::log, "Take the natural logarithm ln(x) of a variable.",
     "Take the natural logarithm ln(x) of each variable in a matrix."},
    {"exp", &Var::exp, &Matrix::exp, "Get the exponential value exp(var) of a variable.",
     "Get the exponential value exp(var) of each variable in a matrix."},
    {"abs", &Var::abs, &Matrix::abs, "Take the absolute value |x| of a variable.",
     "Take the absolute value |x| of each variable in a matrix."},
};

}  // namespace

// Free-function forms of the element-wise functions; each is the method of the same name.
void bindOperations(py::module_& m) {
  py::module_ ops = m.def_submodule("operations");
  for (const Operation& op : kOperations) {
    auto on_var = op.on_var;
    auto on_matrix = op.on_matrix;
    ops.def(op.name, [on_var](const Var& var) { return (var.*on_var)(); }, "var"_a, op.var_doc);
    ops.def(op.name, [on_matrix](const Matrix& matrix) { return (matrix.*on_matrix)(); },
            "matrix"_a, op.matrix_doc);
  }
}

}  // namespace corvalith
