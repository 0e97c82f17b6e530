// EntryPool: storage for queue entries, addressed by 32-bit index.
//
// Every place in a level queue is one EntryNode, linked to its neighbours by index
// (an intrusive doubly linked FIFO), so an entry leaves the middle of a queue in
// constant time. The entry through which a live order was last queued also carries
// that order's record (side, price, remaining size): the order maps point at it, so
// a cancel or a trade reaches the order and its queue place with one lookup.
//
// Nodes live in one array, so a node's address is the array's plus 32 times its index
// (every event reaches several nodes). The array doubles when full, moving the nodes:
// references to nodes are valid only until the next allocate(), indices always. Freed
// nodes are reused first (free list threaded through `next`).

#ifndef MATCHING_ENGINE_ENTRY_POOL_H_
#define MATCHING_ENGINE_ENTRY_POOL_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "huge_page_allocator.h"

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
  // REQUIRES: `index` was handed out by allocate(). References to nodes stay valid
  // until the next allocate() (which may grow the pool); indices stay valid always.
  EntryNode& operator[](std::uint32_t index) { return nodes_[index]; }
  const EntryNode& operator[](std::uint32_t index) const { return nodes_[index]; }

  /// Address of a node for prefetching; nullptr when `index` is not allocated.
  [[nodiscard]] const EntryNode* address_or_null(std::uint32_t index) const {
    if (index >= nodes_.size()) return nullptr;
    return &nodes_[index];
  }

  /// Returns a free node; the caller sets every field it relies on.
  std::uint32_t allocate() {
    if (free_head_ == kNoNode) grow();
    const std::uint32_t index = free_head_;
    free_head_ = nodes_[index].next;
    return index;
  }

  void release(std::uint32_t index) {
    EntryNode& node = nodes_[index];
    node.flags = 0;
    node.next = free_head_;
    free_head_ = index;
  }

  /// The number of nodes the array holds, free or not.
  [[nodiscard]] std::uint32_t capacity() const { return static_cast<std::uint32_t>(nodes_.size()); }

  /// Walks the free list and returns its length. Throws std::logic_error if it leaves
  /// the pool, loops, or holds a node still flagged as in use. For tests.
  [[nodiscard]] std::uint32_t check_free_list() const {
    std::uint32_t free = 0;
    const std::uint32_t nodes = capacity();
    for (std::uint32_t node = free_head_; node != kNoNode; node = (*this)[node].next) {
      if (node >= nodes || free == nodes) {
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
  static constexpr std::uint32_t kFirstNodes = 1U << 14U;  // 16384 nodes, 512 KiB

  void grow() {
    const std::size_t old_size = nodes_.size();
    const std::size_t new_size = old_size == 0 ? kFirstNodes : 2 * old_size;
    // Index kNoNode must never be handed out.
    if (new_size > kNoNode) throw std::bad_alloc();
    nodes_.resize(new_size);
    // Thread the new nodes onto the free list, lowest index first.
    for (std::size_t i = new_size; i-- > old_size;) {
      nodes_[i].next = free_head_;
      free_head_ = static_cast<std::uint32_t>(i);
    }
  }

  std::vector<EntryNode, HugePageAllocator<EntryNode>> nodes_;
  std::uint32_t free_head_ = kNoNode;
};

}  // namespace mbo::detail

#endif  // MATCHING_ENGINE_ENTRY_POOL_H_
