// The backward walks: backward() by pending counts, backwardReachable() by the counts of what
// the output reaches, over one shared work list.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "autodiff/product.h"
#include "autodiff/var.h"

namespace corvalith {

namespace {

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
// have reported. Says whether it went on the list. In the reachable pass, the first share an
// inner node receives is added to 0.0 in place of what an earlier pass left there.
template <bool kReplaceStale, class Complete>
inline bool passOn(std::vector<Node*>& work, Complete& complete, double local_grad, double g,
                   Node* p) {
  settleLeaf(p);
  --p->pendingChildren;
  if (p->requires_grad) {
    const double contribution = local_grad * g;
    if (kReplaceStale && p->stale_grad) {
      p->stale_grad = false;
      p->grad = contribution + 0.0;
    } else {
      p->grad = contribution + p->grad;
    }
    if (complete(p)) {
      prefetchParents(*p);
      work.push_back(p);
      return true;
    }
  }
  return false;
}

// The walk both backward passes share. Nodes come off `work` last in, first out, and pass
// their gradient on through every link (passOn). A product element does so only on its first
// expansion in backward() (afterwards the chain's inner nodes beside it are spent), and on
// every expansion in the reachable-only pass (which counts those inner nodes as reachable).
// The graph does not change during the walk and the caller holds the root, so plain pointers
// suffice. Bulk sums (product.h) go back to their leaves at the end. The reachable pass is the
// one that always delivers, and the one that replaces stale gradients.
template <bool kReachable, class Complete>
void propagate(std::vector<Node*>& work, Complete complete) {
  constexpr bool kProductsAlwaysDeliver = kReachable;
  auto pass = [&work, &complete](double local_grad, double g, Node* p) {
    return passOn<kReachable>(work, complete, local_grad, g, p);
  };
  // A product element waits beneath the operands its last term put on the list.
  auto wait = [&work](Node* e) {
    return [&work, e](int pushed) { work.insert(work.end() - pushed, resumeEntry(e)); };
  };
  while (!work.empty()) {
    Node* n = work.back();
    work.pop_back();
    if (isResumeEntry(n)) {
      Node* e = resumedNode(n);
      deliverTerms(e, e->product().resume, pass, wait(e));
      continue;
    }
    if (n->isProductElement()) {
      ProductLink& pl = n->product();
      const bool first = --pl.inner_pending == 0;
      if (first || kProductsAlwaysDeliver) deliverTerms(n, pl.record->inner - 1, pass, wait(n));
      continue;
    }
    const double g = n->grad;  // a node is never its own parent, so this stays put
    const int count = n->parentCount();
    for (int i = 0; i < count; ++i) {
      const ParentLink& link = n->parent(i);
      passOn<kReachable>(work, complete, link.localGrad, g, link.node.get());
    }
  }
  closeSlots();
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
    auto visit = [&](Node* p) {
      if (!p->requires_grad || !p->hasParents()) return;
      if (link(p)) {
        stack.push_back(p);
        entered(p);
        prefetchParents(*p);
      }
    };
    if (!n->isProductElement()) {
      for (int i = 0; i < n->parentCount(); ++i) visit(n->parent(i).node.get());
      continue;
    }
    // A side whose operands were all leaves at build time has nothing to go into.
    const ProductLink& pl = n->product();
    const ProductRecord& r = *pl.record;
    const bool left = !r.left_leaves, right = !r.right_leaves;
    if (!left && !right) continue;
    const std::size_t a0 = static_cast<std::size_t>(pl.row) * r.inner;
    const std::size_t b0 = static_cast<std::size_t>(pl.col) * r.inner;
    for (int32_t k = 0; k < r.inner; ++k) {
      if (left && r.left_linked[a0 + k]) visit(r.left[a0 + k].get());
      if (right && r.right_linked[b0 + k]) visit(r.right[b0 + k].get());
    }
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
// The inner nodes' gradients start from 0.0, so that each holds this pass's gradient only and
// passes on nothing an earlier pass left there: a graph used twice gives the right gradients
// again (leaves accumulate), and a product element, whose chain's inner nodes are never stored,
// agrees with that chain on every pass. On a fresh graph this changes no bit. The counting walk
// marks the gradient stale and the first share the node receives replaces it, while the node is
// in cache anyway: a pass of its own over the inner nodes would fetch each of them once more.
void Var::backwardReachable() const {
  if (!node_) return;
  constexpr uint16_t kInTable = 0xFFFF;  // the count lives in `large`
  static auto* large_counts = new std::unordered_map<const Node*, uint64_t>();
  std::unordered_map<const Node*, uint64_t>& large = *large_counts;
  std::vector<Node*>& work = workList();
  std::size_t inner = 0;  // inner nodes the walk goes into
  large.clear();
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
          p->stale_grad = true;
          ++inner;
        });
    // Each node goes on the list at most once, and each product element waits there at most
    // once more: with room for all of them, the walk below cannot fail half-way.
    work.reserve(2 * inner + 1);
  } catch (...) {
    // Out of memory: clear the counts with a walk that goes where the count went, so it fits
    // in the room the count had and cannot fail.
    work.clear();
    walkInner(
        node_.get(), work, [](Node* p) { return p->walk_count_ != 0; },
        [](Node* p) {
          p->walk_count_ = 0;
          p->stale_grad = false;
        });
    large.clear();
    throw;
  }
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

}  // namespace corvalith
