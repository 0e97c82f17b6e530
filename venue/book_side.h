// BookSide: the public price levels of one side of the venue's book, indexed by price.
//
// Prices inside a window of consecutive ticks live in a flat array of levels, with a
// two-level bitmap of the prices that hold one, so a lookup is an offset and a bounds
// check, the best price is cached and the next level is a bit search away. The window
// is placed at the first price used and grows (doubling, up to kMaxWindowTicks) to
// take in later prices; a price it cannot take (too far from the others, or near the
// int64 limits) goes to an ordered fallback map, so every int64 price works.
//
// A level is present from at_or_new() until erase(). The public book links an order
// into a new level at once and erases a level when its last order leaves, so find()
// tells presence by a non-empty queue.
//
// Pointers to levels stay valid until the next at_or_new() (which may grow the
// window) or the erase() of that price.

#ifndef VENUE_BOOK_SIDE_H_
#define VENUE_BOOK_SIDE_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "order_slots.h"

namespace mbo::venue {

/// Book side codes: 'B' the bids; every other byte selects the asks.
inline constexpr char kBid = 'B';
inline constexpr char kAsk = 'A';
inline constexpr char side_of(std::uint8_t byte) { return byte == kBid ? kBid : kAsk; }
inline constexpr char opposite(char side) { return side == kBid ? kAsk : kBid; }

struct PublicLevel {
  std::int64_t size = 0;   // sum of the remaining sizes queued here
  std::int64_t taken = 0;  // of that, what own aggressive orders already took
  std::uint32_t head = kNoSlot;
  std::uint32_t tail = kNoSlot;
};

class BookSide {
 public:
  /// Widest window, in ticks.
  static constexpr std::size_t kMaxWindowTicks = std::size_t{1} << 18U;

  explicit BookSide(char side) : is_bid_(side == kBid), best_key_(empty_key()) {}

  [[nodiscard]] bool empty() const { return levels_ == 0; }
  /// Number of present levels.
  [[nodiscard]] std::size_t size() const { return levels_; }

  [[nodiscard]] std::optional<std::int64_t> best() const {
    if (levels_ == 0) return std::nullopt;
    return best_key_;
  }
  /// The best price, or for an empty side the worst int64 of the side (the lowest for
  /// bids, the highest for asks). A level may hold that price too: empty() tells.
  /// One load, for the replay's per-event check of a locked or crossed book.
  [[nodiscard]] std::int64_t best_key() const { return best_key_; }

  /// Whether `price` is better than `than` on this side (higher for bids).
  [[nodiscard]] bool better(std::int64_t price, std::int64_t than) const {
    return is_bid_ ? price > than : price < than;
  }

  [[nodiscard]] PublicLevel* find(std::int64_t price) { return find_in<PublicLevel>(*this, price); }
  [[nodiscard]] const PublicLevel* find(std::int64_t price) const {
    return find_in<const PublicLevel>(*this, price);
  }

  /// The level at `price`, made present (and empty) if it was absent.
  PublicLevel& at_or_new(std::int64_t price) {
    const std::uint64_t offset = window_offset(price);
    // A level with an order queued is present: no look at the bitmap.
    if (offset < window_ticks_ && slots_[offset].head != kNoSlot) return slots_[offset];
    return make_level(price);
  }

  /// Makes the level at `price` absent.
  void erase(std::int64_t price);
  void clear();

  /// Calls fn(price, level) from the best price on while it returns true. fn may change
  /// the levels but not add or erase any.
  template <typename Fn>
  void walk(Fn&& fn) const {
    walk_levels(*this, fn);
  }
  template <typename Fn>
  void walk_mut(Fn&& fn) {
    walk_levels(*this, fn);
  }

  /// Hints the cache about the level of `price`. Always inlined: GCC judges a call
  /// that only prefetches to have no effect and deletes it.
  [[gnu::always_inline]] void prefetch(std::int64_t price) const {
    const std::uint64_t offset = window_offset(price);
    if (offset < window_ticks_) __builtin_prefetch(&slots_[offset]);
  }
  /// The head (or, with `tail`, the tail) slot of the queue at `price` if the window
  /// holds it, else kNoSlot; only for prefetching.
  [[nodiscard]] [[gnu::always_inline]] std::uint32_t peek_queue(std::int64_t price,
                                                                bool tail) const {
    const std::uint64_t offset = window_offset(price);
    if (offset >= window_ticks_) return kNoSlot;
    return tail ? slots_[offset].tail : slots_[offset].head;
  }

