/*
 * Registers the neural-network classes with Python: the abstract layer base, the linear layer, the
 * activations and the network that runs layers in sequence. bindLayers has to register Layer
 * before the classes that name it as their base, and bindNetwork follows because its signatures
 * mention Layer. Layers are held by std::shared_ptr throughout, so a Python variable and a network
 * can own the same layer together. The stl.h header converts between Python lists and the
 * std::vector of layers that the network's constructor takes.
 */
#include <pybind11/stl.h>

#include <string>

#include "bindings/bindings.h"
#include "bindings/python_layers.h"
#include "nn/activations.h"
#include "nn/layer.h"
#include "nn/neural_network.h"

namespace corvalith {

namespace {

using namespace pybind11::literals;

// `extra` names the constructor's arguments (alpha for the parameterised activations).
// Each layer class can be derived from in Python (PythonLayer is the instance such a subclass
// makes); the bound forward runs the class's own, so that super().forward() in an override does.
template <class L, class Init, class... Extra>
void bindActivation(py::module_& m, const char* name, Init init, const char* init_doc,
                    const char* forward_doc, Extra... extra) {
  // The pack is expanded between the constructor and its docstring: for ReLU it is empty, for
  // LeakyReLU it holds the single argument name alpha. The qualified call L::forward skips virtual
  // dispatch; a plain self.forward(input) could land back in the Python override that called
  // super().forward() and recurse without end.
  py::class_<L, PythonLayer<L>, Layer, std::shared_ptr<L>>(m, name)
      .def(init, extra..., init_doc)
      .def(
          "forward", [](L& self, const Matrix& input) { return self.L::forward(input); }, "input"_a,
          forward_doc);
}

// Layer has no constructor. Calling it fails as for any bound class without one; a class
// derived from it in Python is told which base to take instead.
int layerInit(PyObject* self, PyObject*, PyObject*) {
  // The name is taken from the type of self, not from Layer, so a class Foo defined in module app
  // yields "app.Foo: No constructor defined!".
  std::string message =
      py::str(py::type::handle_of(self).attr("__module__")).cast<std::string>() + "." +
      py::str(py::type::handle_of(self).attr("__qualname__")).cast<std::string>() +
      ": No constructor defined!";
  if (seam::madeInPython(self)) {
    message +=
        " Layer is the interface of every layer and cannot be built; derive a layer of your "
        "own from corvalith.Module (a layer without built-in parameters), from Linear or from "
        "an activation layer, and call super().__init__(...) in its __init__.";
  }
  // An init slot reports failure in two parts, a pending exception and a return of -1; Python
  // raises SystemError if -1 comes back with no exception set.
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return -1;
}

// pybind11 runs this callback while it builds the type, after filling in its own init slot, so
// layerInit replaces that one. Python subclasses without an __init__ inherit the slot, which is
// how layerInit comes to see a self that is not a plain Layer.
const py::custom_type_setup kLayerInit([](PyHeapTypeObject* heap_type) {
  heap_type->ht_type.tp_init = layerInit;
});

}  // namespace

void bindLayers(py::module_& m) {
  py::class_<Layer, std::shared_ptr<Layer>>(
      m, "Layer", "\nBase class for all layers that can be added to a Neural Network.\n",
      kLayerInit)
      .def_readonly("name", &Layer::name, "Name of the current layer.")
      .def_readonly("trainable", &Layer::trainable, "Is the current layer trainable.");

  // With the default, Linear(4, 2) means Linear(4, 2, "kaiming"). pybind11 builds a plain Linear
  // for a direct call and a PythonLayer<Linear> when the object's class was derived in Python.
  // Both forward and resetGrad use qualified calls, so super() reaches Linear's own code from an
  // override.
  py::class_<Linear, PythonLayer<Linear>, Layer, std::shared_ptr<Linear>>(
      m, "Linear", "\nFully-connected Linear layer that can be added to a Neural Network.\n")
      .def(py::init<int32_t, int32_t, const std::string&>(), "in_dim"_a, "out_dim"_a,
           "init"_a = "kaiming",
           "Intitialize the weight matrix and bias vector of the current Linear layer with an "
           "initialization method for use in a Neural Network.")
      .def(
          "forward", [](Linear& self, const Matrix& input) { return self.Linear::forward(input); },
          "input"_a, "Perform a single forward pass through the current Linear layer.")
      .def(
          "resetGrad", [](Linear& self) { self.Linear::resetGrad(); },
          "Set all gradients in the weight matrix and bias vector to 0.0 and clear any parent "
          "node references.")
      .def_readonly("W", &Linear::W, "Weight matrix.")
      .def_readonly("b", &Linear::b, "Bias vector.");

  bindActivation<ReLU>(m, "ReLU", py::init<>(),
                       "Initialize the ReLU activation function for use in a Neural Network.",
                       "Perform a single forward pass through the ReLU activation function.");
  // The argument name is passed last because it fills the trailing pack. It carries no default, so
  // LeakyReLU(0.01) and LeakyReLU(alpha=0.01) work while LeakyReLU() raises TypeError.
  bindActivation<LeakyReLU>(
      m, "LeakyReLU", py::init<double>(),
      "Initialize the Leaky ReLU activation function for use in a Neural Network.",
      "Perform a single forward pass through the Leaky ReLU activation function.", "alpha"_a);
  bindActivation<Sigmoid>(m, "Sigmoid", py::init<>(),
                          "Initialize the Sigmoid activation function for use in a Neural Network.",
                          "Perform a single forward pass through the Sigmoid activation function.");
  bindActivation<Tanh>(m, "Tanh", py::init<>(),
                       "Initialize the Tanh activation function for use in a Neural Network.",
                       "Perform a single forward pass through the Tanh activation function.");
  bindActivation<SiLU>(m, "SiLU", py::init<>(),
                       "Initialize the SiLU activation function for use in a Neural Network.",
                       "Perform a single forward pass through the SiLU activation function.");
  bindActivation<ELU>(m, "ELU", py::init<double>(),
                      "Initialize the ELU activation function for use in a Neural Network.",
                      "Perform a single forward pass through the ELU activation function.",
                      "alpha"_a);
  bindActivation<Softmax>(m, "Softmax", py::init<>(),
                          "Initialize the Softmax activation function for use in a Neural Network.",
                          "Perform a single forward pass through the Softmax activation function.");
}

void bindNetwork(py::module_& m) {
  // An empty layer is refused as a wrong argument type.
  py::register_exception_translator([](std::exception_ptr p) {
    // Only MissingLayerError is caught. Anything else leaves through the rethrow, which is how
    // pybind11 knows to try the next translator; a catch-all here would cut off the others.
    try {
      if (p) std::rethrow_exception(p);
    } catch (const MissingLayerError& e) {
      py::set_error(PyExc_TypeError, e.what());
    }
  });

  // The constructor receives a new vector converted from the Python list, so appending to that
  // list later does not add a layer; addLayer does. The pointers in the vector still refer to the
  // same layer objects the caller holds.
  py::class_<NeuralNetwork>(m, "NeuralNetwork",
                            "\nA simple feed-forward neural network built from Matrix layers.\n")
      .def(py::init<std::vector<std::shared_ptr<Layer>>>(), "layers"_a,
           "Initialize the Neural Network with a list of Layers.")
      .def("getLayers", &NeuralNetwork::getLayers)
      .def_property_readonly("layers", &NeuralNetwork::getLayers,
                             "Neural network layers to use in the forward pass and to optimize.")
      .def("addLayer", &NeuralNetwork::addLayer, "layer"_a,
           "Add a layer to the end of the Neural Network.")
      .def("forward", &NeuralNetwork::forward, "input"_a,
           "Perform a forward pass through the entire Neural Network, through each Layer.")
      .def("getNetworkArchitecture", &NeuralNetwork::getNetworkArchitecture,
           "Get the full architecture of the Neural Network with each Layer specified.")
      .def("saveWeights", &NeuralNetwork::saveWeights, "path"_a,
           "Save the weight matrices and bias vectors of every Linear layer in the Neural "
           "Network to a .bin file.")
      .def("loadWeights", &NeuralNetwork::loadWeights, "path"_a,
           "Load the weight matrices and bias vectors of every Linear layer into the Neural "
           "Network from a .bin file.")
      .def("__repr__", &NeuralNetwork::toString);
}

}  // namespace corvalith
