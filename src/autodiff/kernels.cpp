#include "autodiff/kernels.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "autodiff/compiler.h"

#ifdef CORVALITH_X86_PATHS
#include <immintrin.h>
#endif

namespace corvalith {
namespace {

// The bodies are written once and compiled for each target. The build never contracts
// (-ffp-contract=off), so a wider target only changes how many lanes run at once.
#define CORVALITH_ACCUMULATE_BODY \
  for (std::size_t x = 0; x < n; ++x) acc[x] = values[x] * g + acc[x];

#define CORVALITH_RUNS_BODY                                                   \
  constexpr std::size_t kBand = 32;                                           \
  for (std::size_t k0 = 0; k0 < stride; k0 += kBand) {                        \
    const std::size_t k1 = k0 + kBand < stride ? k0 + kBand : stride;         \
    for (std::size_t t = 0; t < count; ++t) {                                 \
      const ScaledRun& run = runs[t];                                         \
      const std::size_t low = static_cast<std::size_t>(run.low);              \
      const std::size_t high = static_cast<std::size_t>(run.high) + 1;        \
      const std::size_t lo = low > k0 ? low : k0, hi = high < k1 ? high : k1; \
      double* a = acc + run_lines[t] * stride;                                \
      const double* v = run.values;                                           \
      const double g = run.g;                                                 \
      for (std::size_t x = lo; x < hi; ++x) a[x] = v[x] * g + a[x];           \
    }                                                                         \
  }

// Eight, four and two doubles side by side; on a target without registers that wide the
// compiler splits them.
typedef double Lanes8 CORVALITH_VECTOR_BYTES(64);
typedef double Lanes CORVALITH_VECTOR_BYTES(32);
typedef double Lanes2 CORVALITH_VECTOR_BYTES(16);

// Unaligned loads and stores of a vector (macros: a function passing vectors by value would
// have a different calling convention with and without AVX).
#define CORVALITH_LOAD(v, p) CORVALITH_MEMCPY(&(v), (p), sizeof(v))
#define CORVALITH_STORE(p, v) CORVALITH_MEMCPY((p), &(v), sizeof(v))
// Eight vectors of W lanes: v0 ... v7 from or to p[0] ... p[8 * W - 1].
#define CORVALITH_LOAD8(v, p, W)       \
  CORVALITH_LOAD(v##0, (p));           \
  CORVALITH_LOAD(v##1, (p) + (W));     \
  CORVALITH_LOAD(v##2, (p) + 2 * (W)); \
  CORVALITH_LOAD(v##3, (p) + 3 * (W)); \
  CORVALITH_LOAD(v##4, (p) + 4 * (W)); \
  CORVALITH_LOAD(v##5, (p) + 5 * (W)); \
  CORVALITH_LOAD(v##6, (p) + 6 * (W)); \
  CORVALITH_LOAD(v##7, (p) + 7 * (W))
#define CORVALITH_STORE8(p, v, W)       \
  CORVALITH_STORE((p), v##0);           \
  CORVALITH_STORE((p) + (W), v##1);     \
  CORVALITH_STORE((p) + 2 * (W), v##2); \
  CORVALITH_STORE((p) + 3 * (W), v##3); \
  CORVALITH_STORE((p) + 4 * (W), v##4); \
  CORVALITH_STORE((p) + 5 * (W), v##5); \
  CORVALITH_STORE((p) + 6 * (W), v##6); \
  CORVALITH_STORE((p) + 7 * (W), v##7)

// The runs of each line in their order (`runs[starts[line]]` up to `runs[starts[line + 1]]`),
// over columns k_begin to k_end of every line, in bands: the band's sums stay in registers while
// every run of the line adds to it, and the values the runs read for the band stay in cache from
// one line to the next. A run that covers only part of a band is added one element at a time, in
// its place. The widest bands the target's vectors allow come first; narrower ones then take what
// is left (each at most once), and the last few columns are summed one at a time.
//
// One width of band: bands of 8 * W columns from column k0 on while whole ones fit, each band's
// sums held in eight vectors of type V (W lanes each).
#define CORVALITH_LINES_BANDS(V, W)                                       \
  for (; k0 + 8 * (W) <= k_end; k0 += 8 * (W)) {                          \
    const std::size_t k1 = k0 + 8 * (W);                                  \
    for (std::size_t line = 0; line < lines; ++line) {                    \
      const ScaledRun* first = runs + starts[line];                       \
      const ScaledRun* last = runs + starts[line + 1];                    \
      if (first == last || !keep(line)) continue;                         \
      double* a = acc + line * stride + k0;                               \
      V s0, s1, s2, s3, s4, s5, s6, s7;                                   \
      CORVALITH_LOAD8(s, a, W);                                           \
      for (const ScaledRun* t = first; t != last; ++t) {                  \
        const ScaledRun& run = *t;                                        \
        const std::size_t low = static_cast<std::size_t>(run.low);        \
        const std::size_t high = static_cast<std::size_t>(run.high) + 1;  \
        if (high <= k0 || low >= k1) continue;                            \
        const double* v = run.values + k0;                                \
        if (low <= k0 && high >= k1) {                                    \
          const double g = run.g;                                         \
          V v0, v1, v2, v3, v4, v5, v6, v7;                               \
          CORVALITH_LOAD8(v, v, W);                                       \
          s0 = v0 * g + s0;                                               \
          s1 = v1 * g + s1;                                               \
          s2 = v2 * g + s2;                                               \
          s3 = v3 * g + s3;                                               \
          s4 = v4 * g + s4;                                               \
          s5 = v5 * g + s5;                                               \
          s6 = v6 * g + s6;                                               \
          s7 = v7 * g + s7;                                               \
          continue;                                                       \
        }                                                                 \
        CORVALITH_STORE8(a, s, W);                                        \
        const std::size_t lo = (low > k0 ? low : k0) - k0;                \
        const std::size_t hi = (high < k1 ? high : k1) - k0;              \
        for (std::size_t x = lo; x < hi; ++x) a[x] = v[x] * run.g + a[x]; \
        CORVALITH_LOAD8(s, a, W);                                         \
      }                                                                   \
      CORVALITH_STORE8(a, s, W);                                          \
    }                                                                     \
  }

// The lines `keep(line)` is true for, from column k0 on: the bands the arguments name, then the
// columns after the last band one at a time.
#define CORVALITH_LINES_BODY(...)                                                                \
  __VA_ARGS__                                                                                    \
  for (std::size_t line = 0; line < lines; ++line) {                                             \
    if (!keep(line)) continue;                                                                   \
    const ScaledRun* first = runs + starts[line];                                                \
    const ScaledRun* last = runs + starts[line + 1];                                             \
    double* a = acc + line * stride;                                                             \
    for (std::size_t x = k0; x < k_end; ++x) {                                                   \
      double sum = a[x];                                                                         \
      for (const ScaledRun* t = first; t != last; ++t) {                                         \
        const ScaledRun& run = *t;                                                               \
        if (static_cast<std::size_t>(run.low) <= x && x <= static_cast<std::size_t>(run.high)) { \
          sum = run.values[x] * run.g + sum;                                                     \
        }                                                                                        \
      }                                                                                          \
      a[x] = sum;                                                                                \
    }                                                                                            \
  }

// Four neighbouring lines from `first` on that receive the same values in the same order
// (groupLines), over NV vectors of type V (W lanes each) from column k0: the band's sums of the
// four lines stay in registers, and each value is read once for all four.
#define CORVALITH_FOUR_LINES_BODY(V, W, NV)                                                       \
  const std::size_t count = starts[first + 1] - starts[first];                                    \
  const ScaledRun* r[4];                                                                          \
  V s[4][NV];                                                                                     \
  CORVALITH_UNROLL(4) for (std::size_t l = 0; l < 4; ++l) {                                       \
    r[l] = runs + starts[first + l];                                                              \
    double* a = acc + (first + l) * stride + k0;                                                  \
    CORVALITH_UNROLL(4)                                                                           \
    for (std::size_t q = 0; q < (NV); ++q) CORVALITH_LOAD(s[l][q], a + (W) * q);                  \
  }                                                                                               \
  for (std::size_t t = 0; t < count; ++t) {                                                       \
    const double* v = r[0][t].values + k0;                                                        \
    V x[NV];                                                                                      \
    CORVALITH_UNROLL(4) for (std::size_t q = 0; q < (NV); ++q) CORVALITH_LOAD(x[q], v + (W) * q); \
    CORVALITH_UNROLL(4) for (std::size_t l = 0; l < 4; ++l) {                                     \
      const double g = r[l][t].g;                                                                 \
      CORVALITH_UNROLL(4) for (std::size_t q = 0; q < (NV); ++q) s[l][q] = x[q] * g + s[l][q];    \
    }                                                                                             \
  }                                                                                               \
  CORVALITH_UNROLL(4) for (std::size_t l = 0; l < 4; ++l) {                                       \
    double* a = acc + (first + l) * stride + k0;                                                  \
    CORVALITH_UNROLL(4)                                                                           \
    for (std::size_t q = 0; q < (NV); ++q) CORVALITH_STORE(a + (W) * q, s[l][q]);                 \
  }

// The groups of four lines `grouped` marks, FOUR taking each group over a band of BAND columns;
// then the groups' last columns (the bands TAIL names, then one at a time), and every other line
// (the bands the other arguments name, then one at a time).
#define CORVALITH_GROUPED_LINES_BODY(FOUR, BAND, TAIL, ...)                       \
  std::size_t k0 = k_begin;                                                       \
  for (; k0 + (BAND) <= k_end; k0 += (BAND)) {                                    \
    for (std::size_t line = 0; line < lines; ++line) {                            \
      if (grouped[line] == 1) FOUR(acc, stride, line, runs, starts, k0);          \
    }                                                                             \
  }                                                                               \
  {                                                                               \
    const auto keep = [grouped](std::size_t line) { return grouped[line] != 0; }; \
    CORVALITH_LINES_BODY(TAIL)                                                    \
  }                                                                               \
  k0 = k_begin;                                                                   \
  const auto keep = [grouped](std::size_t line) { return grouped[line] == 0; };   \
  CORVALITH_LINES_BODY(__VA_ARGS__)

// Bands of 16 and 8 columns: two and one double per vector.
#define CORVALITH_LINES_BANDS_16   \
  CORVALITH_LINES_BANDS(Lanes2, 2) \
  CORVALITH_LINES_BANDS(double, 1)

// The AVX2 product in blocks of 4 rows by 8 columns whose 32 sums stay in registers while k runs
// up, over panels of B's columns narrow enough to stay in cache from one block of rows to the next.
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
  /* An element at the edges, summed on its own. */                                           \
  auto alone = [a, k, m, out, &column](std::size_t r, std::size_t jj) {                       \
    std::size_t w;                                                                            \
    const double* bj = column(jj, w);                                                         \
    double sum = 0.0;                                                                         \
    for (std::size_t kk = 0; kk < k; ++kk) sum = sum + a[r * k + kk] * bj[kk * w];            \
    out[r * m + jj] = sum;                                                                    \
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
        for (std::size_t jj = j; jj < j1; ++jj) alone(r, jj);                                 \
      }                                                                                       \
    }                                                                                         \
    for (; i < n; ++i) {                                                                      \
      for (std::size_t jj = j0; jj < j1; ++jj) alone(i, jj);                                  \
    }                                                                                         \
  }

void accumulatePortable(double* acc, const double* values, double g, std::size_t n) {
  CORVALITH_ACCUMULATE_BODY
}

void runsPortable(double* acc, std::size_t stride, const ScaledRun* runs, const uint32_t* run_lines,
                  std::size_t count) {
  CORVALITH_RUNS_BODY
}

void linesPortable(double* acc, std::size_t stride, std::size_t lines, const ScaledRun* runs,
                   const uint32_t* starts, const uint8_t*, std::size_t k_begin, std::size_t k_end) {
  const auto keep = [](std::size_t) { return true; };
  std::size_t k0 = k_begin;
  CORVALITH_LINES_BODY(CORVALITH_LINES_BANDS_16)
}

// R rows of the product by one group of 8 packed columns of B, four two-lane vectors of sums per
// row: as many as the plain x86-64 registers (sixteen of two doubles) hold with B's row and the
// broadcast beside them.
template <std::size_t R>
inline void rowsPortable(const double* a, std::size_t k, const double* bk, double* o,
                         std::size_t m) {
  Lanes2 c[R][4];
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t q = 0; q < 4; ++q) c[r][q] = Lanes2{};
  }
  for (std::size_t kk = 0; kk < k; ++kk, bk += 8) {
    Lanes2 bv[4];
    for (std::size_t q = 0; q < 4; ++q) CORVALITH_LOAD(bv[q], bk + 2 * q);
    for (std::size_t r = 0; r < R; ++r) {
      const double x = a[r * k + kk];
      for (std::size_t q = 0; q < 4; ++q) c[r][q] = c[r][q] + x * bv[q];
    }
  }
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t q = 0; q < 4; ++q) CORVALITH_STORE(o + r * m + 2 * q, c[r][q]);
  }
}

// The product in blocks of 2 rows (the last odd row on its own) by a group of 8 columns, over
// panels of 64 columns as on the other paths; the columns of a last group narrower than 8 are
// summed one element at a time. Every element is its own sum from 0.0 over k ascending.
void productPortable(const double* a, const double* b, std::size_t n, std::size_t k, std::size_t m,
                     double* out) {
  constexpr std::size_t kPanel = 64;
  for (std::size_t j0 = 0; j0 < m; j0 += kPanel) {
    const std::size_t j1 = j0 + kPanel < m ? j0 + kPanel : m;
    const std::size_t whole = j0 + (j1 - j0) / 8 * 8;
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
      for (std::size_t j = j0; j < whole; j += 8) {
        rowsPortable<2>(a + i * k, k, b + j * k, out + i * m + j, m);
      }
    }
    if (i < n) {
      for (std::size_t j = j0; j < whole; j += 8) {
        rowsPortable<1>(a + i * k, k, b + j * k, out + i * m + j, m);
      }
    }
    if (whole == j1) continue;
    // The last group's columns, each element on its own.
    const std::size_t width = j1 - whole;
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t jj = whole; jj < j1; ++jj) {
        const double* bj = b + whole * k + (jj - whole);
        double sum = 0.0;
        for (std::size_t kk = 0; kk < k; ++kk) sum = sum + a[r * k + kk] * bj[kk * width];
        out[r * m + jj] = sum;
      }
    }
  }
}

#ifdef CORVALITH_X86_PATHS
CORVALITH_TARGET_AVX2 void accumulateAvx2(double* acc, const double* values, double g,
                                          std::size_t n){CORVALITH_ACCUMULATE_BODY}

CORVALITH_TARGET_AVX2
    void runsAvx2(double* acc, std::size_t stride, const ScaledRun* runs, const uint32_t* run_lines,
                  std::size_t count){CORVALITH_RUNS_BODY}

CORVALITH_TARGET_AVX2 CORVALITH_ALWAYS_INLINE
    void fourLinesAvx2(double* acc, std::size_t stride, std::size_t first, const ScaledRun* runs,
                       const uint32_t* starts,
                       std::size_t k0){CORVALITH_FOUR_LINES_BODY(Lanes, 4, 2)}

CORVALITH_TARGET_AVX2
    void linesAvx2(double* acc, std::size_t stride, std::size_t lines, const ScaledRun* runs,
                   const uint32_t* starts, const uint8_t* grouped, std::size_t k_begin,
                   std::size_t k_end){CORVALITH_GROUPED_LINES_BODY(fourLinesAvx2, 8, ,
                                                                   CORVALITH_LINES_BANDS(Lanes, 4)
                                                                       CORVALITH_LINES_BANDS_16)}

CORVALITH_TARGET_AVX2
    void productAvx2(const double* a, const double* b, std::size_t n, std::size_t k, std::size_t m,
                     double* out){CORVALITH_PRODUCT_BODY}
// Eight doubles to a vector (AVX-512F only: nothing here needs the other AVX-512 extensions).
#define CORVALITH_AVX512 CORVALITH_TARGET_AVX512

CORVALITH_AVX512 void accumulateAvx512(double* acc, const double* values, double g,
                                       std::size_t n){CORVALITH_ACCUMULATE_BODY}

CORVALITH_AVX512 void runsAvx512(double* acc, std::size_t stride, const ScaledRun* runs,
                                 const uint32_t* run_lines, std::size_t count){CORVALITH_RUNS_BODY}

CORVALITH_AVX512 CORVALITH_ALWAYS_INLINE
    void fourLinesAvx512(double* acc, std::size_t stride, std::size_t first, const ScaledRun* runs,
                         const uint32_t* starts,
                         std::size_t k0){CORVALITH_FOUR_LINES_BODY(Lanes8, 8, 4)}

CORVALITH_AVX512 void linesAvx512(double* acc, std::size_t stride, std::size_t lines,
                                  const ScaledRun* runs, const uint32_t* starts,
                                  const uint8_t* grouped, std::size_t k_begin, std::size_t k_end) {
  CORVALITH_GROUPED_LINES_BODY(fourLinesAvx512, 32, CORVALITH_LINES_BANDS_16,
                               CORVALITH_LINES_BANDS(Lanes8, 8) CORVALITH_LINES_BANDS(Lanes, 4)
                                   CORVALITH_LINES_BANDS_16)
}

// R rows of the product by one group of packed B's columns (`width` of them, `in_use` their
// lanes), one vector of sums per row: each element from 0.0 over k ascending, the product
// rounded, then the sum. A group narrower than 8 leaves the other lanes out of its loads and
// stores, so the edge columns are summed as the others are.
template <std::size_t R>
CORVALITH_AVX512 CORVALITH_ALWAYS_INLINE void rowsAvx512(const double* a, std::size_t k,
                                                         const double* bk, std::size_t width,
                                                         __mmask8 in_use, double* o,
                                                         std::size_t m) {
  Lanes8 c[R];
  CORVALITH_UNROLL(8)
  for (std::size_t r = 0; r < R; ++r) c[r] = Lanes8{};
  for (std::size_t kk = 0; kk < k; ++kk, bk += width) {
    const Lanes8 bv = _mm512_maskz_loadu_pd(in_use, bk);
    CORVALITH_UNROLL(8)
    for (std::size_t r = 0; r < R; ++r) c[r] = c[r] + a[r * k + kk] * bv;
  }
  CORVALITH_UNROLL(8)
  for (std::size_t r = 0; r < R; ++r) _mm512_mask_storeu_pd(o + r * m, in_use, c[r]);
}

// Rows i .. i + R - 1 of the product over the groups of columns j0 .. j1 - 1.
template <std::size_t R>
CORVALITH_AVX512 CORVALITH_ALWAYS_INLINE void panelAvx512(const double* a, const double* b,
                                                          std::size_t i, std::size_t k,
                                                          std::size_t m, std::size_t j0,
                                                          std::size_t j1, double* out) {
  std::size_t j = j0;
  for (; j + 8 <= j1; j += 8) rowsAvx512<R>(a + i * k, k, b + j * k, 8, 0xff, out + i * m + j, m);
  if (j < j1) {
    const std::size_t width = j1 - j;
    const __mmask8 in_use = static_cast<__mmask8>((1u << width) - 1);
    rowsAvx512<R>(a + i * k, k, b + j * k, width, in_use, out + i * m + j, m);
  }
}

// The product in blocks of 8 rows by the 8 columns of a group of packed B (packedAt), whose 64
// sums stay in registers while k runs up, over panels of B's columns narrow enough to stay in
// cache from one block of rows to the next. The rows left over go in blocks of 4, 2 and 1.
CORVALITH_AVX512 void productAvx512(const double* a, const double* b, std::size_t n, std::size_t k,
                                    std::size_t m, double* out) {
  constexpr std::size_t kPanel = 64;
  for (std::size_t j0 = 0; j0 < m; j0 += kPanel) {
    const std::size_t j1 = j0 + kPanel < m ? j0 + kPanel : m;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) panelAvx512<8>(a, b, i, k, m, j0, j1, out);
    if (i + 4 <= n) {
      panelAvx512<4>(a, b, i, k, m, j0, j1, out);
      i += 4;
    }
    if (i + 2 <= n) {
      panelAvx512<2>(a, b, i, k, m, j0, j1, out);
      i += 2;
    }
    if (i < n) panelAvx512<1>(a, b, i, k, m, j0, j1, out);
  }
}
#endif

struct Kernels {
  void (*accumulate)(double*, const double*, double, std::size_t);
  void (*product)(const double*, const double*, std::size_t, std::size_t, std::size_t, double*);
  void (*runs)(double*, std::size_t, const ScaledRun*, const uint32_t*, std::size_t);
  void (*lines)(double*, std::size_t, std::size_t, const ScaledRun*, const uint32_t*,
                const uint8_t*, std::size_t, std::size_t);
  const char* path;
  // How many neighbouring lines `lines` takes side by side where they receive the same values
  // (1: none).
  std::size_t group;
};

// The widest path the CPU runs, or the one CORVALITH_SIMD names if the CPU runs that one; any
// other value leaves the choice to the CPU.
Kernels pick() {
  const Kernels portable = {accumulatePortable, productPortable, runsPortable,
                            linesPortable,      "portable",      1};
  const char* forced = std::getenv("CORVALITH_SIMD");
  const auto asked = [forced](const char* path) {
    return forced != nullptr && std::strcmp(forced, path) == 0;
  };
  if (asked("portable")) return portable;
#ifdef CORVALITH_X86_PATHS
  const Kernels avx2 = {accumulateAvx2, productAvx2, runsAvx2, linesAvx2, "avx2", 4};
  const Kernels avx512 = {accumulateAvx512, productAvx512, runsAvx512, linesAvx512, "avx512", 4};
  const bool has_avx2 = CORVALITH_CPU_SUPPORTS("avx2");
  const bool has_avx512 = has_avx2 && CORVALITH_CPU_SUPPORTS("avx512f");
  if (asked("avx2") && has_avx2) return avx2;
  if (has_avx512) return avx512;
  if (has_avx2) return avx2;
#endif
  return portable;
}

const Kernels& kernels() {
  static const Kernels k = pick();
  return k;
}

// Marks groups of `size` neighbouring lines (`runs` sorted by line, as accumulateRunsInChunks sorts
// them) whose runs all cover the whole line and bring the same values in the same order, each line
// with its own factors: 1 for the first line of a group, 2 for the others, 0 elsewhere.
void groupLines(const ScaledRun* runs, const uint32_t* starts, std::size_t lines,
                std::size_t stride, std::size_t size, uint8_t* grouped) {
  const auto whole = [runs, starts, stride](std::size_t line) {
    for (uint32_t t = starts[line]; t < starts[line + 1]; ++t) {
      if (runs[t].low != 0 || static_cast<std::size_t>(runs[t].high) + 1 != stride) return false;
    }
    return true;
  };
  const auto same = [runs, starts](std::size_t a, std::size_t b) {
    const uint32_t count = starts[a + 1] - starts[a];
    if (starts[b + 1] - starts[b] != count) return false;
    for (uint32_t t = 0; t < count; ++t) {
      if (runs[starts[a] + t].values != runs[starts[b] + t].values) return false;
    }
    return true;
  };
  for (std::size_t line = 0; size > 1 && line + size <= lines;) {
    bool ok = starts[line + 1] > starts[line] && whole(line);
    for (std::size_t l = line + 1; ok && l < line + size; ++l) ok = same(line, l) && whole(l);
    if (!ok) {
      ++line;
      continue;
    }
    grouped[line] = 1;
    for (std::size_t l = line + 1; l < line + size; ++l) grouped[l] = 2;
    line += size;
  }
}

}  // namespace

void accumulateScaled(double* acc, const double* values, double g, std::size_t n) {
  kernels().accumulate(acc, values, g, n);
}

namespace {

// The runs sorted by line, each line's in their order (`starts`: where each line's begin, and
// where the last one ends); false without memory for that.
bool sortRuns(std::size_t lines, const ScaledRun* runs, const uint32_t* run_lines,
              std::size_t count, std::vector<ScaledRun>& sorted, std::vector<uint32_t>& starts,
              std::vector<uint8_t>& grouped) {
  try {
    sorted.resize(count);
    starts.assign(lines + 1, 0);
    grouped.assign(lines, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint32_t* at = starts.data();
  for (std::size_t t = 0; t < count; ++t) ++at[run_lines[t] + 1];
  for (std::size_t line = 0; line < lines; ++line) at[line + 1] += at[line];
  for (std::size_t t = 0; t < count; ++t) sorted[at[run_lines[t]]++] = runs[t];
  // `at[line]` now marks where the line's runs end, which is where the next line's begin.
  for (std::size_t line = lines; line > 0; --line) at[line] = at[line - 1];
  at[0] = 0;
  return true;
}

struct SortedRuns {
  std::vector<ScaledRun> sorted;
  std::vector<uint32_t> starts;
  std::vector<uint8_t> grouped;
};

// Kept between calls, like the work list; never destroyed.
SortedRuns& sortedRuns() {
  static auto* s = new SortedRuns();
  return *s;
}

}  // namespace

// Without memory to sort the runs or to group lines, over all the runs as they are, in one chunk.
void accumulateRunsInChunks(double* acc, std::size_t stride, std::size_t lines,
                            const ScaledRun* runs, std::size_t count, const uint32_t* starts,
                            const uint32_t* run_lines, std::size_t chunk, std::size_t columns,
                            LinesHook before, LinesHook after, void* context) {
  const Kernels& k = kernels();
  SortedRuns& s = sortedRuns();
  bool ready = false;
  if (starts != nullptr) {
    try {
      s.grouped.assign(lines, 0);
      ready = true;
    } catch (const std::bad_alloc&) {}
  } else if (sortRuns(lines, runs, run_lines, count, s.sorted, s.starts, s.grouped)) {
    runs = s.sorted.data();
    starts = s.starts.data();
    ready = true;
  }
  if (!ready) {
    if (before != nullptr) before(context, 0, lines, 0, stride);
    if (starts != nullptr) {
      // The runs of each line one after another, as they lie.
      for (std::size_t line = 0; line < lines; ++line) {
        for (uint32_t t = starts[line]; t < starts[line + 1]; ++t) {
          const ScaledRun& run = runs[t];
          const std::size_t low = static_cast<std::size_t>(run.low);
          k.accumulate(acc + line * stride + low, run.values + low, run.g,
                       static_cast<std::size_t>(run.high) + 1 - low);
        }
      }
    } else {
      k.runs(acc, stride, runs, run_lines, count);
    }
    if (after != nullptr) after(context, 0, lines, 0, stride);
    return;
  }
  if (chunk == 0) chunk = lines;
  if (columns == 0) columns = stride;
  for (std::size_t first = 0; first < lines; first += chunk) {
    const std::size_t n = lines - first < chunk ? lines - first : chunk;
    uint8_t* grouped = s.grouped.data() + first;
    groupLines(runs, starts + first, n, stride, k.group, grouped);
    for (std::size_t k0 = 0; k0 < stride; k0 += columns) {
      const std::size_t k1 = stride - k0 < columns ? stride : k0 + columns;
      if (before != nullptr) before(context, first, first + n, k0, k1);
      k.lines(acc + first * stride, stride, n, runs, starts + first, grouped, k0, k1);
      if (after != nullptr) after(context, first, first + n, k0, k1);
    }
  }
}

void productValues(const double* a, const double* b, std::size_t n, std::size_t k, std::size_t m,
                   double* out) {
  kernels().product(a, b, n, k, m, out);
}

const char* kernelPath() { return kernels().path; }

}  // namespace corvalith
