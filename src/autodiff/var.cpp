#include "autodiff/var.h"

#include <cmath>
#include <vector>

namespace corvalith {

namespace {

using NodePtr = std::shared_ptr<Var::Node>;

// Nodes whose last reference is being dropped while another release is draining. Releasing
// a chain through nested destructors would use one stack frame per node; parking the dying
// parents here turns that recursion into a loop. Never destroyed, so a node released during
// interpreter shut-down still finds it.
struct DeferredRelease {
  std::vector<NodePtr> pending;
  bool draining = false;
};

DeferredRelease& deferred() {
  static DeferredRelease* d = new DeferredRelease();
  return *d;
}

NodePtr newNode(double value, bool requires_grad) {
  return std::make_shared<Var::Node>(value, requires_grad);
}

}  // namespace

void Var::ParentList::clear() noexcept {
  if (size_ == 0) return;
  DeferredRelease& d = deferred();
  for (int i = size_ - 1; i >= 0; --i) {
    ParentLink* link = slot(i);
    if (link->node.use_count() == 1) {
      try {
        d.pending.push_back(std::move(link->node));
      } catch (...) {
        // Out of memory for the list: release in place (recursion, but still correct).
      }
    }
    link->~ParentLink();
  }
  size_ = 0;
  if (d.draining) return;
  d.draining = true;
  while (!d.pending.empty()) {
    NodePtr last = std::move(d.pending.back());
    d.pending.pop_back();
    // `last` dies here; its own links land on `pending`.
  }
  d.draining = false;
}

Var::Var(double initial, bool requires_grad) : node_(newNode(initial, requires_grad)) {}

void Var::resetGradAndParents() {
  node_->grad = 0.0;
  node_->pendingChildren = 0;
  node_->parents.clear();
}

void Var::noGrad() {
  node_->requires_grad = false;
  resetGradAndParents();
}

Var Var::detach() const { return Var(newNode(node_->val, false)); }

void Var::backward() const {
  if (!node_) return;
  // The graph is not changed while it is walked and the caller holds the root, so plain
  // pointers are enough; the work list keeps its capacity between calls.
  static std::vector<Node*>* work_list = new std::vector<Node*>();
  std::vector<Node*>& work = *work_list;
  work.clear();
  work.push_back(node_.get());
  while (!work.empty()) {
    Node* n = work.back();
    work.pop_back();
    const double g = n->grad;  // a node is never its own parent, so this stays put
    const int count = n->parents.size();
    for (int i = 0; i < count; ++i) {
      const ParentLink& link = n->parents[i];
      Node* p = link.node.get();
      --p->pendingChildren;
      if (p->requires_grad) {
        const double contribution = link.localGrad * g;
        p->grad = contribution + p->grad;
        if (p->pendingChildren == 0) work.push_back(p);
      }
    }
  }
}

std::string Var::toString() const {
  return "Var(val=" + std::to_string(node_->val) + ", grad=" + std::to_string(node_->grad) +
         ")";
}

// One node per operation; a link (with its local derivative, computed only then) for each
// operand that tracks gradients, left operand first.
template <class Deriv>
Var Var::unaryOp(const Var& a, double value, Deriv deriv) {
  const bool track = a.node_->requires_grad;
  Var result(newNode(value, track));
  if (track) {
    result.node_->parents.push(deriv(), a.node_);
    ++a.node_->pendingChildren;
  }
  return result;
}

template <class DerivA, class DerivB>
Var Var::binaryOp(const Var& a, const Var& b, double value, DerivA da, DerivB db) {
  const bool track_a = a.node_->requires_grad;
  const bool track_b = b.node_->requires_grad;
  Var result(newNode(value, track_a || track_b));
  if (track_a) {
    result.node_->parents.push(da(), a.node_);
    ++a.node_->pendingChildren;
  }
  if (track_b) {
    result.node_->parents.push(db(), b.node_);
    ++b.node_->pendingChildren;
  }
  return result;
}

Var Var::add(const Var& other) const {
  const double a = node_->val, b = other.node_->val;
  return binaryOp(*this, other, a + b, [] { return 1.0; }, [] { return 1.0; });
}

Var Var::add(double x) const {
  return unaryOp(*this, node_->val + x, [] { return 1.0; });
}

Var Var::subtract(const Var& other) const {
  const double a = node_->val, b = other.node_->val;
  return binaryOp(*this, other, a - b, [] { return 1.0; }, [] { return -1.0; });
}

Var Var::subtract(double x) const {
  return unaryOp(*this, node_->val - x, [] { return 1.0; });
}

Var Var::multiply(const Var& other) const {
  const double a = node_->val, b = other.node_->val;
  return binaryOp(*this, other, a * b, [b] { return b; }, [a] { return a; });
}

Var Var::multiply(double x) const {
  return unaryOp(*this, node_->val * x, [x] { return x; });
}

Var Var::divide(const Var& other) const {
  const double a = node_->val, b = other.node_->val;
  return binaryOp(
      *this, other, a / b, [b] { return 1.0 / b; }, [a, b] { return (-a) / (b * b); });
}

Var Var::divide(double x) const {
  return unaryOp(*this, node_->val / x, [x] { return 1.0 / x; });
}

// -A is A times a constant -1.0: the constant is the right operand, so A's derivative is -1.0.
Var Var::negate() const {
  return unaryOp(*this, node_->val * -1.0, [] { return -1.0; });
}

// x - B is the two-operand subtraction with a constant left operand that records no link.
Var Var::subtractedFrom(double x) const {
  return unaryOp(*this, x - node_->val, [] { return -1.0; });
}

// x / B likewise: only B's derivative, (-x) / (b * b), is recorded.
Var Var::dividing(double x) const {
  const double b = node_->val;
  return unaryOp(*this, x / b, [x, b] { return (-x) / (b * b); });
}

Var Var::pow(int32_t power) const {
  const double a = node_->val;
  const double n = static_cast<double>(power);
  const double n_minus_1 = static_cast<double>(static_cast<int64_t>(power) - 1);
  return unaryOp(*this, std::pow(a, n), [a, n, n_minus_1] { return std::pow(a, n_minus_1) * n; });
}

Var Var::sin() const {
  const double a = node_->val;
  return unaryOp(*this, std::sin(a), [a] { return std::cos(a); });
}

Var Var::cos() const {
  const double a = node_->val;
  return unaryOp(*this, std::cos(a), [a] { return -std::sin(a); });
}

Var Var::tan() const {
  const double a = node_->val;
  return unaryOp(*this, std::tan(a), [a] { return (1.0 / std::cos(a)) * (1.0 / std::cos(a)); });
}

Var Var::sec() const {
  const double a = node_->val;
  const double s = 1.0 / std::cos(a);
  return unaryOp(*this, s, [a, s] { return std::tan(a) * s; });
}

Var Var::csc() const {
  const double a = node_->val;
  const double c = 1.0 / std::sin(a);
  return unaryOp(*this, c, [a, c] { return (-1.0 / std::tan(a)) * c; });
}

Var Var::cot() const {
  const double a = node_->val;
  return unaryOp(*this, 1.0 / std::tan(a),
                 [a] { return -(1.0 / std::sin(a)) * (1.0 / std::sin(a)); });
}

Var Var::log() const {
  const double a = node_->val;
  return unaryOp(*this, std::log(a), [a] { return 1.0 / a; });
}

Var Var::exp() const {
  const double e = std::exp(node_->val);
  return unaryOp(*this, e, [e] { return e; });
}

Var Var::abs() const {
  const double a = node_->val;
  return unaryOp(*this, std::fabs(a), [a] { return a > 0 ? 1.0 : (a < 0 ? -1.0 : 0.0); });
}

Var Var::relu() const {
  const double a = node_->val;
  return unaryOp(*this, a > 0 ? a : 0.0, [a] { return a > 0 ? 1.0 : 0.0; });
}

Var Var::leakyRelu(double alpha) const {
  const double a = node_->val;
  return unaryOp(*this, a > 0 ? a : a * alpha, [a, alpha] { return a > 0 ? 1.0 : alpha; });
}

Var Var::tanh() const {
  const double t = std::tanh(node_->val);
  return unaryOp(*this, t, [t] { return 1.0 - t * t; });
}

Var Var::sigmoid() const {
  const double s = 1.0 / (std::exp(-node_->val) + 1.0);
  return unaryOp(*this, s, [s] { return (1.0 - s) * s; });
}

Var Var::silu() const {
  const double a = node_->val;
  const double s = 1.0 / (std::exp(-a) + 1.0);
  return unaryOp(*this, a * s, [a, s] { return (a * s) * (1.0 - s) + s; });
}

Var Var::elu(double alpha) const {
  const double a = node_->val;
  return unaryOp(*this, a > 0 ? a : (std::exp(a) + (-1.0)) * alpha,
                 [a, alpha] { return a > 0 ? 1.0 : std::exp(a) * alpha; });
}

}  // namespace corvalith
