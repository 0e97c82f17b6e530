// ReferenceEngine: the straightforward engine kept as the oracle for the fast one.
//
// It is the first version of the engine, built on standard ordered maps for levels
// and queue keys, hash maps for orders and a deque per level queue. It favours
// clarity over speed and is the behaviour the production MatchingEngineCpp must match
// exactly: the differential tests, the fuzz target and the benchmarks run both.
// Its interface, invariants and arithmetic are those of MatchingEngineCpp
// (matching_engine.h); only the class name differs.
//
// Thread safety: none. One engine serves one call at a time.

#ifndef MATCHING_ENGINE_TESTING_REFERENCE_ENGINE_H_
#define MATCHING_ENGINE_TESTING_REFERENCE_ENGINE_H_

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records.h"

namespace mbo {

class ReferencePeer;  // test-only access to internal state

class ReferenceEngine {
 public:
  /// Creates an empty engine: no levels, orders or queues; clock 0; position 0; next
  /// own id kFirstOwnOrderId.
  ReferenceEngine() = default;

  // ---- Book queries -------------------------------------------------------------

  /// Returns (best bid, best ask); a side without levels gives -1.
  [[nodiscard]] std::pair<std::int64_t, std::int64_t> book_top() const;

  /// Returns up to `levels` levels per side: bids from the highest price down, asks
  /// from the lowest price up. Reserves at most the number of levels present.
  /// Throws std::length_error("vector") for negative `levels`; nothing changes.
  [[nodiscard]] BookDepth book_depth(std::int32_t levels) const;

  /// Net position: plus every own buy fill, minus every own sell fill.
  [[nodiscard]] std::int64_t position() const { return position_; }

  /// Engine clock in nanoseconds.
  [[nodiscard]] std::int64_t now_ns() const { return now_ns_; }

  /// Sets the clock to `ts_ns` (an equal value is accepted).
  /// Throws std::runtime_error(kTimeBackwardsMessage) if `ts_ns` < now; the clock
  /// keeps its value.
  void advance_time(std::int64_t ts_ns);

  // ---- Market events --------------------------------------------------------------

  /// Maps "add", "cancel", "modify", "trade" (exact bytes) to 'A', 'C', 'M', 'T'.
  /// Throws std::runtime_error(kUnknownActionMessage) for any other word.
  [[nodiscard]] static char action_code(const std::string& action);

  /// apply_event_code(ts_ns, action_code(action), ...). An unknown word throws
  /// before anything changes, the clock included.
  std::vector<FillRow> apply_event(std::int64_t ts_ns, const std::string& action, char side,
                                   std::int64_t price_ticks, std::int32_t size,
                                   std::int64_t order_id);

  /// Applies one market event without validating it and returns copies of the own
  /// fills it appended to the fill log (only trades fill anything). The clock takes
  /// `ts_ns` first, without an ordering check.
  /// Throws std::runtime_error(kUnknownActionMessage) for a code other than 'A', 'C',
  /// 'M', 'T'; the clock then holds `ts_ns` and nothing else has changed.
  std::vector<FillRow> apply_event_code(std::int64_t ts_ns, char code, char side,
                                        std::int64_t price_ticks, std::int32_t size,
                                        std::int64_t order_id);

  // ---- Own orders -----------------------------------------------------------------

  /// Matches a limit order against the opposite book, best price first, up to and
  /// including `price_ticks`; a "GTC" remainder rests at the back of its level's
  /// queue. Returns (id of the resting order or kNoRestingOrder, the incoming
  /// order's fills). Every accepted order takes an id, also one that does not rest.
  /// Throws std::runtime_error(kSizeNotPositiveMessage) or
  /// (kPriceNotPositiveMessage); nothing changes and no id is taken.
  std::pair<std::int64_t, std::vector<FillRow>> place_limit(char side, std::int64_t price_ticks,
                                                            std::int32_t size,
                                                            const std::string& tif);

