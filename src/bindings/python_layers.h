#pragma once

// Layers whose class is written in Python: a subclass of a bound layer class, or of the
// package's base for layers without built-in parameters (ModuleLayer). Its instance is a
// PythonLayer<Base>, so that a network running it reaches the Python forward, and the matrices
// and layers its attributes hold are its parameters.

#include <memory>
#include <string>
#include <typeinfo>

#include "bindings/bindings.h"
#include "matrix/matrix.h"
#include "nn/layer.h"

namespace corvalith {

// A share that keeps `obj` alive (its deleter takes the interpreter lock); what a Parameter's
// owner holds when a Python object holds the matrix: the object itself is the owner.
std::shared_ptr<void> keepAlive(py::handle obj);

// The Python object of a layer written in Python, or an empty object.
py::object pythonSelf(const Layer* layer, const std::type_info& bound);

// Calls the Python `forward` of `self` and checks what it returns: a Matrix with one row per
// input row. The input goes as a copy of its handles (it shares the nodes), so that a layer
// may keep it.
Matrix callForward(py::handle self, const py::function& forward, const Matrix& input);

// Adds the parameters that the attributes of `self` hold, in the order they were set: a Matrix
// whose elements are leaves that require gradients, a layer (its own parameters, the
// attribute's name before theirs), a network (its layers' parameters, by place), and lists,
// tuples (by index) and dicts (by string key) of these.
void attributeParameters(py::handle self, ParameterList& list, const std::string& prefix);

// Resets the gradients and links of every matrix attributeParameters finds below `self`.
void resetAttributeParameters(py::handle self);

template <class Base>
class PythonLayer : public Base {
 public:
  using Base::Base;

  Matrix forward(const Matrix& input) override {
    const py::gil_scoped_acquire gil;
    const py::function override = py::get_override(static_cast<const Base*>(this), "forward");
    if (!override) return Base::forward(input);
    return callForward(self(), override, input);
  }

  void resetGrad() override {
    const py::gil_scoped_acquire gil;
    const py::function override = py::get_override(static_cast<const Base*>(this), "resetGrad");
    if (override) {
      override();
    } else {
      Base::resetGrad();
    }
    resetAttributeParameters(self());
  }

  void parameters(ParameterList& list, const std::string& prefix) override {
    Base::parameters(list, prefix);
    const py::gil_scoped_acquire gil;
    attributeParameters(self(), list, prefix);
  }

 private:
  py::object self() const { return pythonSelf(this, typeid(Base)); }
};

// The package's base for layers without built-in parameters: forward must come from Python.
class ModuleLayer : public Layer {
 public:
  explicit ModuleLayer(std::string layer_name) {
    name = std::move(layer_name);
    trainable = true;
  }
  Matrix forward(const Matrix& input) override;
  void resetGrad() override {}
};

}  // namespace corvalith
