// OrderSlots: open-addressing hash map from a public order id to its slot in the
// public book's order pool.
//
// A replay looks up an order for nearly every event, so the map is flat and small: one
// 8-byte cell per position (the pool slot and 32 bits of the id's hash, its tag), at
// most 5/8 full. The id itself is not stored: a lookup whose tag matches confirms the id
// in the pool (`id_of(slot)`), which the caller is about to touch anyway, and the tags
// give every cell's home, so growing and erasing never read the pool.
//
// Cells come in buckets of eight, one cache line each (the eight tags, then the eight
// slots); an id's home is a bucket, and a lookup compares all eight tags at once, so
// finding, inserting and erasing take no branch on where in a probe run an id stands
// (in a replay such branches follow the feed's random ids; with one cell per probe they
// were mispredicted on about every other event). An insertion into a full bucket goes
// on to the next bucket with room and counts itself in the overflow count of every full
// bucket it passed; a lookup moves on past a bucket only while its count is not zero,
// and an erasure takes its cell off the counts again, so nothing piles up over a long
// replay. A count that reaches its limit stays there (lookups then always move on past
// it) until the map is rebuilt.
//
// Positions: a lookup can hand back where it found an id (or the free cell where the id
// would go), so that the erase or insert that follows does not probe again. A position
// stays valid until the next insert or erase (an erase moves no other cell, but an
// insert may rebuild the map).

#ifndef VENUE_ORDER_SLOTS_H_
#define VENUE_ORDER_SLOTS_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

