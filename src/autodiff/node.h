#pragma once

// The node of the expression graph: its value, gradient and links to its parents, and how it
// is made and released.

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "autodiff/compiler.h"
#include "autodiff/node_pool.h"
#include "autodiff/ref.h"

namespace corvalith {

class Var;
struct Node;

// The operation that made a node, for the graph tools: kept in a byte of the node that would
// otherwise be padding. Names in operationName().
enum class Op : uint8_t {
  kLeaf,  // a constructor or detach(); also what a node without links is shown as
  kAdd,
  kSubtract,
  kMultiply,
  kDivide,
  kNegate,
  kPow,
  kSin,
  kCos,
  kTan,
  kSec,
  kCsc,
  kCot,
  kLog,
  kExp,
  kAbs,
  kRelu,
  kLeakyRelu,
  kTanh,
  kSigmoid,
  kSilu,
  kElu,
  kProductElement,
  kAlongside,  // a value with a further operand linked at derivative 0.0 (the losses use it)
};

// "add", "mul", "tanh", "product element", ...; "leaf" for kLeaf.
const char* operationName(Op op);
struct ProductRecord;  // product.h

struct ParentLink {
  double localGrad;
  Ref<Node> node;
};

// What a product element keeps in place of inline links (see product.h).
struct ProductLink {
  Ref<ProductRecord> record;
  int32_t row;
  int32_t col;
  // The pending count of the chain's inner nodes next to the element: 1 until the element
  // is first expanded. Only that first expansion carries on to the operands in backward().
  int32_t inner_pending;
  int32_t resume;  // the next term to deliver when a walk comes back to the element
};

// What a leaf (a node without parents) keeps where an inner node keeps its links: the bulk
// accumulation that holds its gradient during a backward pass (product.h), and a stamp with
// which a product finds operands it holds twice.
struct LeafMark {
  uint64_t ticket = 0;
  uint64_t stamp = 0;
  uint32_t slot = 0;
};

// One node per value in the graph. Every scalar operation has at most two operands, so the
// links to the parents live beside the node, in its slot's second part (NodePool), at a fixed
// distance from it: one allocation per node, no pointer chase in backward. An element of a
// matrix product keeps a ProductLink there instead, a leaf its LeafMark. The passes over a
// layer's weights (the products' builds, the sums' close in backward, the optimizer, the
// reset) read and write only the node itself: two weights share a cache line.
struct Node {
  static constexpr int kMaxParents = 2;
  static constexpr uint8_t kProductElement = 0xFF;  // parent_count_ of a product element
  // Where the links lie, from the node: in a slot's second part, or (where every node is an
  // allocation of its own) right after the node.
#ifdef CORVALITH_PLAIN_ALLOCATION
  static constexpr std::size_t kLinksAt = 4 * sizeof(double);
#else
  static constexpr std::size_t kLinksAt = NodePool::kSecondPart;
#endif
  static constexpr std::size_t kLinkBytes = kMaxParents * sizeof(ParentLink);

  double val;
  double grad = 0.0;
  int32_t pendingChildren = 0;
  bool requires_grad;

  Node(double value, bool track) : val(value), requires_grad(track) {
    new (linkStorage()) LeafMark{};
    ++live;
  }
  // An operation's result (ops.h): its tag set, its links or leaf mark and its count in `live`
  // left to the caller, which makes many nodes in a row.
  struct Uncounted {};
  Node(double value, bool track, Op op, Uncounted) : val(value), requires_grad(track), op_(op) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Trivial: destroy() releases the links and keeps the count of live nodes.
  ~Node() = default;

  // A new node from the node pool, with its first reference.
  static Ref<Node> create(double value, bool track);
  // The last reference is gone: the node's links go, then its memory.
  static void destroy(Node* n) noexcept;

  // Nodes alive in the process; a backward pass needs at most about that many places on its
  // work list. Defined in node.cpp: the core library holds the one counter that every module
  // linking it shares.
  static std::size_t live;
  // Whether nodes come from the node pool (not in builds that allocate every node on its own),
  // and how many of its slots are in use.
  static bool pooled();
  static std::size_t poolSlotsInUse();

  bool hasParents() const { return parent_count_ != 0; }
  bool isProductElement() const { return parent_count_ == kProductElement; }
  // Links to parents; none for a product element.
  int parentCount() const { return isProductElement() ? 0 : parent_count_; }
  const ParentLink& parent(int i) const { return links()[i]; }
  ProductLink& product() { return *std::launder(reinterpret_cast<ProductLink*>(linkStorage())); }
  const ProductLink& product() const {
    return *std::launder(reinterpret_cast<const ProductLink*>(linkStorage()));
  }
  // Only for a node without parents.
  LeafMark& leafMark() { return *std::launder(reinterpret_cast<LeafMark*>(linkStorage())); }
  // Records a link to `node` and counts it as one more pending child of that node.
  void addParent(double local_grad, const Ref<Node>& node) {
    new (links() + parent_count_) ParentLink{local_grad, node};
    ++parent_count_;
    ++node->pendingChildren;
  }
  void addParent(double local_grad, Ref<Node>&& node) {
    Node* target = node.get();
    new (links() + parent_count_) ParentLink{local_grad, std::move(node)};
    ++parent_count_;
    ++target->pendingChildren;
  }
  // Makes this node element (row, col) of a product. The operands' pending counts are the
  // caller's to raise (once per term and linked operand).
  void setProduct(Ref<ProductRecord> record, int32_t row, int32_t col) {
    new (linkStorage()) ProductLink{std::move(record), row, col, 1, 0};
    parent_count_ = kProductElement;
    op_ = Op::kProductElement;
  }
  Op op() const { return op_; }
  void setOp(Op op) { op_ = op; }
  // Calls f(local derivative, parent) for every link, in the order they were recorded (defined
  // in product.h, which knows a product element's terms).
  template <class F>
  void forEachLink(F f) const;
  // Releases the links, last to first, without nesting destructors along a chain.
  void clearParents() noexcept;
  // Between the two, a node whose last reference goes releases its own links but leaves its
  // dying parents for releaseHeld(), which releases them all in one pass: a matrix's storage
  // drops its elements so. Pairs may nest.
  static void holdReleases() noexcept;
  static void releaseHeld() noexcept;
  // Where the count of links lies, from the node's start: for passes that take many nodes as
  // one block of memory.
  static constexpr std::size_t parentCountAt();

