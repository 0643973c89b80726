#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "autodiff/node.h"
#include "autodiff/product.h"
#include "autodiff/ref.h"

namespace corvalith {

// A scalar that records the expression graph it takes part in. The handle holds one reference
// to its node (node.h); copies of the handle share the node. The operations are in var.cpp,
// the backward walks in backward.cpp, matrix products in product.cpp.
class Var {
 public:
  // The graph's parts under the names the rest of the code has always used.
  using Node = corvalith::Node;
  using ParentLink = corvalith::ParentLink;
  using ProductRecord = corvalith::ProductRecord;
  using ProductLink = corvalith::ProductLink;

  Var() = default;  // empty handle; only containers use it before filling a slot
  explicit Var(double initial, bool requires_grad = true);

  double getVal() const { return node_->val; }
  void setVal(double v) { node_->val = v; }
  double getGrad() const { return node_->grad; }
  void setGrad(double g) { node_->grad = g; }
  bool requiresGrad() const { return node_->requires_grad; }
  const Ref<Node>& node() const { return node_; }

  // Inline: resetting a layer's parameters is a pass over every one of them.
  void resetGradAndParents() {
    node_->grad = 0.0;
    node_->pendingChildren = 0;
    if (node_->hasParents()) node_->clearParents();  // a parameter has none: no call
  }
  void noGrad();
  Var detach() const;
  void backward() const;
  // Backward through every path that reaches this output: a node is expanded once all of its
  // children that this output reaches have passed their gradient on, so children built for
  // other outputs never hold it back. Same order and rounding as backward() wherever that one
  // expands every node it reaches; the pending counts drop by the links it propagated, as
  // backward() would leave them. The inner nodes it reaches hold this pass's gradient only
  // (theirs go back to 0.0 first); leaves accumulate. So a graph may be used again.
  void backwardReachable() const;
  std::string toString() const;

  Var add(const Var& other) const;
  Var add(double other) const;
  Var subtract(const Var& other) const;
  Var subtract(double other) const;
  Var multiply(const Var& other) const;
  Var multiply(double other) const;
  Var divide(const Var& other) const;
  Var divide(double other) const;
  Var negate() const;
  // x - this and x / this for a constant x
  Var subtractedFrom(double x) const;
  Var dividing(double x) const;

  // Accumulator steps acc + term and acc - term that consume both handles, so the new node
  // takes over their references instead of copying them (no reference-count traffic).
  static Var sum(Var&& acc, Var&& term);
  static Var difference(Var&& acc, Var&& term);
  // The n x m product of the n x k grid `a` and the k x m grid `b` (both row-major), written
  // row-major into `out`: one node per element over a record of the terms.
  static void product(const Var* a, const Var* b, int32_t n, int32_t k, int32_t m, Var* out);
  // This value, with `other` linked as a further parent of local derivative 0.0: `other`
  // takes part in the graph, and so in backward's bookkeeping, without changing the value.
  Var alongside(const Var& other) const;

  Var pow(int32_t power) const;
  Var sin() const;
  Var cos() const;
  Var tan() const;
  Var sec() const;
  Var csc() const;
  Var cot() const;
  Var log() const;
  Var exp() const;
  Var abs() const;
  Var relu() const;
  Var leakyRelu(double alpha = 0.01) const;
  Var tanh() const;
  Var sigmoid() const;
  Var silu() const;
  Var elu(double alpha = 1.0) const;

 private:
  explicit Var(Ref<Node> node) : node_(std::move(node)) {}
  // The last part of product(): element (i, j) of `out` from its sum, over `record` where its
  // row of A or its column of B tracks (product.cpp).
  static void productElements(const Ref<ProductRecord>& record, const double* sums,
                              const uint8_t* row_tracks, const uint8_t* col_tracks,
                              std::size_t rows, std::size_t cols, Var* out);

  Ref<Node> node_;
  friend class NodeBatch;
};

inline Var operator+(const Var& a, const Var& b) { return a.add(b); }
inline Var operator+(const Var& a, double x) { return a.add(x); }
inline Var operator+(double x, const Var& a) { return a.add(x); }
inline Var operator-(const Var& a, const Var& b) { return a.subtract(b); }
inline Var operator-(const Var& a, double x) { return a.subtract(x); }
inline Var operator-(double x, const Var& a) { return a.subtractedFrom(x); }
inline Var operator*(const Var& a, const Var& b) { return a.multiply(b); }
inline Var operator*(const Var& a, double x) { return a.multiply(x); }
inline Var operator*(double x, const Var& a) { return a.multiply(x); }
inline Var operator/(const Var& a, const Var& b) { return a.divide(b); }
inline Var operator/(const Var& a, double x) { return a.divide(x); }
inline Var operator/(double x, const Var& a) { return a.dividing(x); }
inline Var operator-(const Var& a) { return a.negate(); }

}  // namespace corvalith
