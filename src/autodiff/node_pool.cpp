// Node memory; see node_pool.h. Every function here runs with the interpreter lock held.

#include "autodiff/node_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#elif defined(_WIN32)
#include <malloc.h>
#endif

namespace corvalith {

namespace {

[[maybe_unused]] constexpr std::size_t kPage = 4096;  // used on Linux alone
constexpr std::size_t kHugePage = 2 * 1024 * 1024;

enum Tag : int { kNone, kPartial, kWarm, kIdle, kCold };  // kNone is 0: deallocate() knows it

// Memory for regions: anonymous mappings on Linux, where pages can be given back and huge pages
// asked for; plain aligned allocations elsewhere.
void* mapMemory(std::size_t size) {
#if defined(__linux__)
  // Over-allocate by one huge page so the region can start on a huge-page boundary.
  void* memory =
      mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
#elif defined(_WIN32)
  return _aligned_malloc(size, kHugePage);  // no std::aligned_alloc in its C library
#else
  return std::aligned_alloc(kHugePage, size);
#endif
}

void unmapMemory(void* memory, std::size_t size) {
#if defined(__linux__)
  munmap(memory, size + kHugePage);
#elif defined(_WIN32)
  (void)size;
  _aligned_free(memory);
#else
  (void)size;
  std::free(memory);
#endif
}

char* alignedStart(void* memory) {
  const auto start = (reinterpret_cast<std::uintptr_t>(memory) + kHugePage - 1) &
                     ~static_cast<std::uintptr_t>(kHugePage - 1);
  return reinterpret_cast<char*>(start);
}

void adviseHuge([[maybe_unused]] char* start, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  madvise(start, size, MADV_HUGEPAGE);
#endif
}

// Gives a free block's pages back, keeping the header page.
void givePagesBack([[maybe_unused]] char* block) {
#if defined(__linux__)
  madvise(block + kPage, NodePool::kBlockSize - kPage, MADV_DONTNEED);
#endif
}

// A block whose pages were given back is about to be filled: its pages are made again in one
// call, not one fault per page as the slots are written.
void takePagesAgain([[maybe_unused]] char* block) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  madvise(block + kPage, NodePool::kBlockSize - kPage, MADV_POPULATE_WRITE);
#endif
}

// A whole chunk's pages go back: a later touch makes one huge page of it again.
void giveChunkPagesBack([[maybe_unused]] char* chunk) {
#if defined(__linux__)
  madvise(chunk, NodePool::kChunkSize, MADV_DONTNEED);
#endif
}

}  // namespace

struct NodePool::Region {
  void* memory;
  char* start;
  std::size_t carved = 0;       // blocks handed out so far, from the start
  std::size_t free_blocks = 0;  // of which wholly free now
  Region* prev = nullptr;
  Region* next = nullptr;
  // Per chunk: its wholly free blocks, and whether its pages were given back whole (its blocks'
  // headers are then gone too, and the blocks are in no list).
  uint8_t chunk_free[kChunksPerRegion] = {};
  bool chunk_given[kChunksPerRegion] = {};

  std::size_t chunkOf(const Block* b) const {
    return static_cast<std::size_t>(reinterpret_cast<const char*>(b) - start) / kChunkSize;
  }
  Block* block(std::size_t k) const { return reinterpret_cast<Block*>(start + k * kBlockSize); }
};
static_assert(NodePool::kBlocksPerChunk <= 255, "a chunk's free blocks are counted in a byte");

NodePool::NodePool(std::size_t slot)
    : slot_(slot < sizeof(void*) ? sizeof(void*) : slot),
      capacity_(std::min(kSecondPart, kBlockSize - kHeader - kSecondPart) / slot_) {
  static_assert(sizeof(Block) <= kHeader, "the block header must fit before the slots");
}

NodePool::List& NodePool::listFor(int tag) {
  return tag == kPartial ? partial_ : tag == kWarm ? warm_ : tag == kIdle ? idle_ : cold_;
}

void NodePool::push(List& list, Block* b, int tag) {
  b->tag = tag;
  b->prev = nullptr;
  b->next = list.head;
  if (list.head) list.head->prev = b;
  list.head = b;
  ++list.size;
}

