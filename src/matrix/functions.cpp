#include "matrix/matrix.h"

namespace corvalith {

// Each element-wise function is the Var function of the same name applied slot by slot.
#define CORVALITH_DEFINE(name, ...)                    \
  Matrix Matrix::name() const {                        \
    return map([](const Var& v) { return v.name(); }); \
  }
#define CORVALITH_DEFINE_ALPHA(name, ...)                        \
  Matrix Matrix::name(double alpha) const {                      \
    return map([alpha](const Var& v) { return v.name(alpha); }); \
  }
CORVALITH_ELEMENTWISE_FUNCTIONS(CORVALITH_DEFINE, CORVALITH_DEFINE_ALPHA)
#undef CORVALITH_DEFINE
#undef CORVALITH_DEFINE_ALPHA

}  // namespace corvalith
