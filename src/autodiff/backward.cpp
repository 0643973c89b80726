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
// Every element of a product's row links the same operands of A (of a column, the same of B):
// `firstOfLine(record, right, line)` says whether to go through them for this element. A walk
// that only needs each operand once may say no after the line's first element: the operands
// have all been linked by then, so the walk goes into the same nodes in the same order.
template <class Link, class Entered, class FirstOfLine>
void walkInner(Node* root, std::vector<Node*>& stack, Link link, Entered entered,
               FirstOfLine firstOfLine) {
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
    const bool left = !r.left_leaves && firstOfLine(r, false, pl.row);
    const bool right = !r.right_leaves && firstOfLine(r, true, pl.col);
    if (!left && !right) continue;
    const std::size_t a0 = static_cast<std::size_t>(pl.row) * r.inner;
    const std::size_t b0 = static_cast<std::size_t>(pl.col) * r.inner;
    for (int32_t k = 0; k < r.inner; ++k) {
      if (left && r.left_linked[a0 + k]) visit(r.left[a0 + k].get());
      if (right && r.right_linked[b0 + k]) visit(r.right[b0 + k].get());
    }
  }
}

// Every link of the walk, product operands included.
constexpr auto kEveryLine = [](const ProductRecord&, bool, int32_t) { return true; };

// How many elements of each row of A (column of B) a product's counting walk has reached.
struct LinesReached {
  std::vector<uint32_t> rows, cols;
};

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
// A product whose side is inner (a middle layer's activations) links every operand of a row of
// A once per element of the row: the counting walk goes through a row's operands at its first
// element only, counts the row's other elements, and adds that count to each of the row's
// operands once the walk is done (likewise for B's columns). That is one step per operand of a
// row instead of one per link.
void Var::backwardReachable() const {
  if (!node_) return;
  constexpr uint16_t kInTable = 0xFFFF;  // the count lives in `large`
  static auto* large_counts = new std::unordered_map<const Node*, uint64_t>();
  static auto* lines_reached = new std::unordered_map<const ProductRecord*, LinesReached>();
  std::unordered_map<const Node*, uint64_t>& large = *large_counts;
  std::unordered_map<const ProductRecord*, LinesReached>& lines = *lines_reached;
  std::vector<Node*>& work = workList();
  std::size_t inner = 0;  // inner nodes the walk goes into
  large.clear();
  lines.clear();
  work.clear();
  work.reserve(1);  // before any count is set: a failure here changes nothing
  // Adds n to p's count.
  auto count = [&large](Node* p, uint64_t n) {
    const uint16_t c = p->walk_count_;
    if (c == kInTable) {
      large[p] += n;
    } else if (c + n >= kInTable) {
      large[p] = c + n;
      p->walk_count_ = kInTable;
    } else {
      p->walk_count_ = static_cast<uint16_t>(c + n);
    }
  };
  try {
    const ProductRecord* last = nullptr;  // elements of one product often come one after another
    LinesReached* last_lines = nullptr;
    walkInner(
        node_.get(), work,
        [&count](Node* p) {
          if (p->walk_count_ == 0) return true;
          count(p, 1);
          return false;
        },
        [&inner](Node* p) {
          p->walk_count_ = 1;
          p->stale_grad = true;
          ++inner;
        },
        [&](const ProductRecord& r, bool right, int32_t line) {
          if (&r != last) {
            last_lines = &lines[&r];
            last = &r;
          }
          std::vector<uint32_t>& reached = right ? last_lines->cols : last_lines->rows;
          if (reached.empty()) reached.assign((right ? r.right : r.left).size() / r.inner, 0);
          return ++reached[static_cast<std::size_t>(line)] == 1;
        });
    // Each line's other elements: one more link to each of its operands.
    for (const auto& [record, reached] : lines) {
      const std::size_t k_count = static_cast<std::size_t>(record->inner);
      for (const bool right : {false, true}) {
        const std::vector<uint32_t>& per_line = right ? reached.cols : reached.rows;
        const std::vector<Ref<Node>>& operands = right ? record->right : record->left;
        const std::vector<uint8_t>& linked = right ? record->right_linked : record->left_linked;
        for (std::size_t line = 0; line < per_line.size(); ++line) {
          if (per_line[line] < 2) continue;
          for (std::size_t x = line * k_count; x < (line + 1) * k_count; ++x) {
            Node* p = operands[x].get();
            if (linked[x] && p->requires_grad && p->hasParents()) count(p, per_line[line] - 1);
          }
        }
      }
    }
    lines.clear();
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
        },
        kEveryLine);
    large.clear();
    lines.clear();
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
