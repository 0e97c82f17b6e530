// OrderIndex: open-addressing hash map from an order id to the entry node carrying
// the order's record.
//
// Each slot holds a node index and 32 bits of the id's hash (its tag). The id itself
// is not stored; a lookup whose tag matches confirms the id in the node, which the
// caller is about to touch anyway. The tags also give every entry's home, so growing
// and deleting never read the nodes.
//
// Slots come in buckets of eight, one cache line each (the eight tags, then the eight
// nodes); an id's home is a bucket, and a lookup compares all eight tags at once (SSE2
// where available), so finding, inserting and erasing take no branch on where in a
// probe run an id stands: in a replay such branches follow the feed's random ids, and
// with one slot per probe they were mispredicted on about every other event. An
// insertion into a full bucket goes on to the next bucket with room (linear probing by
// bucket) and counts itself in the overflow count of every full bucket it passed; a
// lookup moves on past a bucket only while its count is not zero, and an erasure takes
// its entry off the counts again. A count that reaches its limit stays there (lookups
// then always move on past it) until the table is rebuilt. A table of up to
// kSparseBits bits (1 MiB) is at most half full, a larger one at most 5/8: buckets
// then rarely overflow.

#ifndef MATCHING_ENGINE_ORDER_INDEX_H_
#define MATCHING_ENGINE_ORDER_INDEX_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "entry_pool.h"
#include "huge_page_allocator.h"
#include "tag_lanes.h"

namespace mbo::detail {

class OrderIndex {
 public:
  OrderIndex() { rebuild(kMinBits); }

  [[nodiscard]] std::size_t size() const { return size_; }

  /// The node of `order_id`, or kNoNode.
  [[nodiscard]] std::uint32_t find(std::int64_t order_id, const EntryPool& pool) const {
    const std::size_t position = find_slot(order_id, pool);
    return position == kNoSlot ? kNoNode : node_at(position);
  }

  /// The slot position of `order_id` (for erase_at()), or kNoSlot.
  static constexpr std::size_t kNoSlot = ~std::size_t{0};
  [[nodiscard]] std::size_t find_slot(std::int64_t order_id, const EntryPool& pool) const {
    const std::uint32_t tag = tag_of(order_id);
    const std::size_t home = home_of(tag);
    for (std::size_t b = home;;) {
      const Bucket& bucket = buckets_[b];
      for (unsigned hits = tag_hits(bucket, tag); hits != 0; hits &= hits - 1) {
        const auto k = static_cast<std::size_t>(std::countr_zero(hits));
        if (pool[bucket.nodes[k]].order_id == order_id) return b * kBucketSlots + k;
      }
      if (overflow_[b] == 0) return kNoSlot;
      // Counts stuck at their limit could otherwise send a lookup of a missing id
      // round the table for ever: one lap visits every bucket.
      b = (b + 1) & bucket_mask_;
      if (b == home) return kNoSlot;
    }
  }
  /// The node held at a position find_slot() returned.
  [[nodiscard]] std::uint32_t node_at(std::size_t position) const {
    return buckets_[position / kBucketSlots].nodes[position % kBucketSlots];
  }

  /// Points `order_id` at `node` and returns the node it pointed at before, or
  /// kNoNode when it was absent (then inserted). `node` must already carry
  /// `order_id`.
  [[gnu::always_inline]] std::uint32_t exchange(std::int64_t order_id, std::uint32_t node,
                                                const EntryPool& pool) {
    if (size_ >= grow_at_) rebuild(bits_ + 1);
    const std::size_t position = find_slot(order_id, pool);
    if (position != kNoSlot) {
      std::uint32_t& held = buckets_[position / kBucketSlots].nodes[position % kBucketSlots];
      const std::uint32_t old = held;
      held = node;
      return old;
    }
    place(tag_of(order_id), node);
    ++size_;
    return kNoNode;
  }

  /// Removes `order_id`. REQUIRES: present.
  void erase(std::int64_t order_id, const EntryPool& pool) { erase_at(find_slot(order_id, pool)); }

