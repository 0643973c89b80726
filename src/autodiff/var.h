#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace corvalith {

// A scalar that records the expression graph it takes part in. The handle holds one shared
// pointer to its node; copies of the handle share the node.
class Var {
 public:
  struct Node;

  struct ParentLink {
    double localGrad;
    std::shared_ptr<Node> node;
  };

  // One node per value in the graph. Every scalar operation has at most two operands, so the
  // links to the parents live inline: one allocation per node, no pointer chase in backward.
  struct Node {
    static constexpr int kMaxParents = 2;

    double val;
    double grad = 0.0;
    int32_t pendingChildren = 0;
    bool requires_grad;

    Node(double value, bool track) : val(value), requires_grad(track) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() { clearParents(); }

    int parentCount() const { return parent_count_; }
    const ParentLink& parent(int i) const { return links()[i]; }
    // Records a link to `node` and counts it as one more pending child of that node.
    void addParent(double local_grad, const std::shared_ptr<Node>& node) {
      new (links() + parent_count_) ParentLink{local_grad, node};
      ++parent_count_;
      ++node->pendingChildren;
    }
    void addParent(double local_grad, std::shared_ptr<Node>&& node) {
      Node* target = node.get();
      new (links() + parent_count_) ParentLink{local_grad, std::move(node)};
      ++parent_count_;
      ++target->pendingChildren;
    }
    // Releases the links, last to first, without nesting destructors along a chain.
    void clearParents() noexcept;

   private:
    ParentLink* links() { return std::launder(reinterpret_cast<ParentLink*>(link_storage_)); }
    const ParentLink* links() const {
      return std::launder(reinterpret_cast<const ParentLink*>(link_storage_));
    }

    uint8_t parent_count_ = 0;
    // Nonzero only while backwardReachable() runs: how many of the node's children that the
    // output reaches have yet to report. It lives in what would be padding: no extra bytes.
    uint16_t walk_count_ = 0;
    friend class Var;
    alignas(ParentLink) unsigned char link_storage_[kMaxParents * sizeof(ParentLink)];
  };

  Var() = default;  // empty handle; only containers use it before filling a slot
  explicit Var(double initial, bool requires_grad = true);

  double getVal() const { return node_->val; }
  void setVal(double v) { node_->val = v; }
  double getGrad() const { return node_->grad; }
  void setGrad(double g) { node_->grad = g; }
  bool requiresGrad() const { return node_->requires_grad; }
  const std::shared_ptr<Node>& node() const { return node_; }

  void resetGradAndParents();
  void noGrad();
  Var detach() const;
  void backward() const;
  // Backward through every path that reaches this output: a node is expanded once all of its
  // children that this output reaches have passed their gradient on, so children built for
  // other outputs never hold it back. Same order and rounding as backward() wherever that one
  // expands every node it reaches; the pending counts drop by the links it propagated, as
  // backward() would leave them.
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
  explicit Var(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  template <class Deriv>
  static Var unaryOp(const Var& a, double value, Deriv deriv);
  template <class A, class B, class DerivA, class DerivB>
  static Var binaryOp(A&& a, B&& b, double value, DerivA da, DerivB db);

  std::shared_ptr<Node> node_;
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
