#pragma once

// Memory for the large buffers of products and backward passes: a record's operands and values,
// a pass's sums and logs. A fresh 4 KiB page costs about a microsecond and a half to fault in
// on the machines this was measured on, and the first product of a process (or a larger one
// than any before) writes a few hundred of them, more than its arithmetic takes. Buffers of
// kLargeBytes and more are therefore carved from 2 MiB chunks backed by huge pages where the
// system offers them: one fault then brings in a whole chunk, about what 50 to 80 small pages cost.
// Smaller buffers come from the usual allocator.
//
// Up to a chunk, a buffer takes as many 64 KiB units in a row as it needs from a chunk that has
// them, so that buffers of all sizes share chunks and none leaves more than part of a unit
// unused. A wholly free chunk is kept for the next buffers, up to kKeptChunks of them, and given
// back beyond. Larger buffers are mappings of their own, on a chunk boundary so that all but
// their last part lie in huge pages, given back when freed. Where the system refuses a mapping,
// the buffer comes from the usual allocator after all. A build for the sanitizers takes every
// buffer from the usual allocator, so that they track each one.

#include <cstddef>
#include <new>
#include <vector>

namespace corvalith {

inline constexpr std::size_t kLargeBytes = 64 * 1024;

void* allocateLarge(std::size_t bytes);  // throws std::bad_alloc
void freeLarge(void* p, std::size_t bytes) noexcept;

template <class T>
struct LargeAllocator {
  using value_type = T;

  LargeAllocator() noexcept = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    return static_cast<T*>(bytes < kLargeBytes ? ::operator new(bytes) : allocateLarge(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargeBytes) {
      ::operator delete(p);
    } else {
      freeLarge(p, bytes);
    }
  }

  friend bool operator==(const LargeAllocator&, const LargeAllocator&) noexcept { return true; }
  friend bool operator!=(const LargeAllocator&, const LargeAllocator&) noexcept { return false; }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace corvalith