  /// Removes the entry at a position find_slot() returned, with no change since.
  void erase_at(std::size_t position) {
    const std::size_t at = position / kBucketSlots;
    Bucket& bucket = buckets_[at];
    const std::size_t k = position % kBucketSlots;
    // The full buckets the entry passed on its way from its home no longer count it.
    for (std::size_t b = home_of(bucket.tags[k]); b != at; b = (b + 1) & bucket_mask_) {
      if (overflow_[b] != kOverflowLimit) --overflow_[b];
    }
    bucket.tags[k] = kNoTag;
    bucket.nodes[k] = kNoNode;
    --size_;
  }

  /// Hints the cache about the bucket a lookup of `order_id` starts at. Always inlined:
  /// GCC judges a call that only prefetches to have no effect and deletes it.
  [[gnu::always_inline]] void prefetch(std::int64_t order_id) const {
    __builtin_prefetch(&buckets_[home_of(tag_of(order_id))]);
  }

  /// The node a lookup of `order_id` would probably return, judged by the tags of its
  /// home bucket alone (usually in cache after prefetch()); only for prefetching.
  [[nodiscard]] std::uint32_t guess(std::int64_t order_id) const {
    const std::uint32_t tag = tag_of(order_id);
    const Bucket& bucket = buckets_[home_of(tag)];
    const unsigned hits = tag_hits(bucket, tag);
    if (hits == 0) return kNoNode;
    return bucket.nodes[static_cast<std::size_t>(std::countr_zero(hits))];
  }

