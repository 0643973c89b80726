#include "autodiff/kernels.h"

#include <cstdlib>
#include <cstring>

namespace corvalith {
namespace {

// The bodies are written once and compiled for each target. The build never contracts
// (-ffp-contract=off), so a wider target only changes how many lanes run at once.
#define CORVALITH_ACCUMULATE_BODY \
  for (std::size_t x = 0; x < n; ++x) acc[x] = values[x] * g + acc[x];

#define CORVALITH_PRODUCT_BODY                                         \
  for (std::size_t i = 0; i < n; ++i) {                                \
    double* row = out + i * m;                                         \
    for (std::size_t j = 0; j < m; ++j) row[j] = 0.0;                  \
    const double* ai = a + i * k;                                      \
    for (std::size_t kk = 0; kk < k; ++kk) {                           \
      const double s = ai[kk];                                         \
      const double* bk = b + kk * m;                                   \
      for (std::size_t j = 0; j < m; ++j) row[j] = row[j] + s * bk[j]; \
    }                                                                  \
  }

void accumulatePortable(double* acc, const double* values, double g, std::size_t n) {
  CORVALITH_ACCUMULATE_BODY
}

void productPortable(const double* a, const double* b, std::size_t n, std::size_t k, std::size_t m,
                     double* out){CORVALITH_PRODUCT_BODY}
#if defined(__x86_64__) && defined(__GNUC__)
#define CORVALITH_HAVE_AVX2 1
__attribute__((target("avx2"))) void accumulateAvx2(double* acc, const double* values, double g,
                                                    std::size_t n) {
  CORVALITH_ACCUMULATE_BODY
}

__attribute__((target("avx2"))) void productAvx2(const double* a, const double* b, std::size_t n,
                                                 std::size_t k, std::size_t m, double* out) {
  CORVALITH_PRODUCT_BODY
}
#endif

struct Kernels {
  void (*accumulate)(double*, const double*, double, std::size_t);
  void (*product)(const double*, const double*, std::size_t, std::size_t, std::size_t, double*);
  const char* path;
};

Kernels pick() {
  const char* forced = std::getenv("CORVALITH_SIMD");
  const bool portable = forced != nullptr && std::strcmp(forced, "portable") == 0;
#ifdef CORVALITH_HAVE_AVX2
  if (!portable && __builtin_cpu_supports("avx2")) return {accumulateAvx2, productAvx2, "avx2"};
#else
  (void)portable;
#endif
  return {accumulatePortable, productPortable, "portable"};
}

const Kernels& kernels() {
  static const Kernels k = pick();
  return k;
}

}  // namespace

void accumulateScaled(double* acc, const double* values, double g, std::size_t n) {
  kernels().accumulate(acc, values, g, n);
}

void productValues(const double* a, const double* b, std::size_t n, std::size_t k, std::size_t m,
                   double* out) {
  kernels().product(a, b, n, k, m, out);
}

const char* kernelPath() { return kernels().path; }

}  // namespace corvalith
