#include "bindings/companion_layers.h"

#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "bindings/python_layers.h"
#include "nn/neural_network.h"
#include "optim/optimizer.h"

namespace corvalith {

namespace {

using namespace pybind11::literals;

const char* kindName(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::Weight: return "weight";
    case ParameterKind::Bias: return "bias";
    case ParameterKind::Matrix: break;
  }
  return "matrix";
}

// (place in network.layers, name below the layer, kind, the Matrix) for every parameter the
// optimizers update, in their order. A matrix held by a Python object is that object; a
// designed layer's matrix keeps its holder (the network, or the layer an attribute holds)
// alive.
py::list networkParameters(py::object network) {
  const auto& net = network.cast<const NeuralNetwork&>();
  py::list out;
  for (const ParameterGroup& group : collectParameters(net)) {
    for (const Parameter& p : group.parameters) {
      py::handle holder = network;
      py::object matrix;
      if (p.owner) holder = static_cast<PyObject*>(p.owner.get());
      if (p.kind == ParameterKind::Matrix) {
        matrix = py::reinterpret_borrow<py::object>(holder);
      } else {
        matrix = py::cast(p.matrix, py::return_value_policy::reference_internal, holder);
      }
      out.append(py::make_tuple(group.position, p.name, kindName(p.kind), matrix));
    }
  }
  return out;
}

// (place in the network's list, name below the layer, kind) of every parameter the optimizer
// collected, one list per collected layer, in its order.
py::list optimizerParameters(const Optimizer& opt) {
  py::list out;
  for (const ParameterGroup& group : opt.parameter_layers) {
    py::list layer;
    for (const Parameter& p : group.parameters) {
      layer.append(py::make_tuple(group.position, p.name, kindName(p.kind)));
    }
    out.append(layer);
  }
  return out;
}

}  // namespace

void bindLayersCompanion(py::module_& m) {
  py::class_<ModuleLayer, PythonLayer<ModuleLayer>, Layer, std::shared_ptr<ModuleLayer>>(
      m, "_Module",
      "The native side of corvalith.Module: a layer whose forward is written in Python.")
      .def(py::init_alias<std::string>(), "name"_a)
      .def(
          "forward",
          [](ModuleLayer& self, const Matrix& input) { return self.ModuleLayer::forward(input); },
          "input"_a, "Raises: a layer derived from corvalith.Module defines its own forward.")
      .def(
          "resetGrad",
          [](ModuleLayer& self) {
            resetAttributeParameters(pythonSelf(&self, typeid(ModuleLayer)));
          },
          "Set the gradients of every parameter the layer holds to 0.0 and clear their parent "
          "node references.");
  m.def("parameters", &networkParameters, "network"_a,
        "(position in network.layers, name below the layer, kind: 'weight', 'bias' or "
        "'matrix', Matrix) for every parameter the optimizers update, in their order: a "
        "Linear's W and b, and the matrices that layers written in Python hold.");
  m.def("optimizer_parameters", &optimizerParameters, "optimizer"_a,
        "(position in network.layers, name below the layer, kind) of every parameter the "
        "optimizer updates, one list per layer it collected, in order.");
}

}  // namespace corvalith
