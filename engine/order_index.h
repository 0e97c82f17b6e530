// OrderIndex: open-addressing hash map from an order id to the entry node carrying
// the order's record.
//
// Each slot is 8 bytes: the node index and 32 bits of the id's hash. The id itself is
// not stored; a lookup whose hash bits match confirms the id in the node, which the
// caller is about to touch anyway. The hash bits also give every slot's home position,
// so growing and deleting never read the nodes. Linear probing, deletion by backward
// shift (no tombstones). A table of up to kSparseBits bits (1 MiB) is at most half
// full, a larger one at most 5/8: in a small table the room costs little memory and
// shortens the probe runs, whose ends a branch predictor cannot learn; in a large one
// it would cost cache misses.

#ifndef MATCHING_ENGINE_ORDER_INDEX_H_
#define MATCHING_ENGINE_ORDER_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "entry_pool.h"
#include "huge_page_allocator.h"

namespace mbo::detail {

class OrderIndex {
 public:
  OrderIndex() { rebuild(kMinBits); }

  [[nodiscard]] std::size_t size() const { return size_; }

  /// The node of `order_id`, or kNoNode.
  [[nodiscard]] std::uint32_t find(std::int64_t order_id, const EntryPool& pool) const {
    const std::uint32_t tag = tag_of(order_id);
    for (std::size_t i = home_of(tag);; i = (i + 1) & mask_) {
      const Slot slot = slots_[i];
      if (slot.node == kNoNode) return kNoNode;
      if (slot.tag == tag && pool[slot.node].order_id == order_id) return slot.node;
    }
  }

  /// The slot position of `order_id` (for erase_at()), or kNoSlot.
  static constexpr std::size_t kNoSlot = ~std::size_t{0};
  [[nodiscard]] std::size_t find_slot(std::int64_t order_id, const EntryPool& pool) const {
    const std::uint32_t tag = tag_of(order_id);
    for (std::size_t i = home_of(tag);; i = (i + 1) & mask_) {
      const Slot slot = slots_[i];
      if (slot.node == kNoNode) return kNoSlot;
      if (slot.tag == tag && pool[slot.node].order_id == order_id) return i;
    }
  }
  /// The node held at a position find_slot() returned.
  [[nodiscard]] std::uint32_t node_at(std::size_t position) const { return slots_[position].node; }

  /// Points `order_id` at `node` and returns the node it pointed at before, or
  /// kNoNode when it was absent (then inserted). `node` must already carry
  /// `order_id`.
  [[gnu::always_inline]] std::uint32_t exchange(std::int64_t order_id, std::uint32_t node,
                                                const EntryPool& pool) {
    if (size_ >= grow_at_) rebuild(bits_ + 1);
    const std::uint32_t tag = tag_of(order_id);
    for (std::size_t i = home_of(tag);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.node == kNoNode) {
        slot = Slot{node, tag};
        ++size_;
        return kNoNode;
      }
      if (slot.tag == tag && pool[slot.node].order_id == order_id) {
        const std::uint32_t old = slot.node;
        slot.node = node;
        return old;
      }
    }
  }

  /// Removes `order_id`. REQUIRES: present.
  void erase(std::int64_t order_id, const EntryPool& pool) { erase_at(find_slot(order_id, pool)); }

