// EntryPool: storage for queue entries, addressed by 32-bit index.
//
// Every place in a level queue is one EntryNode, linked to its neighbours by index
// (an intrusive doubly linked FIFO), so an entry leaves the middle of a queue in
// constant time. The entry through which a live order was last queued also carries
// that order's record (side, price, remaining size): the order maps point at it, so
// a cancel or a trade reaches the order and its queue place with one lookup.
//
// Nodes live in one array (growable_array.h), so a node's address is the array's plus
// 32 times its index (every event reaches several nodes). The array doubles when full;
// on Linux it grows by remapping, without copying the nodes or holding two arrays, but
// it may move: references to nodes are valid only until the next allocate(), indices
// always.
//
// Invariants:
//  1. Nodes [0, used_) have been handed out at least once; each is in use or on the
//     free list (threaded through `next`, flags 0). Nodes [used_, capacity()) were never
//     handed out and are not constructed: allocate() constructs one as it hands it out.
//  2. allocate() takes the free list first (last freed first), then the lowest node
//     never handed out, so the order matches a pool whose grown nodes were all put on
//     the free list, lowest first, behind the freed ones; a pool grows only when both
//     are empty.

#ifndef MATCHING_ENGINE_ENTRY_POOL_H_
#define MATCHING_ENGINE_ENTRY_POOL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "growable_array.h"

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
  /// An empty pool whose array grows by `growth` (the system's best by default).
  explicit EntryPool(Growth growth = kDefaultGrowth) : nodes_(growth) {}

  // A copy holds the same nodes at the same indices, in an array of its own.
  EntryPool(const EntryPool& other)
      : nodes_(other.nodes_.growth()), used_(other.used_), free_head_(other.free_head_) {
    if (other.capacity() == 0) return;
    nodes_.grow_to(other.capacity());
    std::memcpy(static_cast<void*>(nodes_.data()), other.nodes_.data(),
                std::size_t{used_} * sizeof(EntryNode));
  }
  EntryPool& operator=(const EntryPool& other) {
    if (this != &other) *this = EntryPool(other);
    return *this;
  }
  // A moved-from pool is empty.
  EntryPool(EntryPool&& other) noexcept
      : nodes_(std::move(other.nodes_)),
        used_(std::exchange(other.used_, 0)),
        free_head_(std::exchange(other.free_head_, kNoNode)) {}
  EntryPool& operator=(EntryPool&& other) noexcept {
    nodes_ = std::move(other.nodes_);
    used_ = std::exchange(other.used_, 0);
    free_head_ = std::exchange(other.free_head_, kNoNode);
    return *this;
  }
  ~EntryPool() = default;

  // REQUIRES: `index` was handed out by allocate(). References to nodes stay valid
  // until the next allocate() (which may grow the pool); indices stay valid always.
  EntryNode& operator[](std::uint32_t index) { return nodes_.data()[index]; }
  const EntryNode& operator[](std::uint32_t index) const { return nodes_.data()[index]; }

  /// Address of a node for prefetching; nullptr when `index` was never handed out.
  [[nodiscard]] const EntryNode* address_or_null(std::uint32_t index) const {
    if (index >= used_) return nullptr;
    return &nodes_.data()[index];
  }

  /// Returns a free node; the caller sets every field it relies on. Throws
  /// std::bad_alloc when the pool cannot grow (2^32 - 1 nodes, or the system refuses
  /// the memory); the pool is then unchanged.
  std::uint32_t allocate() {
    if (free_head_ == kNoNode) return allocate_fresh();
    const std::uint32_t index = free_head_;
    free_head_ = nodes_.data()[index].next;
    return index;
  }

  void release(std::uint32_t index) {
    EntryNode& node = (*this)[index];
    node.flags = 0;
    node.next = free_head_;
    free_head_ = index;
  }

  /// The number of nodes the array holds, free or not.
  [[nodiscard]] std::uint32_t capacity() const {
    return static_cast<std::uint32_t>(nodes_.capacity());
  }

  /// Walks the free list and returns the number of free nodes: those on it and those
  /// never handed out. Throws std::logic_error if the list leaves the nodes handed out,
  /// loops, or holds a node still flagged as in use. For tests.
  [[nodiscard]] std::uint32_t check_free_list() const {
    std::uint32_t free = 0;
    for (std::uint32_t node = free_head_; node != kNoNode; node = (*this)[node].next) {
      if (node >= used_ || free == used_) {
        throw std::logic_error("entry pool: free list leaves the pool or loops");
      }
      if ((*this)[node].flags != 0) {
        throw std::logic_error("entry pool: free node " + std::to_string(node) + " is in use");
      }
      ++free;
    }
    return free + (capacity() - used_);
  }

  /// How the array grows (kCopy where remapping is not available). For tests.
  [[nodiscard]] Growth growth() const { return nodes_.growth(); }

 private:
  static constexpr std::uint32_t kFirstNodes = 1U << 14U;  // 16384 nodes, 512 KiB

  // Hands out the lowest node never handed out, growing the array when there is none.
  // Out of line, so that allocate() stays small where the engine inlines it.
  [[gnu::noinline]] std::uint32_t allocate_fresh() {
    if (used_ == capacity()) grow();
    const std::uint32_t index = used_++;
    ::new (static_cast<void*>(&nodes_.data()[index])) EntryNode{};
    return index;
  }

  void grow() {
    const std::size_t old_size = capacity();
    const std::size_t new_size = old_size == 0 ? kFirstNodes : 2 * old_size;
    // Index kNoNode must never be handed out.
    if (new_size > kNoNode) throw std::bad_alloc();
    nodes_.grow_to(new_size);
  }

  GrowableArray<EntryNode> nodes_;
  std::uint32_t used_ = 0;  // nodes handed out at least once: [0, used_)
  std::uint32_t free_head_ = kNoNode;
};

}  // namespace mbo::detail

#endif  // MATCHING_ENGINE_ENTRY_POOL_H_
