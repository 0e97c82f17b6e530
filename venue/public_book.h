// PublicBook: the venue's book as the feed gives it: every live public order by id, the
// aggregate size of every price level, and each level's FIFO queue.
//
// Orders live in a pool of slots reused after they leave; each is linked into its
// level's queue by slot index, so removing an order from the middle of a queue is
// constant time. Every order carries the sequence number it was given when it joined
// the back of its queue: comparing two numbers tells which of two entries at one
// level is ahead, which is how own orders (kept apart, in OwnBook) know their place.

#ifndef VENUE_PUBLIC_BOOK_H_
#define VENUE_PUBLIC_BOOK_H_

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "order_slots.h"

namespace mbo::venue {

/// Book side codes: 'B' the bids; every other byte selects the asks.
inline constexpr char kBid = 'B';
inline constexpr char kAsk = 'A';
inline constexpr char side_of(std::uint8_t byte) { return byte == kBid ? kBid : kAsk; }
inline constexpr char opposite(char side) { return side == kBid ? kAsk : kBid; }

struct PublicOrder {
  std::int64_t order_id = 0;
  std::int64_t price = 0;
  std::uint64_t seq = 0;  // queue priority: smaller is ahead
  std::int32_t size = 0;  // remaining, positive while live
  char side = kBid;
  std::uint32_t prev = kNoSlot;  // neighbours in the level's queue
  std::uint32_t next = kNoSlot;
};

struct PublicLevel {
  std::int64_t size = 0;   // sum of the remaining sizes queued here
  std::int64_t taken = 0;  // of that, what own aggressive orders took (from the front)
  std::uint32_t head = kNoSlot;
  std::uint32_t tail = kNoSlot;
};

/// Levels of one side keyed by price; best() and walks go from the best price.
class BookSide {
 public:
  explicit BookSide(char side) : is_bid_(side == kBid) {}

  [[nodiscard]] bool empty() const { return levels_.empty(); }
  [[nodiscard]] std::optional<std::int64_t> best() const {
    if (levels_.empty()) return std::nullopt;
    return is_bid_ ? levels_.rbegin()->first : levels_.begin()->first;
  }
  /// Whether `price` is better than `than` on this side (higher for bids).
  [[nodiscard]] bool better(std::int64_t price, std::int64_t than) const {
    return is_bid_ ? price > than : price < than;
  }
  [[nodiscard]] PublicLevel* find(std::int64_t price) {
    auto it = levels_.find(price);
    return it == levels_.end() ? nullptr : &it->second;
  }
  [[nodiscard]] const PublicLevel* find(std::int64_t price) const {
    auto it = levels_.find(price);
    return it == levels_.end() ? nullptr : &it->second;
  }
  PublicLevel& at_or_new(std::int64_t price) { return levels_[price]; }
  void erase(std::int64_t price) { levels_.erase(price); }
  void clear() { levels_.clear(); }

  /// Calls fn(price, level) from the best price on while it returns true.
  template <typename Fn>
  void walk(Fn&& fn) const {
    if (is_bid_) {
      for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
        if (!fn(it->first, it->second)) return;
      }
    } else {
      for (const auto& [price, level] : levels_) {
        if (!fn(price, level)) return;
      }
    }
  }
  template <typename Fn>
  void walk_mut(Fn&& fn) {
    if (is_bid_) {
      for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
        if (!fn(it->first, it->second)) return;
      }
    } else {
      for (auto& [price, level] : levels_) {
        if (!fn(price, level)) return;
      }
    }
  }

 private:
  bool is_bid_;
  std::map<std::int64_t, PublicLevel> levels_;
};

class PublicBook {
 public:
  [[nodiscard]] BookSide& side(char side) { return side == kBid ? bids_ : asks_; }
  [[nodiscard]] const BookSide& side(char side) const { return side == kBid ? bids_ : asks_; }

  [[nodiscard]] std::size_t order_count() const { return slots_.size(); }
  /// The slot of a live order, or kNoSlot.
  [[nodiscard]] std::uint32_t find(std::int64_t order_id) const { return slots_.find(order_id); }
  [[nodiscard]] PublicOrder& order(std::uint32_t slot) { return pool_[slot]; }
  [[nodiscard]] const PublicOrder& order(std::uint32_t slot) const { return pool_[slot]; }

  /// Queues a new order (id not live, size > 0) at the back of its level.
  std::uint32_t add(std::int64_t order_id, char side, std::int64_t price, std::int32_t size,
                    std::uint64_t seq);
  /// Lowers a live order by `amount` (0 < amount <= size); it leaves at 0.
  void reduce(std::uint32_t slot, std::int32_t amount);
  /// Raises a live order in place by `amount` > 0, keeping its queue place.
  void grow(std::uint32_t slot, std::int32_t amount);
  /// Takes a live order out of the book.
  void remove(std::uint32_t slot);
  void clear();

  /// The slot at the front of (side, price), or kNoSlot.
  [[nodiscard]] std::uint32_t front(char side, std::int64_t price) const;

  /// Public size queued at (side, price) with a sequence number below `seq`.
  [[nodiscard]] std::int64_t size_ahead(char side, std::int64_t price, std::uint64_t seq) const;

 private:
  void unlink(std::uint32_t slot, PublicLevel& level);
  void release_taken(PublicLevel& level, bool at_front, std::int64_t amount);

  BookSide bids_{kBid};
  BookSide asks_{kAsk};
  std::vector<PublicOrder> pool_;
  std::vector<std::uint32_t> free_;
  OrderSlots slots_;
};

}  // namespace mbo::venue

#endif  // VENUE_PUBLIC_BOOK_H_
