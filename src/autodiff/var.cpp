#include "autodiff/var.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <unordered_map>
#include <vector>

#include "autodiff/node_pool.h"

namespace corvalith {

namespace {

using NodePtr = Shared<Var::Node>;

NodePtr newNode(double value, bool requires_grad) {
#ifdef CORVALITH_PLAIN_ALLOCATION
  return allocateShared<Var::Node>(std::allocator<Var::Node>(), value, requires_grad);
#else
  return allocateShared<Var::Node>(NodeAllocator<Var::Node>(), value, requires_grad);
#endif
}

// Nodes whose last reference is dropped while another release is draining. Releasing a chain
// through nested destructors would use one stack frame per node; parking the dying parents
// here turns that recursion into a loop. Never destroyed, so a node released during
// interpreter shut-down still finds it.
struct DeferredRelease {
  std::vector<NodePtr> pending;
  bool draining = false;
};

DeferredRelease& deferred() {
  static DeferredRelease* d = new DeferredRelease();
  return *d;
}

// A node about to be expanded or released: start fetching its parents (their reference counts
// sit just before them, usually in the same cache line), so that their cache misses overlap.
inline void prefetchParents(const Var::Node& n) {
  for (int k = 0; k < n.parentCount(); ++k) {
    __builtin_prefetch(n.parent(k).node.get(), 1);
  }
}

// A dying operand that only the record still holds is parked like a dying parent.
void parkOrRelease(DeferredRelease& d, NodePtr& ref) {
  if (ref.use_count() == 1) {
    prefetchParents(*ref);
    try {
      d.pending.push_back(std::move(ref));
      return;
    } catch (...) {
      // No room to park it: release in place (nested, but still correct).
    }
  }
  ref.reset();
}

}  // namespace

void Var::Node::clearParents() noexcept {
  if (parent_count_ == 0) return;
  DeferredRelease& d = deferred();
  if (isProductElement()) {
    Shared<ProductRecord> record = std::move(product().record);
    product().~ProductLink();
    parent_count_ = 0;
    if (record.use_count() == 1) {
      // The last element of the product: its operands go the way of dying parents.
      for (NodePtr& ref : record->left) parkOrRelease(d, ref);
      for (NodePtr& ref : record->right) parkOrRelease(d, ref);
    }
    record.reset();
  } else {
    for (int i = parent_count_ - 1; i >= 0; --i) {
      ParentLink& link = links()[i];
      if (link.node.use_count() == 1) {
        prefetchParents(*link.node);
        try {
          d.pending.push_back(std::move(link.node));
        } catch (...) {
          // No room to park it: release in place (nested, but still correct).
        }
      }
      link.~ParentLink();
    }
    parent_count_ = 0;
  }
  if (d.draining) return;
  d.draining = true;
  while (!d.pending.empty()) {
    NodePtr last = std::move(d.pending.back());
    d.pending.pop_back();
    // `last` dies here; its own parents land on `pending`.
  }
  d.draining = false;
}

Var::Var(double initial, bool requires_grad) : node_(newNode(initial, requires_grad)) {}

void Var::resetGradAndParents() {
  node_->grad = 0.0;
  node_->pendingChildren = 0;
  node_->clearParents();
}

void Var::noGrad() {
  node_->requires_grad = false;
  resetGradAndParents();
}

Var Var::detach() const { return Var(newNode(node_->val, false)); }

namespace {

using Node = Var::Node;

// The work list of the backward passes; keeps its capacity between calls.
std::vector<Node*>& workList() {
  static std::vector<Node*>* work = new std::vector<Node*>();
  return *work;
}

// A work-list entry that resumes a product element part-way through its terms. Nodes are
// aligned, so the lowest bit of their address is free to mark it.
inline Node* resumeEntry(Node* e) {
  return reinterpret_cast<Node*>(reinterpret_cast<std::uintptr_t>(e) | 1);
}
inline bool isResumeEntry(const Node* n) { return reinterpret_cast<std::uintptr_t>(n) & 1; }
inline Node* resumedNode(Node* n) {
  return reinterpret_cast<Node*>(reinterpret_cast<std::uintptr_t>(n) & ~std::uintptr_t{1});
}

// One link's share, as both backward passes pass it: the parent's pending count drops; a
// parent that tracks gradients adds (local derivative x gradient), rounded product then rounded
// sum, and goes on the list when `complete(parent)` says all the children this pass waits for
// have reported. Says whether it went on the list.
template <class Complete>
inline bool passOn(std::vector<Node*>& work, Complete& complete, double local_grad, double g,
                   Node* p) {
  --p->pendingChildren;
  if (p->requires_grad) {
    const double contribution = local_grad * g;
    p->grad = contribution + p->grad;
    if (complete(p)) {
      prefetchParents(*p);
      work.push_back(p);
      return true;
    }
  }
  return false;
}

// A product element delivers its terms as its chain would. Expanding the element's node
// passes its gradient g to the two inner nodes beside it, which then hold g + 0.0; the product
// node of the last term is expanded first (last in, first out), passing (other operand's value
// x that gradient) to its left operand, then its right; an operand whose count ran out is
// expanded, with everything it leads to, before the partial sum below goes on to the next term
// down. So: terms from the last to the first, left then right, and whenever a term put nodes
// on the list, the element waits beneath them (a resume entry) and carries on afterwards.
template <class Complete>
void deliverTerms(Node* e, int32_t from, std::vector<Node*>& work, Complete& complete) {
  Var::ProductLink& pl = e->product();
  const Var::ProductRecord& r = *pl.record;
  const double g = e->grad + 0.0;
  // The record does not change during the walk: its columns are read through plain pointers.
  const std::size_t a0 = static_cast<std::size_t>(pl.row) * r.inner;
  const std::size_t b0 = static_cast<std::size_t>(pl.col) * r.inner;
  const Shared<Node>* left = r.left.data() + a0;
  const Shared<Node>* right = r.right.data() + b0;
  const double* left_val = r.left_val.data() + a0;
  const double* right_val = r.right_val.data() + b0;
  const uint8_t* left_linked = r.left_linked.data() + a0;
  const uint8_t* right_linked = r.right_linked.data() + b0;
  for (int32_t k = from; k >= 0; --k) {
    int pushed = 0;
    if (left_linked[k]) pushed += passOn(work, complete, right_val[k], g, left[k].get());
    if (right_linked[k]) pushed += passOn(work, complete, left_val[k], g, right[k].get());
    if (pushed != 0 && k > 0) {
      pl.resume = k - 1;
      work.insert(work.end() - pushed, resumeEntry(e));
      return;
    }
  }
}

// The walk both backward passes share. Nodes come off `work` last in, first out, and pass
// their gradient on through every link (passOn). A product element does so only on its first
// expansion in backward() (afterwards the chain's inner nodes beside it are spent), and on
// every expansion in the reachable-only pass (which counts those inner nodes as reachable).
// The graph does not change during the walk and the caller holds the root, so plain pointers
// suffice.
template <bool kProductsAlwaysDeliver, class Complete>
void propagate(std::vector<Node*>& work, Complete complete) {
  while (!work.empty()) {
    Node* n = work.back();
    work.pop_back();
    if (isResumeEntry(n)) {
      Node* e = resumedNode(n);
      deliverTerms(e, e->product().resume, work, complete);
      continue;
    }
    if (n->isProductElement()) {
      Var::ProductLink& pl = n->product();
      const bool first = --pl.inner_pending == 0;
      if (first || kProductsAlwaysDeliver) deliverTerms(n, pl.record->inner - 1, work, complete);
      continue;
    }
    const double g = n->grad;  // a node is never its own parent, so this stays put
    const int count = n->parentCount();
    for (int i = 0; i < count; ++i) {
      const Var::ParentLink& link = n->parent(i);
      passOn(work, complete, link.localGrad, g, link.node.get());
    }
  }
}

}  // namespace

void Var::backward() const {
  if (!node_) return;
  std::vector<Node*>& work = workList();
  work.clear();
  // Each node goes on the list at most once, and each product element waits there at most once
  // more: with room for all of them secured first, running out of memory changes nothing.
  work.reserve(2 * Node::live + 1);
  work.push_back(node_.get());
  propagate<false>(work, [](const Node* p) { return p->pendingChildren == 0; });
}

namespace {

// Depth first from `root` over the inner nodes (nodes with parents) that track gradients.
// `link(p)` hears of every link to such a node and says whether to go into it (its first
// visit); `entered(p)` runs once p is on the stack. Two walks that agree on which nodes they go
// into push and pop alike, so a second walk never needs more room than the first had.
template <class Link, class Entered>
void walkInner(Node* root, std::vector<Node*>& stack, Link link, Entered entered) {
  stack.push_back(root);
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    n->forEachLink([&](double, Node* p) {
      if (!p->requires_grad || !p->hasParents()) return;
      if (link(p)) {
        stack.push_back(p);
        entered(p);
        prefetchParents(*p);
      }
    });
  }
}

}  // namespace

