#pragma once

// The scalar operations as inline kernels, each computing its value and its local derivatives
// in one place, and the one way their nodes are made (NodeBatch). Var's operations (var.cpp) and
// the matrix loops (src/matrix, the companion's helpers) both use them, so an element of a
// matrix result is the node the Var operation would make, bit for bit, without a call per
// element.
//
// A kernel of one operand: `double operator()(double a, bool track, double& d)` returns the value
// and, where track, sets d to the derivative. A kernel of two: `operator()(a, b, track_a, da,
// track_b, db)` likewise. A derivative is computed only where its operand tracks, as it always
// was (those are the only ones recorded).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "autodiff/node.h"
#include "autodiff/var.h"

namespace corvalith {
namespace ops {

struct Add {
  static constexpr Op kOp = Op::kAdd;
  double operator()(double a, double b, bool ta, double& da, bool tb, double& db) const {
    if (ta) da = 1.0;
    if (tb) db = 1.0;
    return a + b;
  }
};

struct Subtract {
  static constexpr Op kOp = Op::kSubtract;
  double operator()(double a, double b, bool ta, double& da, bool tb, double& db) const {
    if (ta) da = 1.0;
    if (tb) db = -1.0;
    return a - b;
  }
};

struct Multiply {
  static constexpr Op kOp = Op::kMultiply;
  double operator()(double a, double b, bool ta, double& da, bool tb, double& db) const {
    if (ta) da = b;
    if (tb) db = a;
    return a * b;
  }
};

struct Divide {
  static constexpr Op kOp = Op::kDivide;
  double operator()(double a, double b, bool ta, double& da, bool tb, double& db) const {
    if (ta) da = 1.0 / b;
    if (tb) db = (-a) / (b * b);
    return a / b;
  }
};

// The left value, with the right operand linked at derivative 0.0.
struct Alongside {
  static constexpr Op kOp = Op::kAlongside;
  double operator()(double a, double, bool ta, double& da, bool tb, double& db) const {
    if (ta) da = 1.0;
    if (tb) db = 0.0;
    return a;
  }
};

// The two-operand operations with a constant operand, which records no link.
struct AddConstant {
  static constexpr Op kOp = Op::kAdd;
  double x;
  double operator()(double a, bool track, double& d) const {
    if (track) d = 1.0;
    return a + x;
  }
};

struct SubtractConstant {
  static constexpr Op kOp = Op::kSubtract;
  double x;
  double operator()(double a, bool track, double& d) const {
    if (track) d = 1.0;
    return a - x;
  }
};

struct MultiplyBy {
  static constexpr Op kOp = Op::kMultiply;
  double x;
  double operator()(double a, bool track, double& d) const {
    if (track) d = x;
    return a * x;
  }
};

struct DivideBy {
  static constexpr Op kOp = Op::kDivide;
  double x;
  double operator()(double a, bool track, double& d) const {
    if (track) d = 1.0 / x;
    return a / x;
  }
};

// -A is A times a constant -1.0: the constant is the right operand, so A's derivative is -1.0.
struct Negate {
  static constexpr Op kOp = Op::kNegate;
  double operator()(double a, bool track, double& d) const {
    if (track) d = -1.0;
    return a * -1.0;
  }
};

// x - B: only B's derivative is recorded.
struct SubtractedFrom {
  static constexpr Op kOp = Op::kSubtract;
  double x;
  double operator()(double b, bool track, double& d) const {
    if (track) d = -1.0;
    return x - b;
  }
};

// x / B likewise: only B's derivative, (-x) / (b * b).
struct Dividing {
  static constexpr Op kOp = Op::kDivide;
  double x;
  double operator()(double b, bool track, double& d) const {
    if (track) d = (-x) / (b * b);
    return x / b;
  }
};

struct Pow {
  static constexpr Op kOp = Op::kPow;
  int32_t power;
  double operator()(double a, bool track, double& d) const {
    const double n = static_cast<double>(power);
    if (track) d = std::pow(a, static_cast<double>(static_cast<int64_t>(power) - 1)) * n;
    return std::pow(a, n);
  }
};

// The element-wise functions of elementwise.h.
struct Sin {
  static constexpr Op kOp = Op::kSin;
  double operator()(double a, bool track, double& d) const {
    if (track) d = std::cos(a);
    return std::sin(a);
  }
};

struct Cos {
  static constexpr Op kOp = Op::kCos;
  double operator()(double a, bool track, double& d) const {
    if (track) d = -std::sin(a);
    return std::cos(a);
  }
};

struct Tan {
  static constexpr Op kOp = Op::kTan;
  double operator()(double a, bool track, double& d) const {
    if (track) d = (1.0 / std::cos(a)) * (1.0 / std::cos(a));
    return std::tan(a);
  }
};

struct Sec {
  static constexpr Op kOp = Op::kSec;
  double operator()(double a, bool track, double& d) const {
    const double s = 1.0 / std::cos(a);
    if (track) d = std::tan(a) * s;
    return s;
  }
};

struct Csc {
  static constexpr Op kOp = Op::kCsc;
  double operator()(double a, bool track, double& d) const {
    const double c = 1.0 / std::sin(a);
    if (track) d = (-1.0 / std::tan(a)) * c;
    return c;
  }
};

struct Cot {
  static constexpr Op kOp = Op::kCot;
  double operator()(double a, bool track, double& d) const {
    if (track) d = -(1.0 / std::sin(a)) * (1.0 / std::sin(a));
    return 1.0 / std::tan(a);
  }
};

struct Log {
  static constexpr Op kOp = Op::kLog;
  double operator()(double a, bool track, double& d) const {
    if (track) d = 1.0 / a;
    return std::log(a);
  }
};

struct Exp {
  static constexpr Op kOp = Op::kExp;
  double operator()(double a, bool track, double& d) const {
    const double e = std::exp(a);
    if (track) d = e;
    return e;
  }
};

struct Abs {
  static constexpr Op kOp = Op::kAbs;
  double operator()(double a, bool track, double& d) const {
    if (track) d = a > 0 ? 1.0 : (a < 0 ? -1.0 : 0.0);
    return std::fabs(a);
  }
};

struct Relu {
  static constexpr Op kOp = Op::kRelu;
  double operator()(double a, bool track, double& d) const {
    if (track) d = a > 0 ? 1.0 : 0.0;
    return a > 0 ? a : 0.0;
  }
};

struct LeakyRelu {
  static constexpr Op kOp = Op::kLeakyRelu;
  double alpha;
  double operator()(double a, bool track, double& d) const {
    if (track) d = a > 0 ? 1.0 : alpha;
    return a > 0 ? a : a * alpha;
  }
};

struct Tanh {
  static constexpr Op kOp = Op::kTanh;
  double operator()(double a, bool track, double& d) const {
    const double t = std::tanh(a);
    if (track) d = 1.0 - t * t;
    return t;
  }
};

struct Sigmoid {
  static constexpr Op kOp = Op::kSigmoid;
  double operator()(double a, bool track, double& d) const {
    const double s = 1.0 / (std::exp(-a) + 1.0);
    if (track) d = (1.0 - s) * s;
    return s;
  }
};

struct Silu {
  static constexpr Op kOp = Op::kSilu;
  double operator()(double a, bool track, double& d) const {
    const double s = 1.0 / (std::exp(-a) + 1.0);
    if (track) d = (a * s) * (1.0 - s) + s;
    return a * s;
  }
};

struct Elu {
  static constexpr Op kOp = Op::kElu;
  double alpha;
  double operator()(double a, bool track, double& d) const {
    if (track) d = a > 0 ? 1.0 : std::exp(a) * alpha;
    return a > 0 ? a : (std::exp(a) + (-1.0)) * alpha;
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
class NodeBatch {
 public:
  NodeBatch() = default;
  NodeBatch(const NodeBatch&) = delete;
  NodeBatch& operator=(const NodeBatch&) = delete;
  ~NodeBatch() { Node::live += made_; }

  template <class K>
  Var unary(const K& kernel, const Var& a) {
    Node* na = a.node_.get();
    const bool track = na->requires_grad;
    double d = 0.0;
    const double value = kernel(na->val, track, d);
    Node* n = make(value, track, K::kOp);
    if (track) {
      new (n->links()) ParentLink{d, a.node_};
      n->parent_count_ = 1;
      ++na->pendingChildren;
    } else {
      new (n->linkStorage()) LeafMark{};
    }
    return Var(Ref<Node>::adopt(n));
  }

  template <class K, class A, class B>
  Var binary(const K& kernel, A&& a, B&& b) {
    Node* na = a.node_.get();
    Node* nb = b.node_.get();
    const bool track_a = na->requires_grad;
    const bool track_b = nb->requires_grad;
    double da = 0.0, db = 0.0;
    const double value = kernel(na->val, nb->val, track_a, da, track_b, db);
    Node* n = make(value, track_a || track_b, K::kOp);
    ParentLink* links = n->links();
    uint8_t count = 0;
    if (track_a) {
      new (links) ParentLink{da, std::forward<A>(a).node_};
      ++na->pendingChildren;
      count = 1;
    }
    if (track_b) {
      new (links + count) ParentLink{db, std::forward<B>(b).node_};
      ++nb->pendingChildren;
      ++count;
    }
    if (count == 0) new (n->linkStorage()) LeafMark{};
    n->parent_count_ = count;
    return Var(Ref<Node>::adopt(n));
  }

 private:
  Node* make(double value, bool track, Op op) {
#ifdef CORVALITH_PLAIN_ALLOCATION
    void* memory = ::operator new(sizeof(Node) + Node::kLinkBytes);
#else
    void* memory = pool_.allocate();
#endif
    ++made_;
    return new (memory) Node(value, track, op, Node::Uncounted{});
  }

#ifndef CORVALITH_PLAIN_ALLOCATION
  static NodePool& sharedPool() {
    static NodePool& p = nodePool(NodeAllocator<Node>::kSlot);
    return p;
  }
  NodePool& pool_ = sharedPool();
#endif
  std::size_t made_ = 0;
};

}  // namespace corvalith
