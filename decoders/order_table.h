// Live orders by their 64-bit id: open addressing with linear probing and backward-shift
// deletion, so that the per-order state of a conversion is one flat array (no node per
// order, no tombstones piling up over a day of adds and deletes).
// Ids are spread by Fibonacci hashing (venues hand them out in sequence, and sequential
// keys in neighbouring slots would merge into long probe runs).
#pragma once

#include <cstddef>
#include <cstdint>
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
    if (key == kEmpty) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.key == key) return &slot.value;
      if (slot.key == kEmpty) return nullptr;
    }
  }

  // Inserts or overwrites; returns true when the key was already there.
  bool assign(std::uint64_t key, const Value& value) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.key == key) {
        slot.value = value;
        return true;
      }
      if (slot.key == kEmpty) {
        slot.key = key;
        slot.value = value;
        ++size_;
        return false;
      }
    }
  }

  void erase(std::uint64_t key) {
    if (key == kEmpty) return;
    std::size_t i = home(key);
    for (;; i = (i + 1) & mask_) {
      if (slots_[i].key == key) break;
      if (slots_[i].key == kEmpty) return;
    }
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
