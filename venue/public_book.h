// PublicBook: the venue's book as the feed gives it: every live public order by id, the
// aggregate size of every price level, and each level's FIFO queue.
//
// Orders live in a pool of slots reused after they leave; each is linked into its
// level's queue by slot index, so removing an order from the middle of a queue is
// constant time. Every order carries the sequence number it was given when it joined
// the back of its queue: comparing two numbers tells which of two entries at one
// level is ahead, which is how own orders (kept apart, in OwnBook) know their place.
//
// An order is 32 bytes, so that two share a cache line and none straddles two: a deep
// book's orders are reached at random, one miss each. To fit, the sequence number
// shares a word with the side, and the price is kept as 32 bits relative to the
// book's anchor (the first price added to an empty book). A price further than that
// from the anchor is kept apart, by slot, in a side table: every int64 price works,
// and the sequence numbers keep all 63 bits, so queue priority stays exact however
// long the replay runs.

#ifndef VENUE_PUBLIC_BOOK_H_
#define VENUE_PUBLIC_BOOK_H_

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

// The engine's growable array, shared rather than copied: the pool grows as the
// engine's entry array does.
#include "../engine/growable_array.h"
#include "book_side.h"
#include "order_slots.h"

namespace mbo::venue {

struct PublicOrder {
  /// price_key of an order whose price is kept in the book's side table.
  static constexpr std::int32_t kFarPrice = std::numeric_limits<std::int32_t>::min();

  std::int64_t order_id = 0;
  std::uint64_t rank = 0;        // seq() times two, plus 1 on the asks
  std::int32_t price_key = 0;    // the price less the book's anchor, or kFarPrice
  std::int32_t size = 0;         // remaining, positive while live
  std::uint32_t prev = kNoSlot;  // neighbours in the level's queue
  std::uint32_t next = kNoSlot;

  /// Queue priority: smaller is ahead.
  [[nodiscard]] std::uint64_t seq() const { return rank >> 1U; }
  [[nodiscard]] char side() const { return (rank & 1U) != 0 ? kAsk : kBid; }
};
static_assert(sizeof(PublicOrder) == 32, "two orders to a cache line");

class PublicBook {
  // A deep book's orders are reached at random: the pool sits on huge pages where the
  // system allows, and grows by remapping rather than copying (see GrowableArray), so a
  // deep book never holds its orders twice while it grows.
  using OrderPool = detail::GrowableArray<PublicOrder>;

 public:
  [[nodiscard]] BookSide& side(char side) { return side == kBid ? bids_ : asks_; }
  [[nodiscard]] const BookSide& side(char side) const { return side == kBid ? bids_ : asks_; }

  [[nodiscard]] std::size_t order_count() const { return slots_.size(); }
  /// Order slots, live or free: the most orders the book has held at once.
  [[nodiscard]] std::size_t pool_size() const { return used_; }
  /// The slot of a live order, or kNoSlot.
  [[nodiscard]] std::uint32_t find(std::int64_t order_id) const {
    return slots_.find(order_id, id_of());
  }
  [[nodiscard]] PublicOrder& order(std::uint32_t slot) { return entry(slot); }
  [[nodiscard]] const PublicOrder& order(std::uint32_t slot) const { return entry(slot); }
  /// The price of the live order in `slot`.
  [[nodiscard]] std::int64_t price_of(std::uint32_t slot) const {
    const std::int32_t key = entry(slot).price_key;
    if (key != PublicOrder::kFarPrice) [[likely]] {
      return anchor_ + key;
    }
    return far_prices_.at(slot);
  }

  // The replay's hot paths are defined below the class, so that the venue model's
  // event handlers inline them.

  /// Queues a new order (id not live, size > 0, seq < 2^63) at the back of its level.
  std::uint32_t add(std::int64_t order_id, char side, std::int64_t price, std::int32_t size,
                    std::uint64_t seq) {
    std::size_t free_cell = 0;
    find_for_add(order_id, free_cell);
    return add_at(free_cell, order_id, side, price, size, seq);
  }

  // Fused paths for the replay: one probe of the id map serves the lookup and the
  // insert or erase that follows.

  /// find() before an add: the slot of a live `order_id`, or kNoSlot with `free_cell`
  /// set for add_at().
  std::uint32_t find_for_add(std::int64_t order_id, std::size_t& free_cell) {
    return slots_.find_for_insert(order_id, id_of(), free_cell);
  }
  /// add() of an id find_for_add() did not find, with no change to the book since.
  std::uint32_t add_at(std::size_t free_cell, std::int64_t order_id, char side, std::int64_t price,
                       std::int32_t size, std::uint64_t seq);
  /// The id map's position of a live order (for reduce_at()), or kNoPosition.
  static constexpr std::size_t kNoPosition = OrderSlots::kNoPosition;
  [[nodiscard]] std::size_t locate(std::int64_t order_id) const {
    return slots_.locate(order_id, id_of());
  }
  [[nodiscard]] std::uint32_t slot_at(std::size_t position) const {
    return slots_.slot_at(position);
  }
  /// reduce() of the order at a position locate() returned, with no change since.
  void reduce_at(std::size_t position, std::int32_t amount);
  /// Lowers a live order by `amount` (0 < amount <= size); it leaves at 0.
  void reduce(std::uint32_t slot, std::int32_t amount);
  /// Raises a live order in place by `amount` > 0, keeping its queue place.
  void grow(std::uint32_t slot, std::int32_t amount);
  /// Takes a live order out of the book.
  void remove(std::uint32_t slot);
  void clear();
  /// Makes this book a copy of `other`, with nothing taken by own aggressive orders at
  /// any level. On a throw (memory) this book is left empty.
  void copy_from(const PublicBook& other);

