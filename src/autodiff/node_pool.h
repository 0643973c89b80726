#pragma once

// Memory for graph nodes.
//
// Everything here relies on the interpreter lock: nodes are created and released only inside
// calls from Python, which all hold it, so the pool takes no lock of its own and must never be
// used from a thread that does not hold it.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace corvalith {

// Fixed-size slots carved from 64 KiB blocks, which are carved from 32 MiB regions (backed by
// huge pages where the system offers them). Each slot has a second part of the same size
// kSecondPart bytes further on, past the block's slots, for what a pass over the slots seldom
// reads (a node's links). A block hands out its slots in address order, so a
// graph lies in memory in creation order and a training loop that builds and drops a graph
// every step keeps reusing the same pages. A block that is mostly empty again while a few of
// its nodes live on (a value kept from every step) is filled up again from its freed slots
// rather than pinned. Wholly free blocks stay ready up to a warm reserve. Beyond it their pages
// go back a huge page at a time: once every block of an aligned 2 MiB chunk is free (and none
// of them is in the reserve) the whole chunk is given back, which a later fault brings back as
// one huge page instead of 512 small ones. Free blocks that wait for the rest of their chunk
// are bounded too; past the bound a block gives its pages back on its own. A region whose
// blocks are all free is returned to the system once the other free blocks cover the reserve.
// When the system refuses memory, every idle region goes back before one more try.
class NodePool {
 public:
  explicit NodePool(std::size_t slot);
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  // Inline where a slot is at hand in the current block (every element of an operation's result
  // takes one); a new block is the out-of-line part. Throws std::bad_alloc.
  void* allocate() {
    Block* b = current_;
    if (b != nullptr) {
      if (void* p = b->free_slots) {
        b->free_slots = *static_cast<void**>(p);
        ++b->live;
        return p;
      }
      if (b->carved != capacity_) {
        void* p = reinterpret_cast<char*>(b) + kHeader + b->carved * slot_;
        ++b->carved;
        ++b->live;
        return p;
      }
    }
    return allocateInNewBlock();
  }
  // Up to `want` slots that allocate() would hand out next, one after another in the current
  // block, taken at once: the first, with their count in `got`. None (got = 0) where the block
  // has freed slots to hand out first, or no more slots, or there is none yet.
  char* takeRun(std::size_t want, std::size_t& got) {
    Block* b = current_;
    if (b == nullptr || b->free_slots != nullptr || b->carved == capacity_) {
      got = 0;
      return nullptr;
    }
    got = capacity_ - b->carved < want ? capacity_ - b->carved : want;
    char* p = reinterpret_cast<char*>(b) + kHeader + b->carved * slot_;
    b->carved += got;
    b->live += got;
    return p;
  }
  // Inline: a graph's release gives back every one of its nodes. Only a block's last slot in use,
  // or a block that becomes mostly empty again, takes a call.
  void deallocate(void* p) noexcept {
    Block* b = blockOf(p);
    if (b->live == 1) {
      lastSlotGone(b);
      return;
    }
    --b->live;
    *static_cast<void**>(p) = b->free_slots;
    b->free_slots = p;
    // A block that is mostly empty again is worth filling: it goes to the partial list.
    if (b->tag == 0 && b != current_ && b->carved - b->live >= capacity_ / 4) toPartial(b);
  }
  // Slots handed out and not yet given back (walks every block: for tests and tools).
  std::size_t slotsInUse() const;

  static constexpr std::size_t kBlockSize = 64 * 1024;
  static constexpr std::size_t kHeader = 64;  // the block header, before the first slot
  // From a slot to its second part. Not half the block: a weight matrix's rows often lie a
  // multiple of 4 KiB apart, and so would every slot and its second part, all of them then
  // contending for the same few sets of the first-level cache (a 784-128-10 training step took
  // 3.5% longer so). 30 KiB leaves 60 KiB of the block for 960 slots of 32 bytes.
  static constexpr std::size_t kSecondPart = 30 * 1024;
  static constexpr std::size_t kRegionSize = 32 * 1024 * 1024;
  static constexpr std::size_t kWarmBlocks = 256;             // 16 MiB of free blocks stay ready
  static constexpr std::size_t kChunkSize = 2 * 1024 * 1024;  // a huge page
  static constexpr std::size_t kBlocksPerChunk = kChunkSize / kBlockSize;
  static constexpr std::size_t kChunksPerRegion = kRegionSize / kChunkSize;
  // Free blocks beyond the reserve that keep their pages until their chunk is free.
  static constexpr std::size_t kIdleBlocks = 256;

 private:
  struct Region;
  // A block's header, before its first slot.
  struct Block {
    Region* region;
    std::size_t live;    // slots in use
    std::size_t carved;  // slots handed out from the start so far
    void* free_slots;    // freed slots, each holding the next one's address
    Block* prev;
    Block* next;
    int tag;  // the list the block is in (0: none)
  };
  static Block* blockOf(void* p) {
    return reinterpret_cast<Block*>(reinterpret_cast<std::uintptr_t>(p) & ~(kBlockSize - 1));
  }
  void lastSlotGone(Block* b) noexcept;
  void toPartial(Block* b) noexcept;
  struct List {
    Block* head = nullptr;
    std::size_t size = 0;
  };

  void* allocateInNewBlock();  // the current block is full (or there is none yet)
  void refill();
  Block* takeFreeBlock();
  Block* carveBlock();
  Region* mapRegion();
  void retire(Block* b);  // the last node of a non-current block is gone
  bool giveChunkBack(Region* r, std::size_t chunk);
  Block* takeGivenChunk();
  void unmapRegion(Region* r);
  void releaseIdleRegions();
  static void push(List& list, Block* b, int tag);
  static void unlink(List& list, Block* b);
  List& listFor(int tag);

  const std::size_t slot_;
  const std::size_t capacity_;  // slots per block
  Block* current_ = nullptr;
  List partial_;                  // in use, with many freed slots
  List warm_;                     // wholly free, pages resident: the reserve
  List idle_;                     // wholly free, pages resident until their chunk is given back
  List cold_;                     // wholly free, pages given back (all but the header's)
  std::size_t given_chunks_ = 0;  // chunks given back whole; their blocks are in no list
  Region* regions_ = nullptr;
  Region* carving_ = nullptr;  // the region new blocks are carved from
  std::size_t region_count_ = 0;
};

// The pool for one slot size; never destroyed, since nodes may die during interpreter shut-down.
NodePool& nodePool(std::size_t slot);

// Allocates a node (one slot per node) from the pool.
template <class T>
struct NodeAllocator {
  using value_type = T;
  static constexpr std::size_t kSlot = (sizeof(T) + alignof(T) - 1) / alignof(T) * alignof(T);
  static constexpr bool kPooled = alignof(T) <= 16 && kSlot <= 256;

  NodeAllocator() = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (kPooled && n == 1) return static_cast<T*>(pool().allocate());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (kPooled && n == 1) {
      pool().deallocate(p);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <class U>
  bool operator==(const NodeAllocator<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const NodeAllocator<U>&) const {
    return false;
  }

  // The pool of this slot size, found once: for the loops that make or free many nodes.
  static NodePool& pool() {
    static NodePool& p = nodePool(kSlot);
    return p;
  }
};

}  // namespace corvalith
