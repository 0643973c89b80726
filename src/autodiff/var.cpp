#include "autodiff/var.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <new>

#include <sys/mman.h>
#include <vector>

namespace corvalith {

namespace {

using NodePtr = std::shared_ptr<Var::Node>;

// Node memory comes from 64 KiB blocks handed out in address order. A block is reused only
// once every node in it is gone, so a graph lies in memory in creation order, and a training
// loop that builds and drops a graph every step keeps reusing the same pages instead of
// faulting in fresh ones. Blocks are carved from large regions backed by huge pages where the
// system offers them (fewer page faults on first touch, fewer TLB misses in backward). Free
// blocks beyond a warm reserve give their pages back to the system but keep their addresses.
class NodePool {
 public:
  explicit NodePool(std::size_t slot) : slot_(slot) {}

  void* allocate() {
    if (limit_ - bump_ < static_cast<std::ptrdiff_t>(slot_)) refill();
    void* p = bump_;
    bump_ += slot_;
    ++current_->live;
    return p;
  }

  void deallocate(void* p) {
    auto* block = reinterpret_cast<Block*>(reinterpret_cast<std::uintptr_t>(p) & ~(kBlockSize - 1));
    if (--block->live != 0) return;
    if (block == current_) {
      bump_ = firstSlot(block);
      return;
    }
    if (warm_count_ < kWarmBlocks) {
      block->warm = true;
      ++warm_count_;
    } else {
      // Beyond the reserve: give the pages back, keeping the header page for the free list.
      block->warm = false;
      madvise(reinterpret_cast<char*>(block) + kPage, kBlockSize - kPage, MADV_DONTNEED);
    }
    block->next_free = free_;
    free_ = block;
  }

 private:
  static constexpr std::uintptr_t kBlockSize = 64 * 1024;
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kRegionSize = 32 * 1024 * 1024;
  static constexpr std::size_t kHugePage = 2 * 1024 * 1024;
  static constexpr std::size_t kWarmBlocks = 8192;  // 512 MiB of free blocks stay resident
  struct Block {
    std::size_t live;
    Block* next_free;
    bool warm;
  };
  static constexpr std::size_t kHeader = 32;
  static_assert(sizeof(Block) <= kHeader, "block header must fit before the first slot");

  static char* firstSlot(Block* b) { return reinterpret_cast<char*>(b) + kHeader; }

  void refill() {
    if (free_) {
      current_ = free_;
      free_ = free_->next_free;
      if (current_->warm) --warm_count_;
    } else {
      current_ = newBlock();
    }
    current_->live = 0;
    bump_ = firstSlot(current_);
    limit_ = reinterpret_cast<char*>(current_) + kBlockSize;
  }

  Block* newBlock() {
    if (region_next_ == region_end_) {
      // Over-allocate by one huge page so the region can start on a huge-page boundary.
      void* memory = mmap(nullptr, kRegionSize + kHugePage, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) throw std::bad_alloc();
      const auto start = (reinterpret_cast<std::uintptr_t>(memory) + kHugePage - 1) &
                         ~static_cast<std::uintptr_t>(kHugePage - 1);
      region_next_ = reinterpret_cast<char*>(start);
      region_end_ = region_next_ + kRegionSize;
      madvise(region_next_, kRegionSize, MADV_HUGEPAGE);
    }
    auto* block = reinterpret_cast<Block*>(region_next_);
    region_next_ += kBlockSize;
    return block;
  }

  const std::size_t slot_;
  Block* current_ = nullptr;
  char* bump_ = nullptr;
  char* limit_ = nullptr;
  Block* free_ = nullptr;
  std::size_t warm_count_ = 0;
  char* region_next_ = nullptr;
  char* region_end_ = nullptr;
};

template <std::size_t Slot>
NodePool& poolFor() {
  static NodePool* pool = new NodePool(Slot);  // never destroyed: nodes may die at exit
  return *pool;
}

// Allocates the node together with its reference counts (one block per node) from the pool.
template <class T>
struct NodeAllocator {
  using value_type = T;
  static constexpr std::size_t kSlot = (sizeof(T) + alignof(T) - 1) / alignof(T) * alignof(T);
  static constexpr bool kPooled = alignof(T) <= 16 && kSlot <= 256;

  NodeAllocator() = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (kPooled && n == 1) return static_cast<T*>(poolFor<kSlot>().allocate());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (kPooled && n == 1) {
      poolFor<kSlot>().deallocate(p);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <class U>
  bool operator==(const NodeAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const NodeAllocator<U>&) const { return false; }
};

NodePtr newNode(double value, bool requires_grad) {
#ifdef CORVALITH_PLAIN_ALLOCATION
  return std::make_shared<Var::Node>(value, requires_grad);
#else
  return std::allocate_shared<Var::Node>(NodeAllocator<Var::Node>(), value, requires_grad);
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

}  // namespace

void Var::Node::clearParents() noexcept {
  if (parent_count_ == 0) return;
  DeferredRelease& d = deferred();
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

// The walk both backward passes share. Nodes come off `work` last in, first out; each link
// passes (local derivative x gradient) to its parent, rounded product then rounded sum, and
// drops the parent's pending count. A parent that tracks gradients goes on the list when
// `complete(parent)` says that all the children this pass waits for have reported. The graph
// does not change during the walk and the caller holds the root, so plain pointers suffice.
template <class Complete>
void propagate(std::vector<Node*>& work, Complete complete) {
  while (!work.empty()) {
    Node* n = work.back();
    work.pop_back();
    const double g = n->grad;  // a node is never its own parent, so this stays put
    const int count = n->parentCount();
    for (int i = 0; i < count; ++i) {
      const Var::ParentLink& link = n->parent(i);
      Node* p = link.node.get();
      --p->pendingChildren;
      if (p->requires_grad) {
        const double contribution = link.localGrad * g;
        p->grad = contribution + p->grad;
        if (complete(p)) {
          prefetchParents(*p);
          work.push_back(p);
        }
      }
    }
  }
}

}  // namespace

void Var::backward() const {
  if (!node_) return;
  std::vector<Node*>& work = workList();
  work.clear();
  work.push_back(node_.get());
  propagate(work, [](const Node* p) { return p->pendingChildren == 0; });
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
    const int count = n->parentCount();
    for (int i = 0; i < count; ++i) {
      Node* p = n->parent(i).node.get();
      if (!p->requires_grad || p->parentCount() == 0) continue;
      if (link(p)) {
        stack.push_back(p);
        entered(p);
        prefetchParents(*p);
      }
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
void Var::backwardReachable() const {
  if (!node_) return;
  constexpr uint16_t kInTable = 0xFFFF;  // the count lives in `large`
  static auto* large_counts = new std::unordered_map<const Node*, uint64_t>();
  std::unordered_map<const Node*, uint64_t>& large = *large_counts;
  std::vector<Node*>& work = workList();
  large.clear();
  work.clear();
  work.reserve(1);  // before any count is set: a failure here changes nothing
  std::size_t inner = 0;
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
          ++inner;
        });
    // Each node goes on the list at most once: with room for all of them, the walk below
    // cannot fail half-way.
    work.reserve(inner + 1);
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
  work.push_back(node_.get());
  propagate(work, [&large](Node* p) {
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
  return "Var(val=" + std::to_string(node_->val) + ", grad=" + std::to_string(node_->grad) +
         ")";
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
  return binaryOp(
      *this, other, a / b, [b] { return 1.0 / b; }, [a, b] { return (-a) / (b * b); });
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
