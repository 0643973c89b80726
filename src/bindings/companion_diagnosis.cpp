/*
 * Reports how far a backward pass would get at each node of a graph. The graph is listed by
 * inspectGraph, judged by countedPass, and returned as plain integers.
 */
#include "bindings/companion_diagnosis.h"

#include <pybind11/stl.h>

#include "autodiff/graph.h"

namespace corvalith {

using namespace pybind11::literals;

void bindDiagnosis(py::module_& m) {
  m.def(
      "counted_pass",
      [](const Var& output, std::size_t max_nodes) {
        const GraphView view = inspectGraph({&output}, max_nodes);
        std::vector<int> out;
        out.reserve(view.nodes.size());
        // The enum is cast because Python receives bare ints, needing no registered enum type.
        for (CountedReach r : countedPass(view)) out.push_back(static_cast<int>(r));
        return out;
      },
      "output"_a, "max_nodes"_a,
      "For every node inspect([output]) lists, in its order: 2 if output.backward() would pass "
      "the node's gradient on, 1 if it would only give the node a gradient, 0 if it would never "
      "reach it; with the pending-child counts as they stand.");
}

}  // namespace corvalith
