// Building a matrix product: one node per element over a record of its terms (product.h). Its
// words, and the process-wide objects kept here, are in ARCHITECTURE.md, "The product engine".

#include "autodiff/product.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "autodiff/compiler.h"
#include "autodiff/kernels.h"
#include "autodiff/ops.h"
#include "autodiff/var.h"

namespace corvalith {

BulkSlots* const bulk_slots = new BulkSlots();
StampCells* const stamp_cells = new StampCells();

namespace {

// Buffers of released records and of finished builds, kept for the next ones. A training loop
// builds products of the same sizes every step; buffers fresh from the system would cost a page
// fault per page each time, more than filling them does. At most kKept buffers and kKeptBytes
// per element type are kept, the most recently given first; a build takes the smallest that
// fits. Never destroyed, like the work list.
template <class T>
class Spares {
 public:
  static constexpr std::size_t kKept = 8;
  static constexpr std::size_t kKeptBytes = std::size_t{32} << 20;
  // Smaller ones come from the usual allocator, which keeps them itself.
  static constexpr std::size_t kSmallest = kLargeBytes;

  // An empty vector with room for at least n elements if one is kept, else an empty one.
  LargeVector<T> take(std::size_t n) noexcept {
    std::size_t best = kept_.size();
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      const std::size_t room = kept_[k].capacity();
      if (room >= n && (best == kept_.size() || room < kept_[best].capacity())) best = k;
    }
    if (best == kept_.size()) return {};
    LargeVector<T> out = std::move(kept_[best]);
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
    bytes_ -= out.capacity() * sizeof(T);
    return out;
  }

  // Keeps v's memory (emptied first) if it is worth keeping and there is room.
  void give(LargeVector<T>& v) noexcept {
    v.clear();
    const std::size_t size = v.capacity() * sizeof(T);
    if (size < kSmallest || size > kKeptBytes) return;
    while (!kept_.empty() && (kept_.size() == kKept || bytes_ + size > kKeptBytes)) {
      bytes_ -= kept_.front().capacity() * sizeof(T);
      kept_.erase(kept_.begin());
    }
    kept_.push_back(std::move(v));  // kept_ has room for kKept from the start: no allocation
    bytes_ += size;
  }

  Spares() { kept_.reserve(kKept); }

 private:
  std::vector<LargeVector<T>> kept_;
  std::size_t bytes_ = 0;
};

Spares<Ref<Node>>& spareRefs() {
  static auto* s = new Spares<Ref<Node>>();
  return *s;
}
Spares<double>& spareDoubles() {
  static auto* s = new Spares<double>();
  return *s;
}
Spares<uint8_t>& spareFlags() {
  static auto* s = new Spares<uint8_t>();
  return *s;
}

// B's values packed for the sums (kernels.h), kept from one build to the next like the spares;
// the builds never overlap (the interpreter lock). Its places are all written before they are read,
// so it is never cleared.
class PackedScratch {
 public:
  double* take(std::size_t n) {
    if (n > room_) {
      release();
      data_ = LargeAllocator<double>().allocate(n);
      room_ = n;
    }
    return data_;
  }
  // A very large one goes back to the system.
  void done() noexcept {
    if (room_ * sizeof(double) > Spares<double>::kKeptBytes) release();
  }

 private:
  void release() noexcept {
    if (data_ != nullptr) LargeAllocator<double>().deallocate(data_, room_);
    data_ = nullptr;
    room_ = 0;
  }

  double* data_ = nullptr;
  std::size_t room_ = 0;
};

PackedScratch& packedScratch() {
  static auto* s = new PackedScratch();
  return *s;
}

// A side's references to its leaves, kept past the release of their record. A training loop
// builds the same product over the same weights every step: releasing the references one by
// one, then taking them again, would cost a pass over every weight's node each, while the next
// build finds them here in place and takes over every one it still needs. Leaves have no links, so
// holding on to them a little longer changes nothing but when a leaf that nothing else holds is
// freed: at the latest when kKept further sides are held, or when releaseHeldOperands() is called.
// At most kKept sides and kKeptRefs references are held. Never destroyed, like the work list.
class HeldLeaves {
 public:
  static constexpr std::size_t kKept = 8;
  static constexpr std::size_t kKeptRefs = std::size_t{1} << 20;
  static constexpr std::size_t kSmallest = 256;  // fewer are released faster than kept

  // A held side: its references, and the stamp its leaves carry if each of them was held once
  // (0 otherwise).
  struct Side {
    LargeVector<Ref<Node>> refs;
    uint64_t stamp = 0;
  };

  // Holds v's references (v is left empty) if they are worth holding; else leaves v as it is.
  bool keep(LargeVector<Ref<Node>>& v, uint64_t stamp) noexcept {
    const std::size_t n = v.size();
    if (n < kSmallest || n > kKeptRefs) return false;
    while (!kept_.empty() && (kept_.size() == kKept || refs_ + n > kKeptRefs)) releaseOldest();
    // kept_ has room for kKept from the start: no allocation
    kept_.push_back(Side{std::move(v), stamp});
    refs_ += n;
    return true;
  }

