// Live orders by their 64-bit id: open addressing with linear probing and backward-shift
// deletion, so that the per-order state of a conversion is one flat array (no node per
// order, no tombstones piling up over a day of adds and deletes).
// Ids are spread by Fibonacci hashing (venues hand them out in sequence, and sequential
// keys in neighbouring slots would merge into long probe runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace mbo::decoders {

// `Empty` marks a free slot: a key no order can have (by default all ones, as the DBN and
// ITCH readers refuse ids beyond the signed 64-bit range).
template <typename Value, std::uint64_t Empty = ~std::uint64_t{0}>
class OrderTable {
 public:
  static constexpr std::uint64_t kEmpty = Empty;

  explicit OrderTable(std::size_t capacity = 1024) { rehash(capacity); }  // a power of 2

  [[nodiscard]] std::size_t size() const { return size_; }

  [[nodiscard]] Value* find(std::uint64_t key) {
    const std::size_t i = index_of(key);
    return i == kNone ? nullptr : &slots_[i].value;
  }

  // The index of the slot holding `key` (kNone: none), for value_at and erase_at: a lookup
  // followed by a change or an erase then probes once. Valid until the next assign or erase.
  static constexpr std::size_t kNone = ~std::size_t{0};
  [[nodiscard]] std::size_t index_of(std::uint64_t key) const {
    if (key == kEmpty) return kNone;
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.key == key) return i;
      if (slot.key == kEmpty) return kNone;
    }
  }
  [[nodiscard]] Value& value_at(std::size_t index) { return slots_[index].value; }

  // The value of `key`, added as Value{} when it was not there; true when it was. One probe
  // run where find then assign take two. `key` must not be kEmpty.
  std::pair<Value*, bool> find_or_add(std::uint64_t key) {
    if ((size_ + 1) * 2 > mask_ + 1) rehash((mask_ + 1) * 2);  // mask_ + 1: slots_.size()
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.key == key) return {&slot.value, true};
      if (slot.key == kEmpty) {
        slot.key = key;
        slot.value = Value{};
        ++size_;
        return {&slot.value, false};
      }
    }
  }

  // Inserts or overwrites; returns true when the key was already there.
  bool assign(std::uint64_t key, const Value& value) {
    const auto [slot_value, existed] = find_or_add(key);
    *slot_value = value;
    return existed;
  }

  void erase(std::uint64_t key) {
    const std::size_t i = index_of(key);
    if (i != kNone) erase_at(i);
  }

  // Erases the slot at `index` (from index_of).
  void erase_at(std::size_t index) {
    std::size_t i = index;
    // Shift later members of the probe run back into the hole, where their home allows.
    for (std::size_t j = (i + 1) & mask_; slots_[j].key != kEmpty; j = (j + 1) & mask_) {
      const std::size_t k = home(slots_[j].key);
      const bool movable = (i <= j) ? (k <= i || k > j) : (k <= i && k > j);
      if (movable) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i].key = kEmpty;
    --size_;
  }

  void clear() {
    for (Slot& slot : slots_) slot.key = kEmpty;
    size_ = 0;
  }

  struct Slot {
    std::uint64_t key = kEmpty;
    Value value{};
  };

  // Where a lookup of `key` will probe first; a hint to fetch it ahead of use.
  void prefetch(std::uint64_t key) const { __builtin_prefetch(&slots_[home(key)]); }

 private:
  [[nodiscard]] std::size_t home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
    size_ = 0;
    for (const Slot& slot : old) {
      if (slot.key != kEmpty) assign(slot.key, slot.value);
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace mbo::decoders