 private:
  // The release loop (node.cpp): a node whose last reference went is parked until its links
  // are dropped, on a stack linked through the parked nodes themselves.
  static Node* dropLinks(Node* n, Node*& top) noexcept;
  static void dropLinksAndPark(Node* n, Node*& top) noexcept;
  static void dropProductLinks(Node* n) noexcept;
  static void park(Node* n, Node*& top) noexcept;
  static void drain() noexcept;
  static void freeMemory(Node* n, NodePool* nodes) noexcept;
  ParentLink* links() { return std::launder(reinterpret_cast<ParentLink*>(linkStorage())); }
  const ParentLink* links() const {
    return std::launder(reinterpret_cast<const ParentLink*>(linkStorage()));
  }
  unsigned char* linkStorage() { return reinterpret_cast<unsigned char*>(this) + kLinksAt; }
  const unsigned char* linkStorage() const {
    return reinterpret_cast<const unsigned char*>(this) + kLinksAt;
  }

  uint8_t parent_count_ = 0;
  // Nonzero only while backwardReachable() runs: how many of the node's children that the
  // output reaches have yet to report. It lives in what would be padding: no extra bytes.
  uint16_t walk_count_ = 0;
  uint32_t refs_ = 0;  // the references to this node (Ref)
  Op op_ = Op::kLeaf;  // in what would be padding before the links

 public:
  // Set only while backwardReachable() runs, on an inner node it reached whose gradient from an
  // earlier pass is still there: the first share the node receives replaces that gradient. Also
  // in what would be padding.
  bool stale_grad = false;
  // Nonzero while a backward pass keeps the node's gradient and counts in a row of a product's
  // operands taken together (backward.cpp): that row's place plus one. Meanwhile the node reads
  // as not tracking gradients, and its own gradient and counts are out of date. Also in what
  // would be padding.
  uint8_t row_slot = 0;

  // The reachable pass's count (walk_count_), for the code that keeps it for a row of nodes.
  uint16_t walkCount() const { return walk_count_; }
  void setWalkCount(uint16_t c) { walk_count_ = c; }

 private:
  friend class Var;
  friend class Ref<Node>;
  friend class NodeBatch;
};
static_assert(sizeof(ProductLink) <= Node::kLinkBytes,
              "a product element keeps its link where the links would be");
static_assert(sizeof(LeafMark) <= Node::kLinkBytes,
              "a leaf keeps its mark where the links would be");
static_assert(sizeof(Node) == 4 * sizeof(double),
              "the node's fields (the operation's tag included) take four doubles");
static_assert(alignof(Node) >= alignof(ParentLink) && Node::kLinksAt % alignof(ParentLink) == 0,
              "the links lie aligned");
static_assert(Node::kLinkBytes <= sizeof(Node),
              "a pool slot's second part, as large as the node, holds the links");

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr std::size_t Node::parentCountAt() { return offsetof(Node, parent_count_); }
#pragma GCC diagnostic pop

inline Ref<Node> Node::create(double value, bool track) {
#ifdef CORVALITH_PLAIN_ALLOCATION
  // Every node an allocation of its own (its links right after it), which a sanitizer tracks.
  void* memory = ::operator new(sizeof(Node) + kLinkBytes);
#else
  void* memory = NodeAllocator<Node>().allocate(1);
#endif
  return Ref<Node>::adopt(new (memory) Node(value, track));
}

// Passes over many nodes (a layer's weights) reach each node through its handle and would wait
// on every one; they start fetching the node a few handles ahead instead. Nodes that lie in
// order are fetched by the hardware anyway, but a layer's nodes need not. A null handle fetches
// nothing.
inline constexpr std::size_t kFetchAhead = 32;
// A pass that does little with each node and goes over more of them than the caches hold (a
// layer's weights, a batch of inputs) waits on main memory or the last cache, which answer later:
// its fetches start further ahead.
inline constexpr std::size_t kStreamAhead = 128;
inline void prefetchNode(const Node* n) { CORVALITH_PREFETCH_WRITE(n); }
// A pass that also reads or writes the nodes' links (or a leaf's mark) fetches those too.
inline void prefetchLinks(const Node* n) {
  CORVALITH_PREFETCH_WRITE(reinterpret_cast<const char*>(n) + Node::kLinksAt);
}

// A node about to be expanded or released: start fetching its parents, so that their cache
// misses overlap.
inline void prefetchParents(const Node& n) {
  for (int k = 0; k < n.parentCount(); ++k) {
    CORVALITH_PREFETCH_WRITE(n.parent(k).node.get());
  }
}

}  // namespace corvalith
