#pragma once

// How a matrix product is stored: one node per element over a record of its terms shared by
// all elements, and how backward replays the terms. Var::product (product.cpp) builds it.
// The words used here (line, slot, ticket, stamp, lazy and marked slots, run, settle, ...) and a
// record's life are set out once in ARCHITECTURE.md, "The product engine".

#include <cstddef>
#include <cstdint>
#include <vector>

#include "autodiff/kernels.h"
#include "autodiff/large_memory.h"
#include "autodiff/node.h"
#include "autodiff/ref.h"

namespace corvalith {

// The terms of a matrix product C = A @ B, shared by all elements of C. Element (i, j)
// stands for the chain ((0 + a_i0 * b_0j) + a_i1 * b_1j) + ... that the product defines;
// the chain's inner nodes are never stored (see Var::product for why nothing observable
// changes). Operands are kept with their values at build time, which are the local
// derivatives, and whether they were linked (tracked gradients) then.
struct ProductRecord {
  int32_t inner = 0;  // terms per element (A's columns)
  // A's elements, row-major (left[i * inner + k]), and B's by column (right[j * inner + k]);
  // empty where the operand was not linked, and no slots at all for a side that links none.
  LargeVector<Ref<Node>> left;
  LargeVector<Ref<Node>> right;
  // Their values at build time: A's always (the sums need them), B's only where A links an
  // operand (they are the local derivatives of A's operands, and nothing else reads them).
  LargeVector<double> left_val, right_val;
  LargeVector<uint8_t> left_linked, right_linked;
  bool left_links = false, right_links = false;  // whether the side links any operand
  // Whether every operand the side links was a leaf at build time (a leaf never gains
  // parents, so it stays true), and whether the side's gradients are accumulated in bulk: its
  // linked operands are distinct leaves that the other side does not hold.
  bool left_leaves = true, right_leaves = true;
  bool left_bulk = false, right_bulk = false;
  // Whether backward may deliver to A's side a row at a time (backward.cpp): only A's side
  // delivers term by term, it holds inner nodes, and its rows are long and delivered to often.
  bool left_rows = false;
  bool right_distinct = false;  // B's side holds no operand twice
  // During a backward pass: the bulk slot that holds each side's gradients, if any (its index
  // and the ticket it was opened under).
  uint32_t left_slot = 0, right_slot = 0;
  uint64_t left_ticket = 0, right_ticket = 0;
  // The stamps the build left on each side's leaves (LeafMark): while no later build has
  // stamped over them, a leaf's stamp names the side it belongs to.
  uint64_t left_stamp = 0, right_stamp = 0;
  // How often each side's slot was closed because something else delivered to one of its
  // leaves (settleLeaf). Past kEarlyCloses the side's terms go to its leaves one by one.
  uint8_t left_closed_early = 0, right_closed_early = 0;

  // Hands the record's buffers on to the next records (product.cpp), then frees it.
  static void destroy(ProductRecord* r) noexcept;