void NodePool::unlink(List& list, Block* b) {
  if (b->prev)
    b->prev->next = b->next;
  else
    list.head = b->next;
  if (b->next) b->next->prev = b->prev;
  b->prev = b->next = nullptr;
  b->tag = kNone;
  --list.size;
}

void* NodePool::allocateInNewBlock() {
  refill();
  Block* b = current_;  // a partial block with freed slots, or a fresh one
  void* p;
  if (b->free_slots) {
    p = b->free_slots;
    b->free_slots = *static_cast<void**>(p);
  } else {
    p = reinterpret_cast<char*>(b) + kHeader + b->carved * slot_;
    ++b->carved;
  }
  ++b->live;
  return p;
}

// The block's last slot in use is given back.
void NodePool::lastSlotGone(Block* b) noexcept {
  b->live = 0;
  if (b == current_) {
    // Start the block over, so that it hands out its slots in address order again.
    b->carved = 0;
    b->free_slots = nullptr;
    return;
  }
  retire(b);
}

void NodePool::toPartial(Block* b) noexcept { push(partial_, b, kPartial); }

std::size_t NodePool::slotsInUse() const {
  std::size_t in_use = 0;
  for (const Region* r = regions_; r != nullptr; r = r->next) {
    for (std::size_t k = 0; k < r->carved; ++k) {
      if (r->chunk_given[k / kBlocksPerChunk]) continue;  // free, and its header is gone
      in_use += r->block(k)->live;
    }
  }
  return in_use;
}

void NodePool::retire(Block* b) {
  if (b->tag != kNone) unlink(listFor(b->tag), b);
  b->carved = 0;
  b->free_slots = nullptr;
  Region* r = b->region;
  ++r->free_blocks;
  const std::size_t chunk = r->chunkOf(b);
  ++r->chunk_free[chunk];
  if (warm_.size < kWarmBlocks) {
    push(warm_, b, kWarm);
  } else {
    push(idle_, b, kIdle);
    if (!giveChunkBack(r, chunk) && idle_.size > kIdleBlocks) {
      givePagesBack(reinterpret_cast<char*>(b));
      unlink(idle_, b);
      push(cold_, b, kCold);
    }
  }
  // A region with nothing in use goes back to the system, unless the reserve needs it.
  const std::size_t free_blocks =
      warm_.size + idle_.size + cold_.size + given_chunks_ * kBlocksPerChunk;
  const std::size_t free_elsewhere = free_blocks - r->free_blocks;
  if (r->free_blocks == r->carved && r != carving_ && free_elsewhere >= kWarmBlocks) {
    unmapRegion(r);
  }
}

// The chunk's pages all go back if every block of it is free and none is in the reserve.
bool NodePool::giveChunkBack(Region* r, std::size_t chunk) {
  const std::size_t first = chunk * kBlocksPerChunk;
  if (r->chunk_free[chunk] != kBlocksPerChunk || r->carved < first + kBlocksPerChunk) return false;
  for (std::size_t k = first; k < first + kBlocksPerChunk; ++k) {
    if (r->block(k)->tag == kWarm) return false;
  }
  for (std::size_t k = first; k < first + kBlocksPerChunk; ++k) {
    Block* b = r->block(k);
    unlink(listFor(b->tag), b);
  }
  giveChunkPagesBack(r->start + chunk * kChunkSize);
  r->chunk_given[chunk] = true;
  ++given_chunks_;
  return true;
}

// A chunk given back is taken again: its first block is returned, the others wait in the idle
// list. Writing their headers brings the chunk back as one huge page.
NodePool::Block* NodePool::takeGivenChunk() {
  for (Region* r = regions_; r != nullptr; r = r->next) {
    for (std::size_t chunk = 0; chunk < kChunksPerRegion; ++chunk) {
      if (!r->chunk_given[chunk]) continue;
      r->chunk_given[chunk] = false;
      --given_chunks_;
      const std::size_t first = chunk * kBlocksPerChunk;
      for (std::size_t k = first; k < first + kBlocksPerChunk; ++k) {
        Block* b = r->block(k);
        b->region = r;
        b->live = 0;
        b->carved = 0;
        b->free_slots = nullptr;
        b->prev = b->next = nullptr;
        b->tag = kNone;
        if (k != first) push(idle_, b, kIdle);
      }
      return r->block(first);
    }
  }
  return nullptr;
}