  /// Executes `volume` > 0 at (side, price) from the front of its queue, order after
  /// order, as reduce() of each front order would; returns the volume the level could
  /// not take. For a side with no own order resting (whose places reduce() would not
  /// keep).
  std::int64_t execute_front(char side, std::int64_t price, std::int64_t volume);

  /// The slot at the front of (side, price), or kNoSlot.
  [[nodiscard]] std::uint32_t front(char side, std::int64_t price) const;

  /// Public size queued at (side, price) with a sequence number below `seq`.
  [[nodiscard]] std::int64_t size_ahead(char side, std::int64_t price, std::uint64_t seq) const;

  // Cache hints for a replay that looks ahead in its rows: the id map's cell for an
  // order, the order itself (found by the id map, usually in cache by then), and a
  // level with the order at its front (or back, with `tail`). Always inlined, as every
  // helper below them: GCC judges a call that only prefetches to have no effect and
  // deletes it.
  [[gnu::always_inline]] void prefetch_id(std::int64_t order_id) const {
    slots_.prefetch(order_id);
  }
  [[gnu::always_inline]] void prefetch_order(std::int64_t order_id) const {
    prefetch_slot(slots_.guess(order_id));
  }
  [[gnu::always_inline]] void prefetch_front(char side, std::int64_t price) const {
    prefetch_front_of_queue(side, price);
  }
  [[gnu::always_inline]] void prefetch_level(char side, std::int64_t price) const {
    this->side(side).prefetch(price);
  }
  [[gnu::always_inline]] void prefetch_queue_end(char side, std::int64_t price, bool tail) const {
    prefetch_slot(this->side(side).peek_queue(price, tail));
  }

 private:
  void unlink(std::uint32_t slot, PublicLevel& level);
  // The non-removing part of a reduce(): `amount` < the order's size.
  void shrink(std::uint32_t slot, std::int32_t amount);
  // price_key for `price`, which the side table keeps when it is too far from the anchor.
  std::int32_t key_for(std::uint32_t slot, std::int64_t price) {
    if (slots_.size() == 0) anchor_ = price;  // an empty book anchors at its first price
    std::int64_t offset = 0;
    if (!__builtin_sub_overflow(price, anchor_, &offset) && offset > PublicOrder::kFarPrice &&
        offset <= std::numeric_limits<std::int32_t>::max()) [[likely]] {
      return static_cast<std::int32_t>(offset);
    }
    keep_far_price(slot, price);
    return PublicOrder::kFarPrice;
  }
  [[gnu::noinline]] void keep_far_price(std::uint32_t slot, std::int64_t price);
  static void release_taken(PublicLevel& level, bool at_front, std::int64_t amount);
  // The id held in a pool slot, for the id map's checks.
  struct IdOfSlot {
    const OrderPool* pool;
    std::int64_t operator()(std::uint32_t slot) const { return pool->data()[slot].order_id; }
  };
  [[nodiscard]] IdOfSlot id_of() const { return IdOfSlot{&pool_}; }
  // remove() of the order in `slot`, whose id sits at `position` in the id map.
  [[gnu::always_inline]] void remove_at(std::uint32_t slot, std::size_t position);
  [[nodiscard]] PublicOrder& entry(std::uint32_t slot) { return pool_.data()[slot]; }
  [[nodiscard]] const PublicOrder& entry(std::uint32_t slot) const { return pool_.data()[slot]; }
  [[gnu::always_inline]] void prefetch_front_of_queue(char side, std::int64_t price) const {
    const std::uint32_t front = this->side(side).peek_queue(price, false);
    if (front >= used_) return;
    const PublicOrder& order = entry(front);
    slots_.prefetch(order.order_id);
    prefetch_slot(order.next);
  }
  [[gnu::always_inline]] void prefetch_slot(std::uint32_t slot) const {
    if (slot < used_) __builtin_prefetch(&pool_.data()[slot]);
  }
  // A slot never handed out, growing the pool when there is none. Out of line: rare,
  // and its growth code would keep add_at() from inlining into the replay.
  [[gnu::noinline]] std::uint32_t fresh_slot();

