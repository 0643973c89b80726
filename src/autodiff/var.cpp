// The scalar operations: each is its kernel of ops.h (its value and local derivatives in one
// place), made into a node there.

#include "autodiff/var.h"

#include <cstdint>
#include <string>
#include <utility>

#include "autodiff/ops.h"

namespace corvalith {

// Builds the node behind a scalar and behind each result computed from scalars. An operation reads
// its operands through their handles, hands them with a kernel to a temporary NodeBatch, and
// returns a handle to the result. Operands passed as *this keep their handles, while sum and
// difference give theirs up.
Var::Var(double initial, bool requires_grad) : node_(Node::create(initial, requires_grad)) {}

// The flag sits on the node, so copies of this handle see the change too. Products built earlier
// keep the link they recorded at build time.
void Var::noGrad() {
  node_->requires_grad = false;
  resetGradAndParents();
}

Var Var::detach() const { return Var(Node::create(node_->val, false)); }

// std::to_string prints six decimals, so a gradient of 1e-7 shows as 0.000000.
std::string Var::toString() const {
  return "Var(val=" + std::to_string(node_->val) + ", grad=" + std::to_string(node_->grad) + ")";
}

// Each operation is its kernel (ops.h) applied through a batch of one node.
Var Var::add(const Var& other) const { return NodeBatch().binary(ops::Add{}, *this, other); }

// A named rvalue reference is an lvalue, so without std::move the handles would be passed on as
// lvalues and not consumed.
Var Var::sum(Var&& acc, Var&& term) {
  return NodeBatch().binary(ops::Add{}, std::move(acc), std::move(term));
}

Var Var::difference(Var&& acc, Var&& term) {
  return NodeBatch().binary(ops::Subtract{}, std::move(acc), std::move(term));
}

Var Var::alongside(const Var& other) const {
  return NodeBatch().binary(ops::Alongside{}, *this, other);
}

Var Var::add(double x) const { return NodeBatch().unary(ops::AddConstant{x}, *this); }

Var Var::subtract(const Var& other) const {
  return NodeBatch().binary(ops::Subtract{}, *this, other);
}

Var Var::subtract(double x) const { return NodeBatch().unary(ops::SubtractConstant{x}, *this); }

Var Var::multiply(const Var& other) const {
  return NodeBatch().binary(ops::Multiply{}, *this, other);
}

Var Var::multiply(double x) const { return NodeBatch().unary(ops::MultiplyBy{x}, *this); }

Var Var::divide(const Var& other) const { return NodeBatch().binary(ops::Divide{}, *this, other); }

Var Var::divide(double x) const { return NodeBatch().unary(ops::DivideBy{x}, *this); }

Var Var::negate() const { return NodeBatch().unary(ops::Negate{}, *this); }

// The constant is the left operand: with a value of 2 and x = 5 this gives 3, where subtract(5)
// gives -3.
Var Var::subtractedFrom(double x) const { return NodeBatch().unary(ops::SubtractedFrom{x}, *this); }

Var Var::dividing(double x) const { return NodeBatch().unary(ops::Dividing{x}, *this); }

// The exponent is integral, so a double argument is truncated on the way in: pow(2.5) computes
// pow(2).
Var Var::pow(int32_t power) const { return NodeBatch().unary(ops::Pow{power}, *this); }

#define CORVALITH_DEFINE(name, Kernel) \
  Var Var::name() const { return NodeBatch().unary(ops::Kernel{}, *this); }
// The defaults for alpha stand in var.h alone, since C++ forbids repeating a default argument
// here.
#define CORVALITH_DEFINE_ALPHA(name, Kernel) \
  Var Var::name(double alpha) const { return NodeBatch().unary(ops::Kernel{alpha}, *this); }
CORVALITH_ELEMENTWISE_KERNELS(CORVALITH_DEFINE, CORVALITH_DEFINE_ALPHA)
#undef CORVALITH_DEFINE
#undef CORVALITH_DEFINE_ALPHA

}  // namespace corvalith
