/*
 * Names the operation behind each node of a graph, so that Python can label a listing made by
 * inspect with the same limit.
 */
#include "bindings/companion_operations.h"

#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "autodiff/graph.h"

namespace corvalith {

using namespace pybind11::literals;

void bindOperations(py::module_& m) {
  m.def(
      "operations",
      [](const Var& output, std::size_t max_nodes) {
        const GraphView view = inspectGraph({&output}, max_nodes);
        std::vector<std::string> out;
        out.reserve(view.nodes.size());
        // Walking view.nodes in order keeps position i here matched to node i there.
        for (const GraphNode& n : view.nodes) out.emplace_back(operationName(n.op));
        return out;
      },
      "output"_a, "max_nodes"_a,
      "For every node inspect([output]) lists, in its order: the operation that made it (\"add\", "
      "\"mul\", \"tanh\", \"product element\", ...), or \"leaf\" for a node without links.");
}

}  // namespace corvalith
