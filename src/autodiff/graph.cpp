#include "autodiff/graph.h"

#include <string>

namespace corvalith {

namespace {

using Node = Var::Node;

std::uintptr_t idOf(const Node* n) { return reinterpret_cast<std::uintptr_t>(n); }

// Breadth-first over the nodes the roots reach; `visit(node, index)` on first sight,
// `link(child index, local derivative, parent index)` for every link.
template <class Visit, class Link>
void walkReachable(const std::vector<const Var*>& roots, Visit visit, Link link) {
  std::unordered_map<const Node*, std::size_t> seen;
  std::vector<const Node*> order;
  auto see = [&](const Node* n) {
    auto [it, fresh] = seen.emplace(n, order.size());
    if (fresh) {
      order.push_back(n);
      visit(n, it->second);
    }
    return it->second;
  };
  for (const Var* root : roots) {
    if (root != nullptr && root->node()) see(root->node().get());
  }
  for (std::size_t k = 0; k < order.size(); ++k) {
    order[k]->forEachLink([&](double local_grad, const Node* p) { link(k, local_grad, see(p)); });
  }
}

}  // namespace

GraphView inspectGraph(const std::vector<const Var*>& roots, std::size_t max_nodes) {
  GraphView view;
  walkReachable(
      roots,
      [&](const Node* n, std::size_t) {
        if (view.nodes.size() == max_nodes) {
          throw GraphTooLarge("the graph has more than " + std::to_string(max_nodes) + " nodes");
        }
        view.nodes.push_back({idOf(n), n->val, n->grad, n->requires_grad, n->pendingChildren,
                              n->hasParents() ? n->op() : Op::kLeaf});
      },
      [&](std::size_t child, double local_grad, std::size_t parent) {
        view.links.push_back({child, parent, local_grad});
      });
  return view;
}

std::vector<CountedReach> countedPass(const GraphView& view) {
  const std::size_t n = view.nodes.size();
  std::vector<CountedReach> reach(n, CountedReach::kNone);
  if (n == 0) return reach;
  // Links are grouped by child: first[k] .. first[k + 1] are node k's.
  std::vector<std::size_t> first(n + 1, 0);
  for (const GraphLink& l : view.links) ++first[l.child + 1];
  for (std::size_t k = 0; k < n; ++k) first[k + 1] += first[k];
  std::vector<int64_t> count(n);
  for (std::size_t k = 0; k < n; ++k) count[k] = view.nodes[k].pendingChildren;
  // The same counting as Var::backward(): a node is expanded once every one of its pending
  // children has gone through its link to it.
  reach[0] = CountedReach::kReached;
  std::vector<std::size_t> work{0};
  while (!work.empty()) {
    const std::size_t k = work.back();
    work.pop_back();
    reach[k] = CountedReach::kExpanded;
    for (std::size_t i = first[k]; i < first[k + 1]; ++i) {
      const std::size_t p = view.links[i].parent;
      if (!view.nodes[p].requires_grad) {
        --count[p];
        continue;
      }
      if (reach[p] == CountedReach::kNone) reach[p] = CountedReach::kReached;
      if (--count[p] == 0) work.push_back(p);
    }
  }
  return reach;
}

std::size_t restoreGraphState(const std::vector<const Var*>& roots,
                              const std::unordered_map<std::uintptr_t, NodeState>& states) {
  std::size_t written = 0;
  walkReachable(
      roots,
      [&](const Node* n, std::size_t) {
        auto it = states.find(idOf(n));
        if (it == states.end()) return;
        // The walk only reads; the nodes themselves belong to live graphs and may be written.
        Node* node = const_cast<Node*>(n);
        node->val = it->second.val;
        node->grad = it->second.grad;
        node->pendingChildren = it->second.pendingChildren;
        ++written;
      },
      [](std::size_t, double, std::size_t) {});
  return written;
}

}  // namespace corvalith
