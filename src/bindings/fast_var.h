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

// Run once, right after the class's members are registered; without the fast paths
// (CORVALITH_FAST_PATHS off) they do nothing.
void installVarFastPaths(py::class_<Var>& cls);
void installMatrixFastPaths(py::class_<Matrix>& cls);

}  // namespace corvalith
