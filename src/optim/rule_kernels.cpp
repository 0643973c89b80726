// Update rules over many parameters at once, compiled for each CPU path as the product kernels
// are (autodiff/kernels.cpp) and picked the same way: CORVALITH_SIMD=portable forces the plain
// path here too. The rules' divisions and square roots bound these loops, and the divider takes
// eight lanes at a time about as fast as four, so the AVX-512 path has a loop of its own. This unit
// is built with -fno-math-errno so that the square root vectorises; that flag changes no result,
// only whether the library call may set errno.

#include "optim/rule_kernels.h"

#include <cmath>
#include <cstring>

#include "autodiff/kernels.h"

namespace corvalith {
namespace {

// One loop over the block; NEW_VAL is the new value from vals[x] and the step.
#define CORVALITH_ADAM_LOOP(NEW_VAL)                                                         \
  for (std::size_t x = 0; x < n; ++x) {                                                      \
    const double g = grads[x];                                                               \
    const double mk = beta1 * m[x] + keep1 * g;                                              \
    m[x] = mk;                                                                               \
    const double vk = beta2 * v[x] + (keep2 * g) * g;                                        \
    v[x] = vk;                                                                               \
    const double step = ((mk / correction1) * lr) / (std::sqrt(vk / correction2) + epsilon); \
    vals[x] = NEW_VAL;                                                                       \
  }

// With and without the decay, each its own loop, so that neither tests it per parameter.
#define CORVALITH_ADAM_BODY                                              \
  const double lr = c.lr, beta1 = c.beta1, beta2 = c.beta2;              \
  const double keep1 = 1.0 - beta1, keep2 = 1.0 - beta2;                 \
  const double correction1 = c.correction1, correction2 = c.correction2; \
  const double epsilon = c.epsilon;                                      \
  if (c.decay != nullptr) {                                              \
    const double shrink = lr * *c.decay;                                 \
    CORVALITH_ADAM_LOOP((vals[x] - shrink * vals[x]) - step)             \
  } else {                                                               \
    CORVALITH_ADAM_LOOP(vals[x] - step)                                  \
  }

void adamPortable(const AdamStep& c, double* __restrict vals, const double* __restrict grads,
                  double* __restrict m, double* __restrict v, std::size_t n){CORVALITH_ADAM_BODY}
#if defined(__x86_64__) && defined(__GNUC__)
#define CORVALITH_HAVE_AVX2 1
__attribute__((target("avx2"))) void adamAvx2(const AdamStep& c, double* __restrict vals,
                                              const double* __restrict grads, double* __restrict m,
                                              double* __restrict v, std::size_t n) {
  CORVALITH_ADAM_BODY
}
__attribute__((target("avx512f,prefer-vector-width=512"))) void adamAvx512(
    const AdamStep& c, double* __restrict vals, const double* __restrict grads,
    double* __restrict m, double* __restrict v, std::size_t n) {
  CORVALITH_ADAM_BODY
}
#endif

}  // namespace

void adamSteps(const AdamStep& c, double* vals, const double* grads, double* m, double* v,
               std::size_t n) {
#ifdef CORVALITH_HAVE_AVX2
  static const bool avx512 = std::strcmp(kernelPath(), "avx512") == 0;
  static const bool avx2 = std::strcmp(kernelPath(), "avx2") == 0;
  if (avx512) {
    adamAvx512(c, vals, grads, m, v, n);
    return;
  }
  if (avx2) {
    adamAvx2(c, vals, grads, m, v, n);
    return;
  }
#endif
  adamPortable(c, vals, grads, m, v, n);
}

}  // namespace corvalith
