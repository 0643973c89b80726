#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "autodiff/var.h"

namespace corvalith {

// Read-only views of an expression graph, for inspection tools. Nodes are named by their
// address, which is stable for as long as the node lives.

struct GraphNode {
  std::uintptr_t id;
  double val;
  double grad;
  bool requires_grad;
  int32_t pendingChildren;
  Op op;  // what made it; kLeaf for a node without links (a reset node included)
};

// A link from `child` to `parent`, both indices into GraphView::nodes.
struct GraphLink {
  std::size_t child;
  std::size_t parent;
  double localGrad;
};

struct GraphView {
  std::vector<GraphNode> nodes;  // the roots first, then breadth first
  std::vector<GraphLink> links;  // grouped by child, each child's links in insertion order
};

// More nodes than the caller allowed.
class GraphTooLarge : public std::length_error {
 public:
  using std::length_error::length_error;
};

// Every node reachable from the roots through parent links. Empty handles are skipped, a
// root given twice is listed once. Throws GraphTooLarge past `max_nodes` nodes.
GraphView inspectGraph(const std::vector<const Var*>& roots, std::size_t max_nodes);

// How far Var::backward() from the first node of a view would get with the pending-child counts
// as they stand: whether it would expand a node (pass its gradient on), only reach it (give it a
// gradient that stays there), or never reach it.
enum class CountedReach : uint8_t { kNone = 0, kReached = 1, kExpanded = 2 };

// One entry per node of `view`, in its order. Reads the view only: no node is touched.
std::vector<CountedReach> countedPass(const GraphView& view);

struct NodeState {
  double val;
  double grad;
  int32_t pendingChildren;
};

// Writes the saved state back into every node reachable from the roots whose id has an entry.
// Only nodes found by walking from live handles are touched. Returns how many were written.
std::size_t restoreGraphState(const std::vector<const Var*>& roots,
                              const std::unordered_map<std::uintptr_t, NodeState>& states);

}  // namespace corvalith
