#pragma once

// The element-wise functions, in the order every binding registers them. Each row names a Var
// function of autodiff/var.h; Matrix gets a method of the same name that applies it slot by slot
// (matrix.h declares them from this table, functions.cpp defines them), and the Var and Matrix
// classes and the `operations` submodule bind them from it. A new function is its kernel in
// autodiff/ops.h (with a row of CORVALITH_ELEMENTWISE_KERNELS there), its declaration in var.h,
// plus one row here.
//
// A user expands the table with its own two row macros (ending them in `...` takes only the
// leading arguments):
//   FN(name, var_doc, matrix_doc, operation_var_doc, operation_matrix_doc)
//       f(x); the operation docs are those of the free functions in `operations`, nullptr for a
//       function that is a method only.
//   FN_ALPHA(name, default_alpha, var_doc, matrix_doc)
//       f(x, alpha = default_alpha); a method only.
// Docstrings are the Python texts, word for word.
// clang-format off: one row per function, its texts aligned
#define CORVALITH_ELEMENTWISE_FUNCTIONS(FN, FN_ALPHA)                                            \
  FN(sin, "Take the sine of the current variable.",                                              \
     "Take the sine of each variable in the current matrix.", "Take the sine of a variable.",    \
     "Take the sine of each variable in a matrix.")                                              \
  FN(cos, "Take the cosine of the current variable.",                                            \
     "Take the cosine of each variable in the current matrix.",                                  \
     "Take the cosine of a variable.", "Take the cosine of each variable in a matrix.")          \
  FN(tan, "Take the tangent of the current variable.",                                           \
     "Take the tangent of each variable in the current matrix.",                                 \
     "Take the tangent of a variable.", "Take the tangent of each variable in a matrix.")        \
  FN(sec, "Take the secant of the current variable.",                                            \
     "Take the secant of each variable in the current matrix.",                                  \
     "Take the secant of a variable.", "Take the secant of each variable in a matrix.")          \
  FN(csc, "Take the cosecant of the current variable.",                                          \
     "Take the cosecant of each variable in the current matrix.",                                \
     "Take the cosecant of a variable.", "Take the cosecant of each variable in a matrix.")      \
  FN(cot, "Take the cotangent of the current variable.",                                         \
     "Take the cotangent of each variable in the current matrix.",                               \
     "Take the cotangent of a variable.", "Take the cotangent of each variable in a matrix.")    \
  FN(log, "Take the natural logarithm ln(x) of the current variable.",                           \
     "Take the natural logarithm ln(x) of each variable in the current matrix.",                 \
     "Take the natural logarithm ln(x) of a variable.",                                          \
     "Take the natural logarithm ln(x) of each variable in a matrix.")                           \
  FN(exp, "Get the exponential value exp(var) of the current variable.",                         \
     "Get the exponential value exp(var) of each variable in the current matrix.",               \
     "Get the exponential value exp(var) of a variable.",                                        \
     "Get the exponential value exp(var) of each variable in a matrix.")                         \
  FN(abs, "Take the absolute value |x| of the current variable.",                                \
     "Take the absolute value |x| of each variable in the current matrix.",                      \
     "Take the absolute value |x| of a variable.",                                               \
     "Take the absolute value |x| of each variable in a matrix.")                                \
  FN(relu,                                                                                       \
     "Apply the Rectified Linear Unit (ReLU) activation function to the current variable.",      \
     "Apply the Rectified Linear Unit (ReLU) activation function to each value in the current "  \
     "matrix.",                                                                                  \
     nullptr, nullptr)                                                                           \
  FN_ALPHA(leakyRelu, 0.01,                                                                      \
           "Apply the Leaky Rectified Exponential Linear Unit (Leaky ReLU) activation function " \
           "to the current variable.",                                                           \
           "Apply the Leaky Rectified Exponential Linear Unit (Leaky ReLU) activation function " \
           "to each value in the current matrix.")                                               \
  FN(tanh,                                                                                       \
     "Apply the Hyperbolic Tangent (Tanh) activation function to the current variable.",         \
     "Apply the Hyperbolic Tangent (Tanh) activation function to each value in the current "     \
     "matrix.",                                                                                  \
     nullptr, nullptr)                                                                           \
  FN(sigmoid, "Apply the Sigmoid activation function to the current variable.",                  \
     "Apply the Sigmoid activation function to each value in the current matrix.", nullptr,      \
     nullptr)                                                                                    \
  FN(silu,                                                                                       \
     "Apply the Sigmoid Linear Unit (SiLU) activation function to the current variable.",        \
     "Apply the Sigmoid Linear Unit (SiLU) activation function to each value in the current "    \
     "matrix.",                                                                                  \
     nullptr, nullptr)                                                                           \
  FN_ALPHA(elu, 1.0,                                                                             \
           "Apply the Exponential Linear Unit (ELU) activation function to the current "         \
           "variable.",                                                                          \
           "Apply the Exponential Linear Unit (ELU) activation function to each value in the "   \
           "current matrix.")
// clang-format on
