// Releasing nodes: a node's links go when it dies, and a chain of dying nodes is released in a
// loop over a stack of the dying nodes rather than through nested destructors.

#include "autodiff/node.h"

#include <cstring>

#include "autodiff/product.h"

namespace corvalith {

namespace {

// Nodes whose last reference is gone and whose links are still to be dropped. Releasing a chain
// through nested destructors would use one stack frame per node; parking the dying parents
// here turns that recursion into a loop. The stack is linked through the parked nodes' gradient
// fields (a dying node's gradient is read no more), so parking needs no memory and cannot fail.
// Trivially destructible: a node released during interpreter shut-down still finds it.
struct DeferredRelease {
  Node* top = nullptr;
  // Nonzero while a release drains the stack or while releases are held (holdReleases): a node
  // that dies meanwhile releases its own links and leaves its dying parents on the stack.
  unsigned depth = 0;
};
DeferredRelease deferred;  // constant-initialised: no guard on each use

Node* nextParked(const Node* n) {
  Node* next;
  std::memcpy(&next, &n->grad, sizeof next);
  return next;
}

}  // namespace

std::size_t Node::live = 0;

bool Node::pooled() {
#ifdef CORVALITH_PLAIN_ALLOCATION
  return false;
#else
  return NodeAllocator<Node>::kPooled;
#endif
}

std::size_t Node::poolSlotsInUse() {
  return pooled() ? nodePool(NodeAllocator<Node>::kSlot).slotsInUse() : 0;
}

// No fetch ahead here: a released graph is mostly walked against the order it was built in, so
// its nodes and links come as streams the hardware fetches (fetching a parked node's parents did
// not help, measured). `top` is the stack's top, which the release loop keeps in a register.
CORVALITH_ALWAYS_INLINE void Node::park(Node* n, Node*& top) noexcept {
  static_assert(sizeof(Node*) <= sizeof(double), "a parked node's successor fits its gradient");
  std::memcpy(&n->grad, &top, sizeof top);
  top = n;
}

#ifndef CORVALITH_PLAIN_ALLOCATION
static_assert(NodeAllocator<Node>::kPooled, "nodes come from the pool");
#endif

CORVALITH_ALWAYS_INLINE void Node::freeMemory(Node* n, NodePool* nodes) noexcept {
  n->~Node();
#ifdef CORVALITH_PLAIN_ALLOCATION
  (void)nodes;
  ::operator delete(n);
#else
  nodes->deallocate(n);
#endif
}

// The node's references to its parents go, first to last. A parent whose last reference that
// was is parked, except the last such parent, which is returned instead: the release loop goes
// on with it at once, without a trip through the stack. The links' memory is left as it is: the
// caller frees it or writes a mark there.
CORVALITH_ALWAYS_INLINE Node* Node::dropLinks(Node* n, Node*& top) noexcept {
  const int count = n->parent_count_;
  if (count == kProductElement) {
    // Only the product's last element has more to do than give up its share of the record.
    Ref<ProductRecord>& record = n->product().record;
    if (record.use_count() > 1) {
      record.reset();
      return nullptr;
    }
    deferred.top = top;
    dropProductLinks(n);
    top = deferred.top;
    return nullptr;
  }
  ParentLink* links = n->links();
  Node* next = nullptr;
  for (int i = 0; i < count; ++i) {
    Node* parent = links[i].node.get();
    if (--parent->refs_ != 0) continue;
    if (next != nullptr) park(next, top);
    next = parent;
  }
  return next;
}

// Parks what dropLinks() returns: for the callers outside the release loop.
CORVALITH_ALWAYS_INLINE void Node::dropLinksAndPark(Node* n, Node*& top) noexcept {
  if (Node* next = dropLinks(n, top)) park(next, top);
}

void Node::dropProductLinks(Node* n) noexcept {
  Ref<ProductRecord> record = std::move(n->product().record);
  n->product().~ProductLink();
  if (record.use_count() == 1) {
    // The last element of the product: its operands go the way of dying parents.
    const std::size_t inner = static_cast<std::size_t>(record->inner);
    Node* top = deferred.top;
    for (bool right : {false, true}) {
      LargeVector<Ref<Node>>& refs = right ? record->right : record->left;
      if (refs.empty() || holdLeafOperands(*record, right)) continue;
      forEachInMatrixOrder(
          inner, refs.size() / inner, right,
          [&](std::size_t x, std::size_t) {
            Node* operand = refs[x].take();
            if (operand != nullptr && --operand->refs_ == 0) park(operand, top);
          },
          refs.data());
    }
    deferred.top = top;
  }
  record.reset();
}

// Releases the parked nodes, each one's parked parents before the nodes parked earlier: a sum
// built as s = s + term releases each term before it goes on down the chain, so the stack stays
// short instead of holding every term of the chain at once.
void Node::drain() noexcept {
#ifdef CORVALITH_PLAIN_ALLOCATION
  NodePool* nodes = nullptr;
#else
  NodePool* nodes = &NodeAllocator<Node>::pool();
#endif
  std::size_t freed = 0;
  Node* top = deferred.top;
  Node* n = nullptr;
  while (n != nullptr || top != nullptr) {
    if (n == nullptr) {
      n = top;
      top = nextParked(n);
    }
    Node* next = dropLinks(n, top);
    freeMemory(n, nodes);
    ++freed;
    n = next;
  }
  deferred.top = nullptr;
  live -= freed;
}

void Node::destroy(Node* n) noexcept {
#ifdef CORVALITH_PLAIN_ALLOCATION
  NodePool* nodes = nullptr;
#else
  NodePool* nodes = &NodeAllocator<Node>::pool();
#endif
  if (deferred.depth != 0) {
    // Released while another release drains or releases are held: its parents wait on the stack.
    dropLinksAndPark(n, deferred.top);
    freeMemory(n, nodes);
    --live;
    return;
  }
  if (n->parent_count_ != 0) {
    deferred.depth = 1;
    dropLinksAndPark(n, deferred.top);
    drain();
    deferred.depth = 0;
  }
  freeMemory(n, nodes);
  --live;
}

void Node::clearParents() noexcept {
  if (parent_count_ == 0) return;
  const bool outermost = deferred.depth == 0;
  ++deferred.depth;
  dropLinksAndPark(this, deferred.top);
  parent_count_ = 0;
  new (linkStorage()) LeafMark{};  // a leaf now
  if (!outermost) {
    --deferred.depth;
    return;
  }
  drain();
  deferred.depth = 0;
}

void Node::holdReleases() noexcept { ++deferred.depth; }

void Node::releaseHeld() noexcept {
  if (deferred.depth != 1) {
    --deferred.depth;
    return;
  }
  drain();
  deferred.depth = 0;
}

const char* operationName(Op op) {
  switch (op) {
    case Op::kLeaf: return "leaf";
    case Op::kAdd: return "add";
    case Op::kSubtract: return "sub";
    case Op::kMultiply: return "mul";
    case Op::kDivide: return "div";
    case Op::kNegate: return "neg";
    case Op::kPow: return "pow";
    case Op::kSin: return "sin";
    case Op::kCos: return "cos";
    case Op::kTan: return "tan";
    case Op::kSec: return "sec";
    case Op::kCsc: return "csc";
    case Op::kCot: return "cot";
    case Op::kLog: return "log";
    case Op::kExp: return "exp";
    case Op::kAbs: return "abs";
    case Op::kRelu: return "relu";
    case Op::kLeakyRelu: return "leakyRelu";
    case Op::kTanh: return "tanh";
    case Op::kSigmoid: return "sigmoid";
    case Op::kSilu: return "silu";
    case Op::kElu: return "elu";
    case Op::kProductElement: return "product element";
    case Op::kAlongside: return "alongside";
  }
  return "leaf";
}

}  // namespace corvalith
