#pragma once

// The scalar operations as inline kernels, each computing its value and its local derivatives
// in one place, and the one way their nodes are made (NodeBatch). Var's operations (var.cpp) and
// the matrix loops (src/matrix, the companion's helpers) both use them, so an element of a
// matrix result is the node the Var operation would make, bit for bit, without a call per
// element.
//
// A kernel of one operand: `Eval operator()(double a, bool track)`, the value and (where the
// operand tracks, the only case it is recorded; costly ones are skipped otherwise) the
// derivative. A kernel of two: static `value(a, b)` and the derivatives `left(a, b)` and
// `right(a, b)`, each asked for only where its operand tracks.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "autodiff/node.h"
#include "autodiff/var.h"

namespace corvalith {
namespace ops {

// A kernel's value and its derivative.
struct Eval {
  double value;
  double deriv;
};

struct Add {
  static constexpr Op kOp = Op::kAdd;
  static double value(double a, double b) { return a + b; }
  static double left(double, double) { return 1.0; }
  static double right(double, double) { return 1.0; }
};

struct Subtract {
  static constexpr Op kOp = Op::kSubtract;
  static double value(double a, double b) { return a - b; }
  static double left(double, double) { return 1.0; }
  static double right(double, double) { return -1.0; }
};

struct Multiply {
  static constexpr Op kOp = Op::kMultiply;
  static double value(double a, double b) { return a * b; }
  static double left(double, double b) { return b; }
  static double right(double a, double) { return a; }
};

struct Divide {
  static constexpr Op kOp = Op::kDivide;
  static double value(double a, double b) { return a / b; }
  static double left(double, double b) { return 1.0 / b; }
  static double right(double a, double b) { return (-a) / (b * b); }
};

// The left value, with the right operand linked at derivative 0.0.
struct Alongside {
  static constexpr Op kOp = Op::kAlongside;
  static double value(double a, double) { return a; }
  static double left(double, double) { return 1.0; }
  static double right(double, double) { return 0.0; }
};

// The two-operand operations with a constant operand, which records no link.
struct AddConstant {
  static constexpr Op kOp = Op::kAdd;
  double x;
  Eval operator()(double a, bool) const { return {a + x, 1.0}; }
};

struct SubtractConstant {
  static constexpr Op kOp = Op::kSubtract;
  double x;
  Eval operator()(double a, bool) const { return {a - x, 1.0}; }
};

struct MultiplyBy {
  static constexpr Op kOp = Op::kMultiply;
  double x;
  Eval operator()(double a, bool) const { return {a * x, x}; }
};

struct DivideBy {
  static constexpr Op kOp = Op::kDivide;
  double x;
  Eval operator()(double a, bool track) const { return {a / x, track ? 1.0 / x : 0.0}; }
};

// -A is A times a constant -1.0: the constant is the right operand, so A's derivative is -1.0.
struct Negate {
  static constexpr Op kOp = Op::kNegate;
  Eval operator()(double a, bool) const { return {a * -1.0, -1.0}; }
};

// x - B: only B's derivative is recorded.
struct SubtractedFrom {
  static constexpr Op kOp = Op::kSubtract;
  double x;
  Eval operator()(double b, bool) const { return {x - b, -1.0}; }
};

// x / B likewise: only B's derivative, (-x) / (b * b).
struct Dividing {
  static constexpr Op kOp = Op::kDivide;
  double x;
  Eval operator()(double b, bool track) const { return {x / b, track ? (-x) / (b * b) : 0.0}; }
};

struct Pow {
  static constexpr Op kOp = Op::kPow;
  int32_t power;
  Eval operator()(double a, bool track) const {
    const double n = static_cast<double>(power);
    const double n_minus_1 = static_cast<double>(static_cast<int64_t>(power) - 1);
    return {std::pow(a, n), track ? std::pow(a, n_minus_1) * n : 0.0};
  }
};

// The element-wise functions of elementwise.h.
struct Sin {
  static constexpr Op kOp = Op::kSin;
  Eval operator()(double a, bool track) const { return {std::sin(a), track ? std::cos(a) : 0.0}; }
};

struct Cos {
  static constexpr Op kOp = Op::kCos;
  Eval operator()(double a, bool track) const { return {std::cos(a), track ? -std::sin(a) : 0.0}; }
};

struct Tan {
  static constexpr Op kOp = Op::kTan;
  Eval operator()(double a, bool track) const {
    return {std::tan(a), track ? (1.0 / std::cos(a)) * (1.0 / std::cos(a)) : 0.0};
  }
};

struct Sec {
  static constexpr Op kOp = Op::kSec;
  Eval operator()(double a, bool track) const {
    const double s = 1.0 / std::cos(a);
    return {s, track ? std::tan(a) * s : 0.0};
  }
};

struct Csc {
  static constexpr Op kOp = Op::kCsc;
  Eval operator()(double a, bool track) const {
    const double c = 1.0 / std::sin(a);
    return {c, track ? (-1.0 / std::tan(a)) * c : 0.0};
  }
};

struct Cot {
  static constexpr Op kOp = Op::kCot;
  Eval operator()(double a, bool track) const {
    return {1.0 / std::tan(a), track ? -(1.0 / std::sin(a)) * (1.0 / std::sin(a)) : 0.0};
  }
};

struct Log {
  static constexpr Op kOp = Op::kLog;
  Eval operator()(double a, bool track) const { return {std::log(a), track ? 1.0 / a : 0.0}; }
};

struct Exp {
  static constexpr Op kOp = Op::kExp;
  Eval operator()(double a, bool) const {
    const double e = std::exp(a);
    return {e, e};
  }
};

struct Abs {
  static constexpr Op kOp = Op::kAbs;
  Eval operator()(double a, bool) const {
    return {std::fabs(a), a > 0 ? 1.0 : (a < 0 ? -1.0 : 0.0)};
  }
};

struct Relu {
  static constexpr Op kOp = Op::kRelu;
  Eval operator()(double a, bool) const { return {a > 0 ? a : 0.0, a > 0 ? 1.0 : 0.0}; }
};

struct LeakyRelu {
  static constexpr Op kOp = Op::kLeakyRelu;
  double alpha;
  Eval operator()(double a, bool) const { return {a > 0 ? a : a * alpha, a > 0 ? 1.0 : alpha}; }
};

struct Tanh {
  static constexpr Op kOp = Op::kTanh;
  Eval operator()(double a, bool) const {
    const double t = std::tanh(a);
    return {t, 1.0 - t * t};
  }
};

struct Sigmoid {
  static constexpr Op kOp = Op::kSigmoid;
  Eval operator()(double a, bool) const {
    const double s = 1.0 / (std::exp(-a) + 1.0);
    return {s, (1.0 - s) * s};
  }
};

struct Silu {
  static constexpr Op kOp = Op::kSilu;
  Eval operator()(double a, bool) const {
    const double s = 1.0 / (std::exp(-a) + 1.0);
    return {a * s, (a * s) * (1.0 - s) + s};
  }
};

struct Elu {
  static constexpr Op kOp = Op::kElu;
  double alpha;
  Eval operator()(double a, bool track) const {
    if (a > 0) return {a, 1.0};
    const double e = std::exp(a);
    return {(e + (-1.0)) * alpha, track ? e * alpha : 0.0};
  }
};

}  // namespace ops

// Each row of elementwise.h with the kernel of its operation: FN(name, Kernel) for the functions
// without a parameter, FN_ALPHA(name, Kernel) for those of one alpha (the kernel's field).
#define CORVALITH_ELEMENTWISE_KERNELS(FN, FN_ALPHA) \
  FN(sin, Sin)                                      \
  FN(cos, Cos)                                      \
  FN(tan, Tan)                                      \
  FN(sec, Sec)                                      \
  FN(csc, Csc)                                      \
  FN(cot, Cot)                                      \
  FN(log, Log)                                      \
  FN(exp, Exp)                                      \
  FN(abs, Abs)                                      \
  FN(relu, Relu)                                    \
  FN_ALPHA(leakyRelu, LeakyRelu)                    \
  FN(tanh, Tanh)                                    \
  FN(sigmoid, Sigmoid)                              \
  FN(silu, Silu)                                    \
  FN_ALPHA(elu, Elu)

// Makes operation nodes, one after another: the node pool is looked up once, and the nodes are
// added to Node::live once, when the batch ends (a throw included, so a result matrix being
// filled is counted before it is released). One node per operation; a link (with its local
// derivative) for each operand that tracks gradients, left operand first; an operand passed as
// an rvalue hands its reference over to the link.
//
// A batch told how many nodes it will make takes its slots from the pool a run at a time,
// without the pool's bookkeeping per node. Where no other node is made or freed meanwhile (the
// loops that pass a count), those are the slots the pool would hand out one by one, in the same
// order. Slots of a run left over (a throw) go back when the batch ends.
class NodeBatch {
 public:
  explicit NodeBatch(std::size_t expected = 0) : expected_(expected) {}
  NodeBatch(const NodeBatch&) = delete;
  NodeBatch& operator=(const NodeBatch&) = delete;
  ~NodeBatch() {
#ifndef CORVALITH_PLAIN_ALLOCATION
    for (; run_left_ != 0; --run_left_, run_ += kSlot) pool_.deallocate(run_);
#endif
    Node::live += made_;
  }

