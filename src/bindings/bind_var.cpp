#include "autodiff/var.h"
#include "bindings/bindings.h"
#include "bindings/fast_var.h"

namespace corvalith {

namespace {

using namespace pybind11::literals;

constexpr const char* kVarDoc =
    "\nA scalar value used for reverse-mode automatic differentiation.\n\nBuild expressions with "
    "Var objects, then call `backward()` on the final output after setting its gradient to 1.0 "
    "to accumulate gradients.\nVar supports basic arithmetic operations, exponential "
    "operations, trigonometric functions, and activation functions.\n";

struct UnaryMethod {
  const char* name;
  Var (Var::*fn)() const;
  const char* doc;
};

// In registration order; leakyRelu and elu (which take alpha) are bound where they stand.
constexpr UnaryMethod kTrig[] = {
    {"sin", &Var::sin, "Take the sine of the current variable."},
    {"cos", &Var::cos, "Take the cosine of the current variable."},
    {"tan", &Var::tan, "Take the tangent of the current variable."},
    {"sec", &Var::sec, "Take the secant of the current variable."},
    {"csc", &Var::csc, "Take the cosecant of the current variable."},
    {"cot", &Var::cot, "Take the cotangent of the current variable."},
    {"log", &Var::log, "Take the natural logarithm ln(x) of the current variable."},
    {"exp", &Var::exp, "Get the exponential value exp(var) of the current variable."},
    {"abs", &Var::abs, "Take the absolute value |x| of the current variable."},
    {"relu", &Var::relu,
     "Apply the Rectified Linear Unit (ReLU) activation function to the current variable."},
};

constexpr UnaryMethod kSmooth[] = {
    {"tanh", &Var::tanh,
     "Apply the Hyperbolic Tangent (Tanh) activation function to the current variable."},
    {"sigmoid", &Var::sigmoid, "Apply the Sigmoid activation function to the current variable."},
    {"silu", &Var::silu,
     "Apply the Sigmoid Linear Unit (SiLU) activation function to the current variable."},
};

template <std::size_t N>
void bindUnary(py::class_<Var>& cls, const UnaryMethod (&methods)[N]) {
  for (const UnaryMethod& u : methods) {
    cls.def(u.name, [fn = u.fn](const Var& a) { return NewVar{(a.*fn)()}; }, u.doc);
  }
}

// A named method taking a Var or a number, then its operator twins, then the reflected
// operator, in that order.
template <class Op>
void bindArithmetic(py::class_<Var>& cls, const char* name, const char* dunder,
                    const char* reflected, const char* var_doc, const char* num_doc) {
  cls.def(name, [](const Var& a, const Var& b) { return NewVar{Op::apply(a, b)}; }, "other"_a,
          var_doc)
      .def(name, [](const Var& a, double x) { return NewVar{Op::apply(a, x)}; }, "other"_a,
           num_doc)
      .def(dunder, [](const Var& a, const Var& b) { return NewVar{Op::apply(a, b)}; },
           py::is_operator())
      .def(dunder, [](const Var& a, double x) { return NewVar{Op::apply(a, x)}; },
           py::is_operator())
      .def(reflected, [](const Var& a, double x) { return NewVar{Op::reflected(a, x)}; },
           py::is_operator());
}

}  // namespace

void bindVar(py::module_& m) {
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

  const auto pow = [](const Var& a, int32_t power) { return NewVar{a.pow(power)}; };
  cls.def("pow", pow, "power"_a, "Take the power of the current variable to an integer.")
      .def("__pow__", pow, "power"_a, py::is_operator());
  bindUnary(cls, kTrig);
  cls.def("leakyRelu", [](const Var& a, double alpha) { return NewVar{a.leakyRelu(alpha)}; },
          "alpha"_a = 0.01,
          "Apply the Leaky Rectified Exponential Linear Unit (Leaky ReLU) activation function "
          "to the current variable.");
  bindUnary(cls, kSmooth);
  cls.def("elu", [](const Var& a, double alpha) { return NewVar{a.elu(alpha)}; }, "alpha"_a = 1.0,
          "Apply the Exponential Linear Unit (ELU) activation function to the current variable.")
      .def("resetGradAndParents", &Var::resetGradAndParents,
           "Set the current gradient to 0.0 and clear any parent node references.")
      .def("noGrad", &Var::noGrad,
           "Disable gradient tracking and detach this variable from its parents.")
      .def("detach", [](const Var& a) { return NewVar{a.detach()}; },
           "Return a detached copy of this variable with no gradient history.")
      .def("backward", &Var::backward,
           "Perofrm backpropagation from the current variable, and accumulate gradients.")
      .def("__repr__", &Var::toString);
  installVarFastPaths(cls);
}

}  // namespace corvalith
