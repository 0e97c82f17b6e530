// PriceLadder: the levels of one book side, and the queues keyed by that side's own
// code ('B' for bids, 'A' for asks), indexed by price.
//
// Prices inside a window of consecutive ticks live in a flat array of slots (level
// aggregate plus queue ends), with a two-level bitmap of the prices that hold a level,
// so the best price is cached, the next level is a bit search away and depth walks
// never hop between tree nodes. The window is placed at the first price used and
// grows (doubling, up to kMaxWindowSlots ticks) to take in later prices; any price it
// cannot take (far away, or near the int64 limits) goes to ordered fallback maps, so
// every int64 price works.
//
// A level is present exactly when its aggregate is positive; an absent level reads 0.
// A queue is present when it holds entries, or when it was created empty and not yet
// dropped; queue presence and level presence are independent.
//
// Pointers to QueueLinks stay valid until the next make_queue() or add() call (which
// may grow the window) or the drop_queue() of that price.

#ifndef MATCHING_ENGINE_PRICE_LADDER_H_
#define MATCHING_ENGINE_PRICE_LADDER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "entry_pool.h"
#include "wrapping.h"

namespace mbo::detail {

/// Ends of one level queue. head == kNoNode with tail == kNoNode: no queue;
/// head == kNoNode with tail == kEmptyQueue: a present, empty queue.
struct QueueLinks {
  static constexpr std::uint32_t kEmptyQueue = 0xFFFFFFFEU;
  std::uint32_t head = kNoNode;
  std::uint32_t tail = kNoNode;

  [[nodiscard]] bool present() const { return head != kNoNode || tail != kNoNode; }
  [[nodiscard]] bool empty() const { return head == kNoNode; }
};

class PriceLadder {
 public:
  /// Widest window, in ticks.
  static constexpr std::size_t kMaxWindowSlots = std::size_t{1} << 18U;

  /// `is_bid`: the best level is the highest price (else the lowest).
  explicit PriceLadder(bool is_bid) : is_bid_(is_bid) {}

  // ---- Window positions -----------------------------------------------------------
  // Fast paths for a price the window covers: one position serves its level and its
  // queue. The position stays valid until the next call that may grow the window
  // (add(), make_queue()).

  static constexpr std::size_t kNotInWindow = ~std::size_t{0};

  /// The window position of `price`, or kNotInWindow.
  [[nodiscard]] std::size_t window_index(std::int64_t price) const {
    const std::uint64_t offset = window_offset(price);
    return offset < window_size_ ? static_cast<std::size_t>(offset) : kNotInWindow;
  }
  /// The queue links at a window position (present or not).
  QueueLinks& queue_at(std::size_t index) { return slots_[index].queue; }
  /// add() and reduce() at a window position.
  void add_at(std::size_t index, std::int32_t delta) { add_in_window(index, delta); }
  void reduce_at(std::size_t index, std::int32_t amount) {
    Slot& slot = slots_[index];
    if (slot.aggregate == 0) return;
    const std::int32_t now = wrapping_sub(slot.aggregate, amount);
    if (now <= 0) {
      slot.aggregate = 0;
      unmark(index);
    } else {
      slot.aggregate = now;
    }
  }

  // ---- Levels ---------------------------------------------------------------------

  /// The best price; false when the side has no level. Defined here so that the
  /// marking batch loop, which asks for it after every row, inlines it.
  bool best(std::int64_t& price) const {
    const bool in_window = best_index_ != kNoIndex;
    if (far_levels_.empty()) {
      if (in_window) price = price_at(best_index_);
      return in_window;
    }
    return best_with_far_levels(in_window, price);
  }

  /// The first level strictly behind `price` in best-first order; false if none.
  bool next_level(std::int64_t price, std::int64_t& next_price, std::int32_t& aggregate) const;

  /// The aggregate at `price`, 0 when there is no level.
  [[nodiscard]] std::int32_t level(std::int64_t price) const {
    const std::uint64_t offset = window_offset(price);
    return offset < window_size_ ? slots_[offset].aggregate : far_level(price);
  }

  /// Adds `delta` (wrapping) to the level, creating it at 0 first; a result of 0 or
  /// below leaves no level.
  void add(std::int64_t price, std::int32_t delta) {
    const std::uint64_t offset = window_offset(price);
    if (offset < window_size_) {
      add_in_window(offset, delta);
    } else {
      add_outside(price, delta);
    }
  }

  /// Subtracts `amount` (wrapping) from a present level, erasing it at 0 or below;
  /// an absent level stays absent.
  void reduce(std::int64_t price, std::int32_t amount) {
    const std::uint64_t offset = window_offset(price);
    if (offset >= window_size_) {
      reduce_far(price, amount);
    } else {
      reduce_at(offset, amount);
    }
  }

  // ---- Queues ---------------------------------------------------------------------

  /// The queue at `price`, or nullptr when there is none.
  QueueLinks* find_queue(std::int64_t price) {
    const std::uint64_t offset = window_offset(price);
    if (offset >= window_size_) return find_far_queue(price);
    QueueLinks& links = slots_[offset].queue;
    return links.present() ? &links : nullptr;
  }

