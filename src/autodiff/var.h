#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace corvalith {

// Shared ownership of nodes and product records. They are only ever touched with the
// interpreter lock held (see node_pool.h), so with libstdc++ their reference counts skip the
// atomic instructions, which would otherwise cost more than the arithmetic of a node.
#if defined(__GLIBCXX__)
template <class T>
using Shared = std::__shared_ptr<T, __gnu_cxx::_S_single>;
template <class T, class Alloc, class... Args>
Shared<T> allocateShared(const Alloc& alloc, Args&&... args) {
  return std::__allocate_shared<T, __gnu_cxx::_S_single>(alloc, std::forward<Args>(args)...);
}
#else
template <class T>
using Shared = std::shared_ptr<T>;
template <class T, class Alloc, class... Args>
Shared<T> allocateShared(const Alloc& alloc, Args&&... args) {
  return std::allocate_shared<T>(alloc, std::forward<Args>(args)...);
}
#endif

// A scalar that records the expression graph it takes part in. The handle holds one shared
// pointer to its node; copies of the handle share the node.
class Var {
 public:
  struct Node;

  struct ParentLink {
    double localGrad;
    Shared<Node> node;
  };

  // The terms of a matrix product C = A @ B, shared by all elements of C. Element (i, j)
  // stands for the chain ((0 + a_i0 * b_0j) + a_i1 * b_1j) + ... that the product defines;
  // the chain's inner nodes are never stored (see Var::product for why nothing observable
  // changes). Operands are kept with their values at build time, which are the local
  // derivatives, and whether they were linked (tracked gradients) then.
  struct ProductRecord {
    int32_t inner = 0;  // terms per element (A's columns)
    // A's elements, row-major (left[i * inner + k]), and B's by column (right[j * inner + k]);
    // empty where the operand was not linked.
    std::vector<Shared<Node>> left;
    std::vector<Shared<Node>> right;
    std::vector<double> left_val, right_val;
    std::vector<uint8_t> left_linked, right_linked;
  };

  // What a product element keeps in place of inline links.
  struct ProductLink {
    Shared<ProductRecord> record;
    int32_t row;
    int32_t col;
    // The pending count of the chain's inner nodes next to the element: 1 until the element
    // is first expanded. Only that first expansion carries on to the operands in backward().
    int32_t inner_pending;
    int32_t resume;  // the next term to deliver when a walk comes back to the element
  };

  // One node per value in the graph. Every scalar operation has at most two operands, so the
  // links to the parents live inline: one allocation per node, no pointer chase in backward.
  // An element of a matrix product keeps a ProductLink there instead.
  struct Node {
    static constexpr int kMaxParents = 2;
    static constexpr uint8_t kProductElement = 0xFF;  // parent_count_ of a product element

    double val;
    double grad = 0.0;
    int32_t pendingChildren = 0;
    bool requires_grad;

    Node(double value, bool track) : val(value), requires_grad(track) { ++live; }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() {
      clearParents();
      --live;
    }

    // Nodes alive in this module (each extension module counts its own); a backward pass needs
    // at most about that many places on its work list.
    static inline std::size_t live = 0;

    bool hasParents() const { return parent_count_ != 0; }
    bool isProductElement() const { return parent_count_ == kProductElement; }
    // Inline links; none for a product element.
    int parentCount() const { return isProductElement() ? 0 : parent_count_; }
    const ParentLink& parent(int i) const { return links()[i]; }
    ProductLink& product() { return *std::launder(reinterpret_cast<ProductLink*>(link_storage_)); }
    const ProductLink& product() const {
      return *std::launder(reinterpret_cast<const ProductLink*>(link_storage_));
    }
    // Records a link to `node` and counts it as one more pending child of that node.
    void addParent(double local_grad, const Shared<Node>& node) {
      new (links() + parent_count_) ParentLink{local_grad, node};
      ++parent_count_;
      ++node->pendingChildren;
    }
    void addParent(double local_grad, Shared<Node>&& node) {
      Node* target = node.get();
      new (links() + parent_count_) ParentLink{local_grad, std::move(node)};
      ++parent_count_;
      ++target->pendingChildren;
    }
    // Makes this node element (row, col) of a product. The operands' pending counts are the
    // caller's to raise (once per term and linked operand).
    void setProduct(Shared<ProductRecord> record, int32_t row, int32_t col) {
      new (link_storage_) ProductLink{std::move(record), row, col, 1, 0};
      parent_count_ = kProductElement;
    }
    // Calls f(local derivative, parent) for every link, in the order they were recorded.
    template <class F>
    void forEachLink(F f) const;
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
  static_assert(sizeof(ProductLink) <= Node::kMaxParents * sizeof(ParentLink),
                "a product element keeps its link where the inline links would be");

  Var() = default;  // empty handle; only containers use it before filling a slot
  explicit Var(double initial, bool requires_grad = true);

  double getVal() const { return node_->val; }
  void setVal(double v) { node_->val = v; }
  double getGrad() const { return node_->grad; }
  void setGrad(double g) { node_->grad = g; }
  bool requiresGrad() const { return node_->requires_grad; }
  const Shared<Node>& node() const { return node_; }

  void resetGradAndParents();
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
  explicit Var(Shared<Node> node) : node_(std::move(node)) {}
  template <class Deriv>
  static Var unaryOp(const Var& a, double value, Deriv deriv);
  template <class A, class B, class DerivA, class DerivB>
  static Var binaryOp(A&& a, B&& b, double value, DerivA da, DerivB db);

  Shared<Node> node_;
};

template <class F>
void Var::Node::forEachLink(F f) const {
  if (!isProductElement()) {
    for (int i = 0; i < parent_count_; ++i) f(links()[i].localGrad, links()[i].node.get());
    return;
  }
  // The chain's product nodes in build order, each linking its left operand, then its right.
  const ProductLink& pl = product();
  const ProductRecord& r = *pl.record;
  const std::size_t a0 = static_cast<std::size_t>(pl.row) * r.inner;
  const std::size_t b0 = static_cast<std::size_t>(pl.col) * r.inner;
  for (int32_t k = 0; k < r.inner; ++k) {
    if (r.left_linked[a0 + k]) f(r.right_val[b0 + k], r.left[a0 + k].get());
    if (r.right_linked[b0 + k]) f(r.left_val[a0 + k], r.right[b0 + k].get());
  }
}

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