  /// Matches a market order against every level of the opposite book; the rest is
  /// dropped. Returns the order's fills.
  /// Throws std::runtime_error(kSizeNotPositiveMessage); nothing changes.
  std::vector<FillRow> place_market(char side, std::int32_t size);

  /// Withdraws the resting own order `order_id`. Returns false, changing nothing, if
  /// no such own order rests.
  bool cancel(std::int64_t order_id);

  /// Lists every resting own order by ascending id, with the size queued ahead of it.
  /// Throws std::runtime_error(kOwnOrderNotInQueueMessage) if an order's queue entry
  /// is missing (not reachable through the public operations); no list is returned.
  [[nodiscard]] std::vector<OwnOrderRow> own_orders();

 private:
  friend class ReferencePeer;

  using Levels = std::map<std::int64_t, std::int32_t>;
  using Queue = std::deque<QueueEntry>;

  // Level and queue rules shared by every operation that changes the book.
  Levels& book_of(char side) { return side == kBid ? bids_ : asks_; }
  const Levels& book_of(char side) const { return side == kBid ? bids_ : asks_; }
  void add_to_book(char side, std::int64_t price_ticks, std::int32_t delta);
  void reduce_level(char side, std::int64_t price_ticks, std::int32_t amount);
  void append_to_queue(char side, std::int64_t price_ticks, bool is_own, std::int64_t order_id);
  void remove_from_queue(char side, std::int64_t price_ticks, bool is_own, std::int64_t order_id);

  // Market event operations.
  void add_public(std::int64_t order_id, char side, std::int64_t price_ticks, std::int32_t size);
  void cancel_public(std::int64_t order_id, char side, std::int64_t price_ticks, std::int32_t size);
  void modify_public(std::int64_t order_id, char side, std::int64_t price_ticks, std::int32_t size);

  // Trade consumption of the queue (side, price_ticks) from its front. The entry
  // operations act on the queue's front entry and return the amount consumed, or
  // nullopt when the entry's order is not in its map (a stale entry, left in place).
  void consume_level(char side, std::int64_t price_ticks, std::int32_t size, std::int64_t ts_ns);
  std::optional<std::int32_t> consume_public_entry(std::int64_t order_id, char side,
                                                   std::int64_t price_ticks, std::int32_t size);
  std::optional<std::int32_t> consume_own_entry(std::int64_t order_id, char side,
                                                std::int64_t price_ticks, std::int32_t size,
                                                std::int64_t ts_ns);
  void pop_queue_front(char side, std::int64_t price_ticks);

  // Own order entry.
  static void validate_order(std::int32_t size, std::int64_t price_ticks);
  MatchResult match_active_order(std::int64_t order_id, char side, std::int32_t size,
                                 std::int64_t price_ticks, bool is_limit);
  [[nodiscard]] std::vector<std::int64_t> matchable_prices(char side, std::int64_t price_ticks,
                                                           bool is_limit) const;
  void add_own(std::int64_t order_id, char side, std::int64_t price_ticks, std::int32_t size);
  // REQUIRES: an own order `order_id` queued at (side, price_ticks).
  // Creates an empty queue at (side, price_ticks) if none exists.
  std::int32_t queue_ahead(char side, std::int64_t price_ticks, std::int64_t order_id);

  // Book.
  Levels bids_;  // ascending prices; best bid is the last key
  Levels asks_;  // ascending prices; best ask is the first key

  // Orders by id.
  std::unordered_map<std::int64_t, Order> public_orders_;
  std::unordered_map<std::int64_t, Order> own_orders_;

  // Time priority at each (side, price).
  std::map<QueueKey, Queue> queues_;

  // Fills of own resting orders, in the order they happened.
  std::vector<FillRow> fill_log_;

  std::int64_t next_order_id_ = kFirstOwnOrderId;
  std::int64_t now_ns_ = 0;
  std::int64_t position_ = 0;
};

}  // namespace mbo

#endif  // MATCHING_ENGINE_TESTING_REFERENCE_ENGINE_H_
