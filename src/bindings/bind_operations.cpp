#include "bindings/bindings.h"
#include "matrix/elementwise.h"
#include "matrix/matrix.h"

namespace corvalith {

namespace {

using namespace pybind11::literals;

// The Var form, then the Matrix form, of a function that has operation docs in elementwise.h.
template <Var (Var::*OnVar)() const, Matrix (Matrix::*OnMatrix)() const>
void bindOperation(py::module_& ops, const char* name, const char* var_doc,
                   const char* matrix_doc) {
  if (!var_doc) return;  // a method only
  ops.def(name, [](const Var& var) { return (var.*OnVar)(); }, "var"_a, var_doc);
  ops.def(name, [](const Matrix& matrix) { return (matrix.*OnMatrix)(); }, "matrix"_a, matrix_doc);
}

}  // namespace

// Free-function forms of the element-wise functions; each is the method of the same name.
void bindOperations(py::module_& m) {
  py::module_ ops = m.def_submodule("operations");
#define CORVALITH_BIND(name, var_doc, matrix_doc, operation_var_doc, operation_matrix_doc) \
  bindOperation<&Var::name, &Matrix::name>(ops, #name, operation_var_doc, operation_matrix_doc);
#define CORVALITH_SKIP(...)  // methods with alpha have no free form
  CORVALITH_ELEMENTWISE_FUNCTIONS(CORVALITH_BIND, CORVALITH_SKIP)
#undef CORVALITH_BIND
#undef CORVALITH_SKIP
}

}  // namespace corvalith
