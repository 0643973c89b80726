#include "matrix/matrix.h"

namespace corvalith {

// Each element-wise function is the Var function of the same name applied slot by slot, through
// the same kernel.
#define CORVALITH_DEFINE(name, Kernel) \
  Matrix Matrix::name() const { return map(ops::Kernel{}); }
#define CORVALITH_DEFINE_ALPHA(name, Kernel) \
  Matrix Matrix::name(double alpha) const { return map(ops::Kernel{alpha}); }
CORVALITH_ELEMENTWISE_KERNELS(CORVALITH_DEFINE, CORVALITH_DEFINE_ALPHA)
#undef CORVALITH_DEFINE
#undef CORVALITH_DEFINE_ALPHA

}  // namespace corvalith
