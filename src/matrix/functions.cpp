#include "matrix/matrix.h"

namespace corvalith {

// Each element-wise function is the Var function of the same name applied slot by slot.
Matrix Matrix::sin() const { return map([](const Var& v) { return v.sin(); }); }
Matrix Matrix::cos() const { return map([](const Var& v) { return v.cos(); }); }
Matrix Matrix::tan() const { return map([](const Var& v) { return v.tan(); }); }
Matrix Matrix::sec() const { return map([](const Var& v) { return v.sec(); }); }
Matrix Matrix::csc() const { return map([](const Var& v) { return v.csc(); }); }
Matrix Matrix::cot() const { return map([](const Var& v) { return v.cot(); }); }
Matrix Matrix::log() const { return map([](const Var& v) { return v.log(); }); }
Matrix Matrix::exp() const { return map([](const Var& v) { return v.exp(); }); }
Matrix Matrix::abs() const { return map([](const Var& v) { return v.abs(); }); }
Matrix Matrix::relu() const { return map([](const Var& v) { return v.relu(); }); }
Matrix Matrix::leakyRelu(double alpha) const {
  return map([alpha](const Var& v) { return v.leakyRelu(alpha); });
}
Matrix Matrix::tanh() const { return map([](const Var& v) { return v.tanh(); }); }
Matrix Matrix::sigmoid() const { return map([](const Var& v) { return v.sigmoid(); }); }
Matrix Matrix::silu() const { return map([](const Var& v) { return v.silu(); }); }
Matrix Matrix::elu(double alpha) const {
  return map([alpha](const Var& v) { return v.elu(alpha); });
}

}  // namespace corvalith