  /// The queue at `price`, created empty if absent.
  QueueLinks& make_queue(std::int64_t price) {
    const std::uint64_t offset = window_offset(price);
    if (offset >= window_size_) return make_queue_outside(price);
    QueueLinks& links = slots_[offset].queue;
    if (!links.present()) links.tail = QueueLinks::kEmptyQueue;
    return links;
  }

  /// Makes the queue at `price` absent. REQUIRES: it holds no entries.
  void drop_queue(std::int64_t price) {
    const std::uint64_t offset = window_offset(price);
    if (offset < window_size_) {
      slots_[offset].queue = QueueLinks{};
    } else {
      far_queues_.erase(price);
    }
  }

  /// Calls fn(price) for every present queue, in no particular order.
  template <typename Fn>
  void for_each_queue(Fn&& fn) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].queue.present()) fn(base_ + static_cast<std::int64_t>(i));
    }
    for (const auto& [price, links] : far_queues_) fn(price);
  }

  /// The tail (`tail` true) or head of the queue at `price` if the window holds it,
  /// else kNoNode; only for prefetching.
  [[nodiscard]] std::uint32_t peek_queue(std::int64_t price, bool tail) const {
    const std::uint64_t offset = window_offset(price);
    if (offset >= window_size_) return kNoNode;
    return tail ? slots_[offset].queue.tail : slots_[offset].queue.head;
  }

  /// The window: prices window_base() to window_base() + window_slots() - 1 (none
  /// before the first add() or make_queue()). For tests and diagnostics.
  [[nodiscard]] std::int64_t window_base() const { return base_; }
  [[nodiscard]] std::size_t window_slots() const { return slots_.size(); }

  /// Throws std::logic_error naming the first disagreement between the slots, the
  /// level bitmap and its summary, the cached best level, the window bounds and the
  /// fallback maps. For tests. With `whole_window` false it follows only the set bits
  /// of the summary and the bitmap to the marked slots, and reads the fallback maps:
  /// its cost is that of the levels, not of the window's width.
  void check_invariants(bool whole_window = true) const;

  /// Hints the cache about the slot of `price`. Always inlined: GCC judges a call that
  /// only prefetches to have no effect and deletes it.
  [[gnu::always_inline]] void prefetch(std::int64_t price) const {
    const std::uint64_t offset = window_offset(price);
    if (offset < window_size_) __builtin_prefetch(&slots_[offset]);
  }

 private:
  struct Slot {
    std::int32_t aggregate = 0;  // 0: no level
    QueueLinks queue;
  };
  static constexpr std::size_t kInitialWindowSlots = 4096;
  static constexpr std::size_t kNoIndex = ~std::size_t{0};

  // Offset of `price` in the window; >= window_size_ when outside (wraps for prices
  // below base_).
  [[nodiscard]] std::uint64_t window_offset(std::int64_t price) const {
    return static_cast<std::uint64_t>(price) - static_cast<std::uint64_t>(base_);
  }
  // best() when prices outside the window have levels.
  bool best_with_far_levels(bool in_window, std::int64_t& price) const;
  [[nodiscard]] std::int64_t price_at(std::size_t index) const {
    return base_ + static_cast<std::int64_t>(index);
  }

  // Level and queue work outside the window's fast path.
  void add_in_window(std::uint64_t offset, std::int32_t delta) {
    Slot& slot = slots_[offset];
    const std::int32_t old = slot.aggregate;
    const std::int32_t now = wrapping_add(old, delta);
    if (now <= 0) {
      if (old != 0) {
        slot.aggregate = 0;
        unmark(offset);
      }
      return;
    }
    slot.aggregate = now;
    if (old == 0) mark(offset);
  }
  void add_outside(std::int64_t price, std::int32_t delta);
  void reduce_far(std::int64_t price, std::int32_t amount);
  [[nodiscard]] std::int32_t far_level(std::int64_t price) const;
  QueueLinks* find_far_queue(std::int64_t price);
  QueueLinks& make_queue_outside(std::int64_t price);

  // Window growth: true when `price` is inside the window afterwards.
  bool cover(std::int64_t price);
  void rebuild_window(std::int64_t new_base, std::size_t new_size);

  // Throws std::logic_error with `what` and the side.
  [[noreturn]] void fail(const std::string& what) const;

  // Level bitmap.
  void mark(std::size_t index);
  void unmark(std::size_t index);
  [[nodiscard]] std::size_t highest_at_or_below(std::size_t index) const;
  [[nodiscard]] std::size_t lowest_at_or_above(std::size_t index) const;

  bool is_bid_;

  // The window: slots_[i] is price base_ + i.
  std::vector<Slot> slots_;
  // slots_.size(), kept apart: every event tests a price against it, and the vector's
  // own size divides by the 12-byte slot.
  std::size_t window_size_ = 0;
  std::int64_t base_ = 0;
  std::vector<std::uint64_t> words_;    // bit i: slot i holds a level
  std::vector<std::uint64_t> summary_;  // bit w: words_[w] is not zero
  std::size_t best_index_ = kNoIndex;   // best level inside the window

  // Prices the window does not cover.
  std::map<std::int64_t, std::int32_t> far_levels_;
  std::map<std::int64_t, QueueLinks> far_queues_;
};

}  // namespace mbo::detail

#endif  // MATCHING_ENGINE_PRICE_LADDER_H_
