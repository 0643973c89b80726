// The state of matrices, layers and optimizers as plain numbers and arrays, for the package's
// copies, pickles and checkpoints. Everything is written in place: a parameter node keeps its
// identity, so optimizers and graphs holding it keep working with it.

#include "bindings/companion_state.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "matrix/matrix.h"
#include "nn/activations.h"
#include "optim/optimizer.h"

namespace corvalith {
namespace {

using namespace pybind11::literals;

using Array = py::array_t<double, py::array::c_style>;
using Flags = py::array_t<bool, py::array::c_style>;

// (matrix's own flag, values, gradients, per-element flags, whether any element has a graph
// behind it), the arrays shaped (rows, cols).
py::tuple matrixState(const Matrix& m) {
  const std::vector<py::ssize_t> shape{m.rows, m.cols};
  Array values(shape);
  Array grads(shape);
  Flags flags(shape);
  double* val = values.mutable_data();
  double* grad = grads.mutable_data();
  bool* flag = flags.mutable_data();
  bool graph = false;
  for (const Var& v : m) {
    *val++ = v.getVal();
    *grad++ = v.getGrad();
    *flag++ = v.requiresGrad();
    graph = graph || v.node()->hasParents();
  }
  return py::make_tuple(m.requires_grad, values, grads, flags, graph);
}

void requireShape(const py::array& a, const Matrix& m, const char* what) {
  if (a.ndim() != 2 || a.shape(0) != m.rows || a.shape(1) != m.cols) {
    throw py::value_error(std::string(what) + " must have shape (" + std::to_string(m.rows) + ", " +
                          std::to_string(m.cols) + ")");
  }
}

// Writes into the nodes the matrix holds; every shape is checked before anything is written.
void setMatrixState(Matrix& m, const Array& values, const std::optional<Array>& grads,
                    const std::optional<Flags>& flags) {
  requireShape(values, m, "values");
  if (grads) requireShape(*grads, m, "grads");
  if (flags) requireShape(*flags, m, "flags");
  const double* val = values.data();
  const double* grad = grads ? grads->data() : nullptr;
  const bool* flag = flags ? flags->data() : nullptr;
  for (Var& v : m) {
    v.setVal(*val++);
    if (grad) v.setGrad(*grad++);
    if (flag) v.node()->requires_grad = *flag++;
  }
}

// (value, gradient, flag, whether it has a graph behind it)
py::tuple varState(const Var& v) {
  return py::make_tuple(v.getVal(), v.getGrad(), v.requiresGrad(), v.node()->hasParents());
}

// The constructor arguments of a parameterised activation layer; empty for the others.
py::dict layerHyperparameters(const Layer& layer) {
  py::dict out;
  if (const auto* l = dynamic_cast<const LeakyReLU*>(&layer)) out["alpha"] = l->alpha;
  if (const auto* l = dynamic_cast<const ELU*>(&layer)) out["alpha"] = l->alpha;
  return out;
}

// One named per-parameter state of one collected layer: a vector shaped like each of its
// parameter matrices.
struct Slot {
  const char* name;
  std::vector<std::vector<double>>* values;
};

// Where an optimizer keeps what a copy or a checkpoint must carry.
struct OptimizerFields {
  std::vector<std::pair<const char*, double*>> hyperparameters;  // constructor order
  int32_t* step = nullptr;                                       // the optimizers that count
  std::vector<std::vector<Slot>> layers;                         // per collected layer
};

// Every optimizer keeps its state in the base's uniform form (optimizer.h): named slots per
// collected layer, and the step count where the rule counts steps.
OptimizerFields fieldsOf(Optimizer& opt) {
  OptimizerFields f;
  f.hyperparameters = opt.hyperparameters();
  if (opt.countsSteps()) f.step = &opt.t;
  const std::vector<std::string>& names = opt.slotNames();
  for (LayerState& layer : opt.state) {
    std::vector<Slot> slots;
    for (std::size_t k = 0; k < names.size(); ++k) {
      slots.push_back({names[k].c_str(), &layer.slots[k].values});
    }
    f.layers.push_back(std::move(slots));
  }
  return f;
}

py::dict hyperparameters(Optimizer& opt) {
  py::dict out;
  for (const auto& [name, field] : fieldsOf(opt).hyperparameters) out[name] = *field;
  return out;
}

// Every name is checked before any value is written.
void setHyperparameters(Optimizer& opt, const std::map<std::string, double>& values) {
  const OptimizerFields f = fieldsOf(opt);
  std::vector<std::pair<double*, double>> writes;
  for (const auto& [name, value] : values) {
    double* target = nullptr;
    for (const auto& [known, field] : f.hyperparameters) {
      if (name == known) target = field;
    }
    if (!target) throw py::key_error("no hyperparameter named '" + name + "'");
    writes.emplace_back(target, value);
  }
  for (const auto& [target, value] : writes) *target = value;
}

Array copyOut(const std::vector<double>& v, const Matrix& shape) {
  Array a({static_cast<py::ssize_t>(shape.rows), static_cast<py::ssize_t>(shape.cols)});
  if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(double));
  return a;
}

// (step count or None, one dict per collected layer: slot name -> tuple of arrays, one shaped
// like each of the layer's parameter matrices: a Linear's W, then b), in the order the optimizer
// collected the layers.
py::tuple optimizerSlots(Optimizer& opt) {
  const OptimizerFields f = fieldsOf(opt);
  py::list layers;
  for (std::size_t l = 0; l < opt.parameter_layers.size(); ++l) {
    const std::vector<Parameter>& params = opt.parameter_layers[l].parameters;
    py::dict slots;
    if (l < f.layers.size()) {
      for (const Slot& s : f.layers[l]) {
        py::tuple arrays(params.size());
        for (std::size_t p = 0; p < params.size(); ++p) {
          arrays[p] = copyOut((*s.values)[p], *params[p].matrix);
        }
        slots[s.name] = arrays;
      }
    }
    layers.append(slots);
  }
  py::object step = f.step ? py::object(py::int_(*f.step)) : py::object(py::none());
  return py::make_tuple(step, layers);
}

using SlotArrays = std::map<std::string, std::vector<Array>>;

// Writes what optimizerSlots reads. `slots` may name fewer layers than the optimizer collected:
// the later ones are then dropped, as if the optimizer had been built before they were added.
// Everything is checked before anything is written.
void loadOptimizerSlots(Optimizer& opt, std::optional<int32_t> step,
                        const std::vector<SlotArrays>& slots) {
  const OptimizerFields f = fieldsOf(opt);
  if (slots.size() > opt.parameter_layers.size()) {
    throw py::value_error("state for " + std::to_string(slots.size()) +
                          " layers, but the optimizer updates " +
                          std::to_string(opt.parameter_layers.size()));
  }
  if (step.has_value() != (f.step != nullptr)) {
    throw py::value_error(f.step ? "this optimizer needs a step count"
                                 : "this optimizer keeps no step count");
  }
  // The next optimize() counts one more step, which must still fit.
  if (step && (*step < 0 || *step == std::numeric_limits<int32_t>::max())) {
    throw py::value_error("the step count must be between 0 and 2**31 - 2");
  }
  for (std::size_t l = 0; l < slots.size(); ++l) {
    const std::vector<Slot> none;
    const std::vector<Slot>& expected = l < f.layers.size() ? f.layers[l] : none;
    const std::vector<Parameter>& params = opt.parameter_layers[l].parameters;
    if (slots[l].size() != expected.size()) {
      throw py::value_error("layer " + std::to_string(l) + " needs " +
                            std::to_string(expected.size()) + " slots, got " +
                            std::to_string(slots[l].size()));
    }
    for (const Slot& s : expected) {
      const auto found = slots[l].find(s.name);
      if (found == slots[l].end()) {
        throw py::value_error("layer " + std::to_string(l) + " lacks the slot '" + s.name + "'");
      }
      if (found->second.size() != params.size()) {
        throw py::value_error("the slot '" + std::string(s.name) + "' of layer " +
                              std::to_string(l) + " needs " + std::to_string(params.size()) +
                              " arrays, got " + std::to_string(found->second.size()));
      }
      for (std::size_t p = 0; p < params.size(); ++p) {
        requireShape(found->second[p], *params[p].matrix, s.name);
      }
    }
  }
  for (std::size_t l = 0; l < slots.size(); ++l) {
    if (l >= f.layers.size()) continue;
    for (const Slot& s : f.layers[l]) {
      const std::vector<Array>& arrays = slots[l].at(s.name);
      for (std::size_t p = 0; p < arrays.size(); ++p) {
        std::vector<double>& target = (*s.values)[p];
        if (!target.empty()) {
          std::memcpy(target.data(), arrays[p].data(), target.size() * sizeof(double));
        }
      }
    }
  }
  if (step) *f.step = *step;
  if (slots.size() < opt.state.size()) {
    opt.state.erase(opt.state.begin() + static_cast<std::ptrdiff_t>(slots.size()), opt.state.end());
  }
  opt.parameter_layers.resize(slots.size());
}

}  // namespace

