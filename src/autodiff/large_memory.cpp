// Memory for large buffers; see large_memory.h.

#include "autodiff/large_memory.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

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
constexpr int kClasses = 6;                      // blocks of 64 KiB to 2 MiB
constexpr std::size_t kKeptChunks = 4;           // wholly free chunks kept for the next buffers
static_assert(kLargeBytes << (kClasses - 1) == kChunk, "the largest block is a chunk");

struct Chunk {
  int size_class = -1;     // -1 while wholly free and kept
  uint32_t free_mask = 0;  // a bit per block of the class, set while the block is free
};

uint32_t allFree(int size_class) {
  const std::size_t blocks = kChunk / (kLargeBytes << size_class);
  return blocks == 32 ? ~uint32_t{0} : (uint32_t{1} << blocks) - 1;
}

int sizeClass(std::size_t bytes) {
  int c = 0;
  while ((kLargeBytes << c) < bytes) ++c;
  return c;
}

// An anonymous mapping of `bytes` (a multiple of kChunk) that starts on a chunk boundary,
// backed by huge pages where the system offers them; null where it is refused.
void* mapAligned(std::size_t bytes) {
  void* memory = mmap(nullptr, bytes + kChunk, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t start = (at + kChunk - 1) & ~static_cast<std::uintptr_t>(kChunk - 1);
  if (start != at) munmap(memory, start - at);
  if (start + bytes != at + bytes + kChunk) {
    munmap(reinterpret_cast<void*>(start + bytes), at + kChunk - start);
  }
  void* p = reinterpret_cast<void*>(start);
  madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

std::size_t mappedSize(std::size_t bytes) { return (bytes + kChunk - 1) & ~(kChunk - 1); }

// Never destroyed: buffers held by other never-destroyed objects are freed at no point.
struct LargeMemory {
  std::mutex lock;
  std::unordered_map<std::uintptr_t, Chunk> chunks;  // by address
  std::vector<std::uintptr_t> room[kClasses];       // chunks of each class with a free block
  std::size_t in_class[kClasses] = {};               // chunks of each class
  std::vector<std::uintptr_t> kept;                  // wholly free chunks
  std::unordered_set<std::uintptr_t> own;            // buffers mapped on their own

  // A free block of the class, or null where there is no memory for one.
  void* takeBlock(int c) {
    std::vector<std::uintptr_t>& with_room = room[c];
    if (with_room.empty() && !addChunk(c)) return nullptr;
    const std::uintptr_t base = with_room.back();
    Chunk& chunk = chunks.find(base)->second;
    const int block = __builtin_ctz(chunk.free_mask);
    chunk.free_mask &= chunk.free_mask - 1;
    if (chunk.free_mask == 0) with_room.pop_back();
    return reinterpret_cast<void*>(base + (kLargeBytes << c) * static_cast<std::size_t>(block));
  }

  // A chunk for blocks of the class, kept or fresh, in `room`.
  bool addChunk(int c) {
    try {
      // Room for every chunk of the class: a chunk that comes back to `room` when one of its
      // blocks is freed then needs no allocation.
      room[c].reserve(in_class[c] + 1);
      if (!kept.empty()) {
        const std::uintptr_t base = kept.back();
        kept.pop_back();
        chunks.find(base)->second = Chunk{c, allFree(c)};
        room[c].push_back(base);
        ++in_class[c];
        return true;
      }
      void* p = mapAligned(kChunk);
      if (p == nullptr) return false;
      const auto base = reinterpret_cast<std::uintptr_t>(p);
      try {
        chunks.emplace(base, Chunk{c, allFree(c)});
      } catch (const std::bad_alloc&) {
        munmap(p, kChunk);
        return false;
      }
      room[c].push_back(base);
      ++in_class[c];
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // False if p is not a block of a chunk.
  bool giveBlock(void* p) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t base = at & ~static_cast<std::uintptr_t>(kChunk - 1);
    const auto found = chunks.find(base);
    if (found == chunks.end()) return false;
    Chunk& chunk = found->second;
    const int c = chunk.size_class;
    const uint32_t bit = uint32_t{1} << ((at - base) / (kLargeBytes << c));
    std::vector<std::uintptr_t>& with_room = room[c];
    if (chunk.free_mask == 0) with_room.push_back(base);
    chunk.free_mask |= bit;
    if (chunk.free_mask != allFree(c)) return true;
    for (std::size_t k = 0; k < with_room.size(); ++k) {
      if (with_room[k] != base) continue;
      with_room[k] = with_room.back();
      with_room.pop_back();
      break;
    }
    --in_class[c];
    if (kept.size() < kKeptChunks) {  // reserved from the start
      chunk = Chunk{};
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
      if (void* p = m.takeBlock(sizeClass(bytes))) return p;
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
      if (m.giveBlock(p)) return;
    } else if (m.own.erase(reinterpret_cast<std::uintptr_t>(p)) != 0) {
      munmap(p, mappedSize(bytes));
      return;
    }
  }
  ::operator delete(p);
}

#endif

}  // namespace corvalith
