// The scalar operations: each computes its value and its local derivatives in one place.

#include "autodiff/var.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace corvalith {

Var::Var(double initial, bool requires_grad) : node_(Node::create(initial, requires_grad)) {}

void Var::noGrad() {
  node_->requires_grad = false;
  resetGradAndParents();
}

Var Var::detach() const { return Var(Node::create(node_->val, false)); }

std::string Var::toString() const {
  return "Var(val=" + std::to_string(node_->val) + ", grad=" + std::to_string(node_->grad) + ")";
}

// One node per operation; a link (with its local derivative, computed only then) for each
// operand that tracks gradients, left operand first.
template <class Deriv>
Var Var::unaryOp(Op op, const Var& a, double value, Deriv deriv) {
  const bool track = a.node_->requires_grad;
  Var result(Node::create(value, track));
  result.node_->setOp(op);
  if (track) result.node_->addParent(deriv(), a.node_);
  return result;
}

// Operands passed as rvalues hand their node references over to the links.
template <class A, class B, class DerivA, class DerivB>
Var Var::binaryOp(Op op, A&& a, B&& b, double value, DerivA da, DerivB db) {
  const bool track_a = a.node_->requires_grad;
  const bool track_b = b.node_->requires_grad;
  Var result(Node::create(value, track_a || track_b));
  result.node_->setOp(op);
  if (track_a) result.node_->addParent(da(), std::forward<A>(a).node_);
  if (track_b) result.node_->addParent(db(), std::forward<B>(b).node_);
  return result;
}

Var Var::add(const Var& other) const {
  const double a = node_->val, b = other.node_->val;
  return binaryOp(Op::kAdd, *this, other, a + b, [] { return 1.0; }, [] { return 1.0; });
}

Var Var::sum(Var&& acc, Var&& term) {
  const double a = acc.node_->val, b = term.node_->val;
  return binaryOp(
      Op::kAdd, std::move(acc), std::move(term), a + b, [] { return 1.0; }, [] { return 1.0; });
}

Var Var::difference(Var&& acc, Var&& term) {
  const double a = acc.node_->val, b = term.node_->val;
  return binaryOp(
      Op::kSubtract, std::move(acc), std::move(term), a - b, [] { return 1.0; },
      [] { return -1.0; });
}

Var Var::alongside(const Var& other) const {
  return binaryOp(Op::kAlongside, *this, other, node_->val, [] { return 1.0; }, [] { return 0.0; });
}

Var Var::add(double x) const {
  return unaryOp(Op::kAdd, *this, node_->val + x, [] { return 1.0; });
}

Var Var::subtract(const Var& other) const {
  const double a = node_->val, b = other.node_->val;
  return binaryOp(Op::kSubtract, *this, other, a - b, [] { return 1.0; }, [] { return -1.0; });
}

Var Var::subtract(double x) const {
  return unaryOp(Op::kSubtract, *this, node_->val - x, [] { return 1.0; });
}

Var Var::multiply(const Var& other) const {
  const double a = node_->val, b = other.node_->val;
  return binaryOp(Op::kMultiply, *this, other, a * b, [b] { return b; }, [a] { return a; });
}

Var Var::multiply(double x) const {
  return unaryOp(Op::kMultiply, *this, node_->val * x, [x] { return x; });
}

Var Var::divide(const Var& other) const {
  const double a = node_->val, b = other.node_->val;
  return binaryOp(
      Op::kDivide, *this, other, a / b, [b] { return 1.0 / b; }, [a, b] { return (-a) / (b * b); });
}

Var Var::divide(double x) const {
  return unaryOp(Op::kDivide, *this, node_->val / x, [x] { return 1.0 / x; });
}

// -A is A times a constant -1.0: the constant is the right operand, so A's derivative is -1.0.
Var Var::negate() const {
  return unaryOp(Op::kNegate, *this, node_->val * -1.0, [] { return -1.0; });
}

