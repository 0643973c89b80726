/*
 * Builds the Python class for Var. bindVar creates the class, adds its accessors, then fills in
 * arithmetic through a template driven by an Op type and the element-wise functions through a
 * macro list, and finally hands the class to installVarFastPaths. Each bound operation that
 * produces a new Var returns it wrapped in NewVar.
 */
#include "autodiff/var.h"
#include "bindings/bindings.h"
#include "bindings/fast_var.h"
#include "matrix/elementwise.h"

namespace corvalith {

namespace {

using namespace pybind11::literals;

constexpr const char* kVarDoc =
    "\nA scalar value used for reverse-mode automatic differentiation.\n\nBuild expressions with "
    "Var objects, then call `backward()` on the final output after setting its gradient to 1.0 "
    "to accumulate gradients.\nVar supports basic arithmetic operations, exponential "
    "operations, trigonometric functions, and activation functions.\n";

// An element-wise function of elementwise.h as a method: f(x), or f(x, alpha).
template <Var (Var::*Fn)() const>
void bindFunction(py::class_<Var>& cls, const char* name, const char* doc) {
  // Fn is a template argument, so the lambda captures nothing and each function gets its own
  // instance.
  cls.def(name, [](const Var& a) { return NewVar{(a.*Fn)()}; }, doc);
}
// The pointer type in the template argument separates the two overloads: a member taking a double
// selects this one.
template <Var (Var::*Fn)(double) const>
void bindFunction(py::class_<Var>& cls, const char* name, double default_alpha, const char* doc) {
  cls.def(
      name, [](const Var& a, double alpha) { return NewVar{(a.*Fn)(alpha)}; },
      "alpha"_a = default_alpha, doc);
}

// A named method taking a Var or a number, then its operator twins, then the reflected
// operator, in that order.
template <class Op>
void bindArithmetic(py::class_<Var>& cls, const char* name, const char* dunder,
                    const char* reflected, const char* var_doc, const char* num_doc) {
  // pybind11 tries overloads in registration order, so add(3) fails to match the Var form and
  // falls to the double form. With is_operator a mismatch returns NotImplemented instead of
  // raising, which lets Python try the other operand. For 2.0 - v, Python ends up calling
  // v.__rsub__(2.0), so Op::reflected receives (v, 2.0) and has to account for the swapped order
  // itself.
  cls.def(
         name, [](const Var& a, const Var& b) { return NewVar{Op::apply(a, b)}; }, "other"_a,
         var_doc)
      .def(
          name, [](const Var& a, double x) { return NewVar{Op::apply(a, x)}; }, "other"_a, num_doc)
      .def(
          dunder, [](const Var& a, const Var& b) { return NewVar{Op::apply(a, b)}; },
          py::is_operator())
      .def(
          dunder, [](const Var& a, double x) { return NewVar{Op::apply(a, x)}; }, py::is_operator())
      .def(
          reflected, [](const Var& a, double x) { return NewVar{Op::reflected(a, x)}; },
          py::is_operator());
}

}  // namespace

void bindVar(py::module_& m) {
  // Kept in a named variable because the helpers below add their methods to this same class
  // object.
  py::class_<Var> cls(m, "Var", kVarDoc);
  cls.def(py::init<double, bool>(), "initial"_a, "requires_grad"_a = true,
          "Create a Var with an initial value and optional gradient tracking.")
      .def("getVal", &Var::getVal)
      .def("setVal", &Var::setVal, "val"_a)
      .def_property("val", &Var::getVal, &Var::setVal, "Current value of the variable.")
      .def("getGrad", &Var::getGrad)
      .def("setGrad", &Var::setGrad, "grad"_a)
      .def_property("grad", &Var::getGrad, &Var::setGrad, "Current gradient of the variable");

  bindArithmetic<AddOp>(cls, "add", "__add__", "__radd__",
                        "Add another variable to the current variable.",
                        "Add a double to the current variable.");
  bindArithmetic<SubtractOp>(cls, "subtract", "__sub__", "__rsub__",
                             "Subtract another variable from the current variable.",
                             "Subtract a double from the current variable.");
  bindArithmetic<MultiplyOp>(cls, "multiply", "__mul__", "__rmul__",
                             "Multiply another variable with the current variable.",
                             "Multiply a double with the current variable.");
  cls.def("__neg__", [](const Var& a) { return NewVar{-a}; }, py::is_operator());
  bindArithmetic<DivideOp>(cls, "divide", "__truediv__", "__rtruediv__",
                           "Divide another variable from the current variable.",
                           "Divide a double from the current variable.");

  // One lambda serves both spellings. pybind11 does not convert a float to int32_t, so v.pow(2.0)
  // raises TypeError, and v ** 2.0 yields NotImplemented, which Python also turns into a
  // TypeError.
  const auto pow = [](const Var& a, int32_t power) { return NewVar{a.pow(power)}; };
  cls.def("pow", pow, "power"_a, "Take the power of the current variable to an integer.")
      .def("__pow__", pow, "power"_a, py::is_operator());

// An entry called f becomes bindFunction<&Var::f>(cls, "f", var_doc); the variadic tail swallows
// the docstrings that other users of the list need.
#define CORVALITH_BIND(name, var_doc, ...) bindFunction<&Var::name>(cls, #name, var_doc);
#define CORVALITH_BIND_ALPHA(name, default_alpha, var_doc, ...) \
  bindFunction<&Var::name>(cls, #name, default_alpha, var_doc);
  CORVALITH_ELEMENTWISE_FUNCTIONS(CORVALITH_BIND, CORVALITH_BIND_ALPHA)
#undef CORVALITH_BIND
#undef CORVALITH_BIND_ALPHA
  cls.def("resetGradAndParents", &Var::resetGradAndParents,
          "Set the current gradient to 0.0 and clear any parent node references.")
      .def("noGrad", &Var::noGrad,
           "Disable gradient tracking and detach this variable from its parents.")
      .def(
          "detach", [](const Var& a) { return NewVar{a.detach()}; },
          "Return a detached copy of this variable with no gradient history.")
      .def("backward", &Var::backward,
           "Perofrm backpropagation from the current variable, and accumulate gradients.")
      .def("__repr__", &Var::toString);
  // Comes last, so it receives a class that already carries every method defined above.
  installVarFastPaths(cls);
}

}  // namespace corvalith