  // The held side of n references whose first is `first`, or one without references.
  Side take(std::size_t n, const Node* first) noexcept {
    for (std::size_t k = kept_.size(); k-- > 0;) {
      if (kept_[k].refs.size() != n || kept_[k].refs[0].get() != first) continue;
      Side out = std::move(kept_[k]);
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(k));
      refs_ -= n;
      return out;
    }
    return {};
  }

  void releaseAll() noexcept {
    while (!kept_.empty()) releaseOldest();
  }

  HeldLeaves() { kept_.reserve(kKept); }

 private:
  // Out of the list before the references go: releasing a leaf releases nothing further.
  void releaseOldest() noexcept {
    LargeVector<Ref<Node>> oldest = std::move(kept_.front().refs);
    kept_.erase(kept_.begin());
    refs_ -= oldest.size();
    oldest.clear();
    spareRefs().give(oldest);
  }

  std::vector<Side> kept_;
  std::size_t refs_ = 0;
};

HeldLeaves& heldLeaves() {
  static auto* s = new HeldLeaves();
  return *s;
}

}  // namespace

bool holdLeafOperands(ProductRecord& r, bool right) noexcept {
  if (right) {
    return r.right_links && r.right_leaves &&
           heldLeaves().keep(r.right, r.right_distinct ? r.right_stamp : 0);
  }
  return r.left_links && r.left_leaves && heldLeaves().keep(r.left, 0);
}

void releaseHeldOperands() noexcept { heldLeaves().releaseAll(); }

void ProductRecord::destroy(ProductRecord* r) noexcept {
  // Dropping the references may release nodes (and records) in turn; they are done with
  // before the emptied buffers are kept.
  r->left.clear();
  r->right.clear();
  spareRefs().give(r->left);
  spareRefs().give(r->right);
  spareDoubles().give(r->left_val);
  spareDoubles().give(r->right_val);
  spareFlags().give(r->left_linked);
  spareFlags().give(r->right_linked);
  delete r;
}

