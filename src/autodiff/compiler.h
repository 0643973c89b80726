#pragma once
// Every compiler-specific attribute and builtin the core uses, spelled once per compiler. GCC and
// clang are the compilers built and tested; both read the GNU attributes and builtins, and differ
// only where the spellings below differ.

#if !defined(__GNUC__)
#error "corvalith builds with GCC or clang (the vector types and builtins are theirs)"
#endif

// The run-time choice of x86-64 path (AVX2, AVX-512): a function compiled for a wider target than
// the build's, called only where the CPU runs it.
#if defined(__x86_64__)
#define CORVALITH_X86_PATHS 1
#endif

#define CORVALITH_TARGET_AVX2 __attribute__((target("avx2")))
// AVX-512F for intrinsics alone, the width left to the compiler.
#define CORVALITH_TARGET_AVX512F __attribute__((target("avx512f")))
// AVX-512F with the compiler's own loops eight doubles wide. GCC takes that as a tuning in the
// target string; clang refuses the whole string for it and asks for the width on its own.
#if defined(__clang__)
#define CORVALITH_TARGET_AVX512 __attribute__((target("avx512f"), min_vector_width(512)))
#else
#define CORVALITH_TARGET_AVX512 __attribute__((target("avx512f,prefer-vector-width=512")))
#endif
#define CORVALITH_CPU_SUPPORTS(feature) __builtin_cpu_supports(feature)

#define CORVALITH_ALWAYS_INLINE __attribute__((always_inline)) inline
#define CORVALITH_NOINLINE __attribute__((noinline))
#define CORVALITH_COLD __attribute__((noinline, cold))

// N bytes of doubles side by side; a target without registers that wide splits them.
#define CORVALITH_VECTOR_BYTES(n) __attribute__((vector_size(n)))

// A fetch of the line at p ahead of a write to it.
#define CORVALITH_PREFETCH_WRITE(p) __builtin_prefetch((p), 1)
#define CORVALITH_PREFETCH(p) __builtin_prefetch(p)
#define CORVALITH_MEMCPY(to, from, bytes) __builtin_memcpy((to), (from), (bytes))
// The index of the lowest set bit of a nonzero unsigned int.
#define CORVALITH_LOWEST_BIT(x) __builtin_ctz(x)

// Warnings one compiler gives where the code is right. GCC warns that some of its own AVX-512
// intrinsics start from a vector left undefined on purpose; clang neither gives that warning nor
// knows its name (and would warn of the unknown name instead).
#define CORVALITH_PRAGMA(text) _Pragma(#text)
#define CORVALITH_WARNINGS_PUSH CORVALITH_PRAGMA(GCC diagnostic push)
#define CORVALITH_WARNINGS_POP CORVALITH_PRAGMA(GCC diagnostic pop)
#if defined(__clang__)
#define CORVALITH_IGNORE_INTRINSIC_UNDEFINED
#else
#define CORVALITH_IGNORE_INTRINSIC_UNDEFINED \
  CORVALITH_PRAGMA(GCC diagnostic ignored "-Wmaybe-uninitialized")
#endif
// Unroll the next loop n times (both read GCC's spelling).
#define CORVALITH_UNROLL(n) CORVALITH_PRAGMA(GCC unroll n)