// Two passes over the part of the graph the root reaches. The first counts, for every inner
// node that tracks gradients, the links to it from nodes the root reaches (in the node's
// walk_count_; a count too large for it moves to a side table). The second is backward()'s own
// walk, expanding a node once that count has run down to zero. Where backward() expands every
// node it reaches, a node's pending count and its reachable count run out together, so both
// expand the same nodes in the same order and round alike. Leaves are not counted: expanding
// one does nothing.
// In between, the inner nodes' gradients go back to 0.0, so that each holds this pass's gradient
// only and passes on nothing an earlier pass left there: a graph used twice gives the right
// gradients again (leaves accumulate), and a product element, whose chain's inner nodes are
// never stored, agrees with that chain on every pass. On a fresh graph this changes no bit.
void Var::backwardReachable() const {
  if (!node_) return;
  constexpr uint16_t kInTable = 0xFFFF;  // the count lives in `large`
  static auto* large_counts = new std::unordered_map<const Node*, uint64_t>();
  static auto* inner_nodes = new std::vector<Node*>();
  std::unordered_map<const Node*, uint64_t>& large = *large_counts;
  std::vector<Node*>& inner = *inner_nodes;
  std::vector<Node*>& work = workList();
  large.clear();
  inner.clear();
  work.clear();
  work.reserve(1);  // before any count is set: a failure here changes nothing
  try {
    walkInner(
        node_.get(), work,
        [&large](Node* p) {
          const uint16_t c = p->walk_count_;
          if (c == 0) return true;
          if (c == kInTable) {
            ++large[p];
          } else if (c == kInTable - 1) {
            large[p] = kInTable;
            p->walk_count_ = kInTable;
          } else {
            p->walk_count_ = c + 1;
          }
          return false;
        },
        [&inner](Node* p) {
          p->walk_count_ = 1;
          inner.push_back(p);
        });
    // Each node goes on the list at most once, and each product element waits there at most
    // once more: with room for all of them, the walk below cannot fail half-way.
    work.reserve(2 * inner.size() + 1);
  } catch (...) {
    // Out of memory: clear the counts with a walk that goes where the count went, so it fits
    // in the room the count had and cannot fail.
    work.clear();
    walkInner(
        node_.get(), work, [](Node* p) { return p->walk_count_ != 0; },
        [](Node* p) { p->walk_count_ = 0; });
    large.clear();
    throw;
  }
  for (Node* p : inner) p->grad = 0.0;
  work.push_back(node_.get());
  propagate<true>(work, [&large](Node* p) {
    uint16_t& c = p->walk_count_;
    if (c == 0) return false;  // a leaf: nothing to expand
    if (c == kInTable) {
      auto it = large.find(p);
      if (--it->second != 0) return false;
      large.erase(it);
      c = 0;
      return true;
    }
    return --c == 0;
  });
}