  // copy_from() copies every member below: a new one goes there too.
  BookSide bids_{kBid};
  BookSide asks_{kAsk};
  OrderPool pool_;
  std::uint32_t used_ = 0;  // slots handed out at least once: [0, used_)
  static constexpr std::size_t kFirstSlots = std::size_t{1} << 12U;  // the first pool, in slots
  // Free slots, linked through their `next` (the last freed first): a free slot's line
  // is the one the next add writes, so the list costs no memory of its own.
  std::uint32_t free_head_ = kNoSlot;
  OrderSlots slots_;
  std::int64_t anchor_ = 0;  // prices are kept relative to it (see PublicOrder)
  // The prices of the live orders with price_key kFarPrice, by slot.
  std::unordered_map<std::uint32_t, std::int64_t> far_prices_;
};

inline std::uint32_t PublicBook::add_at(std::size_t free_cell, std::int64_t order_id, char side,
                                        std::int64_t price, std::int32_t size, std::uint64_t seq) {
  std::uint32_t slot = free_head_;
  if (slot == kNoSlot) {
    slot = fresh_slot();
  } else {
    free_head_ = entry(slot).next;
  }
  PublicLevel& level = this->side(side).at_or_new(price);
  const std::uint64_t rank = (seq << 1U) | (side == kBid ? 0U : 1U);
  entry(slot) = PublicOrder{order_id, rank, key_for(slot, price), size, level.tail, kNoSlot};
  if (level.tail == kNoSlot) {
    level.head = slot;
  } else {
    entry(level.tail).next = slot;
  }
  level.tail = slot;
  level.size += size;
  slots_.insert_at(free_cell, order_id, slot);
  return slot;
}

inline void PublicBook::shrink(std::uint32_t slot, std::int32_t amount) {
  PublicOrder& order = entry(slot);
  order.size -= amount;
  PublicLevel* level = side(order.side()).find(price_of(slot));
  level->size -= amount;
  release_taken(*level, slot == level->head, amount);
}

inline void PublicBook::reduce(std::uint32_t slot, std::int32_t amount) {
  if (amount >= entry(slot).size) {
    remove(slot);
  } else {
    shrink(slot, amount);
  }
}

inline void PublicBook::reduce_at(std::size_t position, std::int32_t amount) {
  const std::uint32_t slot = slots_.slot_at(position);
  if (amount >= entry(slot).size) {
    remove_at(slot, position);
  } else {
    shrink(slot, amount);
  }
}

inline void PublicBook::remove(std::uint32_t slot) {
  remove_at(slot, slots_.locate(entry(slot).order_id, id_of()));
}

inline void PublicBook::remove_at(std::uint32_t slot, std::size_t position) {
  PublicOrder& order = entry(slot);
  BookSide& book_side = side(order.side());
  const std::int64_t price = price_of(slot);
  if (order.price_key == PublicOrder::kFarPrice) [[unlikely]] {
    far_prices_.erase(slot);
  }
  PublicLevel* level = book_side.find(price);
  const bool at_front = slot == level->head;
  unlink(slot, *level);
  level->size -= order.size;
  if (level->head == kNoSlot) {
    book_side.erase(price);
  } else {
    release_taken(*level, at_front, order.size);
  }
  slots_.erase_at(position);
  order.size = 0;
  order.next = free_head_;
  free_head_ = slot;
}

inline std::int64_t PublicBook::execute_front(char side, std::int64_t price, std::int64_t volume) {
  PublicLevel* level = this->side(side).find(price);
  if (level == nullptr) return volume;
  for (;;) {
    const std::uint32_t slot = level->head;
    PublicOrder& order = entry(slot);
    if (volume < order.size) {
      order.size -= static_cast<std::int32_t>(volume);
      level->size -= volume;
      release_taken(*level, true, volume);
      return 0;
    }
    volume -= order.size;
    // The last order erases the level: it must not be read after.
    const bool is_last = order.next == kNoSlot;
    remove_at(slot, slots_.locate(order.order_id, id_of()));
    if (is_last || volume == 0) return volume;
  }
}

inline void PublicBook::release_taken(PublicLevel& level, bool at_front, std::int64_t amount) {
  // Own takers took from the front of the level. Size leaving the front order leaves that
  // taken part first; size leaving further back only caps it at what the level holds.
  // Nothing taken (no own taker met the level) stays so.
  if (level.taken == 0) return;
  if (at_front) {
    level.taken = std::max<std::int64_t>(0, level.taken - amount);
  } else {
    level.taken = std::min(level.taken, level.size);
  }
}

inline void PublicBook::unlink(std::uint32_t slot, PublicLevel& level) {
  PublicOrder& order = entry(slot);
  if (order.prev == kNoSlot) {
    level.head = order.next;
  } else {
    entry(order.prev).next = order.next;
  }
  if (order.next == kNoSlot) {
    level.tail = order.prev;
  } else {
    entry(order.next).prev = order.prev;
  }
  // The links are left as they were: remove_at() puts the slot on the free list at once.
}

}  // namespace mbo::venue

#endif  // VENUE_PUBLIC_BOOK_H_
