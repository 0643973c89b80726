// The exact-order loops (autodiff/kernels.h) run on the widest CPU path the machine has, unless
// CORVALITH_SIMD names another; every path gives the same bits. Which one runs is told here, so
// that a test can set the paths side by side and a benchmark can say what it measured.

#include "bindings/companion_kernels.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstddef>
#include <optional>

#include "autodiff/kernels.h"
#include "autodiff/node.h"
#include "matrix/matrix.h"
#include "optim/rule_kernels.h"

namespace corvalith {
namespace {

using namespace pybind11::literals;

// Adam's loop over nodes run on a matrix's own nodes, as the optimizer runs it on a layer's
// weights: the count it returns shows whether (and how far) that loop ran on this CPU path.
std::size_t adamNodeLoop(Matrix& matrix, py::array_t<double, py::array::c_style> m,
                         py::array_t<double, py::array::c_style> v, double lr, double beta1,
                         double beta2, double epsilon, int step, std::optional<double> decay) {
  const auto n = static_cast<std::size_t>(matrix.rows) * static_cast<std::size_t>(matrix.cols);
  if (static_cast<std::size_t>(m.size()) != n || static_cast<std::size_t>(v.size()) != n) {
    throw py::value_error("m and v need one value per element of the matrix");
  }
  const double factor = decay.value_or(0.0);
  const AdamStep c{lr,
                   beta1,
                   beta2,
                   epsilon,
                   1.0 - std::pow(beta1, step),
                   1.0 - std::pow(beta2, step),
                   decay ? &factor : nullptr};
  // Where a node keeps its value and gradient, as the optimizer's own call reads them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  constexpr std::size_t kValAt = offsetof(Node, val);
  constexpr std::size_t kGradAt = offsetof(Node, grad);
#pragma GCC diagnostic pop
  return adamNodes(c, matrix.begin(), n, kValAt, kGradAt, sizeof(Node), m.mutable_data(),
                   v.mutable_data());
}

}  // namespace

void bindKernels(py::module_& m) {
  m.def(
      "kernel_path", [] { return kernelPath(); },
      "The CPU path the core's vector loops take: \"avx512\", \"avx2\" or \"portable\" (chosen "
      "when the core loads; CORVALITH_SIMD may name one the CPU runs).");
  m.def("adam_node_loop", &adamNodeLoop, "matrix"_a, "m"_a, "v"_a, "lr"_a, "beta1"_a, "beta2"_a,
        "epsilon"_a, "step"_a, "decay"_a = py::none(),
        "Run Adam's loop over nodes on a matrix's nodes in place (m and v its moments, updated "
        "too); returns how many elements it updated from the first (0 on a path without it).");
}

}  // namespace corvalith
