#include <stdexcept>
#include <string>

#include "bindings/bindings.h"
#include "optim/optimizer.h"

namespace corvalith {

namespace {

using namespace pybind11::literals;

constexpr const char* kResetDoc =
    "Set all gradients for every layer's weight matrix and bias vector to 0.0 and clear any "
    "parent node references.";

// The network an optimizer keeps alive is held in pybind11's keep-alive list, which the cycle
// collector cannot see: a network subclass holding its own optimizer would never be freed.
// Reporting that reference makes such a cycle collectable; clearing is left to the objects
// that hold the other side of the cycle (the subclass's __dict__), so an optimizer never
// outlives its network.
int traverseKeptAlive(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return seam::visitPatients(self, visit, arg);
}

const py::custom_type_setup kCollectable([](PyHeapTypeObject* heap_type) {
  heap_type->ht_type.tp_flags |= Py_TPFLAGS_HAVE_GC;
  heap_type->ht_type.tp_traverse = traverseKeptAlive;
});

// Each optimizer keeps its network (argument 3, after self and learning_rate) alive.
template <class O, class... Ctor, class... Args>
void bindOptimizer(py::module_& m, const char* name, const char* class_doc, const char* init_doc,
                   const char* optimize_doc, Args... args) {
  py::class_<O, Optimizer>(m, name, class_doc, kCollectable)
      .def(py::init<double, NeuralNetwork&, Ctor...>(), "learning_rate"_a, "model"_a, args...,
           py::keep_alive<1, 3>(), init_doc)
      .def("optimize", py::method_adaptor<O>(&O::optimize), optimize_doc)
      .def("resetGrad", &O::resetGrad, kResetDoc);
}

std::string optimizeDoc(const char* algorithm) {
  return std::string(
             "Optimize the weight matrices and bias vectors of every layer in a Neural "
             "Network using the ") +
         algorithm + " algorithm once gradients have been accumulated through backpropagation.";
}

}  // namespace

void bindOptimizers(py::module_& m) {
  py::class_<Optimizer>(m, "Optimizer", "\nBase class for all optimizers for a Neural Network.\n")
      .def("optimize", &Optimizer::optimize,
           "Optimize the weight matrices and bias vectors of every layer in a Neural Network "
           "once gradients have been accumulated through backpropagation.")
      .def("resetGrad", &Optimizer::resetGrad, kResetDoc);

  // Docstrings must outlive registration: pybind11 keeps the pointers.
  static const std::string gd = optimizeDoc("Gradient Descent");
  static const std::string sgd = optimizeDoc("Stochastic Gradient Descent (SGD)");
  static const std::string adagrad = optimizeDoc("Adagrad");
  static const std::string rmsprop = optimizeDoc("RMSProp");
  static const std::string adam = optimizeDoc("Adam");
  static const std::string adamw = optimizeDoc("AdamW");

  bindOptimizer<GradientDescentOptimizer>(
      m, "GradientDescentOptimizer",
      "\nGradient descent optimizer for a Neural Network to update weight matrices and bias "
      "vectors.\n",
      "Intiialize the Gradient Descent optimizer with a learning rate and the Neural Network "
      "model to optimize.",
      gd.c_str());
  bindOptimizer<SGDOptimizer, double, double>(
      m, "SGDOptimizer",
      "\nStochastic gradient descent (SGD) optimizer with momentum/weight decay.\n",
      "Intiialize the Stochastic Gradient Descent (SGD) optimizer with a learning rate, the "
      "Neural Network model to optimize, momentum, and weight decay.",
      sgd.c_str(), "momentum"_a = 0.0, "weight_decay"_a = 0.0);
  bindOptimizer<AdagradOptimizer, double>(
      m, "AdagradOptimizer", "\nAdagrad optimizer for a Neural Network.\n",
      "Initialize the Adagrad optimizer with a learning rate, the Neural Network model to "
      "optimize, and epsilon.",
      adagrad.c_str(), "epsilon"_a = 1e-08);
  bindOptimizer<RMSPropOptimizer, double, double>(
      m, "RMSPropOptimizer", "\nRMSProp optimizer for a Neural Network.\n",
      "Initialize the RMSProp optimizer with a learning rate, the Neural Network model to "
      "optimize, decay rate, and epsilon.",
      rmsprop.c_str(), "decay_rate"_a = 0.9, "epsilon"_a = 1e-08);
  bindOptimizer<AdamOptimizer, double, double, double>(
      m, "AdamOptimizer", "\nAdam optimizer for a Neural Network.\n",
      "Initialize the Adam optimizer with a learning rate, the Neural Network model to "
      "optimize, beta1, beta2, and epsilon.",
      adam.c_str(), "beta1"_a = 0.9, "beta2"_a = 0.999, "epsilon"_a = 1e-08);
  bindOptimizer<AdamWOptimizer, double, double, double, double>(
      m, "AdamWOptimizer", "\nAdamW optimizer for a Neural Network.\n",
      "Initialize the AdamW optimizer with a learning rate, the Neural Network model to "
      "optimize, beta1, beta2, epsilon, and weight decay.",
      adamw.c_str(), "beta1"_a = 0.9, "beta2"_a = 0.999, "epsilon"_a = 1e-08,
      "weight_decay"_a = 0.0);
  // The list the package reads names exactly what is registered here.
  for (const OptimizerEntry& e : optimizerTable()) {
    if (!py::hasattr(m, e.name)) throw std::logic_error(std::string("unbound optimizer ") + e.name);
  }
}

}  // namespace corvalith