NodePool::Block* NodePool::takeFreeBlock() {
  // The reserve first, then blocks with their pages, then whole chunks (one huge page each),
  // and only then blocks whose pages must be made again one by one.
  Block* b = nullptr;
  if (warm_.head != nullptr || idle_.head != nullptr) {
    List& list = warm_.head ? warm_ : idle_;
    b = list.head;
    unlink(list, b);
  } else if (given_chunks_ != 0) {
    b = takeGivenChunk();
  } else if (cold_.head != nullptr) {
    b = cold_.head;
    unlink(cold_, b);
    takePagesAgain(reinterpret_cast<char*>(b));
  }
  if (b == nullptr) return nullptr;
  --b->region->free_blocks;
  --b->region->chunk_free[b->region->chunkOf(b)];
  return b;
}

NodePool::Block* NodePool::carveBlock() {
  if (carving_ == nullptr || carving_->carved == kRegionSize / kBlockSize) {
    carving_ = mapRegion();
  }
  auto* b = reinterpret_cast<Block*>(carving_->start + carving_->carved * kBlockSize);
  ++carving_->carved;
  b->region = carving_;
  b->tag = kNone;
  b->prev = b->next = nullptr;
  return b;
}

NodePool::Region* NodePool::mapRegion() {
  void* memory = mapMemory(kRegionSize);
  if (memory == nullptr) {
    releaseIdleRegions();
    memory = mapMemory(kRegionSize);
    if (memory == nullptr) throw std::bad_alloc();
  }
  auto* r = new (std::nothrow) Region{memory, alignedStart(memory)};
  if (r == nullptr) {
    unmapMemory(memory, kRegionSize);
    throw std::bad_alloc();
  }
  adviseHuge(r->start, kRegionSize);
  r->next = regions_;
  if (regions_) regions_->prev = r;
  regions_ = r;
  ++region_count_;
  return r;
}

void NodePool::unmapRegion(Region* r) {
  for (std::size_t k = 0; k < r->carved; ++k) {
    if (r->chunk_given[k / kBlocksPerChunk]) continue;
    Block* b = r->block(k);
    if (b->tag != kNone) unlink(listFor(b->tag), b);
  }
  for (std::size_t chunk = 0; chunk < kChunksPerRegion; ++chunk) {
    given_chunks_ -= r->chunk_given[chunk] ? 1 : 0;
  }
  if (r->prev)
    r->prev->next = r->next;
  else
    regions_ = r->next;
  if (r->next) r->next->prev = r->prev;
  if (carving_ == r) carving_ = nullptr;
  --region_count_;
  unmapMemory(r->memory, kRegionSize);
  delete r;
}

// Out of memory: every region with nothing in use goes back, the reserve included.
void NodePool::releaseIdleRegions() {
  for (Region* r = regions_; r != nullptr;) {
    Region* next = r->next;
    if (r->free_blocks == r->carved) unmapRegion(r);
    r = next;
  }
}

// Called when the current block is full (every slot handed out and in use): it stays in use,
// outside any list, until enough of its nodes are gone.
void NodePool::refill() {
  current_ = nullptr;
  Block* b = partial_.head;
  if (b != nullptr) {
    unlink(partial_, b);
  } else {
    b = takeFreeBlock();
    if (b == nullptr) b = carveBlock();
    b->live = 0;
    b->carved = 0;
    b->free_slots = nullptr;
  }
  current_ = b;
}

NodePool& nodePool(std::size_t slot) {
  static auto* pools = new std::map<std::size_t, NodePool*>();
  NodePool*& p = (*pools)[slot];
  if (p == nullptr) p = new NodePool(slot);
  return *p;
}

}  // namespace corvalith
