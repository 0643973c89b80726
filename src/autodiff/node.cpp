// Releasing nodes: a node's links go when it dies, and a chain of dying nodes is released in a
// loop over the deferred release list rather than through nested destructors.

#include "autodiff/node.h"

#include <vector>

#include "autodiff/product.h"

namespace corvalith {

namespace {

// Nodes whose last reference is dropped while another release is draining. Releasing a chain
// through nested destructors would use one stack frame per node; parking the dying parents
// here turns that recursion into a loop. Never destroyed, so a node released during
// interpreter shut-down still finds it.
struct DeferredRelease {
  std::vector<Ref<Node>> pending;
  bool draining = false;
};

DeferredRelease& deferred() {
  static DeferredRelease* d = new DeferredRelease();
  return *d;
}

// A dying operand that only the record still holds is parked like a dying parent.
void parkOrRelease(DeferredRelease& d, Ref<Node>& ref) {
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

void Node::destroy(Node* n) noexcept {
  n->~Node();
#ifdef CORVALITH_PLAIN_ALLOCATION
  ::operator delete(n);
#else
  NodeAllocator<Node>().deallocate(n, 1);
#endif
}

void Node::clearParents() noexcept {
  if (parent_count_ == 0) return;
  DeferredRelease& d = deferred();
  if (isProductElement()) {
    Ref<ProductRecord> record = std::move(product().record);
    product().~ProductLink();
    parent_count_ = 0;
    if (record.use_count() == 1) {
      // The last element of the product: its operands go the way of dying parents.
      const std::size_t inner = static_cast<std::size_t>(record->inner);
      for (bool right : {false, true}) {
        LargeVector<Ref<Node>>& refs = right ? record->right : record->left;
        if (refs.empty() || holdLeafOperands(*record, right)) continue;
        forEachInMatrixOrder(
            inner, refs.size() / inner, right,
            [&](std::size_t x, std::size_t) { parkOrRelease(d, refs[x]); }, refs.data());
      }
    }
    record.reset();
  } else {
    // The last operand is parked last, so it goes first: a sum built as s = s + term releases
    // each term before it goes on down the chain, and `pending` stays short instead of holding
    // every term of the chain at once.
    for (int i = 0; i < parent_count_; ++i) {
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
  new (linkStorage()) LeafMark{};  // a leaf now
  if (d.draining) return;
  d.draining = true;
  while (!d.pending.empty()) {
    Ref<Node> last = std::move(d.pending.back());
    d.pending.pop_back();
    // `last` dies here; its own parents land on `pending`.
  }
  d.draining = false;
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
