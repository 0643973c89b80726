// The exact-order loops (autodiff/kernels.h) run on the widest CPU path the machine has, unless
// CORVALITH_SIMD names another; every path gives the same bits. Which one runs is told here, so
// that a test can set the paths side by side and a benchmark can say what it measured.

#include "bindings/companion_kernels.h"

#include "autodiff/kernels.h"

namespace corvalith {

void bindKernels(py::module_& m) {
  m.def(
      "kernel_path", [] { return kernelPath(); },
      "The CPU path the core's vector loops take: \"avx512\", \"avx2\" or \"portable\" (chosen "
      "when the core loads; CORVALITH_SIMD may name one the CPU runs).");
}

}  // namespace corvalith
