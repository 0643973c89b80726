// The backward walks: backward() by pending counts, backwardReachable() by the counts of what
// the output reaches, over one shared work list. A product's words (share, row slot, settle,
// ...) are in ARCHITECTURE.md, "The product engine".

#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "autodiff/compiler.h"
#include "autodiff/product.h"
#include "autodiff/var.h"

namespace corvalith {

namespace {

// The work list of the backward passes; keeps its room between calls. A pass secures the room
// it needs before it starts (reserve), so its pushes test nothing; the counting walk, which
// cannot know that beforehand, grows it as it goes (pushGrowing).
class WorkList {
 public:
  // Room for n entries, what the list holds kept. Throws std::bad_alloc and changes nothing
  // without the memory.
  void reserve(std::size_t n) {
    if (n <= capacity()) return;
    Node** room = new Node*[n];
    const std::size_t held = size();
    if (held != 0) std::memcpy(room, base_, held * sizeof(Node*));
    delete[] base_;
    base_ = room;
    top_ = room + held;
    end_ = room + n;
  }
  void clear() { top_ = base_; }
  bool empty() const { return top_ == base_; }
  std::size_t size() const { return static_cast<std::size_t>(top_ - base_); }
  std::size_t capacity() const { return static_cast<std::size_t>(end_ - base_); }
  Node* pop() { return *--top_; }
  // Within the room reserved.
  void push(Node* n) { *top_++ = n; }
  void pushGrowing(Node* n) {
    if (top_ == end_) [[unlikely]] {
      grow();
    }
    *top_++ = n;
  }
  // `e` goes beneath the `pushed` entries on top.
  void insertBelow(int pushed, Node* e) {
    Node** at = top_ - pushed;
    std::memmove(at + 1, at, static_cast<std::size_t>(pushed) * sizeof(Node*));
    *at = e;
    ++top_;
  }

 private:
  CORVALITH_COLD void grow() { reserve(capacity() < 16 ? 32 : 2 * capacity()); }

