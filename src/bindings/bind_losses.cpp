/*
 * Registers the loss functions on the Python module with their keyword names and default eps
 * values, then checks the module against lossTable().
 */
#include <stdexcept>
#include <string>

#include "bindings/bindings.h"
#include "losses/losses.h"

namespace corvalith {

using namespace pybind11::literals;

void bindLosses(py::module_& m) {
  m.def("MSELoss", &MSELoss, "labels"_a, "preds"_a,
        "Compute the Mean Squared Error (MSE) Loss given a matrix of labels and a matrix of "
        "predictions.");
  m.def("MAELoss", &MAELoss, "labels"_a, "preds"_a,
        "Compute the Mean Absolute Error (MAE) Loss given a matrix of labels and a matrix of "
        "predictions.");
  m.def("BCELoss", &BCELoss, "labels"_a, "preds"_a, "eps"_a = 1e-07,
        "Compute the Binary Cross-Entropy (BCE) Loss given a matrix of labels and a matrix of "
        "predictions.");
  m.def("CrossEntropyLoss", &CrossEntropyLoss, "labels"_a, "preds"_a, "eps"_a = 1e-09,
        "Compute the Cross Entropy Loss given a matrix of labels and a matrix of predictions.");
  m.def("CrossEntropyLossWithLogits", &CrossEntropyLossWithLogits, "labels"_a, "logits"_a,
        "eps"_a = 1e-09,
        "Compute the Cross Entropy with Logits Loss given a matrix of labels and a matrix of "
        "logits.");
  // The list the package reads names exactly what is registered here.
  for (const LossEntry& e : lossTable()) {
    // Throws at the first listed name the module lacks, so a loss added to the table but not
    // registered above stops the binding, instead of failing when Python first calls it. When
    // adding a loss, register it before this loop.
    if (!py::hasattr(m, e.name)) throw std::logic_error(std::string("unbound loss ") + e.name);
  }
}

}  // namespace corvalith
