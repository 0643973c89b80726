// The companion module corvalith._graph: the reachable-only backward pass, graph inspection and
// the network's layers with parameters for the corvalith package. It links the same core library
// as _corvalith (one node pool, one count of live nodes, one work list in the process), so it may
// create and release nodes like any other code, and it takes that module's Var and Matrix objects
// (pybind11 shares registered types between modules built with the same internals).

#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>

#include "autodiff/graph.h"
#include "bindings/bindings.h"
#include "bindings/companion_catalog.h"
#include "bindings/companion_core.h"
#include "bindings/companion_diagnosis.h"
#include "bindings/companion_functions.h"
#include "bindings/companion_kernels.h"
#include "bindings/companion_layers.h"
#include "bindings/companion_numpy.h"
#include "bindings/companion_operations.h"
#include "bindings/companion_state.h"
#include "matrix/matrix.h"
#include "nn/neural_network.h"

namespace corvalith {
namespace {

using namespace pybind11::literals;

// The Var and Matrix objects of a sequence, in order, as the handles to walk from. A list of
// their own holds the items for as long as the roots live: a sequence other than a list or tuple
// may hand out a fresh object for every index, which nothing else would keep alive, and the
// caller's own list could change under the walk (an isinstance check may run Python code).
struct Roots {
  py::list items;
  std::vector<const Var*> vars;
};

Roots handles(const py::sequence& roots) {
  Roots out{py::reinterpret_steal<py::list>(PySequence_List(roots.ptr())), {}};
  if (!out.items) throw py::error_already_set();
  for (const py::handle item : out.items) {
    if (py::isinstance<Var>(item)) {
      out.vars.push_back(&item.cast<const Var&>());
    } else if (py::isinstance<Matrix>(item)) {
      const Matrix& m = item.cast<const Matrix&>();
      for (const Var& v : m) out.vars.push_back(&v);
    } else {
      throw py::type_error("expected Var or Matrix objects, got " +
                           std::string(py::str(py::type::of(item).attr("__name__"))));
    }
  }
  return out;
}

py::tuple inspect(const py::sequence& roots, std::size_t max_nodes) {
  const Roots held = handles(roots);
  const GraphView view = inspectGraph(held.vars, max_nodes);
  py::list nodes(view.nodes.size());
  for (std::size_t k = 0; k < view.nodes.size(); ++k) {
    const GraphNode& n = view.nodes[k];
    nodes[k] = py::make_tuple(n.id, n.val, n.grad, n.requires_grad, n.pendingChildren);
  }
  py::list links(view.links.size());
  for (std::size_t k = 0; k < view.links.size(); ++k) {
    const GraphLink& l = view.links[k];
    links[k] = py::make_tuple(l.child, l.parent, l.localGrad);
  }
  return py::make_tuple(nodes, links);
}

// One saved state: (val, grad, pending children) with a count a node can hold. Every entry is
// checked before any node is written, and a wrong one is named in the caller's terms.
NodeState savedState(const py::handle key, const py::handle value) {
  std::tuple<double, double, int64_t> t;
  try {
    t = value.cast<std::tuple<double, double, int64_t>>();
  } catch (const py::cast_error&) {
    throw py::type_error("restore: the state of node " + std::string(py::repr(key)) +
                         " must be a (val, grad, pending children) tuple of two floats and an "
                         "int, got " +
                         std::string(py::repr(value)));
  }
  const int64_t pending = std::get<2>(t);
  if (pending < 0 || pending > std::numeric_limits<int32_t>::max()) {
    throw py::value_error("restore: the pending count of node " + std::string(py::repr(key)) +
                          " must be between 0 and 2**31 - 1, got " + std::to_string(pending));
  }
  return NodeState{std::get<0>(t), std::get<1>(t), static_cast<int32_t>(pending)};
}

std::size_t restore(const py::sequence& roots, const py::dict& states) {
  std::unordered_map<std::uintptr_t, NodeState> saved;
  saved.reserve(states.size());
  for (const auto& [key, value] : states) {
    std::uintptr_t id = 0;
    try {
      id = key.cast<std::uintptr_t>();
    } catch (const py::cast_error&) {
      throw py::type_error("restore: node ids are the non-negative ints node_id() gives, got " +
                           std::string(py::repr(key)));
    }
    saved.emplace(id, savedState(key, value));
  }
  const Roots held = handles(roots);
  return restoreGraphState(held.vars, saved);
}

void backwardFrom(Var& output, double grad) {
  output.setGrad(grad);
  output.backwardReachable();
}

std::vector<std::pair<std::size_t, std::shared_ptr<Layer>>> layersWithParameters(
    const NeuralNetwork& network) {
  std::vector<std::pair<std::size_t, std::shared_ptr<Layer>>> out;
  for (const ParameterLayer& p : parameterLayers(network)) {
    out.emplace_back(p.position, network.layers[p.position]);
  }
  return out;
}

}  // namespace
}  // namespace corvalith

PYBIND11_MODULE(_graph, m) {
  using namespace corvalith;
  // Var and Matrix must be registered before the signatures below are written.
  py::module_::import("_corvalith");
  m.doc() =
      "Graph walks for the corvalith package: reachable-only backward and inspection; and the "
      "layers of a network that hold parameters.";
  m.def("backward", &backwardFrom, "output"_a, "grad"_a,
        "Set the output's gradient, then propagate through every path that reaches it.");
  m.def(
      "node_id", [](const Var& v) { return reinterpret_cast<std::uintptr_t>(v.node().get()); },
      "v"_a, "The id under which inspect() lists this Var's node.");
  m.def("inspect", &inspect, "roots"_a, "max_nodes"_a,
        "Nodes (id, val, grad, requires_grad, pending children) and links (child index, parent "
        "index, local derivative) of everything the roots reach.");
  m.def("restore", &restore, "roots"_a, "states"_a,
        "Write saved (val, grad, pending children) back into the nodes the roots reach.");
  m.def("parameter_layers", &layersWithParameters, "network"_a,
        "(position in network.layers, layer) for every layer that holds parameters, in order: "
        "the layers the optimizers update and the weights file stores.");
  bindDiagnosis(m);
  bindState(m);
  bindNumpy(m);
  bindCore(m);
  bindCatalog(m);
  bindOperations(m);
  bindKernels(m);
  bindLayersCompanion(m);
  bindFunctions(m);
  seam::capQuotedArguments(m);  // last: every function is bound by now
}