  Node** base_ = nullptr;
  Node** top_ = nullptr;
  Node** end_ = nullptr;
};

WorkList& workList() {
  static auto* work = new WorkList();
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

// The reachable pass's count of a node too large for the node itself lives in a side table.
constexpr uint16_t kInTable = 0xFFFF;

// A row of A's inner operands (a middle layer's activations) that the elements of a product's
// row deliver to, kept together while a pass runs. Each element of the row gives every operand
// of the row one share, term by term; as long as none of them completes, those shares are one
// vector loop over the row's gradients (the same products and sums, each operand's in the order
// the elements come), and only the counts run down. A share that completes its operand, and
// every share to an operand not kept here, is passed term by term as before, the operand given
// back first. A kept operand reads as not tracking gradients, so that anything else that
// delivers to it (passOn) finds it on the path of untracked nodes, where it gives the whole
// row back first: the row's gradients and counts are only ever in one place, and the walk's
// loops test nothing more.
struct RowSlot {
  const ProductRecord* record = nullptr;
  int32_t row = 0;
  bool open = false;
  bool reachable = false;    // counts are the reachable pass's, gradients may be stale
  std::vector<Node*> nodes;  // per term: the operand kept here, or null
  std::vector<double> grads;
  // Shares until the operand completes: now, and when it was taken (1 for an operand not kept:
  // its next share is passed term by term).
  std::vector<int32_t> left, taken;
  std::vector<uint8_t> stale;  // the operand's gradient was stale when taken: it starts at 0.0
  // An element that delivers every term of the row, while none of them completes its operand,
  // gives each operand one share: those shares are counted once for the row (`whole`) and
  // taken off `left` before anything reads it term by term (settleShares). `least` is the
  // smallest of `left` as it stands without them, once found (`least_found`).
  int32_t whole = 0;
  int32_t least = 0;
  bool least_found = false;
};

constexpr uint32_t kRowSlots = 8;

struct RowSlots {
  RowSlot slots[kRowSlots];
  uint32_t next = 0;  // the place the next row takes
};

// Never destroyed, like the work list.
RowSlots& rowSlots() {
  static auto* s = new RowSlots();
  return *s;
}

// The shares counted for the whole row go to each operand's count.
void settleShares(RowSlot& s) {
  if (s.whole == 0) return;
  for (int32_t& left : s.left) left -= s.whole;
  s.whole = 0;
}

// Whether the next share to every operand of the row completes none of them.
bool noneCompletes(RowSlot& s) {
  if (!s.least_found) {
    int32_t least = INT32_MAX;
    for (const int32_t left : s.left) least = left < least ? left : least;
    s.least = least;
    s.least_found = true;
  }
  return s.least - s.whole > 1;
}

// Operand k goes back to its node, with the shares it received.
void giveBack(RowSlot& s, std::size_t k) {
  Node* p = s.nodes[k];
  const int32_t shares = s.taken[k] - s.left[k];
  p->pendingChildren -= shares;
  if (s.reachable) p->setWalkCount(static_cast<uint16_t>(p->walkCount() - shares));
  if (!s.stale[k]) {
    p->grad = s.grads[k];
  } else if (shares != 0) {
    p->grad = s.grads[k];
    p->stale_grad = false;
  }
  p->row_slot = 0;
  p->requires_grad = true;
  s.nodes[k] = nullptr;
  s.left[k] = s.taken[k] = 1;
}

void closeRow(RowSlot& s) {
  settleShares(s);
  for (std::size_t k = 0; k < s.nodes.size(); ++k) {
    if (s.nodes[k] != nullptr) giveBack(s, k);
  }
  s.open = false;
}

void closeRows() {
  for (RowSlot& s : rowSlots().slots) {
    if (s.open) closeRow(s);
  }
}

// The row of `record`'s A taken together for this pass; null without memory for it.
RowSlot* openRow(const ProductRecord& r, int32_t row, bool reachable) {
  RowSlots& rows = rowSlots();
  for (RowSlot& s : rows.slots) {
    if (s.open && s.record == &r && s.row == row) return &s;
  }
  const uint32_t at = rows.next;
  RowSlot& s = rows.slots[at];
  if (s.open) closeRow(s);
  const std::size_t inner = static_cast<std::size_t>(r.inner);
  try {
    s.nodes.resize(inner);
    s.grads.resize(inner);
    s.left.resize(inner);
    s.taken.resize(inner);
    s.stale.resize(inner);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  rows.next = (at + 1) % kRowSlots;
  s.record = &r;
  s.row = row;
  s.reachable = reachable;
  s.open = true;
  const std::size_t a0 = static_cast<std::size_t>(row) * inner;
  for (std::size_t k = 0; k < inner; ++k) {
    Node* p = r.left_linked[a0 + k] ? r.left[a0 + k].get() : nullptr;
    const bool kept = p != nullptr && p->requires_grad && p->hasParents() && p->row_slot == 0 &&
                      (!reachable || (p->walkCount() != 0 && p->walkCount() != kInTable));
    if (!kept) {
      s.nodes[k] = nullptr;
      s.left[k] = s.taken[k] = 1;
      s.stale[k] = 0;
      continue;
    }
    s.nodes[k] = p;
    p->row_slot = static_cast<uint8_t>(at + 1);
    p->requires_grad = false;
    s.left[k] = s.taken[k] = reachable ? p->walkCount() : p->pendingChildren;
    s.stale[k] = reachable && p->stale_grad;
    s.grads[k] = s.stale[k] ? 0.0 : p->grad;
  }
  s.whole = 0;
  s.least_found = false;
  return &s;
}

// Before anything else delivers to `p`, which reads as untracked: a row that keeps it gives it
// back.
CORVALITH_COLD void settleRow(const Node* p) {
  if (p->row_slot != 0) closeRow(rowSlots().slots[p->row_slot - 1]);
}

// Terms `from` down of an element of the row `s` keeps, one by one where a term completes its
// operand; returns as deliverRow does.
template <class Pass>
int32_t deliverRowTerms(RowSlot& s, const ProductRecord& r, int32_t row, int32_t from, double g,
                        const double* right_val, int& pushed, Pass& pass) {
  const std::size_t a0 = static_cast<std::size_t>(row) * static_cast<std::size_t>(r.inner);
  const Ref<Node>* operands = r.left.data() + a0;
  const uint8_t* linked = r.left_linked.data() + a0;
  int32_t* left = s.left.data();
  double* grads = s.grads.data();
  for (int32_t k = from; k >= 0;) {
    // Terms e + 1 .. k complete none of their operands, which are all kept here.
    int32_t e = k;
    while (e >= 0 && left[e] > 1) --e;
    if (e < k) {
      const std::size_t count = static_cast<std::size_t>(k - e);
      accumulateScaled(grads + e + 1, right_val + e + 1, g, count);
      for (int32_t x = e + 1; x <= k; ++x) --left[x];
    }
    if (e < 0) return -1;
    if (s.nodes[e] != nullptr) giveBack(s, static_cast<std::size_t>(e));
    if (linked[e]) pushed += pass(right_val[e], g, operands[e].get());
    if (pushed != 0 && e > 0) return e;
    k = e - 1;
  }
  return -1;
}

// An element's terms from `from` down to the row of A's operands it reaches, as the term by
// term loop of deliverTerms would deliver them: see RowSlot. Returns the term it stopped at
// after one that put nodes on the work list, -1 after the last term, -2 without a row.
template <class Pass>
CORVALITH_NOINLINE int32_t deliverRow(ProductRecord& r, int32_t row, int32_t from, double g,
                                      const double* right_val, int& pushed, bool reachable,
                                      Pass& pass) {
  RowSlot* s = openRow(r, row, reachable);
  if (s == nullptr) return -2;
  if (from == r.inner - 1 && noneCompletes(*s)) {
    // Every term, and none completes its operand: one share to each.
    accumulateScaled(s->grads.data(), right_val, g, static_cast<std::size_t>(r.inner));
    ++s->whole;
    return -1;
  }
  settleShares(*s);
  s->least_found = false;
  return deliverRowTerms(*s, r, row, from, g, right_val, pushed, pass);
}

// One link's share, as both backward passes pass it: the parent's pending count drops; a
// parent that tracks gradients adds (local derivative x gradient), rounded product then rounded
// sum, and goes on the list when `complete(parent)` says all the children this pass waits for
// have reported. Says whether it went on the list. In the reachable pass, the first share an
// inner node receives is added to 0.0 in place of what an earlier pass left there.
// `completes` is the share itself and says whether p is complete; the walk's own loop puts p on
// the list. Most links go to an inner node that tracks gradients (no leaf mark to settle, no
// row slot) or to a leaf, and take the short way there; an inner node that reads as untracked
// (kept in a row slot) takes the long way, passOnRest.
template <bool kReplaceStale, class Complete>
CORVALITH_NOINLINE bool passOnRest(Complete& complete, double local_grad, double g, Node* p) {
  settleLeaf(p);
  if (!p->requires_grad) settleRow(p);
  --p->pendingChildren;
  if (p->requires_grad) {
    const double contribution = local_grad * g;
    if (kReplaceStale && p->stale_grad) {
      p->stale_grad = false;
      p->grad = contribution + 0.0;
    } else {
      p->grad = contribution + p->grad;
    }
    return complete(p);
  }
  return false;
}

template <bool kReplaceStale, class Complete>
CORVALITH_ALWAYS_INLINE bool completes(Complete& complete, double local_grad, double g, Node* p) {
  if (p->hasParents()) {
    if (!p->requires_grad) [[unlikely]] {
      return passOnRest<kReplaceStale>(complete, local_grad, g, p);
    }
  } else {
    settleLeaf(p);
  }
  --p->pendingChildren;
  if (!p->requires_grad) return false;
  const double contribution = local_grad * g;
  if constexpr (kReplaceStale) {
    const double before = p->stale_grad ? 0.0 : p->grad;
    p->stale_grad = false;
    p->grad = contribution + before;
  } else {
    p->grad = contribution + p->grad;
  }
  return complete(p);
}

// The share, and p on the list if complete: for the loops over a product's terms.
template <bool kReplaceStale, class Complete>
CORVALITH_ALWAYS_INLINE bool passOn(WorkList& work, Complete& complete, double local_grad, double g,
                                    Node* p) {
  if (!completes<kReplaceStale>(complete, local_grad, g, p)) return false;
  prefetchParents(*p);
  work.push(p);
  return true;
}

// The walk both backward passes share. Nodes come off `work` last in, first out, and pass
// their gradient on through every link (passOn). A product element does so only on its first
// expansion in backward() (afterwards the chain's inner nodes beside it are spent), and on
// every expansion in the reachable-only pass (which counts those inner nodes as reachable).
// The graph does not change during the walk and the caller holds the root, so plain pointers
// suffice. Bulk sums (product.h) go back to their leaves at the end. The reachable pass is the
// one that always delivers, and the one that replaces stale gradients.
template <bool kReachable, class Complete>
void propagate(WorkList& work, Complete complete) {
  constexpr bool kProductsAlwaysDeliver = kReachable;
  auto pass = [&work, &complete](double local_grad, double g, Node* p) {
    return passOn<kReachable>(work, complete, local_grad, g, p);
  };
  // A product element waits beneath the operands its last term put on the list.
  auto wait = [&work](Node* e) {
    return [&work, e](int pushed) { work.insertBelow(pushed, resumeEntry(e)); };
  };
  auto row = [&pass](ProductRecord& r, int32_t line, int32_t from, double g,
                     const double* right_val, int& pushed) {
    return deliverRow(r, line, from, g, right_val, pushed, kReachable, pass);
  };
  // The node an expansion put on the list last is the next to come off: it stays in `n`
  // instead, which spares the walk a store and a load on its path from node to node. Its
  // parents are not fetched ahead: it is expanded at once, and the loads of its links start as
  // soon as its address is known (fetching them ahead cost more than it saved). A node that
  // goes on the list waits there until what lies beyond the one kept is done: its links are
  // fetched meanwhile.
  Node* n = nullptr;
  for (;;) {
    if (n == nullptr) {
      if (work.empty()) break;
      n = work.pop();
    }
    if (isResumeEntry(n)) [[unlikely]] {
      Node* e = resumedNode(n);
      deliverTerms(e, e->product().resume, pass, wait(e), row);
      n = nullptr;
      continue;
    }
    if (n->isProductElement()) [[unlikely]] {
      ProductLink& pl = n->product();
      const bool first = --pl.inner_pending == 0;
      if (first || kProductsAlwaysDeliver) {
        deliverTerms(n, pl.record->inner - 1, pass, wait(n), row);
      }
      n = nullptr;
      continue;
    }
    const double g = n->grad;  // a node is never its own parent, so this stays put
    const int count = n->parentCount();
    Node* next = nullptr;
    for (int i = 0; i < count; ++i) {
      const ParentLink& link = n->parent(i);
      Node* p = link.node.get();
      if (completes<kReachable>(complete, link.localGrad, g, p)) {
        if (next != nullptr) {
          prefetchLinks(next);
          work.push(next);
        }
        next = p;
      }
    }
    n = next;
  }
  closeRows();
  closeSlots();
}

}  // namespace

void Var::backward() const {
  if (!node_) return;
  WorkList& work = workList();
  work.clear();
  // Each node goes on the list at most once, and each product element waits there at most once
  // more: with room for all of them secured first, running out of memory changes nothing.
  work.reserve(2 * Node::live + 1);
  work.push(node_.get());
  propagate<false>(work, [](const Node* p) { return p->pendingChildren == 0; });
}

namespace {

// Depth first from `root` over the inner nodes (nodes with parents) that track gradients.
// `link(p)` hears of every link to such a node and says whether to go into it (its first
// visit); `entered(p)` then runs once for p, which goes on the stack unless nothing lies beyond
// it. Two walks that agree on which nodes they go into push and pop alike, so a second walk
// never needs more room than the first had.
// Every element of a product's row links the same operands of A (of a column, the same of B):
// `firstOfLine(record, right, line)` says whether to go through them for this element. A walk
// that only needs each operand once may say no after the line's first element: the operands
// have all been linked by then, so the walk goes into the same nodes in the same order.
template <class Link, class Entered, class FirstOfLine>
void walkInner(Node* root, WorkList& stack, Link link, Entered entered, FirstOfLine firstOfLine) {
  // As in propagate: the node pushed last stays in `n` rather than going through the stack.
  Node* n = root;
  for (;;) {
    if (n == nullptr) {
      if (stack.empty()) break;
      n = stack.pop();
    }
    Node* next = nullptr;
    auto visit = [&](Node* p) {
      if (!p->requires_grad || !p->hasParents()) return;
      if (link(p)) {
        entered(p);
        // A product element whose sides held only leaves at build time leads nowhere further.
        if (p->isProductElement() && p->product().record->left_leaves &&
            p->product().record->right_leaves) {
          return;
        }
        if (next != nullptr) {
          prefetchLinks(next);
          stack.pushGrowing(next);
        }
        next = p;
      }
    };
    if (!n->isProductElement()) [[likely]] {
      const int count = n->parentCount();
      for (int i = 0; i < count; ++i) visit(n->parent(i).node.get());
      n = next;
      continue;
    }
    // A side whose operands were all leaves at build time has nothing to go into.
    const ProductLink& pl = n->product();
    const ProductRecord& r = *pl.record;
    const bool left = !r.left_leaves && firstOfLine(r, false, pl.row);
    const bool right = !r.right_leaves && firstOfLine(r, true, pl.col);
    if (!left && !right) {
      n = nullptr;
      continue;
    }
    const std::size_t a0 = static_cast<std::size_t>(pl.row) * r.inner;
    const std::size_t b0 = static_cast<std::size_t>(pl.col) * r.inner;
    for (int32_t k = 0; k < r.inner; ++k) {
      if (left && r.left_linked[a0 + k]) visit(r.left[a0 + k].get());
      if (right && r.right_linked[b0 + k]) visit(r.right[b0 + k].get());
    }
    n = next;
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
  static auto* large_counts = new std::unordered_map<const Node*, uint64_t>();
  static auto* lines_reached = new std::unordered_map<const ProductRecord*, LinesReached>();
  std::unordered_map<const Node*, uint64_t>& large = *large_counts;
  std::unordered_map<const ProductRecord*, LinesReached>& lines = *lines_reached;
  WorkList& work = workList();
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
          const uint16_t c = p->walk_count_;
          if (c == 0) return true;
          if (c < kInTable - 1) [[likely]] {
            p->walk_count_ = static_cast<uint16_t>(c + 1);
          } else {
            count(p, 1);
          }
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
        const LargeVector<Ref<Node>>& operands = right ? record->right : record->left;
        const LargeVector<uint8_t>& linked = right ? record->right_linked : record->left_linked;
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
  work.push(node_.get());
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
