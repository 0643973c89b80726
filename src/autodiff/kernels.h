#pragma once

#include <cstddef>
#include <cstdint>

namespace corvalith {

// Loops over contiguous doubles that keep every sum in its own order: each output is a
// separate sum, and only independent sums run side by side in vector lanes. Every product is
// rounded, then every sum; multiply and add are never fused. The machine's vector width is
// picked when the module loads: AVX-512 where the CPU has it, else AVX2, else the plain x86-64
// path. CORVALITH_SIMD in the environment names a path to take instead ("portable", "avx2" or
// "avx512"), if the CPU runs it; any other value leaves the choice to the CPU. Every path gives
// the same bits.

// acc[x] = values[x] * g + acc[x] for x in [0, n).
void accumulateScaled(double* acc, const double* values, double g, std::size_t n);

// One delivery of scaled values to a run of a line of sums: for x in [low, high],
// acc[line * stride + x] = values[x] * g + acc[line * stride + x]. The run does not hold its
// line: a log kept line by line says it by where the run lies, one in arrival order keeps the
// lines beside the runs. A log of runs is the largest thing a backward pass writes, and each run
// is written and read once.
struct ScaledRun {
  const double* values;
  double g;
  int32_t low;
  int32_t high;
};
static_assert(sizeof(ScaledRun) == 24, "a run is three words");

// Applies `count` runs to `lines` lines of sums as if one after another: every sum receives its
// runs in their order. The runs are taken line by line, a band of each line's sums held in
// registers while the line's runs add to it, `chunk` lines at a time and of those `columns`
// columns at a time (0: all of either): before(context, first, last, k_begin, k_end) runs before
// columns [k_begin, k_end) of lines [first, last) receive their runs and after(...) once they
// have (either may be null), so that the caller can fill a chunk's sums and take them back while
// they are still in cache. How the sums are cut into chunks changes none of them.
// Given `starts`, the runs already lie line by line, each line's in their order, line l's from
// runs[starts[l]] to runs[starts[l + 1]]; without, run t goes to line run_lines[t], and they are
// sorted by line first.
using LinesHook = void (*)(void* context, std::size_t first, std::size_t last, std::size_t k_begin,
                           std::size_t k_end);
void accumulateRunsInChunks(double* acc, std::size_t stride, std::size_t lines,
                            const ScaledRun* runs, std::size_t count, const uint32_t* starts,
                            const uint32_t* run_lines, std::size_t chunk, std::size_t columns,
                            LinesHook before, LinesHook after, void* context);

// Where element (kk, j) of a k x m matrix B lies once packed for productValues: B's columns in
// groups of 8 (the last group holds what is left), each group's k rows one after another.
inline std::size_t packedAt(std::size_t kk, std::size_t j, std::size_t k, std::size_t m) {
  const std::size_t g0 = j / 8 * 8;
  const std::size_t width = m - g0 < 8 ? m - g0 : 8;
  return g0 * k + kk * width + (j - g0);
}

// out (n x m, row-major) = a (n x k, row-major) @ b (k x m, packed as packedAt says), each
// element summed from 0.0 over k ascending: ((0 + a_i0 * b_0j) + a_i1 * b_1j) + ...
void productValues(const double* a, const double* b, std::size_t n, std::size_t k, std::size_t m,
                   double* out);

// Which path runs: "avx512", "avx2" or "portable".
const char* kernelPath();

}  // namespace corvalith