namespace {

// The operands of a side from which on their nodes (8 MiB of them, and as much of their links)
// lie in main memory rather than in the cache: the passes over such a side of B take its nodes
// in their own ways. (Measured while a node and its links took 64 bytes together.)
constexpr std::size_t kUncachedSide = std::size_t{1} << 18;

// Calls f(x, line) for the operand slots of lines [first, last) of a side, terms [k_begin,
// k_end) of each. B's lines are its columns: they are visited row by row of B, so that B's
// nodes are read in runs.
template <class F>
void forEachInLines(std::size_t inner, std::size_t first, std::size_t last, std::size_t k_begin,
                    std::size_t k_end, bool right, const Ref<Node>* refs, F f) {
  if (!right) {
    const std::size_t end = last * inner;
    for (std::size_t line = first; line < last; ++line) {
      for (std::size_t k = k_begin, x = line * inner + k_begin; k < k_end; ++k, ++x) {
        if (x + kFetchAhead < end) prefetchNode(refs[x + kFetchAhead].get());
        f(x, line);
      }
    }
    return;
  }
  constexpr std::size_t kRowsAhead = 4;
  for (std::size_t k = k_begin; k < k_end; ++k) {
    for (std::size_t line = first; line < last; ++line) {
      const std::size_t x = line * inner + k;
      if (k + kRowsAhead < k_end) prefetchNode(refs[x + kRowsAhead].get());
      f(x, line);
    }
  }
}

// A lazy slot reads its leaves' gradients into its sums...
void gatherLines(BulkSlot& s, std::size_t first, std::size_t last, std::size_t k_begin,
                 std::size_t k_end) {
  const ProductRecord& r = *s.record;
  const Ref<Node>* refs = (s.right ? r.right : r.left).data();
  const uint8_t* linked = (s.right ? r.right_linked : r.left_linked).data();
  double* grads = s.grads.data();
  forEachInLines(static_cast<std::size_t>(r.inner), first, last, k_begin, k_end, s.right, refs,
                 [&](std::size_t x, std::size_t) {
                   if (linked[x]) grads[x] = refs[x]->grad;
                 });
}

// ... and every slot gives its sums back, with the pending counts they stand for: terms
// [k_begin, k_end) of lines [first, last), or the whole side in matrix order (`whole`).
void returnLines(BulkSlot& s, std::size_t first, std::size_t last, std::size_t k_begin,
                 std::size_t k_end, bool whole) {
  const ProductRecord& r = *s.record;
  const Ref<Node>* refs = (s.right ? r.right : r.left).data();
  const uint8_t* linked = (s.right ? r.right_linked : r.left_linked).data();
  const double* grads = s.grads.data();
  const int32_t* full = s.full.data();
  const int32_t* partial = s.partial.empty() ? nullptr : s.partial.data();
  const auto give = [&](std::size_t x, std::size_t line) {
    if (!linked[x]) return;
    Node* p = refs[x].get();
    p->pendingChildren -= partial != nullptr ? full[line] + partial[x] : full[line];
    if (p->requires_grad) p->grad = grads[x];
  };
  const std::size_t inner = static_cast<std::size_t>(r.inner);
  if (whole) {
    forEachInMatrixOrder(inner, s.full.size(), s.right, give, refs);
  } else {
    forEachInLines(inner, first, last, k_begin, k_end, s.right, refs, give);
  }
}

void gatherHook(void* slot, std::size_t first, std::size_t last, std::size_t k_begin,
                std::size_t k_end) {
  gatherLines(*static_cast<BulkSlot*>(slot), first, last, k_begin, k_end);
}
void returnHook(void* slot, std::size_t first, std::size_t last, std::size_t k_begin,
                std::size_t k_end) {
  returnLines(*static_cast<BulkSlot*>(slot), first, last, k_begin, k_end, false);
}

// The part of a lazy slot summed at a time when it closes: its nodes, sums and values stay in
// cache from the reading of the gradients to their return. That is a few lines whole, or for a
// side of B too large for the cache (kUncachedSide), whose lines are B's columns, a block of B's
// rows by a run of its columns: B's nodes are then read row by row,
// as they lie, not a few nodes of each row at a time (the backward of a 784-512-10 step at
// batch 64 took 10% less; with 784 x 128 weights, which the cache holds, it took a little
// longer).
constexpr std::size_t kLinesPerChunk = 8;
constexpr std::size_t kBlockLines = 64, kBlockTerms = 64;

// Where each line's runs begin in a log kept line by line (null for one in arrival order: it is
// to be sorted). Each line's runs are moved up to follow the line before's, closing the room
// left by lines that did not receive all theirs; the log stays one kept line by line.
const uint32_t* logStarts(BulkSlot& s) noexcept {
  if (s.per_line == 0) return nullptr;
  const std::size_t lines = s.line_runs.size();
  uint32_t* const starts = s.starts.data();  // sized when the slot was opened
  std::size_t at = 0;
  for (std::size_t line = 0; line < lines; ++line) {
    starts[line] = static_cast<uint32_t>(at);
    const std::size_t first = line * s.per_line;
    if (at != first) {
      for (std::size_t k = 0; k < s.line_runs[line]; ++k) s.runs[at + k] = s.runs[first + k];
    }
    at += s.line_runs[line];
  }
  starts[lines] = static_cast<uint32_t>(at);
  return starts;
}

// A log kept line by line becomes one in arrival order that runs line by line: each line's
// runs keep their order, which is all the sums need. Without room for the runs' lines it throws
// std::bad_alloc, the log unchanged.
void logInArrivalOrder(BulkSlot& s) {
  if (s.per_line == 0) return;
  std::size_t total = 0;
  for (uint32_t n : s.line_runs) total += n;
  s.run_lines.resize(total);
  const uint32_t* starts = logStarts(s);
  for (std::size_t line = 0; line < s.line_runs.size(); ++line) {
    std::fill(s.run_lines.begin() + starts[line], s.run_lines.begin() + starts[line + 1],
              static_cast<uint32_t>(line));
  }
  s.runs.resize(total);
  s.per_line = 0;
}

// Empties the log; one kept line by line stays so.
void clearLog(BulkSlot& s) noexcept {
  if (s.per_line != 0) {
    std::fill(s.line_runs.begin(), s.line_runs.end(), 0u);
  } else {
    s.runs.clear();
    s.run_lines.clear();
  }
}

bool logEmpty(const BulkSlot& s) noexcept {
  if (s.per_line == 0) return s.runs.empty();
  for (uint32_t n : s.line_runs) {
    if (n != 0) return false;
  }
  return true;
}

// Adds the log's runs to the sums, `chunk` lines by `columns` terms at a time (0: all of them)
// with the hooks around each chunk (accumulateRunsInChunks), and empties it.
void addLog(BulkSlot& s, std::size_t chunk, std::size_t columns, LinesHook before,
            LinesHook after) noexcept {
  const std::size_t lines = s.full.size();
  const uint32_t* starts = logStarts(s);
  accumulateRunsInChunks(s.grads.data(), static_cast<std::size_t>(s.record->inner), lines,
                         s.runs.data(), starts != nullptr ? starts[lines] : s.runs.size(), starts,
                         s.run_lines.data(), chunk, columns, before, after, &s);
  clearLog(s);
}

}  // namespace

void flushSlot(BulkSlot& s) noexcept {
  if (logEmpty(s)) return;
  if (s.lazy && !s.gathered) {
    gatherLines(s, 0, s.full.size(), 0, static_cast<std::size_t>(s.record->inner));
    s.gathered = true;
  }
  addLog(s, s.full.size(), 0, nullptr, nullptr);
}