void bindState(py::module_& m) {
  m.def("matrix_state", &matrixState, "matrix"_a,
        "(the matrix's own requires_grad, values, gradients, per-element requires_grad, whether "
        "any element has a graph behind it); the arrays are fresh and shaped (rows, cols).");
  m.def("set_matrix_state", &setMatrixState, "matrix"_a, "values"_a, "grads"_a = py::none(),
        "flags"_a = py::none(),
        "Write values (and gradients and requires_grad flags, when given) into the nodes the "
        "matrix holds, row-major; every shape is checked first.");
  m.def("var_state", &varState, "v"_a,
        "(value, gradient, requires_grad, whether it has a graph behind it)");
  m.def("layer_hyperparameters", &layerHyperparameters, "layer"_a,
        "The constructor arguments of a parameterised activation layer ({'alpha': ...}); empty "
        "for the other layers.");
  m.def(
      "optimizer_network",
      [](const Optimizer& opt) { return py::cast(&opt.model, py::return_value_policy::reference); },
      "optimizer"_a, "The network the optimizer updates (the object it was built with).");
  m.def("hyperparameters", &hyperparameters, "optimizer"_a,
        "The optimizer's hyperparameters by constructor argument name, learning_rate first.");
  m.def("set_hyperparameters", &setHyperparameters, "optimizer"_a, "values"_a,
        "Set hyperparameters by name; every name is checked before anything is written.");
  m.def("optimizer_slots", &optimizerSlots, "optimizer"_a,
        "(step count, or None for an optimizer that keeps none; for every layer the optimizer "
        "updates, in order, a dict of slot name to a tuple of arrays, one shaped like each of "
        "the layer's parameter matrices: a Linear's W, then b).");
  m.def("load_optimizer_slots", &loadOptimizerSlots, "optimizer"_a, "step"_a, "slots"_a,
        "Write what optimizer_slots reads; fewer layers than the optimizer updates drops the "
        "later ones from it. Everything is checked before anything is written.");
}

}  // namespace corvalith
