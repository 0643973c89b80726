#include "autodiff/kernels.h"

#include <cstdlib>
#include <cstring>

namespace corvalith {
namespace {

// The bodies are written once and compiled for each target. The build never contracts
// (-ffp-contract=off), so a wider target only changes how many lanes run at once.
#define CORVALITH_ACCUMULATE_BODY \
  for (std::size_t x = 0; x < n; ++x) acc[x] = values[x] * g + acc[x];

// Four doubles side by side; on a target without 256-bit registers the compiler splits them.
typedef double Lanes __attribute__((vector_size(32)));

// Unaligned loads and stores of four doubles (macros: a function passing Lanes by value would
// have a different calling convention with and without AVX).
#define CORVALITH_LOAD(v, p) __builtin_memcpy(&(v), (p), sizeof(Lanes))
#define CORVALITH_STORE(p, v) __builtin_memcpy((p), &(v), sizeof(Lanes))

// The product in blocks of 4 rows by 8 columns whose 32 sums stay in registers while k runs up,
// over panels of B's columns narrow enough to stay in cache from one block of rows to the next.
// B comes packed (packedAt): a block reads one contiguous stream. Every element is still its own
// sum from 0.0 over k ascending. Rows and columns left over at the edges are summed one element
// at a time, in the same order.
#define CORVALITH_PRODUCT_BODY                                                                \
  constexpr std::size_t kRows = 4, kCols = 8, kPanel = 64;                                    \
  /* Element (kk, jj) of B is column[kk * width] (packedAt). */                               \
  auto column = [b, k, m](std::size_t jj, std::size_t& width) {                               \
    const std::size_t g0 = jj / kCols * kCols;                                                \
    width = m - g0 < kCols ? m - g0 : kCols;                                                  \
    return b + g0 * k + (jj - g0);                                                            \
  };                                                                                          \
  for (std::size_t j0 = 0; j0 < m; j0 += kPanel) {                                            \
    const std::size_t j1 = j0 + kPanel < m ? j0 + kPanel : m;                                 \
    std::size_t i = 0;                                                                        \
    for (; i + kRows <= n; i += kRows) {                                                      \
      const double* a0 = a + i * k;                                                           \
      const double* a1 = a0 + k;                                                              \
      const double* a2 = a1 + k;                                                              \
      const double* a3 = a2 + k;                                                              \
      std::size_t j = j0;                                                                     \
      for (; j + kCols <= j1; j += kCols) {                                                   \
        Lanes c00 = {}, c01 = {}, c10 = {}, c11 = {}, c20 = {}, c21 = {}, c30 = {}, c31 = {}; \
        const double* bk = b + j * k;                                                         \
        for (std::size_t kk = 0; kk < k; ++kk, bk += kCols) {                                 \
          Lanes lo, hi;                                                                       \
          CORVALITH_LOAD(lo, bk);                                                             \
          CORVALITH_LOAD(hi, bk + 4);                                                         \
          Lanes s = {a0[kk], a0[kk], a0[kk], a0[kk]};                                         \
          c00 = c00 + s * lo;                                                                 \
          c01 = c01 + s * hi;                                                                 \
          s = Lanes{a1[kk], a1[kk], a1[kk], a1[kk]};                                          \
          c10 = c10 + s * lo;                                                                 \
          c11 = c11 + s * hi;                                                                 \
          s = Lanes{a2[kk], a2[kk], a2[kk], a2[kk]};                                          \
          c20 = c20 + s * lo;                                                                 \
          c21 = c21 + s * hi;                                                                 \
          s = Lanes{a3[kk], a3[kk], a3[kk], a3[kk]};                                          \
          c30 = c30 + s * lo;                                                                 \
          c31 = c31 + s * hi;                                                                 \
        }                                                                                     \
        double* o = out + i * m + j;                                                          \
        CORVALITH_STORE(o, c00);                                                              \
        CORVALITH_STORE(o + 4, c01);                                                          \
        CORVALITH_STORE(o + m, c10);                                                          \
        CORVALITH_STORE(o + m + 4, c11);                                                      \
        CORVALITH_STORE(o + 2 * m, c20);                                                      \
        CORVALITH_STORE(o + 2 * m + 4, c21);                                                  \
        CORVALITH_STORE(o + 3 * m, c30);                                                      \
        CORVALITH_STORE(o + 3 * m + 4, c31);                                                  \
      }                                                                                       \
      for (std::size_t r = i; r < i + kRows; ++r) {                                           \
        for (std::size_t jj = j; jj < j1; ++jj) {                                             \
          std::size_t w;                                                                      \
          const double* bj = column(jj, w);                                                   \
          double sum = 0.0;                                                                   \
          for (std::size_t kk = 0; kk < k; ++kk) sum = sum + a[r * k + kk] * bj[kk * w];      \
          out[r * m + jj] = sum;                                                              \
        }                                                                                     \
      }                                                                                       \
    }                                                                                         \
    for (; i < n; ++i) {                                                                      \
      for (std::size_t jj = j0; jj < j1; ++jj) {                                              \
        std::size_t w;                                                                        \
        const double* bj = column(jj, w);                                                     \
        double sum = 0.0;                                                                     \
        for (std::size_t kk = 0; kk < k; ++kk) sum = sum + a[i * k + kk] * bj[kk * w];        \
        out[i * m + jj] = sum;                                                                \
      }                                                                                       \
    }                                                                                         \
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