  /// Removes the entry at a position find_slot() returned, with no change since.
  void erase_at(std::size_t hole) {
    // Backward shift: pull later members of the probe run into the hole unless their
    // home lies cyclically after the hole.
    for (std::size_t j = (hole + 1) & mask_; slots_[j].node != kNoNode; j = (j + 1) & mask_) {
      const std::size_t home = home_of(slots_[j].tag);
      if (((j - home) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    --size_;
  }

  /// Hints the cache about the slot a lookup of `order_id` starts at. Always inlined:
  /// GCC judges a call that only prefetches to have no effect and deletes it.
  [[gnu::always_inline]] void prefetch(std::int64_t order_id) const {
    __builtin_prefetch(&slots_[home_of(tag_of(order_id))]);
  }

  /// The node a lookup of `order_id` would probably return, judged by the hash bits
  /// alone (the slot is usually in cache after prefetch()); only for prefetching.
  [[nodiscard]] std::uint32_t guess(std::int64_t order_id) const {
    const std::uint32_t tag = tag_of(order_id);
    for (std::size_t i = home_of(tag), probes = 0; probes < 4; i = (i + 1) & mask_, ++probes) {
      const Slot slot = slots_[i];
      if (slot.node == kNoNode) return kNoNode;
      if (slot.tag == tag) return slot.node;
    }
    return kNoNode;
  }

  /// Calls fn(node) for every entry, in slot order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const Slot& slot : slots_) {
      if (slot.node != kNoNode) fn(slot.node);
    }
  }

  /// Throws std::logic_error naming the first disagreement: the table's size and
  /// load, the count of entries, a slot whose hash bits are not its node's id's, a
  /// slot that a lookup from its home would not reach, or an id held twice. For tests.
  void check_invariants(const EntryPool& pool) const {
    const auto fail = [](const std::string& what) {
      throw std::logic_error("order index: " + what);
    };
    if (slots_.size() != std::size_t{1} << bits_ || mask_ != slots_.size() - 1) {
      fail(std::to_string(slots_.size()) + " slots for " + std::to_string(bits_) + " bits");
    }
    std::size_t entries = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const Slot& slot = slots_[i];
      if (slot.node == kNoNode) continue;
      ++entries;
      const std::int64_t id = pool[slot.node].order_id;
      if (slot.tag != tag_of(id)) fail("slot " + std::to_string(i) + " has the tag of another id");
      // Linear probing: every slot from the home position up to this one is taken.
      for (std::size_t j = home_of(slot.tag); j != i; j = (j + 1) & mask_) {
        if (slots_[j].node == kNoNode) {
          fail("slot " + std::to_string(i) + " is cut off from its home by empty slot " +
               std::to_string(j));
        }
      }
      if (find_slot(id, pool) != i) fail("id " + std::to_string(id) + " is held twice");
    }
    if (entries != size_) {
      fail(std::to_string(entries) + " entries counted as " + std::to_string(size_));
    }
    if (size_ > max_entries(bits_)) {
      fail(std::to_string(size_) + " entries overfill " + std::to_string(slots_.size()) + " slots");
    }
  }

 private:
  struct Slot {
    std::uint32_t node = kNoNode;
    std::uint32_t tag = 0;
  };
  static constexpr unsigned kMinBits = 4;
  static constexpr unsigned kSparseBits = 17;

  static std::uint32_t tag_of(std::int64_t order_id) {
    auto x = static_cast<std::uint64_t>(order_id);
    x ^= x >> 29U;
    // Fibonacci hashing: the high bits of the product spread consecutive ids evenly.
    return static_cast<std::uint32_t>((x * 0x9E3779B97F4A7C15ULL) >> 32U);
  }
  [[nodiscard]] std::size_t home_of(std::uint32_t tag) const { return tag >> shift_; }
  // The most entries a table of 2^bits slots holds: half of them up to kSparseBits,
  // 5/8 above.
  static std::size_t max_entries(unsigned bits) {
    return (std::size_t{1} << bits) * (bits <= kSparseBits ? 4 : 5) / 8;
  }

  void rebuild(unsigned bits) {
    std::vector<Slot, HugePageAllocator<Slot>> old = std::move(slots_);
    slots_.assign(std::size_t{1} << bits, Slot{});
    bits_ = bits;
    shift_ = 32U - bits;
    mask_ = slots_.size() - 1;
    // Inserting the entry that makes size_ exceed max_entries() grows the table first.
    grow_at_ = max_entries(bits);
    for (const Slot& slot : old) {
      if (slot.node == kNoNode) continue;
      std::size_t i = home_of(slot.tag);
      while (slots_[i].node != kNoNode) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  std::vector<Slot, HugePageAllocator<Slot>> slots_;
  unsigned bits_ = 0;
  unsigned shift_ = 32;  // 32 - bits_: a tag's top bits_ bits are its home
  std::size_t mask_ = 0;
  std::size_t grow_at_ = 0;  // size_ at which the next insertion grows the table
  std::size_t size_ = 0;
};

}  // namespace mbo::detail

#endif  // MATCHING_ENGINE_ORDER_INDEX_H_
