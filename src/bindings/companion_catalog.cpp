// The losses and optimizers as the core lists them once, for the package's short names.

#include "bindings/companion_catalog.h"

#include <pybind11/stl.h>

#include <string>
#include <tuple>
#include <vector>

#include "losses/losses.h"
#include "optim/optimizer.h"

namespace corvalith {

void bindCatalog(py::module_& m) {
  // Each call builds a new list, so Python code may change the result without touching the core's
  // table.
  m.def(
      "losses",
      [] {
        std::vector<std::tuple<std::string, std::string, bool>> out;
        // The argument order fixes the tuple's layout, which callers unpack by position.
        for (const LossEntry& e : lossTable()) out.emplace_back(e.key, e.name, e.class_indices);
        return out;
      },
      "Every loss, in registration order: (short name, name in _corvalith, whether its labels "
      "are class indices).");
  m.def(
      "optimizers",
      [] {
        // The stl conversions turn this into a list of tuples whose third item is itself a list of
        // strings, one per state slot.
        std::vector<std::tuple<std::string, std::string, std::vector<std::string>, bool>> out;
        for (const OptimizerEntry& e : optimizerTable()) {
          out.emplace_back(e.key, e.name, e.slots, e.counts_steps);
        }
        return out;
      },
      "Every optimizer, in registration order: (short name, name in _corvalith, names of its "
      "per-parameter state slots, whether it counts steps).");
}

}  // namespace corvalith