  /// Calls fn(node) for every entry, in slot order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const Bucket& bucket : buckets_) {
      for (const std::uint32_t node : bucket.nodes) {
        if (node != kNoNode) fn(node);
      }
    }
  }

  /// Throws std::logic_error naming the first disagreement: the table's size and
  /// load, the count of entries, a slot whose tag is not its node's id's, an empty
  /// slot with a tag, an overflow count (short of the limit) that is not the number of
  /// entries that passed its bucket, or an id held twice. For tests.
  void check_invariants(const EntryPool& pool) const {
    const auto fail = [](const std::string& what) {
      throw std::logic_error("order index: " + what);
    };
    const std::size_t count = buckets_.size();
    if (count * kBucketSlots != std::size_t{1} << bits_ || bucket_mask_ != count - 1 ||
        overflow_.size() != count) {
      fail(std::to_string(count) + " buckets for " + std::to_string(bits_) + " bits");
    }
    std::vector<std::size_t> passing(count, 0);
    std::size_t entries = 0;
    for (std::size_t b = 0; b < count; ++b) {
      for (std::size_t k = 0; k < kBucketSlots; ++k) {
        const std::uint32_t tag = buckets_[b].tags[k];
        const std::uint32_t node = buckets_[b].nodes[k];
        const std::string where = "slot " + std::to_string(b * kBucketSlots + k);
        if (node == kNoNode) {
          if (tag != kNoTag) fail(where + " is empty but has a tag");
          continue;
        }
        ++entries;
        const std::int64_t id = pool[node].order_id;
        if (tag != tag_of(id)) fail(where + " has the tag of another id");
        // Every bucket from the home up to this one was full when the entry came.
        for (std::size_t p = home_of(tag); p != b; p = (p + 1) & bucket_mask_) ++passing[p];
        if (find_slot(id, pool) != b * kBucketSlots + k) {
          fail("id " + std::to_string(id) + " is held twice or cut off from its home");
        }
      }
    }
    for (std::size_t b = 0; b < count; ++b) {
      // A count stuck at the limit may overstate: lookups then only go on further.
      if (overflow_[b] != passing[b] && overflow_[b] != kOverflowLimit) {
        fail("bucket " + std::to_string(b) + " counts " + std::to_string(overflow_[b]) +
             " entries passing it, not " + std::to_string(passing[b]));
      }
    }
    if (entries != size_) {
      fail(std::to_string(entries) + " entries counted as " + std::to_string(size_));
    }
    if (size_ > max_entries(bits_)) {
      fail(std::to_string(size_) + " entries overfill " + std::to_string(std::size_t{1} << bits_) +
           " slots");
    }
  }

 private:
  static constexpr std::size_t kBucketSlots = kTagLanes;
  // An empty slot's tag: no id has it, as every tag is odd.
  static constexpr std::uint32_t kNoTag = 0;
  struct alignas(64) Bucket {
    std::array<std::uint32_t, kBucketSlots> tags{};
    std::array<std::uint32_t, kBucketSlots> nodes{kNoNode, kNoNode, kNoNode, kNoNode,
                                                  kNoNode, kNoNode, kNoNode, kNoNode};
  };
  static_assert(sizeof(Bucket) == 64, "a bucket is one cache line");
  static constexpr std::uint8_t kOverflowLimit = 255;
  static constexpr unsigned kBucketBits = 3;
  static constexpr unsigned kMinBits = 4;
  static constexpr unsigned kSparseBits = 17;

  static std::uint32_t tag_of(std::int64_t order_id) {
    auto x = static_cast<std::uint64_t>(order_id);
    x ^= x >> 29U;
    // Fibonacci hashing: the high bits of the product spread consecutive ids evenly.
    // The low bit, never part of a home, is set: no tag is an empty slot's.
    return static_cast<std::uint32_t>((x * 0x9E3779B97F4A7C15ULL) >> 32U) | 1U;
  }
  // The home bucket: the tag's top bits.
  [[nodiscard]] std::size_t home_of(std::uint32_t tag) const { return tag >> shift_; }

  // Bit k set: slot k of `bucket` has tag `tag` (empty slots never do).
  static unsigned tag_hits(const Bucket& bucket, std::uint32_t tag) {
    return lanes_equal(bucket.tags, tag);
  }

  // Puts the entry into the first bucket with room from its home on, counting it in
  // the overflow of every full bucket it passes. REQUIRES: the table is not full.
  void place(std::uint32_t tag, std::uint32_t node) {
    for (std::size_t b = home_of(tag);; b = (b + 1) & bucket_mask_) {
      Bucket& bucket = buckets_[b];
      const unsigned empty = lanes_equal(bucket.nodes, kNoNode);
      if (empty != 0) {
        const auto k = static_cast<std::size_t>(std::countr_zero(empty));
        bucket.tags[k] = tag;
        bucket.nodes[k] = node;
        return;
      }
      if (overflow_[b] != kOverflowLimit) ++overflow_[b];
    }
  }

  // The most entries a table of 2^bits slots holds: half of them up to kSparseBits,
  // 5/8 above.
  static std::size_t max_entries(unsigned bits) {
    return (std::size_t{1} << bits) * (bits <= kSparseBits ? 4 : 5) / 8;
  }

  void rebuild(unsigned bits) {
    std::vector<Bucket, HugePageAllocator<Bucket>> old = std::move(buckets_);
    const std::size_t count = std::size_t{1} << (bits - kBucketBits);
    buckets_.assign(count, Bucket{});
    overflow_.assign(count, 0);
    bits_ = bits;
    shift_ = 32U - (bits - kBucketBits);
    bucket_mask_ = count - 1;
    // Inserting the entry that makes size_ exceed max_entries() grows the table first.
    grow_at_ = max_entries(bits);
    for (const Bucket& bucket : old) {
      for (std::size_t k = 0; k < kBucketSlots; ++k) {
        if (bucket.nodes[k] != kNoNode) place(bucket.tags[k], bucket.nodes[k]);
      }
    }
  }

  std::vector<Bucket, HugePageAllocator<Bucket>> buckets_;
  // Per bucket, the entries placed beyond it because it was full (up to the limit).
  std::vector<std::uint8_t> overflow_;
  unsigned bits_ = 0;    // the table holds 2^bits_ slots
  unsigned shift_ = 32;  // 32 - log2(buckets): a tag's top bits are its home bucket
  std::size_t bucket_mask_ = 0;
  std::size_t grow_at_ = 0;  // size_ at which the next insertion grows the table
  std::size_t size_ = 0;
};

}  // namespace mbo::detail

#endif  // MATCHING_ENGINE_ORDER_INDEX_H_
