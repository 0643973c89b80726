// Update rules over many parameters at once, compiled for each CPU path as the product kernels
// are (autodiff/kernels.cpp) and picked the same way: CORVALITH_SIMD=portable forces the plain
// path here too. The rules' divisions and square roots bound these loops, and the divider takes
// eight lanes at a time about as fast as four, so the AVX-512 path has a loop of its own. This unit
// is built with -fno-math-errno so that the square root vectorises; that flag changes no result,
// only whether the library call may set errno.

#include "optim/rule_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "autodiff/compiler.h"
#include "autodiff/kernels.h"
#ifdef CORVALITH_X86_PATHS
#include <immintrin.h>
#endif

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
#ifdef CORVALITH_X86_PATHS
#define CORVALITH_HAVE_AVX2 1
CORVALITH_TARGET_AVX2
    void adamAvx2(const AdamStep& c, double* __restrict vals, const double* __restrict grads,
                  double* __restrict m, double* __restrict v,
                  std::size_t n){CORVALITH_ADAM_BODY} CORVALITH_TARGET_AVX512
    void adamAvx512(const AdamStep& c, double* __restrict vals, const double* __restrict grads,
                    double* __restrict m, double* __restrict v, std::size_t n){CORVALITH_ADAM_BODY}

// adamNodes' loop: the nodes' values and gradients gathered straight into the lanes and the new
// values scattered back, the operations those of CORVALITH_ADAM_LOOP in its order. Values
// gathered from stores of a stack buffer would wait for the stores (the processor cannot forward
// them to a whole vector), and the divisions would wait with them. GCC's own intrinsics start
// some results from a vector they leave undefined on purpose, and warn of it.
CORVALITH_WARNINGS_PUSH CORVALITH_IGNORE_INTRINSIC_UNDEFINED CORVALITH_TARGET_AVX512F std::size_t
    adamNodesAvx512(const AdamStep& c, const void* handles, std::size_t n, std::size_t val_at,
                    std::size_t grad_at, std::size_t node_bytes, double* m, double* v) {
  const char* const at = static_cast<const char*>(handles);
  // Parameters whose nodes are fetched ahead: far enough for a layer that main memory holds
  // (autodiff/node.h's kStreamAhead).
  constexpr std::size_t kAhead = 128;
  const __m512d lr = _mm512_set1_pd(c.lr), beta1 = _mm512_set1_pd(c.beta1),
                beta2 = _mm512_set1_pd(c.beta2), keep1 = _mm512_set1_pd(1.0 - c.beta1),
                keep2 = _mm512_set1_pd(1.0 - c.beta2), correction1 = _mm512_set1_pd(c.correction1),
                correction2 = _mm512_set1_pd(c.correction2), epsilon = _mm512_set1_pd(c.epsilon);
  const bool decays = c.decay != nullptr;
  const __m512d shrink = _mm512_set1_pd(decays ? c.lr * *c.decay : 0.0);
  const __m512i val_offset = _mm512_set1_epi64(static_cast<long long>(val_at));
  const __m512i grad_offset = _mm512_set1_epi64(static_cast<long long>(grad_at));
  // Nodes two to a line, each with its value and then its gradient first: what the loads of
  // whole lines below pick from.
  const long long node = static_cast<long long>(node_bytes);
  const bool in_line = node_bytes == 32 && val_at == 0 && grad_at == sizeof(double);
  const __m512i node_steps =
      _mm512_set_epi64(7 * node, 6 * node, 5 * node, 4 * node, 3 * node, 2 * node, node, 0);
  // Values (lanes 0-3) and gradients (4-7) of two lines' four nodes; where each of the eight new
  // values goes in its line (lanes 0 and 4).
  const __m512i pick = _mm512_set_epi64(13, 9, 5, 1, 12, 8, 4, 0);
  const __m512i spread0 = _mm512_set_epi64(0, 0, 0, 1, 0, 0, 0, 0);
  const __m512i spread1 = _mm512_set_epi64(0, 0, 0, 3, 0, 0, 0, 2);
  const __m512i spread2 = _mm512_set_epi64(0, 0, 0, 5, 0, 0, 0, 4);
  const __m512i spread3 = _mm512_set_epi64(0, 0, 0, 7, 0, 0, 0, 6);
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m512i nodes = _mm512_loadu_si512(at + x * sizeof(std::uint64_t));
    // Lane i against lane i + 1 (the last lane's comparison, with lane 0, is left out).
    const __m512i next = _mm512_alignr_epi64(nodes, nodes, 1);
    if ((_mm512_cmpgt_epu64_mask(next, nodes) & 0x7F) != 0x7F) break;
    if (x + kAhead + 8 <= n) {
      alignas(64) std::uint64_t ahead[8];
      _mm512_store_si512(ahead, _mm512_loadu_si512(at + (x + kAhead) * sizeof(std::uint64_t)));
      for (int q = 0; q < 8; ++q) CORVALITH_PREFETCH_WRITE(reinterpret_cast<const void*>(ahead[q]));
    }
    const __m512i vals_at = _mm512_add_epi64(nodes, val_offset);
    // Eight nodes one after another (a layer's matrix as it was made) are four lines read whole,
    // their values and gradients picked out of the lines, instead of two gathers and a scatter.
    std::uint64_t first;
    std::memcpy(&first, at + x * sizeof(std::uint64_t), sizeof(first));
    const __m512i from_first =
        _mm512_sub_epi64(nodes, _mm512_set1_epi64(static_cast<long long>(first)));
    const bool block = in_line && _mm512_cmpneq_epi64_mask(from_first, node_steps) == 0;
    __m512d val, g;
    double* const lines = reinterpret_cast<double*>(first);
    if (block) {
      const __m512d l0 = _mm512_loadu_pd(lines), l1 = _mm512_loadu_pd(lines + 8),
                    l2 = _mm512_loadu_pd(lines + 16), l3 = _mm512_loadu_pd(lines + 24);
      const __m512d low = _mm512_permutex2var_pd(l0, pick, l1);
      const __m512d high = _mm512_permutex2var_pd(l2, pick, l3);
      val = _mm512_shuffle_f64x2(low, high, 0x44);
      g = _mm512_shuffle_f64x2(low, high, 0xEE);
    } else {
      val = _mm512_i64gather_pd(vals_at, nullptr, 1);
      g = _mm512_i64gather_pd(_mm512_add_epi64(nodes, grad_offset), nullptr, 1);
    }
    const __m512d mk =
        _mm512_add_pd(_mm512_mul_pd(beta1, _mm512_loadu_pd(m + x)), _mm512_mul_pd(keep1, g));
    _mm512_storeu_pd(m + x, mk);
    const __m512d vk = _mm512_add_pd(_mm512_mul_pd(beta2, _mm512_loadu_pd(v + x)),
                                     _mm512_mul_pd(_mm512_mul_pd(keep2, g), g));
    _mm512_storeu_pd(v + x, vk);
    const __m512d step =
        _mm512_div_pd(_mm512_mul_pd(_mm512_div_pd(mk, correction1), lr),
                      _mm512_add_pd(_mm512_sqrt_pd(_mm512_div_pd(vk, correction2)), epsilon));
    const __m512d kept = decays ? _mm512_sub_pd(val, _mm512_mul_pd(shrink, val)) : val;
    const __m512d updated = _mm512_sub_pd(kept, step);
    if (block) {
      double* const out = lines;
      _mm512_mask_storeu_pd(out, 0x11, _mm512_permutexvar_pd(spread0, updated));
      _mm512_mask_storeu_pd(out + 8, 0x11, _mm512_permutexvar_pd(spread1, updated));
      _mm512_mask_storeu_pd(out + 16, 0x11, _mm512_permutexvar_pd(spread2, updated));
      _mm512_mask_storeu_pd(out + 24, 0x11, _mm512_permutexvar_pd(spread3, updated));
    } else {
      _mm512_i64scatter_pd(nullptr, vals_at, updated, 1);
    }
  }
  return x;
}
CORVALITH_WARNINGS_POP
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

std::size_t adamNodes(const AdamStep& c, const void* handles, std::size_t n, std::size_t val_at,
                      std::size_t grad_at, std::size_t node_bytes, double* m, double* v) {
#ifdef CORVALITH_HAVE_AVX2
  static const bool avx512 = std::strcmp(kernelPath(), "avx512") == 0;
  if (avx512) return adamNodesAvx512(c, handles, n, val_at, grad_at, node_bytes, m, v);
#else
  (void)c, (void)handles, (void)n, (void)val_at, (void)grad_at, (void)node_bytes, (void)m, (void)v;
#endif
  return 0;
}

}  // namespace corvalith
