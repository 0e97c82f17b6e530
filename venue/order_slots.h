// OrderSlots: open-addressing hash map from a public order id to its slot in the
// public book's order pool.
//
// A replay looks up an order for nearly every event, so the map is flat and small:
// one 8-byte cell per position (the pool slot and 32 bits of the id's hash), linear
// probing, at most 5/8 full, and deletion by backward shift, so no tombstones pile up
// over a long replay. The id itself is not stored: a lookup whose hash bits match
// confirms the id in the pool (`id_of(slot)`), which the caller is about to touch
// anyway, and the hash bits give every cell's home, so growing and deleting never read
// the pool.

#ifndef VENUE_ORDER_SLOTS_H_
#define VENUE_ORDER_SLOTS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

// The engine's allocator, shared rather than copied: the venue model's large arrays
// have the same access pattern as the engine's.
#include "../engine/huge_page_allocator.h"

namespace mbo::venue {

inline constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};

/// A vector for an array a replay reaches at random (the id map, which a growth
/// rehashes into a new array anyway): blocks of 2 MiB or more are backed by huge pages
/// where the system allows.
template <typename T>
using LargeArray = std::vector<T, detail::HugePageAllocator<T>>;

class OrderSlots {
 public:
  OrderSlots() { rebuild(kMinBits); }

  [[nodiscard]] std::size_t size() const { return size_; }

  /// The pool slot of `order_id`, or kNoSlot; `id_of(slot)` is the id held there.
  template <typename IdOf>
  [[nodiscard]] std::uint32_t find(std::int64_t order_id, const IdOf& id_of) const {
    const std::uint32_t tag = tag_of(order_id);
    for (std::size_t i = home_of(tag);; i = (i + 1) & mask_) {
      const Cell cell = cells_[i];
      if (cell.slot == kNoSlot) return kNoSlot;
      if (cell.tag == tag && id_of(cell.slot) == order_id) return cell.slot;
    }
  }

  // Positions: a lookup can hand back where it found an id (or the free cell where the
  // id would go), so that the erase or insert that follows does not probe again. A
  // position stays valid until the next insert or erase.
  static constexpr std::size_t kNoPosition = ~std::size_t{0};

  /// The position of `order_id`, or kNoPosition.
  template <typename IdOf>
  [[nodiscard]] std::size_t locate(std::int64_t order_id, const IdOf& id_of) const {
    const std::uint32_t tag = tag_of(order_id);
    for (std::size_t i = home_of(tag);; i = (i + 1) & mask_) {
      const Cell cell = cells_[i];
      if (cell.slot == kNoSlot) return kNoPosition;
      if (cell.tag == tag && id_of(cell.slot) == order_id) return i;
    }
  }
  /// The pool slot at a position locate() returned.
  [[nodiscard]] std::uint32_t slot_at(std::size_t position) const { return cells_[position].slot; }

  /// find() for an id about to be inserted: makes room for one more id first, then
  /// returns its slot, or kNoSlot with `free_cell` set to where insert_at() puts it.
  template <typename IdOf>
  std::uint32_t find_for_insert(std::int64_t order_id, const IdOf& id_of, std::size_t& free_cell) {
    if (size_ >= grow_at_) rebuild(bits_ + 1);
    const std::uint32_t tag = tag_of(order_id);
    for (std::size_t i = home_of(tag);; i = (i + 1) & mask_) {
      const Cell cell = cells_[i];
      if (cell.slot == kNoSlot) {
        free_cell = i;
        return kNoSlot;
      }
      if (cell.tag == tag && id_of(cell.slot) == order_id) return cell.slot;
    }
  }
  /// Maps `order_id` to `slot` in the free cell find_for_insert() gave, with no insert
  /// or erase since.
  void insert_at(std::size_t free_cell, std::int64_t order_id, std::uint32_t slot) {
    cells_[free_cell] = Cell{slot, tag_of(order_id)};
    ++size_;
  }

  /// find() by the hash bits alone, giving up after a few probes (kNoSlot); only for
  /// prefetching.
  [[nodiscard]] std::uint32_t guess(std::int64_t order_id) const {
    const std::uint32_t tag = tag_of(order_id);
    std::size_t i = home_of(tag);
    for (int probes = 0; probes < 4; ++probes, i = (i + 1) & mask_) {
      const Cell cell = cells_[i];
      if (cell.slot == kNoSlot || cell.tag == tag) return cell.slot;
    }
    return kNoSlot;
  }

  /// Hints the cache about the cell a lookup of `order_id` starts at.
  void prefetch(std::int64_t order_id) const {
    __builtin_prefetch(&cells_[home_of(tag_of(order_id))]);
  }

  /// Removes the id at a position locate() returned.
  void erase_at(std::size_t hole) {
    // Backward shift: pull later members of the probe run into the hole unless their
    // home lies cyclically after the hole.
    for (std::size_t j = (hole + 1) & mask_; cells_[j].slot != kNoSlot; j = (j + 1) & mask_) {
      const std::size_t home = home_of(cells_[j].tag);
      if (((j - home) & mask_) >= ((j - hole) & mask_)) {
        cells_[hole] = cells_[j];
        hole = j;
      }
    }
    cells_[hole] = Cell{};
    --size_;
  }

  void clear() {
    cells_.assign(cells_.size(), Cell{});
    size_ = 0;
  }

 private:
  struct Cell {
    std::uint32_t slot = kNoSlot;
    std::uint32_t tag = 0;
  };
  static constexpr unsigned kMinBits = 6;

  static std::uint32_t tag_of(std::int64_t order_id) {
    auto x = static_cast<std::uint64_t>(order_id);
    x ^= x >> 29U;
    // Fibonacci hashing: the high bits of the product spread consecutive ids evenly.
    return static_cast<std::uint32_t>((x * 0x9E3779B97F4A7C15ULL) >> 32U);
  }
  [[nodiscard]] std::size_t home_of(std::uint32_t tag) const { return tag >> shift_; }

  // Out of line: rare, and inlined it would give every insert a frame to set up.
  [[gnu::noinline]] void rebuild(unsigned bits) {
    LargeArray<Cell> old = std::move(cells_);
    cells_.assign(std::size_t{1} << bits, Cell{});
    bits_ = bits;
    shift_ = 32U - bits;
    // At most 5/8 full after the insert that follows a check against grow_at_.
    grow_at_ = cells_.size() * 5 / 8;
    mask_ = cells_.size() - 1;
    for (const Cell& cell : old) {
      if (cell.slot == kNoSlot) continue;
      std::size_t i = home_of(cell.tag);
      while (cells_[i].slot != kNoSlot) i = (i + 1) & mask_;
      cells_[i] = cell;
    }
  }

  LargeArray<Cell> cells_;
  unsigned bits_ = 0;
  unsigned shift_ = 32;      // 32 - bits_: a home is the top bits_ of a tag
  std::size_t grow_at_ = 0;  // size_ at which the next insert first grows the map
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace mbo::venue

#endif  // VENUE_ORDER_SLOTS_H_
