#pragma once

#include "autodiff/var.h"
#include "bindings/bindings.h"
#include "matrix/matrix.h"

namespace corvalith {

// The arithmetic behind each Var operator, shared by the registered methods and the number
// slots of fast_var.cpp, so the two can never compute different things.
struct AddOp {
  static Var apply(const Var& a, const Var& b) { return a.add(b); }
  static Var apply(const Var& a, double x) { return a.add(x); }
  static Var reflected(const Var& a, double x) { return x + a; }
};
struct SubtractOp {
  static Var apply(const Var& a, const Var& b) { return a.subtract(b); }
  static Var apply(const Var& a, double x) { return a.subtract(x); }
  static Var reflected(const Var& a, double x) { return x - a; }
};
struct MultiplyOp {
  static Var apply(const Var& a, const Var& b) { return a.multiply(b); }
  static Var apply(const Var& a, double x) { return a.multiply(x); }
  static Var reflected(const Var& a, double x) { return x * a; }
};
struct DivideOp {
  static Var apply(const Var& a, const Var& b) { return a.divide(b); }
  static Var apply(const Var& a, double x) { return a.divide(x); }
  static Var reflected(const Var& a, double x) { return x / a; }
};

// A Var returned by value that reaches Python through wrapNewVar: the same object a plain
// `Var` result gives, made without pybind11's per-object bookkeeping. Signatures show `Var`.
struct NewVar {
  Var var;
};

// A new Python Var owning `v`; nullptr with MemoryError set if no memory is left.
PyObject* wrapNewVar(Var&& v);

// Run once, right after the class's members are registered.
void installVarFastPaths(py::class_<Var>& cls);
void installMatrixFastPaths(py::class_<Matrix>& cls);

}  // namespace corvalith

namespace pybind11::detail {

template <>
class type_caster<corvalith::NewVar> {
 public:
  static constexpr auto name = const_name<corvalith::Var>();
  static handle cast(corvalith::NewVar&& v, return_value_policy, handle) {
    PyObject* obj = corvalith::wrapNewVar(std::move(v.var));
    if (!obj) throw error_already_set();
    return obj;
  }
};

}  // namespace pybind11::detail