void closeSlot(BulkSlot& s) noexcept {
  BulkSlots& b = *bulk_slots;
  const std::size_t lines = s.full.size();
  if (s.lazy && !s.gathered) {
    if (s.right && s.grads.size() >= kUncachedSide) {
      addLog(s, kBlockLines, kBlockTerms, gatherHook, returnHook);
    } else {
      addLog(s, kLinesPerChunk, 0, gatherHook, returnHook);
    }
  } else {
    flushSlot(s);
    returnLines(s, 0, lines, 0, 0, true);
  }
  --(s.lazy ? b.lazy_open : b.marked_open);
  s.ticket = 0;
}

void closeSlots() noexcept {
  BulkSlots& b = *bulk_slots;
  for (uint32_t i = 0; i < b.used; ++i) {
    if (b.slots[i].ticket != 0) closeSlot(b.slots[i]);
  }
  b.used = 0;
  b.lazy_open = b.marked_open = 0;
}

void settleStamp(uint64_t stamp) noexcept {
  BulkSlots& b = *bulk_slots;
  for (uint32_t i = 0; i < b.used; ++i) {
    BulkSlot& s = b.slots[i];
    if (s.ticket != 0 && s.lazy && s.stamp == stamp) closeSlotEarly(s);
  }
}

void closeSlotEarly(BulkSlot& s) noexcept {
  closeSlot(s);
  uint8_t& closes = s.right ? s.record->right_closed_early : s.record->left_closed_early;
  if (closes < kEarlyCloses) ++closes;
}

namespace {

// Whether the same side of two records links the same leaves in the same places.
bool sameLeaves(const ProductRecord& a, const ProductRecord& b, bool right) noexcept {
  if (a.inner != b.inner) return false;
  const LargeVector<Ref<Node>>& x = right ? a.right : a.left;
  const LargeVector<Ref<Node>>& y = right ? b.right : b.left;
  const LargeVector<uint8_t>& x_linked = right ? a.right_linked : a.left_linked;
  const LargeVector<uint8_t>& y_linked = right ? b.right_linked : b.left_linked;
  if (x.size() != y.size() || x_linked.size() != y_linked.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x_linked[i] != y_linked[i] || (x_linked[i] && x[i].get() != y[i].get())) return false;
  }
  return true;
}

// An open slot of another record whose side holds the same leaves in the same places (a weight
// tied across products: a recurrence, two heads on one input): the record delivers to it too.
// Its log keeps each line's runs in the order they came, from whichever record, so each leaf
// still adds its terms in the order backward delivers them, and opening no slot of its own
// closes nothing. Null where there is none.
BulkSlot* tiedSlot(const ProductRecord& r, bool right) noexcept {
  BulkSlots& b = *bulk_slots;
  for (uint32_t i = 0; i < b.used; ++i) {
    BulkSlot& s = b.slots[i];
    if (s.ticket != 0 && s.right == right && s.record != &r && sameLeaves(*s.record, r, right)) {
      return &s;
    }
  }
  return nullptr;
}