std::string Var::toString() const {
  return "Var(val=" + std::to_string(node_->val) + ", grad=" + std::to_string(node_->grad) + ")";
}

// One node per operation; a link (with its local derivative, computed only then) for each
// operand that tracks gradients, left operand first.
template <class Deriv>
Var Var::unaryOp(const Var& a, double value, Deriv deriv) {
  const bool track = a.node_->requires_grad;
  Var result(newNode(value, track));
  if (track) result.node_->addParent(deriv(), a.node_);
  return result;
}

// Operands passed as rvalues hand their node references over to the links.
template <class A, class B, class DerivA, class DerivB>
Var Var::binaryOp(A&& a, B&& b, double value, DerivA da, DerivB db) {
  const bool track_a = a.node_->requires_grad;
  const bool track_b = b.node_->requires_grad;
  Var result(newNode(value, track_a || track_b));
  if (track_a) result.node_->addParent(da(), std::forward<A>(a).node_);
  if (track_b) result.node_->addParent(db(), std::forward<B>(b).node_);
  return result;
}

Var Var::add(const Var& other) const {
  const double a = node_->val, b = other.node_->val;
  return binaryOp(*this, other, a + b, [] { return 1.0; }, [] { return 1.0; });
}

Var Var::sum(Var&& acc, Var&& term) {
  const double a = acc.node_->val, b = term.node_->val;
  return binaryOp(std::move(acc), std::move(term), a + b, [] { return 1.0; }, [] { return 1.0; });
}

Var Var::difference(Var&& acc, Var&& term) {
  const double a = acc.node_->val, b = term.node_->val;
  return binaryOp(std::move(acc), std::move(term), a - b, [] { return 1.0; }, [] { return -1.0; });
}

Var Var::alongside(const Var& other) const {
  return binaryOp(*this, other, node_->val, [] { return 1.0; }, [] { return 0.0; });
}