  template <class K>
  Var unary(const K& kernel, const Var& a) {
    Node* na = a.node_.get();
    const bool track = na->requires_grad;
    const ops::Eval e = kernel(na->val, track);
    Node* n = make(e.value, track, K::kOp);
    if (track) {
      new (n->links()) ParentLink{e.deriv, a.node_};
      n->parent_count_ = 1;
      ++na->pendingChildren;
    } else {
      new (n->linkStorage()) LeafMark{};
    }
    return Var(Ref<Node>::adopt(n));
  }

  template <class K, class A, class B>
  Var binary(const K&, A&& a, B&& b) {
    Node* na = a.node_.get();
    Node* nb = b.node_.get();
    const double x = na->val, y = nb->val;
    const bool track_a = na->requires_grad;
    const bool track_b = nb->requires_grad;
    Node* n = make(K::value(x, y), track_a || track_b, K::kOp);
    ParentLink* links = n->links();
    if (track_a) {
      new (links) ParentLink{K::left(x, y), std::forward<A>(a).node_};
      ++na->pendingChildren;
    }
    if (track_b) {
      new (links + (track_a ? 1 : 0)) ParentLink{K::right(x, y), std::forward<B>(b).node_};
      ++nb->pendingChildren;
    }
    if (!track_a && !track_b) new (n->linkStorage()) LeafMark{};
    n->parent_count_ = static_cast<uint8_t>((track_a ? 1 : 0) + (track_b ? 1 : 0));
    return Var(Ref<Node>::adopt(n));
  }

