// ReferenceEngine: the straightforward engine kept as the oracle for the fast one.
//
// It is the first version of the engine, built on standard ordered maps for levels
// and queue keys, hash maps for orders and a deque per level queue. It favours
// clarity over speed and is the behaviour the production MatchingEngineCpp must match
// exactly: the differential tests, the fuzz target and the benchmarks run both. Its
// operations are those of the contract (replay_engine.h); only the storage differs.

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
#include "replay_engine.h"

namespace mbo {

template <typename Engine>
class PeerRules;  // test-only access to internal state
class ReferencePeer;

class ReferenceEngine {
 public:
  ReferenceEngine() = default;

  // ---- The ReplayEngine operations (replay_engine.h says what each does) ----------

  [[nodiscard]] std::pair<std::int64_t, std::int64_t> book_top() const;
  /// Reserves at most the number of levels present.
  [[nodiscard]] BookDepth book_depth(std::int32_t levels) const;
  [[nodiscard]] std::int64_t position() const { return position_; }
  [[nodiscard]] std::int64_t now_ns() const { return now_ns_; }
  void advance_time(std::int64_t ts_ns);

  [[nodiscard]] static char action_code(const std::string& action);
  std::vector<FillRow> apply_event(std::int64_t ts_ns, const std::string& action, char side,
                                   std::int64_t price_ticks, std::int32_t size,
                                   std::int64_t order_id);
  std::vector<FillRow> apply_event_code(std::int64_t ts_ns, char code, char side,
                                        std::int64_t price_ticks, std::int32_t size,
                                        std::int64_t order_id);

  std::pair<std::int64_t, std::vector<FillRow>> place_limit(char side, std::int64_t price_ticks,
                                                            std::int32_t size,
                                                            const std::string& tif);
  std::vector<FillRow> place_market(char side, std::int32_t size);
  bool cancel(std::int64_t order_id);
  [[nodiscard]] std::vector<OwnOrderRow> own_orders();

 private:
  template <typename Engine>
  friend class PeerRules;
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

static_assert(ReplayEngine<ReferenceEngine>);

}  // namespace mbo

#endif  // MATCHING_ENGINE_TESTING_REFERENCE_ENGINE_H_
