/*
 * Finds the trainable matrices held by the attributes of layers written in Python, and runs those
 * layers' Python forward with checks on the result. attributeParameters reads the instance's
 * __dict__ and hands each value to valueParameters, which recurses through layers, networks,
 * lists, tuples and dicts and builds a dotted name on the way down. Resetting uses the same walk,
 * so it reaches exactly the matrices that are reported as parameters.
 */
#include "bindings/python_layers.h"

#include <memory>
#include <string>
#include <vector>

#include "nn/neural_network.h"

namespace corvalith {

// The caller must hold the interpreter lock here, because the count is raised at once; the deleter
// gives back that one reference.
std::shared_ptr<void> keepAlive(py::handle obj) {
  obj.inc_ref();
  return std::shared_ptr<void>(obj.ptr(), [](void* p) {
    // The last share may be dropped by C++ code that does not hold the lock, and the decrement may
    // run Python finalizers.
    const py::gil_scoped_acquire gil;
    Py_DECREF(static_cast<PyObject*>(p));
  });
}

namespace {

// One element without gradients, or one computed from other nodes, disqualifies the whole matrix.
// The size test is needed because the loop would accept an empty matrix.
bool isParameter(const Matrix& m) {
  if (!m.requires_grad || m.size() == 0) return false;
  for (const Var& v : m) {
    if (!v.requiresGrad() || v.node()->hasParents()) return false;
  }
  return true;
}

std::string typeName(py::handle obj) {
  return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

void valueParameters(py::handle value, ParameterList& list, const std::string& name) {
  if (py::isinstance<Matrix>(value)) {
    auto& m = value.cast<Matrix&>();
    if (isParameter(m)) list.add({name, &m, ParameterKind::Matrix, keepAlive(value)});
  } else if (py::isinstance<Layer>(value)) {
    auto& layer = value.cast<Layer&>();
    if (list.enter(&layer)) {
      const std::size_t first = list.items.size();
      layer.parameters(list, name + ".");
      list.leave(&layer);
      // A designed layer's matrices live in it: the share keeps it for an optimizer.
      for (std::size_t k = first; k < list.items.size(); ++k) {
        // Owners set deeper in the walk are kept; only entries still without one get this layer.
        if (!list.items[k].owner) list.items[k].owner = keepAlive(value);
      }
    }
  } else if (py::isinstance<NeuralNetwork>(value)) {
    // A network inside a layer: its layers by place, each walked as the network walks it.
    const auto& net = value.cast<const NeuralNetwork&>();
    const std::vector<std::shared_ptr<Layer>> layers = net.layers;  // the walk runs Python code
    const std::size_t first = list.items.size();
    for (std::size_t k = 0; k < layers.size(); ++k) {
      // With the name "net", the second layer's parameters start with "net.1.".
      if (list.enter(layers[k].get())) {
        layers[k]->parameters(list, name + "." + std::to_string(k) + ".");
        list.leave(layers[k].get());
      }
    }
    for (std::size_t k = first; k < list.items.size(); ++k) {
      if (!list.items[k].owner) list.items[k].owner = keepAlive(value);
    }
  } else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    // A copy of the items: the walk may run Python code that changes the list.
    const py::tuple items = py::tuple(py::reinterpret_borrow<py::object>(value));
    for (std::size_t k = 0; k < items.size(); ++k) {
      valueParameters(items[k], list, name + "." + std::to_string(k));
    }
  } else if (py::isinstance<py::dict>(value)) {
    const py::list items = py::reinterpret_borrow<py::dict>(value).attr("items")();
    for (const py::handle item : items) {
      const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      // Entries whose key is not a string are skipped, as they have no name to add to the path.
      if (py::isinstance<py::str>(pair[0])) {
        valueParameters(pair[1], list, name + "." + pair[0].cast<std::string>());
      }
    }
  }
}

}  // namespace

py::object pythonSelf(const Layer* layer, const std::type_info& bound) {
  const seam::TypeInfo* type = seam::typeInfoOf(bound);
  // The empty object returned here makes attributeParameters a no-op.
  if (!type) return {};
  // A new reference, or none.
  return py::reinterpret_steal<py::object>(
      seam::registeredInstance(const_cast<Layer*>(layer), type));
}

Matrix callForward(py::handle self, const py::function& forward, const Matrix& input) {
  const py::object out = forward(input);
  if (!py::isinstance<Matrix>(out)) {
    throw py::type_error(typeName(self) + ".forward must return a Matrix, got " + typeName(out) +
                         " (layer " + py::str(self.attr("name")).cast<std::string>() + ")");
  }
  const auto& result = out.cast<const Matrix&>();
  // Only the row count is fixed; the column count is free. For a 32 x 10 input, a 32 x 4 result
  // passes and a 1 x 4 result is refused.
  if (result.rows != input.rows) {
    throw py::value_error(typeName(self) + ".forward must return one row per input row: given " +
                          std::to_string(input.rows) + " x " + std::to_string(input.cols) +
                          ", it returned " + std::to_string(result.rows) + " x " +
                          std::to_string(result.cols) + " (layer " +
                          py::str(self.attr("name")).cast<std::string>() + ")");
  }
  // Returned by value, since `result` refers into a Python object that `out` may be the last to
  // hold.
  return result;
}

void attributeParameters(py::handle self, ParameterList& list, const std::string& prefix) {
  if (!self) return;
  // An object without a __dict__ contributes no parameters instead of raising.
  const py::object dict = py::getattr(self, "__dict__", py::none());
  if (!py::isinstance<py::dict>(dict)) return;
  // A copy of the items, for the same reason as a list's.
  const py::list items = py::reinterpret_borrow<py::dict>(dict).attr("items")();
  for (const py::handle item : py::list(items)) {
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (!py::isinstance<py::str>(pair[0])) continue;
    valueParameters(pair[1], list, prefix + pair[0].cast<std::string>());
  }
}

// The list is temporary, so the names built from the empty prefix are discarded and only the
// matrix pointers matter.
void resetAttributeParameters(py::handle self) {
  ParameterList list;
  attributeParameters(self, list, "");
  for (const Parameter& p : list.items) p.matrix->resetGradAndParents();
}

// Reached when PythonLayer finds no Python override of forward and falls back to its base.
Matrix ModuleLayer::forward(const Matrix&) {
  throw py::type_error("a layer derived from corvalith.Module must define forward(input)");
}

}  // namespace corvalith