// x - B is the two-operand subtraction with a constant left operand that records no link.
Var Var::subtractedFrom(double x) const {
  return unaryOp(Op::kSubtract, *this, x - node_->val, [] { return -1.0; });
}

// x / B likewise: only B's derivative, (-x) / (b * b), is recorded.
Var Var::dividing(double x) const {
  const double b = node_->val;
  return unaryOp(Op::kDivide, *this, x / b, [x, b] { return (-x) / (b * b); });
}

Var Var::pow(int32_t power) const {
  const double a = node_->val;
  const double n = static_cast<double>(power);
  const double n_minus_1 = static_cast<double>(static_cast<int64_t>(power) - 1);
  return unaryOp(Op::kPow, *this, std::pow(a, n),
                 [a, n, n_minus_1] { return std::pow(a, n_minus_1) * n; });
}

Var Var::sin() const {
  const double a = node_->val;
  return unaryOp(Op::kSin, *this, std::sin(a), [a] { return std::cos(a); });
}

Var Var::cos() const {
  const double a = node_->val;
  return unaryOp(Op::kCos, *this, std::cos(a), [a] { return -std::sin(a); });
}

Var Var::tan() const {
  const double a = node_->val;
  return unaryOp(Op::kTan, *this, std::tan(a),
                 [a] { return (1.0 / std::cos(a)) * (1.0 / std::cos(a)); });
}

Var Var::sec() const {
  const double a = node_->val;
  const double s = 1.0 / std::cos(a);
  return unaryOp(Op::kSec, *this, s, [a, s] { return std::tan(a) * s; });
}

Var Var::csc() const {
  const double a = node_->val;
  const double c = 1.0 / std::sin(a);
  return unaryOp(Op::kCsc, *this, c, [a, c] { return (-1.0 / std::tan(a)) * c; });
}

Var Var::cot() const {
  const double a = node_->val;
  return unaryOp(Op::kCot, *this, 1.0 / std::tan(a),
                 [a] { return -(1.0 / std::sin(a)) * (1.0 / std::sin(a)); });
}

Var Var::log() const {
  const double a = node_->val;
  return unaryOp(Op::kLog, *this, std::log(a), [a] { return 1.0 / a; });
}

Var Var::exp() const {
  const double e = std::exp(node_->val);
  return unaryOp(Op::kExp, *this, e, [e] { return e; });
}

Var Var::abs() const {
  const double a = node_->val;
  return unaryOp(Op::kAbs, *this, std::fabs(a), [a] { return a > 0 ? 1.0 : (a < 0 ? -1.0 : 0.0); });
}

Var Var::relu() const {
  const double a = node_->val;
  return unaryOp(Op::kRelu, *this, a > 0 ? a : 0.0, [a] { return a > 0 ? 1.0 : 0.0; });
}

Var Var::leakyRelu(double alpha) const {
  const double a = node_->val;
  return unaryOp(Op::kLeakyRelu, *this, a > 0 ? a : a * alpha,
                 [a, alpha] { return a > 0 ? 1.0 : alpha; });
}

Var Var::tanh() const {
  const double t = std::tanh(node_->val);
  return unaryOp(Op::kTanh, *this, t, [t] { return 1.0 - t * t; });
}

Var Var::sigmoid() const {
  const double s = 1.0 / (std::exp(-node_->val) + 1.0);
  return unaryOp(Op::kSigmoid, *this, s, [s] { return (1.0 - s) * s; });
}

Var Var::silu() const {
  const double a = node_->val;
  const double s = 1.0 / (std::exp(-a) + 1.0);
  return unaryOp(Op::kSilu, *this, a * s, [a, s] { return (a * s) * (1.0 - s) + s; });
}

Var Var::elu(double alpha) const {
  const double a = node_->val;
  return unaryOp(Op::kElu, *this, a > 0 ? a : (std::exp(a) + (-1.0)) * alpha,
                 [a, alpha] { return a > 0 ? 1.0 : std::exp(a) * alpha; });
}

}  // namespace corvalith