 private:
  uint32_t refs_ = 0;  // the product's elements that hold the record (Ref)
  friend class Ref<ProductRecord>;
};

// Calls f(x, line) for every operand slot x of a side of the record, `line` being its row of A
// (left) or column of B (right), in the order the operands lie in their matrix. A's side is
// kept as A is, row-major; B's side is kept by column, so it is visited in bands of a few rows
// of B: B's nodes are then read as a few sequential streams, not one cache line a row apart.
// Given the side's slots (`fetch`), it starts fetching the nodes a few steps ahead.
template <class F>
void forEachInMatrixOrder(std::size_t inner, std::size_t lines, bool right, F f,
                          const Ref<Node>* fetch = nullptr) {
  const std::size_t count = inner * lines;
  if (!right) {
    for (std::size_t line = 0, x = 0; line < lines; ++line) {
      for (std::size_t k = 0; k < inner; ++k, ++x) {
        if (fetch != nullptr && x + kFetchAhead < count) prefetchNode(fetch[x + kFetchAhead].get());
        f(x, line);
      }
    }
    return;
  }
  constexpr std::size_t kBand = 8;
  const std::size_t ahead = kFetchAhead * inner;  // the same row of B, a few columns on
  for (std::size_t k0 = 0; k0 < inner; k0 += kBand) {
    const std::size_t k1 = k0 + kBand < inner ? k0 + kBand : inner;
    for (std::size_t line = 0; line < lines; ++line) {
      for (std::size_t k = k0; k < k1; ++k) {
        const std::size_t x = line * inner + k;
        if (fetch != nullptr && x + ahead < count) prefetchNode(fetch[x + ahead].get());
        f(x, line);
      }
    }
  }
}

template <class F>
void Node::forEachLink(F f) const {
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

// Bulk accumulation for a product side whose operands are all leaves (weights). Expanding a
// leaf does nothing, so all that backward fixes about a leaf is the order in which its
// contributions arrive, and contributions to different leaves commute. So during a pass such a
// side's gradients are gathered once into a contiguous array (a slot); each expansion of an
// element logs its terms as one run, and the runs are added to the array when the slot closes,
// line by line, a band of sums in registers at a time (the same products and sums, in the
// order backward delivers them to each leaf). The sums go back to the leaves when the pass
// ends, or as soon as anything else is about to deliver to one of them: a leaf's mark names
// the slot that holds its gradient. Closing a slot early is always safe; a leaf in an open
// slot always has a mark that says so.
//
// A side whose leaves still carry its own stamp is opened without a pass over them: the slot
// only logs, and the leaves' gradients are read when it closes, a few lines at a time, summed
// and written back while those lines are in cache (`lazy`). The stamp is then the mark that
// finds the slot. Such a slot is only opened while no marked slot is open; opening a marked
// slot settles each of its leaves, which closes a lazy slot that holds one of them. So a leaf
// is never in both kinds.
struct BulkSlot {
  uint64_t ticket = 0;  // nonzero while the slot holds the side's gradients
  ProductRecord* record = nullptr;
  bool right = false;
  bool lazy = false;          // the leaves are found by their stamp, not by a mark of the slot's
  bool gathered = false;      // a lazy slot whose sums already hold the leaves' gradients
  uint64_t stamp = 0;         // a lazy slot's stamp
  LargeVector<double> grads;  // laid out like the side's values
  std::vector<int32_t> full;  // per row of A (or column of B): expansions of all its terms
  // Per operand: deliveries of part of an element's terms; empty until the first of them.
  LargeVector<int32_t> partial;
  // Deliveries not yet added to `grads` (flushSlot adds them), as runs: an element that delivers
  // its terms in parts, one right after another, adds them to one run (deliverBulk). While every
  // line receives at most `per_line` runs (one per element of the product's line), they are
  // logged line by line: line l's k-th at runs[l * per_line + k], line_runs[l] of them, so that
  // they need no sorting. Otherwise (per_line 0) in the order they came, each with its line in
  // run_lines.
  LargeVector<ScaledRun> runs;
  uint32_t per_line = 0;
  std::vector<uint32_t> line_runs;
  LargeVector<uint32_t> run_lines;
  std::vector<uint32_t> starts;  // where each line's runs begin, for the sums
};

struct BulkSlots {
  std::vector<BulkSlot> slots;  // keep their capacity between passes
  uint32_t used = 0;            // slots taken in this pass
  uint64_t next_ticket = 1;
  uint32_t lazy_open = 0, marked_open = 0;  // open slots of either kind
};

// Whether the leaves that took a stamp all still carry it: no build has stamped over any of
// them since. Each new stamp gets a cell of a small table, which a later stamp may take over;
// a stamp without its cell counts as stamped over (which only costs a pass over its leaves).
class StampCells {
 public:
  void fresh(uint64_t stamp) { cells_[stamp % kCells] = {stamp, true}; }
  void stampedOver(uint64_t stamp) {
    Cell& c = cells_[stamp % kCells];
    if (c.stamp == stamp) c.intact = false;
  }
  bool intact(uint64_t stamp) const {
    const Cell& c = cells_[stamp % kCells];
    return c.stamp == stamp && c.intact;
  }

 private:
  static constexpr std::size_t kCells = 4096;
  struct Cell {
    uint64_t stamp = 0;
    bool intact = false;
  };
  Cell cells_[kCells];
};

// Never destroyed, like the work list.
extern StampCells* const stamp_cells;

// Never destroyed, like the work list.
extern BulkSlots* const bulk_slots;

// A record being released leaves a side's references to its leaves for the next builds, if
// they are worth it (product.cpp): true if it took them (the side's references are then empty).
bool holdLeafOperands(ProductRecord& r, bool right) noexcept;
// Releases the references held that way; whatever only they held is freed now.
void releaseHeldOperands() noexcept;

// Adds the deliveries the slot has logged to its sums.
void flushSlot(BulkSlot& s) noexcept;
// Gives the slot's sums, and the pending counts they stand for, back to its leaves.
void closeSlot(BulkSlot& s) noexcept;
// Every slot of the pass gives its sums back; the backward passes end with it.
void closeSlots() noexcept;

// Closes the open lazy slot of that stamp, if there is one.
void settleStamp(uint64_t stamp) noexcept;

// A slot closed so that something else may deliver to its leaves: another product over the same
// leaves (tied weights, two heads on one input) would otherwise reopen it, with a pass over all
// of its leaves, once per element. After kEarlyCloses such closes the side's later terms go to
// the leaves one by one, which keeps the pass linear in the terms.
inline constexpr uint8_t kEarlyCloses = 2;
void closeSlotEarly(BulkSlot& s) noexcept;
inline bool deliversDirectly(const ProductRecord& r, bool right) {
  return (right ? r.right_closed_early : r.left_closed_early) >= kEarlyCloses;
}

// Before anything else delivers to `p`: a leaf whose gradient sits in a slot gets it back.
inline void settleLeaf(Node* p) {
  BulkSlots& b = *bulk_slots;
  if (b.used == 0 || p->hasParents()) return;
  const LeafMark& mark = p->leafMark();
  if (mark.ticket != 0 && mark.slot < b.used && b.slots[mark.slot].ticket == mark.ticket) {
    closeSlotEarly(b.slots[mark.slot]);
  }
  if (b.lazy_open != 0 && mark.stamp != 0) settleStamp(mark.stamp);
}

// Terms low..from of element (row or column `line`) delivered to a side accumulated in bulk.
void deliverBulk(ProductRecord& r, bool right, std::size_t line, int32_t low, int32_t from,
                 const double* other_val, double g);

// Rows of A's inner operands with fewer terms than kRowTerms, or that fewer than kRowElements
// elements deliver to (a product of fewer columns), are delivered term by term: taking the row
// and giving it back would cost about what it saves (with rows of 64 terms both ways take about
// as long; with rows of 32, as in the digits network's second layer, the term by term way took
// a training epoch 2-3% less).
inline constexpr int32_t kRowTerms = 64;
inline constexpr int32_t kRowElements = 8;

// A product element delivers its terms as its chain would. Expanding the element's node
// passes its gradient g to the two inner nodes beside it, which then hold g + 0.0; the product
// node of the last term is expanded first (last in, first out), passing (other operand's value
// x that gradient) to its left operand, then its right; an operand whose count ran out is
// expanded, with everything it leads to, before the partial sum below goes on to the next term
// down. So: terms from the last to the first (starting at `from`), left then right, and
// whenever a term put nodes on the work list, the element waits beneath them and carries on
// afterwards from the term in its ProductLink's `resume`. A side accumulated in bulk takes all
// the terms delivered before such a wait in one loop: its leaves put nothing on the list (their
// expansion would do nothing), and nothing else reaches them in between.
//
// The walk supplies `pass(local derivative, gradient, operand)`, which passes one share on
// and says whether the operand went on the work list, and `wait(pushed)`, which puts the
// element beneath the `pushed` nodes the last term put there. Where only A's side delivers
// term by term and it holds inner nodes, the walk may take those terms in one go instead:
// `row(record, row, from, g, B's column, pushed)` delivers terms from `from` down as the loop
// below would, and returns the term it stopped at (-1 after the last), or -2 where it cannot.
template <class Pass, class Wait, class Row>
void deliverTerms(Node* e, int32_t from, Pass pass, Wait wait, Row row) {
  ProductLink& pl = e->product();
  ProductRecord& r = *pl.record;
  const double g = e->grad + 0.0;
  // The record does not change during the walk: its columns are read through plain pointers.
  const std::size_t a0 = static_cast<std::size_t>(pl.row) * r.inner;
  const std::size_t b0 = static_cast<std::size_t>(pl.col) * r.inner;
  const double* left_val = r.left_val.data() + a0;
  const double* right_val = r.right_val.empty() ? nullptr : r.right_val.data() + b0;
  const bool left_terms = r.left_links && !r.left_bulk;
  const bool right_terms = r.right_links && !r.right_bulk;
  int pushed = 0;
  int32_t k = r.left_rows ? row(r, pl.row, from, g, right_val, pushed) : -2;
  if (k == -2) {
    k = from;
    if (left_terms || right_terms) {
      const Ref<Node>* left = left_terms ? r.left.data() + a0 : nullptr;
      const Ref<Node>* right = right_terms ? r.right.data() + b0 : nullptr;
      const uint8_t* left_linked = r.left_linked.data() + a0;
      const uint8_t* right_linked = r.right_linked.data() + b0;
      for (; k >= 0; --k) {
        if (left_terms && left_linked[k]) pushed += pass(right_val[k], g, left[k].get());
        if (right_terms && right_linked[k]) pushed += pass(left_val[k], g, right[k].get());
        if (pushed != 0 && k > 0) break;
      }
    }
  }
  const bool waits = pushed != 0 && k > 0;
  const int32_t low = waits ? k : 0;  // terms low..from are delivered now
  if (r.left_bulk) deliverBulk(r, false, static_cast<std::size_t>(pl.row), low, from, right_val, g);
  if (r.right_bulk) deliverBulk(r, true, static_cast<std::size_t>(pl.col), low, from, left_val, g);
  if (waits) {
    pl.resume = k - 1;
    wait(pushed);
  }
}

}  // namespace corvalith
