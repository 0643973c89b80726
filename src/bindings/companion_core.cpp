// Both extension modules link one core library, so one process holds one node pool, one count
// of live nodes and one work list, whichever module makes or releases a node. These functions
// let the package (and the tests) see that.

#include "bindings/companion_core.h"

#include <pybind11/stl.h>

#include <optional>

#include "autodiff/node.h"
#include "autodiff/product.h"
#include "autodiff/var.h"

namespace corvalith {

using namespace pybind11::literals;

void bindCore(py::module_& m) {
  m.def(
      "live_nodes",
      [] {
        releaseHeldOperands();
        return Node::live;
      },
      "Graph nodes alive in the process, whichever module made them.");
  m.def(
      "pool_slots_in_use",
      []() -> std::optional<std::size_t> {
        if (!Node::pooled()) return std::nullopt;
        releaseHeldOperands();
        return Node::poolSlotsInUse();
      },
      "Slots of the node pool in use; None when nodes are allocated one by one (sanitizer "
      "builds).");
  m.def(
      "new_var", [](double value, bool requires_grad) { return Var(value, requires_grad); },
      "value"_a, "requires_grad"_a = true,
      "A Var whose node this module makes, for _corvalith's code to use and release.");
}

}  // namespace corvalith
