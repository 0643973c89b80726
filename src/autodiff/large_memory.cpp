// Memory for large buffers; see large_memory.h.

#include "autodiff/large_memory.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "autodiff/compiler.h"

#if defined(__linux__) && !defined(CORVALITH_PLAIN_ALLOCATION)
#include <sys/mman.h>
#define CORVALITH_LARGE_CHUNKS 1
#endif

namespace corvalith {

#ifndef CORVALITH_LARGE_CHUNKS

// Every buffer is an allocation of its own (and one the sanitizers track).
void* allocateLarge(std::size_t bytes) { return ::operator new(bytes); }
void freeLarge(void* p, std::size_t) noexcept { ::operator delete(p); }

#else

namespace {

constexpr std::size_t kChunk = 2 * 1024 * 1024;  // a huge page
constexpr std::size_t kUnit = kLargeBytes;       // a chunk is handed out in units of this size
constexpr std::size_t kKeptChunks = 4;           // wholly free chunks kept for the next buffers
static_assert(kChunk / kUnit == 32, "a chunk's units are the bits of a word");
constexpr uint32_t kAllFree = ~uint32_t{0};
constexpr std::size_t kPage = 4096;

std::size_t unitsOf(std::size_t bytes) { return (bytes + kUnit - 1) / kUnit; }
uint32_t runOf(std::size_t units) { return units == 32 ? kAllFree : (uint32_t{1} << units) - 1; }
std::size_t mappedSize(std::size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

// An anonymous mapping of `bytes` (whole pages) that starts on a chunk boundary, backed by huge
// pages where the system offers them; null where it is refused.
void* mapAligned(std::size_t bytes) {
  void* memory =
      mmap(nullptr, bytes + kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t start = (at + kChunk - 1) & ~static_cast<std::uintptr_t>(kChunk - 1);
  if (start != at) munmap(memory, start - at);
  munmap(reinterpret_cast<void*>(start + bytes), at + kChunk - start);
  void* p = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
  madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return p;
}

// Never destroyed: buffers held by other never-destroyed objects are freed at no point.
struct LargeMemory {
  std::mutex lock;
  // Every chunk, by address, with a bit per unit that is set while the unit is free.
  std::unordered_map<std::uintptr_t, uint32_t> chunks;
  // The chunks that have a free unit and a block in use; its capacity covers every chunk, so
  // that a full chunk whose block is freed comes back to it without an allocation.
  std::vector<std::uintptr_t> with_room;
  std::vector<std::uintptr_t> kept;        // wholly free chunks
  std::unordered_set<std::uintptr_t> own;  // buffers mapped on their own

  // `units` free units in a row in a chunk, the first that has them; null where there is no
  // memory for a fresh chunk.
  void* takeUnits(std::size_t units) {
    const uint32_t run = runOf(units);
    for (std::size_t k = with_room.size(); k-- > 0;) {
      const std::uintptr_t base = with_room[k];
      uint32_t& free_units = chunks.find(base)->second;
      // Bit i of `starts` is set where `units` free units begin at unit i.
      uint32_t starts = free_units;
      for (std::size_t i = 1; i < units && starts != 0; ++i) starts &= free_units >> i;
      if (starts == 0) continue;
      const int first = CORVALITH_LOWEST_BIT(starts);
      free_units &= ~(run << first);
      if (free_units == 0) {
        with_room[k] = with_room.back();
        with_room.pop_back();
      }
      return reinterpret_cast<void*>(base + kUnit * static_cast<std::size_t>(first));
    }
    const std::uintptr_t base = addChunk();
    if (base == 0) return nullptr;
    uint32_t& free_units = chunks.find(base)->second;
    free_units = units == 32 ? 0 : kAllFree & ~run;
    if (free_units != 0) with_room.push_back(base);
    return reinterpret_cast<void*>(base);
  }

  // A wholly free chunk, kept or fresh, in `chunks` and nowhere else; 0 where there is no
  // memory for one. `with_room` has room for it.
  std::uintptr_t addChunk() {
    if (!kept.empty()) {
      const std::uintptr_t base = kept.back();
      kept.pop_back();
      return base;
    }
    try {
      with_room.reserve(chunks.size() + 1);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    void* p = mapAligned(kChunk);
    if (p == nullptr) return 0;
    const auto base = reinterpret_cast<std::uintptr_t>(p);
    try {
      chunks.emplace(base, kAllFree);
    } catch (const std::bad_alloc&) {
      munmap(p, kChunk);
      return 0;
    }
    return base;
  }

  // False if p is not a block of a chunk.
  bool giveUnits(void* p, std::size_t units) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t base = at & ~static_cast<std::uintptr_t>(kChunk - 1);
    const auto found = chunks.find(base);
    if (found == chunks.end()) return false;
    uint32_t& free_units = found->second;
    if (free_units == 0 && units != 32) with_room.push_back(base);
    free_units |= runOf(units) << ((at - base) / kUnit);
    if (free_units != kAllFree) return true;
    for (std::size_t k = 0; k < with_room.size(); ++k) {
      if (with_room[k] != base) continue;
      with_room[k] = with_room.back();
      with_room.pop_back();
      break;
    }
    if (kept.size() < kKeptChunks) {  // reserved from the start
      kept.push_back(base);
    } else {
      chunks.erase(found);
      munmap(reinterpret_cast<void*>(base), kChunk);
    }
    return true;
  }

  LargeMemory() { kept.reserve(kKeptChunks); }
};

LargeMemory& largeMemory() {
  static auto* m = new LargeMemory();
  return *m;
}

}  // namespace

void* allocateLarge(std::size_t bytes) {
  LargeMemory& m = largeMemory();
  {
    std::lock_guard<std::mutex> hold(m.lock);
    if (bytes <= kChunk) {
      if (void* p = m.takeUnits(unitsOf(bytes))) return p;
    } else if (void* p = mapAligned(mappedSize(bytes))) {
      try {
        m.own.insert(reinterpret_cast<std::uintptr_t>(p));
        return p;
      } catch (const std::bad_alloc&) {
        munmap(p, mappedSize(bytes));
      }
    }
  }
  return ::operator new(bytes);
}

void freeLarge(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  LargeMemory& m = largeMemory();
  {
    std::lock_guard<std::mutex> hold(m.lock);
    if (bytes <= kChunk) {
      if (m.giveUnits(p, unitsOf(bytes))) return;
    } else if (m.own.erase(reinterpret_cast<std::uintptr_t>(p)) != 0) {
      munmap(p, mappedSize(bytes));
      return;
    }
  }
  ::operator delete(p);
}

#endif

}  // namespace corvalith