// Each element of the product stands for the chain ((0 + a0*b0) + a1*b1) + ... of scalar
// operations, from a constant zero. Nothing outside can reach the chain's inner nodes, so the
// element node keeps only what the chain would show:
// - its value, summed here in the chain's order and rounding;
// - whether it tracks gradients: whether any term does;
// - the operands' pending counts: one more per term for each operand that tracked at build
//   time (the chain's product node links it), raised in bulk below;
// - in backward, the chain's order of delivery and its rounding (deliverTerms), and that only
//   the element's first expansion reaches the operands in backward() (ProductLink);
// - the local derivatives: the other operand's value at build time, kept in the record.
// Resetting the element drops the record, as resetting the chain's last node releases the
// chain. tests/core/test_product_model.py drives whole networks through awkward orders of backward
// against the plain chain, bit for bit.
void Var::product(const Var* a, const Var* b, int32_t n, int32_t k, int32_t m, Var* out) {
  if (n <= 0 || m <= 0) return;
  const std::size_t inner = k > 0 ? static_cast<std::size_t>(k) : 0;
  Shared<ProductRecord> record;
  if (inner > 0) {
    record = allocateShared<ProductRecord>(std::allocator<ProductRecord>());
    ProductRecord& r = *record;
    r.inner = k;
    const std::size_t nk = static_cast<std::size_t>(n) * inner;
    const std::size_t mk = static_cast<std::size_t>(m) * inner;
    r.left.reserve(nk);
    r.left_val.reserve(nk);
    r.left_linked.reserve(nk);
    r.right.reserve(mk);
    r.right_val.reserve(mk);
    r.right_linked.reserve(mk);
    // Like the chain's product nodes, the record holds on to the operands it links only: an
    // untracked operand gives nothing but its value.
    auto take = [](const NodePtr& node, std::vector<NodePtr>& refs, std::vector<double>& vals,
                   std::vector<uint8_t>& linked) {
      const bool tracks = node->requires_grad;
      if (tracks) {
        refs.push_back(node);
      } else {
        refs.emplace_back();
      }
      vals.push_back(node->val);
      linked.push_back(tracks);
    };
    for (std::size_t x = 0; x < nk; ++x) take(a[x].node_, r.left, r.left_val, r.left_linked);
    for (int32_t j = 0; j < m; ++j) {
      for (std::size_t kk = 0; kk < inner; ++kk) {
        take(b[kk * static_cast<std::size_t>(m) + j].node_, r.right, r.right_val, r.right_linked);
      }
    }
    for (std::size_t x = 0; x < nk; ++x) {
      if (r.left_linked[x]) r.left[x]->pendingChildren += m;
    }
    for (std::size_t x = 0; x < mk; ++x) {
      if (r.right_linked[x]) r.right[x]->pendingChildren += n;
    }
  }
  // An element tracks when any of its terms does: when its row of A or its column of B has a
  // linked operand.
  std::vector<uint8_t> row_tracks(static_cast<std::size_t>(n), 0);
  std::vector<uint8_t> col_tracks(static_cast<std::size_t>(m), 0);
  if (record) {
    const ProductRecord& r = *record;
    for (std::size_t i = 0, x = 0; i < row_tracks.size(); ++i) {
      for (std::size_t kk = 0; kk < inner; ++kk, ++x) row_tracks[i] |= r.left_linked[x];
    }
    for (std::size_t j = 0, x = 0; j < col_tracks.size(); ++j) {
      for (std::size_t kk = 0; kk < inner; ++kk, ++x) col_tracks[j] |= r.right_linked[x];
    }
  }
  constexpr int32_t kLanes = 4;  // independent sums side by side, each in its own order
  for (int32_t i = 0; i < n; ++i) {
    const double* av =
        record ? record->left_val.data() + static_cast<std::size_t>(i) * inner : nullptr;
    for (int32_t j0 = 0; j0 < m; j0 += kLanes) {
      const int32_t lanes = std::min(kLanes, m - j0);
      double sum[kLanes] = {0.0, 0.0, 0.0, 0.0};
      if (record) {
        const double* bv[kLanes];
        for (int32_t t = 0; t < kLanes; ++t) {
          const int32_t j = j0 + (t < lanes ? t : 0);
          bv[t] = record->right_val.data() + static_cast<std::size_t>(j) * inner;
        }
        for (std::size_t kk = 0; kk < inner; ++kk) {
          const double a_k = av[kk];
          for (int32_t t = 0; t < kLanes; ++t) sum[t] = sum[t] + a_k * bv[t][kk];
        }
      }
      for (int32_t t = 0; t < lanes; ++t) {
        const int32_t j = j0 + t;
        const bool track =
            row_tracks[static_cast<std::size_t>(i)] || col_tracks[static_cast<std::size_t>(j)];
        NodePtr node = newNode(sum[t], track);
        if (track) node->setProduct(record, i, j);
        out[static_cast<std::size_t>(i) * m + j] = Var(std::move(node));
      }
    }
  }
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
  return binaryOp(*this, other, a / b, [b] { return 1.0 / b; }, [a, b] { return (-a) / (b * b); });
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