  // acc = K(acc, term) for `count` terms that next() hands out in turn, as binary() would make
  // them with acc passed on as an rvalue; acc must track gradients, so every step's node does and
  // takes the one before over as its left link. The chain's value and node stay in registers.
  template <class K, class Next>
  Var chain(Var&& acc, std::size_t count, Next next) {
    Ref<Node> prev = std::move(acc.node_);
    double x = prev->val;
    for (std::size_t k = 0; k < count; ++k) {
      const Var& term = next();
      Node* nt = term.node_.get();
      const double y = nt->val;
      const bool track_t = nt->requires_grad;
      Node* n = make(K::value(x, y), true, K::kOp);
      ParentLink* links = n->links();
      Node* np = prev.get();
      new (links) ParentLink{K::left(x, y), std::move(prev)};
      ++np->pendingChildren;
      if (track_t) {
        new (links + 1) ParentLink{K::right(x, y), term.node_};
        ++nt->pendingChildren;
      }
      n->parent_count_ = track_t ? 2 : 1;
      x = n->val;
      prev = Ref<Node>::adopt(n);
    }
    return Var(std::move(prev));
  }

  // Element (row, col) of a product over `record` where it tracks gradients, else a leaf: the
  // node Var::product makes for it.
  Var productElement(double value, bool track, const Ref<ProductRecord>& record, int32_t row,
                     int32_t col) {
    Node* n = make(value, track, Op::kLeaf);
    if (track) {
      n->setProduct(record, row, col);
    } else {
      new (n->linkStorage()) LeafMark{};
    }
    return Var(Ref<Node>::adopt(n));
  }

  // A fresh leaf, the node Var(value, track) makes.
  Var leaf(double value, bool track) {
    Node* n = make(value, track, Op::kLeaf);
    new (n->linkStorage()) LeafMark{};
    return Var(Ref<Node>::adopt(n));
  }

  // Moves a result into a slot that holds no node yet (a fresh matrix's), skipping the release
  // of what an assignment would replace.
  static void place(Var* empty_slot, Var&& v) { new (empty_slot) Var(std::move(v)); }

 private:
  Node* make(double value, bool track, Op op) {
#ifdef CORVALITH_PLAIN_ALLOCATION
    void* memory = ::operator new(sizeof(Node) + Node::kLinkBytes);
#else
    if (run_left_ == 0 && made_ < expected_) run_ = pool_.takeRun(expected_ - made_, run_left_);
    void* memory;
    if (run_left_ != 0) {
      memory = run_;
      run_ += kSlot;
      --run_left_;
    } else {
      memory = pool_.allocate();
    }
#endif
    ++made_;
    return new (memory) Node(value, track, op, Node::Uncounted{});
  }

#ifndef CORVALITH_PLAIN_ALLOCATION
  static constexpr std::size_t kSlot = NodeAllocator<Node>::kSlot;
  NodePool& pool_ = NodeAllocator<Node>::pool();
  char* run_ = nullptr;
  std::size_t run_left_ = 0;
#endif
  std::size_t expected_;
  std::size_t made_ = 0;
};

}  // namespace corvalith
