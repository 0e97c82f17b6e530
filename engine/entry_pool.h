// EntryPool: storage for queue entries, addressed by 32-bit index.
//
// Every place in a level queue is one EntryNode, linked to its neighbours by index
// (an intrusive doubly linked FIFO), so an entry leaves the middle of a queue in
// constant time. The entry through which a live order was last queued also carries
// that order's record (side, price, remaining size): the order maps point at it, so
// a cancel or a trade reaches the order and its queue place with one lookup.
//
// Nodes live in fixed-size chunks that never move, so growing the pool neither copies
// nodes nor doubles the resident memory; freed nodes are reused first (free list
// threaded through `next`).

#ifndef MATCHING_ENGINE_ENTRY_POOL_H_
#define MATCHING_ENGINE_ENTRY_POOL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace mbo::detail {

/// Index meaning "no node": the end of a queue, an empty slot.
inline constexpr std::uint32_t kNoNode = 0xFFFFFFFFU;

/// One queue entry, possibly carrying the record of the order it names.
struct EntryNode {
  // Flag bits.
  static constexpr std::uint8_t kOwn = 1;     // names an own order (else public)
  static constexpr std::uint8_t kRecord = 2;  // carries the live order's record
  static constexpr std::uint8_t kLinked = 4;  // stands in a queue

  std::int64_t order_id = 0;
  std::int64_t price_ticks = 0;  // record only: the order's price
  std::int32_t size = 0;         // record only: the remaining size
  std::uint32_t prev = kNoNode;
  std::uint32_t next = kNoNode;
  char side = 0;  // record only: the order's side byte as received
  std::uint8_t flags = 0;

  [[nodiscard]] bool is_own() const { return (flags & kOwn) != 0; }
  [[nodiscard]] bool is_record() const { return (flags & kRecord) != 0; }
  [[nodiscard]] bool is_linked() const { return (flags & kLinked) != 0; }
};
static_assert(sizeof(EntryNode) == 32, "entries are kept to half a cache line");

class EntryPool {
 public:
  EntryNode& operator[](std::uint32_t index) {
    return chunks_[index >> kChunkBits][index & kChunkMask];
  }
  const EntryNode& operator[](std::uint32_t index) const {
    return chunks_[index >> kChunkBits][index & kChunkMask];
  }

  /// Address of a node for prefetching; nullptr when `index` is not allocated.
  [[nodiscard]] const EntryNode* address_or_null(std::uint32_t index) const {
    if (index >= capacity_) return nullptr;
    return &chunks_[index >> kChunkBits][index & kChunkMask];
  }

  /// Returns a free node; the caller sets every field it relies on.
  std::uint32_t allocate() {
    if (free_head_ == kNoNode) grow();
    const std::uint32_t index = free_head_;
    free_head_ = (*this)[index].next;
    return index;
  }

  void release(std::uint32_t index) {
    EntryNode& node = (*this)[index];
    node.flags = 0;
    node.next = free_head_;
    free_head_ = index;
  }

  /// The number of nodes allocated in chunks, free or not.
  [[nodiscard]] std::uint32_t capacity() const { return capacity_; }

  /// Walks the free list and returns its length. Throws std::logic_error if it leaves
  /// the pool, loops, or holds a node still flagged as in use. For tests.
  [[nodiscard]] std::uint32_t check_free_list() const {
    std::uint32_t free = 0;
    for (std::uint32_t node = free_head_; node != kNoNode; node = (*this)[node].next) {
      if (node >= capacity_ || free == capacity_) {
        throw std::logic_error("entry pool: free list leaves the pool or loops");
      }
      if ((*this)[node].flags != 0) {
        throw std::logic_error("entry pool: free node " + std::to_string(node) + " is in use");
      }
      ++free;
    }
    return free;
  }

 private:
  static constexpr unsigned kChunkBits = 14;  // 16384 nodes, 512 KiB per chunk
  static constexpr std::uint32_t kChunkSize = 1U << kChunkBits;
  static constexpr std::uint32_t kChunkMask = kChunkSize - 1;

  void grow() {
    // Index kNoNode must never be handed out.
    if (capacity_ >= kNoNode - kChunkSize) throw std::bad_alloc();
    chunks_.push_back(std::make_unique<EntryNode[]>(kChunkSize));
    const std::uint32_t first = capacity_;
    capacity_ += kChunkSize;
    // Thread the new chunk onto the free list, lowest index first.
    for (std::uint32_t i = kChunkSize; i-- > 0;) {
      chunks_.back()[i].next = free_head_;
      free_head_ = first + i;
    }
  }

  std::vector<std::unique_ptr<EntryNode[]>> chunks_;
  std::uint32_t capacity_ = 0;
  std::uint32_t free_head_ = kNoNode;
};

}  // namespace mbo::detail

#endif  // MATCHING_ENGINE_ENTRY_POOL_H_