 private:
  static constexpr std::size_t kInitialWindowTicks = 4096;
  static constexpr std::size_t kNoIndex = ~std::size_t{0};

  // Offset of `price` in the window; >= window_ticks_ when outside (wraps for prices
  // below base_).
  [[nodiscard]] std::uint64_t window_offset(std::int64_t price) const {
    return static_cast<std::uint64_t>(price) - static_cast<std::uint64_t>(base_);
  }
  [[nodiscard]] std::int64_t price_at(std::size_t index) const {
    return base_ + static_cast<std::int64_t>(index);
  }
  [[nodiscard]] bool marked(std::size_t index) const {
    return ((words_[index >> 6U] >> (index & 63U)) & 1U) != 0;
  }

  [[nodiscard]] std::int64_t empty_key() const {
    return is_bid_ ? std::numeric_limits<std::int64_t>::min()
                   : std::numeric_limits<std::int64_t>::max();
  }
  // Sets best_key_ from the window and the fallback map. Run by every change of the
  // levels present (make_level, erase, clear), which are few next to the lookups.
  void refresh_best();

  // Level (const or not, as `Self`) at `price`, or nullptr.
  template <typename Level, typename Self>
  static Level* find_in(Self& self, std::int64_t price) {
    const std::uint64_t offset = self.window_offset(price);
    if (offset < self.window_ticks_) {
      auto& level = self.slots_[offset];
      return level.head == kNoSlot ? nullptr : &level;
    }
    const auto it = self.far_.find(price);
    return it == self.far_.end() ? nullptr : &it->second;
  }
  PublicLevel& make_level(std::int64_t price);

  // Window growth: true when `price` is inside the window afterwards.
  bool cover(std::int64_t price);
  void rebuild_window(std::int64_t new_base, std::size_t new_size);

  // Level bitmap.
  void mark(std::size_t index);
  void unmark(std::size_t index);
  [[nodiscard]] std::size_t highest_at_or_below(std::size_t index) const;
  [[nodiscard]] std::size_t lowest_at_or_above(std::size_t index) const;
  // The window level behind `index` in best-first order, or kNoIndex.
  [[nodiscard]] std::size_t behind(std::size_t index) const {
    if (is_bid_) return index == 0 ? kNoIndex : highest_at_or_below(index - 1);
    return index + 1 >= slots_.size() ? kNoIndex : lowest_at_or_above(index + 1);
  }

  // Best first: fallback levels better than the whole window, the window, then the
  // fallback levels behind it (the fallback map never holds a price inside the window).
  template <typename Self, typename Fn>
  static void walk_levels(Self& self, Fn& fn) {
    const bool has_window = !self.slots_.empty();
    const std::int64_t low = self.base_;
    const std::int64_t high = has_window ? self.price_at(self.slots_.size() - 1) : low;
    auto run = [&](auto first, auto last) {
      for (; first != last &&
             (!has_window || (self.is_bid_ ? first->first > high : first->first < low));
           ++first) {
        if (!fn(first->first, first->second)) return false;
      }
      if (has_window) {
        for (std::size_t i = self.best_index_; i != kNoIndex; i = self.behind(i)) {
          if (!fn(self.price_at(i), self.slots_[i])) return false;
        }
      }
      for (; first != last; ++first) {
        if (!fn(first->first, first->second)) return false;
      }
      return true;
    };
    if (self.is_bid_) {
      run(self.far_.rbegin(), self.far_.rend());
    } else {
      run(self.far_.begin(), self.far_.end());
    }
  }

  bool is_bid_;
  std::size_t levels_ = 0;

  // The window: slots_[i] is price base_ + i.
  std::vector<PublicLevel> slots_;
  std::size_t window_ticks_ = 0;  // slots_.size(), kept apart: the hot checks skip a divide
  std::int64_t base_ = 0;
  std::vector<std::uint64_t> words_;    // bit i: slot i holds a level
  std::vector<std::uint64_t> summary_;  // bit w: words_[w] is not zero
  std::size_t best_index_ = kNoIndex;   // best level inside the window
  std::int64_t best_key_;               // best_key(), kept by refresh_best()

  // Prices the window does not cover.
  std::map<std::int64_t, PublicLevel> far_;
};

}  // namespace mbo::venue

#endif  // VENUE_BOOK_SIDE_H_