// The sums of one side of the record in this pass, gathered on first use; null where there is
// no memory for them.
double* bulkGrads(ProductRecord& r, bool right) {
  BulkSlots& b = *bulk_slots;
  uint32_t& index = right ? r.right_slot : r.left_slot;
  uint64_t& ticket = right ? r.right_ticket : r.left_ticket;
  // Tickets are never reused: one that matches is this pass's slot of the side.
  if (ticket != 0 && index < b.used && b.slots[index].ticket == ticket &&
      b.slots[index].right == right) {
    return b.slots[index].grads.data();
  }
  if (BulkSlot* tied = tiedSlot(r, right)) {
    index = static_cast<uint32_t>(tied - b.slots.data());
    ticket = tied->ticket;
    return tied->grads.data();
  }
  const LargeVector<Ref<Node>>& refs = right ? r.right : r.left;
  const LargeVector<uint8_t>& linked = right ? r.right_linked : r.left_linked;
  const std::size_t count = refs.size();
  try {
    if (b.used == b.slots.size()) b.slots.emplace_back();
    BulkSlot& s = b.slots[b.used];
    s.grads.resize(count);
    s.partial.clear();  // counted from the first delivery of part of an element's terms on
    s.runs.clear();
    s.run_lines.clear();
    s.per_line = 0;
    const std::size_t lines = count / static_cast<std::size_t>(r.inner);
    s.full.assign(lines, 0);
    // The elements of a row of A (B's side) or of a column of B (A's side) that deliver to a
    // line: the product's rows for B's side, its columns for A's.
    const std::size_t per_line =
        (right ? r.left_val.size() : r.right_linked.size()) / static_cast<std::size_t>(r.inner);
    try {
      s.runs.resize(lines * per_line);
      s.line_runs.assign(lines, 0);
      s.starts.resize(lines + 1);
      s.per_line = static_cast<uint32_t>(per_line);
    } catch (const std::bad_alloc&) {
      s.runs.clear();  // logged in arrival order
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  const uint64_t stamp = right ? r.right_stamp : r.left_stamp;
  const bool lazy = b.marked_open == 0 && stamp_cells->intact(stamp);
  const uint32_t at = b.used++;
  BulkSlot& s = b.slots[at];
  s.record = &r;
  s.right = right;
  s.lazy = lazy;
  s.gathered = false;
  s.stamp = stamp;
  const uint64_t t = b.next_ticket++;
  if (lazy) {
    ++b.lazy_open;
    s.ticket = t;
    index = at;
    ticket = t;
    return s.grads.data();
  }
  ++b.marked_open;
  // The slot takes its ticket once every leaf has been settled, so that settling never closes
  // the slot being filled.
  const std::size_t inner = static_cast<std::size_t>(r.inner);
  forEachInMatrixOrder(
      inner, count / inner, right,
      [&](std::size_t x, std::size_t) {
        if (!linked[x]) return;
        Node* p = refs[x].get();
        settleLeaf(p);
        s.grads[x] = p->grad;
        LeafMark& mark = p->leafMark();
        mark.ticket = t;
        mark.slot = at;
      },
      refs.data());
  s.ticket = t;
  index = at;
  ticket = t;
  return s.grads.data();
}

// The run the line received last, while the log holds it (in a log in arrival order, only
// where it is the log's last run); null otherwise.
ScaledRun* lastRun(BulkSlot& s, std::size_t line) {
  if (s.per_line != 0) {
    const uint32_t n = s.line_runs[line];
    return n == 0 ? nullptr : &s.runs[line * s.per_line + n - 1];
  }
  return s.runs.empty() || s.run_lines.back() != line ? nullptr : &s.runs.back();
}

bool sameBits(double a, double b) {
  uint64_t x, y;
  __builtin_memcpy(&x, &a, sizeof x);
  __builtin_memcpy(&y, &b, sizeof y);
  return x == y;
}

}  // namespace

// The slot is looked up just before it is used, so nothing can have closed it in between.
// Without memory for a slot, or for a side whose slot other deliveries keep closing, the terms go
// to the leaves one by one, as the walk's pass would (a leaf that went on the work list would be
// expanded to no effect, so none goes on it).
void deliverBulk(ProductRecord& r, bool right, std::size_t line, int32_t low, int32_t from,
                 const double* other_val, double g) {
  const std::size_t base = line * static_cast<std::size_t>(r.inner);
  const bool whole = low == 0 && from == r.inner - 1;
  double* sums = deliversDirectly(r, right) ? nullptr : bulkGrads(r, right);
  if (sums != nullptr && !whole) {
    BulkSlot& s = bulk_slots->slots[right ? r.right_slot : r.left_slot];
    if (s.partial.empty()) {
      try {
        s.partial.assign(s.grads.size(), 0);
      } catch (const std::bad_alloc&) {
        closeSlot(s);
        sums = nullptr;
      }
    }
  }
  if (sums == nullptr) {
    const Ref<Node>* refs = (right ? r.right : r.left).data() + base;
    const uint8_t* linked = (right ? r.right_linked : r.left_linked).data() + base;
    for (int32_t k = from; k >= low; --k) {
      if (!linked[k]) continue;
      Node* p = refs[k].get();
      settleLeaf(p);
      --p->pendingChildren;
      if (p->requires_grad) p->grad = other_val[k] * g + p->grad;
    }
    return;
  }
  const std::size_t count = static_cast<std::size_t>(from - low + 1);
  BulkSlot& s = bulk_slots->slots[right ? r.right_slot : r.left_slot];
  // An element that waits between its terms delivers them in parts, from the last term down.
  // A part that goes on from where the line's last run stopped, with the same values and the
  // same gradient, joins that run: each leaf of it still receives its contribution after
  // everything the line received before, and the same product.
  ScaledRun* last = whole ? nullptr : lastRun(s, line);
  if (last != nullptr && last->values == other_val && last->low == from + 1 &&
      sameBits(last->g, g)) {
    last->low = low;
  } else {
    // Logged, to be added with the slot's other deliveries in one pass over the sums
    // (flushSlot); without room in the log, added now, after the ones logged before.
    try {
      if (s.per_line != 0 && s.line_runs[line] == s.per_line) logInArrivalOrder(s);
      // Filled in place: a run built beside the log and copied in would be read back as whole
      // vectors from stores of its parts, which the processor cannot forward.
      ScaledRun* run;
      if (s.per_line != 0) {
        run = &s.runs[line * s.per_line + s.line_runs[line]++];
      } else {
        s.run_lines.push_back(static_cast<uint32_t>(line));
        try {
          run = &s.runs.emplace_back();
        } catch (const std::bad_alloc&) {
          s.run_lines.pop_back();
          throw;
        }
      }
      run->values = other_val;
      run->g = g;
      run->low = low;
      run->high = from;
    } catch (const std::bad_alloc&) {
      flushSlot(s);
      accumulateScaled(sums + base + low, other_val + low, g, count);
    }
  }
  if (whole) {
    ++s.full[line];
  } else {
    for (std::size_t x = 0; x < count; ++x) ++s.partial[base + low + x];
  }
}

namespace {

// The build of a record, in the order Var::product runs its parts: the start (the record's
// buffers, the sides held from earlier records, the stamps), A's side, B's side with B's values
// packed, how backward is to deliver to each side; then the values and the elements. Each part
// keeps what it carries from one operand to the next in locals of its own, so that the byte
// stores of its loop leave them in registers.
//
// Like the chain's product nodes, the record holds on to the operands it links only: an
// untracked operand gives nothing but its value. A linked operand counts one more pending
// child per term it serves in. A side that links nothing (data) keeps no references at
// all: its slots are filled from the first operand it links on.

// What the start of a build hands on to the passes over the sides.
struct SidesStart {
  // B's side from the last product over the same B, where one is held (HeldLeaves).
  HeldLeaves::Side held_right;
  bool left_reuses = false;   // A's side holds the references of an earlier record's
  bool right_reuses = false;  // B's side will, those of held_right
  // If each of B's held leaves sat in it once and none has been stamped over since, they all
  // still carry that product's stamp: the record takes it over (`inherits`), and an operand B
  // still holds in the same slot needs no new stamp.
  bool inherits = false;
  uint64_t in_b = UINT64_MAX;  // a leaf of A's that carries this stamp sits in B too
};

// What a pass over a side found under the stamps: an operand the side holds twice (`repeats`),
// or one the other side holds too (`shared`).
struct StampsFound {
  bool repeats = false;
  bool shared = false;
};

// The record's buffers, each side filled over the references of an earlier record of the same
// operand where one is held (a slot that already holds its operand is left as it is), and the
// stamps of both sides.
SidesStart startSides(ProductRecord& r, const Var* a, const Var* b, std::size_t rows,
                      std::size_t inner, std::size_t cols, int32_t k) {
  SidesStart start;
  r.inner = k;
  const std::size_t nk = rows * inner;
  const std::size_t mk = cols * inner;
  LargeVector<Ref<Node>> held_left = heldLeaves().take(nk, a[0].node().get()).refs;
  start.held_right = heldLeaves().take(mk, b[0].node().get());
  start.right_reuses = !start.held_right.refs.empty();
  StampCells& cells = *stamp_cells;
  start.inherits =
      start.right_reuses && start.held_right.stamp != 0 && cells.intact(start.held_right.stamp);
  start.left_reuses = !held_left.empty();
  r.left = start.left_reuses ? std::move(held_left) : spareRefs().take(nk);
  r.left_val = spareDoubles().take(nk);
  r.left_linked = spareFlags().take(nk);
  r.left.reserve(nk);
  r.left_val.reserve(nk);
  r.left_linked.reserve(nk);
  r.right_linked = spareFlags().take(mk);
  r.right_linked.assign(mk, 0);
  // Stamps on the leaves find an operand that a side holds twice, or both sides hold.
  static uint64_t stamps = 0;
  const uint64_t left_stamp = ++stamps;
  const uint64_t right_stamp = start.inherits ? start.held_right.stamp : ++stamps;
  if (start.inherits) start.in_b = right_stamp;
  cells.fresh(left_stamp);
  if (!start.inherits) cells.fresh(right_stamp);
  r.left_stamp = left_stamp;
  r.right_stamp = right_stamp;
  return start;
}

// A's side, row by row of A: its values, its links, and the stamp on its leaves that track
// gradients, in their marks; where the operand before was one, the marks ahead are fetched too.
// Marks the rows of the product that track (`row_tracks`). Compiled on its own, like linkRight.
CORVALITH_NOINLINE StampsFound linkLeft(ProductRecord& r, const Var* a, std::size_t rows,
                                        std::size_t inner, int32_t m, bool left_reuses,
                                        uint64_t in_b, uint8_t* row_tracks) {
  const std::size_t nk = rows * inner;
  const uint64_t left_stamp = r.left_stamp;
  StampCells& cells = *stamp_cells;
  bool left_repeats = false, shared = false;
  // The last earlier stamp the side stamped over (a matrix's leaves mostly carry one).
  uint64_t left_over = 0;
  bool stamped = false;
  for (std::size_t i = 0, x = 0; i < rows; ++i) {
    for (std::size_t kk = 0; kk < inner; ++kk, ++x) {
      const Ref<Node>& node = a[x].node();
      if (x + kStreamAhead < nk) {
        const Node* later = a[x + kStreamAhead].node().get();
        prefetchNode(later);
        if (stamped) prefetchLinks(later);
      }
      const bool tracks = node->requires_grad;
      stamped = tracks && !node->hasParents();
      r.left_val.push_back(node->val);
      r.left_linked.push_back(tracks);
      if (!tracks) {
        if (left_reuses) r.left[x].reset();
        continue;
      }
      if (!left_reuses) {
        r.left.resize(x);
        r.left.push_back(node);
      } else if (r.left[x].get() != node.get()) {
        r.left[x] = node;
      }
      node->pendingChildren += m;
      r.left_links = true;
      row_tracks[i] = 1;
      if (node->hasParents()) {
        r.left_leaves = false;
        continue;
      }
      LeafMark& mark = node->leafMark();
      left_repeats |= mark.stamp == left_stamp;
      shared |= mark.stamp == in_b;
      if (mark.stamp != left_stamp && mark.stamp != left_over) {
        left_over = mark.stamp;
        cells.stampedOver(left_over);
      }
      mark.stamp = left_stamp;
    }
  }
  if (r.left_links) {
    r.left.resize(nk);
  } else if (left_reuses) {
    spareRefs().give(r.left);  // every slot was emptied above
  }
  return {left_repeats, shared};
}

// B's side: B's values packed for the sums into `b_packed` (and kept where A links any), its
// links, and the stamp on its leaves; marks the columns of the product that track
// (`col_tracks`). Takes over the references of the held side, if any. Compiled on its own, as
// linkLeft is: inlined into Var::product, the build ran about 5% more instructions, and the
// training steps it serves took 2-6% longer.
CORVALITH_NOINLINE StampsFound linkRight(ProductRecord& r, const Var* b, int32_t n,
                                         std::size_t inner, std::size_t cols, HeldLeaves::Side held,
                                         bool reuses, bool inherits, double* b_packed,
                                         uint8_t* col_tracks) {
  const std::size_t mk = cols * inner;
  const uint64_t left_stamp = r.left_stamp;
  const uint64_t right_stamp = r.right_stamp;
  StampCells& cells = *stamp_cells;
  bool right_repeats = false, shared = false;
  // The last earlier stamp the side stamped over (a matrix's leaves mostly carry one).
  uint64_t right_over = 0;
  // B's values are the local derivatives of A's operands: kept only if A links any.
  const bool keep_right_val = r.left_links;
  if (keep_right_val) {
    r.right_val = spareDoubles().take(mk);
    r.right_val.resize(mk);
  }
  if (reuses) r.right = std::move(held.refs);
  // A pass over every weight, each operand into its column of B's side: what it keeps from one
  // operand to the next lives in locals that nothing else can reach, so the byte stores in
  // between leave them in registers.
  Ref<Node>* right = reuses ? r.right.data() : nullptr;
  uint8_t* const right_linked = r.right_linked.data();
  uint8_t* const col_tracked = col_tracks;
  double* const right_val = keep_right_val ? r.right_val.data() : nullptr;
  bool right_links = false, right_leaves = true;
  // B is read a group of 8 columns at a time, row by row, in the order the sums read it packed:
  // each row's nodes of the group lie side by side, and the packed values are written in order.
  // Rows of B whose nodes are fetched ahead: twice as many for a B too large for the cache
  // (kUncachedSide); for a smaller one the longer distance only costs (a batch-1 step over
  // 784 x 128 weights took 7% longer).
  const std::size_t rows_ahead = mk >= kUncachedSide ? 16 : 8;
  // For such a B, the slots of a reused side, which are compared with B's nodes, are fetched
  // too, a line of each column a few lines ahead: every operand waits on its slot's line, and
  // the pass over 784 x 512 weights otherwise spent a third of its time waiting. In the cache
  // (784 x 128 weights) that only costs.
  const Ref<Node>* const fetch_slots = mk >= kUncachedSide ? right : nullptr;
  constexpr std::size_t kSlotsAhead = 64;
  for (std::size_t g0 = 0; g0 < cols; g0 += 8) {
    const std::size_t width = cols - g0 < 8 ? cols - g0 : 8;
    double* packed = b_packed + g0 * inner;
    bool tracked[8] = {};
    for (std::size_t kk = 0; kk < inner; ++kk, packed += width) {
      const Var* const row = b + kk * cols + g0;
      if (kk + 2 * rows_ahead < inner) __builtin_prefetch(row + 2 * rows_ahead * cols);
      if (fetch_slots != nullptr && kk % 8 == 0 && kk + kSlotsAhead < inner) {
        for (std::size_t jj = 0; jj < width; ++jj) {
          __builtin_prefetch(fetch_slots + (g0 + jj) * inner + kk + kSlotsAhead);
        }
      }
      const bool ahead = kk + rows_ahead < inner;
      for (std::size_t jj = 0; jj < width; ++jj) {
        const std::size_t x = (g0 + jj) * inner + kk;
        if (ahead) {
          const Node* later = row[rows_ahead * cols + jj].node().get();
          prefetchNode(later);
          if (!inherits) prefetchLinks(later);
        }
        Node* const node = row[jj].node().get();
        const double val = node->val;
        packed[jj] = val;
        if (right_val != nullptr) right_val[x] = val;
        if (!node->requires_grad) {
          if (reuses) right[x].reset();
          continue;
        }
        if (!right_links) {
          if (!reuses) {
            r.right = spareRefs().take(mk);
            r.right.resize(mk);
            right = r.right.data();
          }
          right_links = true;
        }
        right_linked[x] = 1;
        tracked[jj] = true;
        node->pendingChildren += n;
        if (right[x].get() == node && inherits) continue;  // a leaf that carries the stamp
        if (right[x].get() != node) right[x] = row[jj].node();
        if (node->hasParents()) {
          right_leaves = false;
          continue;
        }
        LeafMark& mark = node->leafMark();
        const uint64_t old = mark.stamp;
        shared |= old == left_stamp;
        right_repeats |= old == right_stamp;
        if (old != right_stamp && old != right_over) {
          right_over = old;
          cells.stampedOver(old);
        }
        mark.stamp = right_stamp;
      }
    }
    for (std::size_t jj = 0; jj < width; ++jj) {
      if (tracked[jj]) col_tracked[g0 + jj] = 1;
    }
  }
  r.right_links = right_links;
  r.right_leaves = right_leaves;
  r.right_distinct = !right_repeats;
  if (reuses && !r.right_links) spareRefs().give(r.right);  // every slot was emptied above
  return {right_repeats, shared};
}

// How backward delivers to each side: in bulk (a side of distinct leaves that the other side
// does not hold), a row at a time (A's side of inner nodes, product.h), or term by term.
void chooseDelivery(ProductRecord& r, StampsFound left, StampsFound right, int32_t k, int32_t m) {
  const bool shared = left.shared || right.shared;
  r.left_bulk = r.left_links && r.left_leaves && !left.repeats && !shared;
  r.right_bulk = r.right_links && r.right_leaves && !right.repeats && !shared;
  r.left_rows = r.left_links && !r.left_bulk && !r.left_leaves &&
                (!r.right_links || r.right_bulk) && k >= kRowTerms && m >= kRowElements;
}

}  // namespace

// Each element of the product stands for the chain ((0 + a0*b0) + a1*b1) + ... of scalar
// operations, from a constant zero. Nothing outside can reach the chain's inner nodes, so the
// element node keeps only what the chain would show:
// - its value, summed here in the chain's order and rounding;
// - whether it tracks gradients: whether any term does;
// - the operands' pending counts: one more per term for each operand that tracked at build
//   time (the chain's product node links it), raised as the record takes them;
// - in backward, the chain's order of delivery and its rounding (deliverTerms, and the bulk
//   sums of a side of leaves), and that only
//   the element's first expansion reaches the operands in backward() (ProductLink);
// - the local derivatives: the other operand's value at build time, kept in the record.
// Resetting the element drops the record, as resetting the chain's last node releases the
// chain. tests/core/test_product_model.py drives whole networks through awkward orders of backward
// against the plain chain, bit for bit.
void Var::product(const Var* a, const Var* b, int32_t n, int32_t k, int32_t m, Var* out) {
  if (n <= 0 || m <= 0) return;
  const std::size_t inner = k > 0 ? static_cast<std::size_t>(k) : 0;
  const std::size_t rows = static_cast<std::size_t>(n), cols = static_cast<std::size_t>(m);
  Ref<ProductRecord> record;
  // The values of A @ B, summed before any node is made (kernels.h), from B's values packed.
  LargeVector<double> sums = spareDoubles().take(rows * cols);
  sums.assign(rows * cols, 0.0);
  // An element tracks when any of its terms does: when its row of A or its column of B has a
  // linked operand.
  std::vector<uint8_t> row_tracks(rows, 0);
  std::vector<uint8_t> col_tracks(cols, 0);
  if (inner > 0) {
    record = Ref<ProductRecord>::adopt(new ProductRecord());
    ProductRecord& r = *record;
    double* const b_packed = packedScratch().take(cols * inner);  // every place written below
    SidesStart start = startSides(r, a, b, rows, inner, cols, k);
    const StampsFound left =
        linkLeft(r, a, rows, inner, m, start.left_reuses, start.in_b, row_tracks.data());
    const StampsFound right =
        linkRight(r, b, n, inner, cols, std::move(start.held_right), start.right_reuses,
                  start.inherits, b_packed, col_tracks.data());
    chooseDelivery(r, left, right, k, m);
    productValues(r.left_val.data(), b_packed, rows, inner, cols, sums.data());
    packedScratch().done();
  }
  productElements(record, sums.data(), row_tracks.data(), col_tracks.data(), rows, cols, out);
  spareDoubles().give(sums);
}

void Var::productElements(const Ref<ProductRecord>& record, const double* sums,
                          const uint8_t* row_tracks, const uint8_t* col_tracks, std::size_t rows,
                          std::size_t cols, Var* out) {
  NodeBatch batch(rows * cols);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      const bool track = row_tracks[i] || col_tracks[j];
      out[i * cols + j] = batch.productElement(sums[i * cols + j], track, record,
                                               static_cast<int32_t>(i), static_cast<int32_t>(j));
    }
  }
}

}  // namespace corvalith