// The engine's allocator and tag comparison, shared rather than copied: the venue
// model's large arrays have the same access pattern as the engine's.
#include "../engine/huge_page_allocator.h"
#include "../engine/tag_lanes.h"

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
    const std::size_t position = locate(order_id, id_of);
    return position == kNoPosition ? kNoSlot : slot_at(position);
  }

  static constexpr std::size_t kNoPosition = ~std::size_t{0};

  /// The position of `order_id`, or kNoPosition. Always inlined: nearly every event of
  /// a replay looks an id up, and a call costs about as much as the lookup.
  template <typename IdOf>
  [[nodiscard]] [[gnu::always_inline]] std::size_t locate(std::int64_t order_id,
                                                          const IdOf& id_of) const {
    const std::uint32_t tag = tag_of(order_id);
    const std::size_t home = home_of(tag);
    for (std::size_t b = home;;) {
      const Bucket& bucket = buckets_[b];
      for (unsigned hits = detail::lanes_equal(bucket.tags, tag); hits != 0; hits &= hits - 1) {
        const auto k = static_cast<std::size_t>(std::countr_zero(hits));
        if (id_of(bucket.slots[k]) == order_id) return b * kBucketCells + k;
      }
      if (overflow_[b] == 0) return kNoPosition;
      // Counts stuck at their limit could otherwise send a lookup of a missing id
      // round the table for ever: one lap visits every bucket.
      b = (b + 1) & bucket_mask_;
      if (b == home) return kNoPosition;
    }
  }
  /// The pool slot at a position locate() returned.
  [[nodiscard]] std::uint32_t slot_at(std::size_t position) const {
    return buckets_[position / kBucketCells].slots[position % kBucketCells];
  }

  /// find() for an id about to be inserted: makes room for one more id first, then
  /// returns its slot, or kNoSlot with `free_cell` set to where insert_at() puts it.
  template <typename IdOf>
  std::uint32_t find_for_insert(std::int64_t order_id, const IdOf& id_of, std::size_t& free_cell) {
    if (size_ >= grow_at_) rebuild(bits_ + 1);
    const std::size_t position = locate(order_id, id_of);
    if (position != kNoPosition) return slot_at(position);
    free_cell = free_position(tag_of(order_id));
    return kNoSlot;
  }
  /// Maps `order_id` to `slot` in the free cell find_for_insert() gave, with no insert
  /// or erase since.
  void insert_at(std::size_t free_cell, std::int64_t order_id, std::uint32_t slot) {
    place_at(free_cell, tag_of(order_id), slot);
  }

  /// Removes the id at a position locate() returned.
  void erase_at(std::size_t position) {
    const std::size_t at = position / kBucketCells;
    Bucket& bucket = buckets_[at];
    const std::size_t k = position % kBucketCells;
    for (std::size_t b = home_of(bucket.tags[k]); b != at; b = (b + 1) & bucket_mask_) {
      if (overflow_[b] != kOverflowLimit) --overflow_[b];
    }
    bucket.tags[k] = kNoTag;
    bucket.slots[k] = kNoSlot;
    --size_;
  }

  /// find() by the tags of the home bucket alone (kNoSlot if none matches); only for
  /// prefetching. Always inlined, as prefetch().
  [[nodiscard]] [[gnu::always_inline]] std::uint32_t guess(std::int64_t order_id) const {
    const std::uint32_t tag = tag_of(order_id);
    const Bucket& bucket = buckets_[home_of(tag)];
    const unsigned hits = detail::lanes_equal(bucket.tags, tag);
    if (hits == 0) return kNoSlot;
    return bucket.slots[static_cast<std::size_t>(std::countr_zero(hits))];
  }

  /// Hints the cache about the bucket a lookup of `order_id` starts at. Always inlined:
  /// GCC judges a call that only prefetches to have no effect and deletes it.
  [[gnu::always_inline]] void prefetch(std::int64_t order_id) const {
    __builtin_prefetch(&buckets_[home_of(tag_of(order_id))]);
  }

  void clear() {
    buckets_.assign(buckets_.size(), Bucket{});
    overflow_.assign(overflow_.size(), 0);
    size_ = 0;
  }

  /// The number of cells (8 per bucket); for tests.
  [[nodiscard]] std::size_t cell_count() const { return buckets_.size() * kBucketCells; }

 private:
  static constexpr std::size_t kBucketCells = detail::kTagLanes;
  // An empty cell's tag: no id has it, as every tag is odd.
  static constexpr std::uint32_t kNoTag = 0;
  struct alignas(64) Bucket {
    detail::TagLanes tags{};
    detail::TagLanes slots{kNoSlot, kNoSlot, kNoSlot, kNoSlot, kNoSlot, kNoSlot, kNoSlot, kNoSlot};
  };
  static_assert(sizeof(Bucket) == 64, "a bucket is one cache line");
  static constexpr std::uint8_t kOverflowLimit = 255;
  static constexpr unsigned kBucketBits = 3;
  static constexpr unsigned kMinBits = 6;

  static std::uint32_t tag_of(std::int64_t order_id) {
    auto x = static_cast<std::uint64_t>(order_id);
    x ^= x >> 29U;
    // Fibonacci hashing: the high bits of the product spread consecutive ids evenly.
    // The low bit, never part of a home, is set: no tag is an empty cell's.
    return static_cast<std::uint32_t>((x * 0x9E3779B97F4A7C15ULL) >> 32U) | 1U;
  }
  // The home bucket: the tag's top bits.
  [[nodiscard]] std::size_t home_of(std::uint32_t tag) const { return tag >> shift_; }

  // The first empty cell from the home bucket of `tag` on. REQUIRES: the map is not full.
  [[nodiscard]] std::size_t free_position(std::uint32_t tag) const {
    for (std::size_t b = home_of(tag);; b = (b + 1) & bucket_mask_) {
      const unsigned empty = detail::lanes_equal(buckets_[b].slots, kNoSlot);
      if (empty != 0) return b * kBucketCells + static_cast<std::size_t>(std::countr_zero(empty));
    }
  }

  // Out of line: rare, and inlined it would give every insert a frame to set up.
  [[gnu::noinline]] void rebuild(unsigned bits) {
    const LargeArray<Bucket> old = std::move(buckets_);
    const std::size_t count = std::size_t{1} << (bits - kBucketBits);
    buckets_.assign(count, Bucket{});
    overflow_.assign(count, 0);
    bits_ = bits;
    shift_ = 32U - (bits - kBucketBits);
    bucket_mask_ = count - 1;
    size_ = 0;
    // At most 5/8 full after the insert that follows a check against grow_at_.
    grow_at_ = (std::size_t{1} << bits) * 5 / 8;
    for (const Bucket& bucket : old) {
      for (std::size_t k = 0; k < kBucketCells; ++k) {
        if (bucket.slots[k] == kNoSlot) continue;
        place_at(free_position(bucket.tags[k]), bucket.tags[k], bucket.slots[k]);
      }
    }
  }
  // Puts (tag, slot) in the free cell at `position`; the full buckets between the
  // tag's home and that cell count it as passing them.
  void place_at(std::size_t position, std::uint32_t tag, std::uint32_t slot) {
    const std::size_t at = position / kBucketCells;
    for (std::size_t b = home_of(tag); b != at; b = (b + 1) & bucket_mask_) {
      if (overflow_[b] != kOverflowLimit) ++overflow_[b];
    }
    buckets_[at].tags[position % kBucketCells] = tag;
    buckets_[at].slots[position % kBucketCells] = slot;
    ++size_;
  }

  LargeArray<Bucket> buckets_;
  // Per bucket, the cells placed beyond it because it was full (up to the limit).
  std::vector<std::uint8_t> overflow_;
  unsigned bits_ = 0;    // the map holds 2^bits_ cells
  unsigned shift_ = 32;  // 32 - log2(buckets): a tag's top bits are its home bucket
  std::size_t bucket_mask_ = 0;
  std::size_t grow_at_ = 0;  // size_ at which the next insert first grows the map
  std::size_t size_ = 0;
};

}  // namespace mbo::venue

#endif  // VENUE_ORDER_SLOTS_H_
