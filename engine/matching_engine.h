// MatchingEngineCpp: market-by-order replay and fill simulation for one instrument.
//
// The engine keeps the aggregated price levels of both book sides, every live market
// (public) order and every resting order of the user (own order) by id, and a FIFO
// queue of order ids at every (side, price) pair. A market trade at a price consumes
// that queue from the front, so an own order fills only after everything queued
// ahead of it has traded.
//
// Side bytes: 'B' selects the bid book, every other byte the ask book. Public orders
// keep their side byte exactly as received (also in their queue key); own orders are
// always stored under 'B' or 'A'.
//
// Invariants kept by the operations (none of them is verified at run time):
//  1. Every level present in bids_/asks_ has a positive aggregate.
//  2. Every live order normally has one entry in the queue of its (side, price).
//     Queues may also hold stale entries whose order has left its map; trades drop
//     them when they reach the front and queue_ahead() counts them as zero.
//  3. Own ids come only from next_order_id_; public ids come from the feed. The two id
//     spaces live in separate maps and QueueEntry::is_own says which one to search.
//  4. fill_log_ only grows; next_order_id_ only grows.
//
// Arithmetic: level aggregates, remaining sizes, the modify delta and queue-ahead sums
// are signed 32-bit and not range-checked; they wrap modulo 2^32. The position and the
// bid+ask sum wrap modulo 2^64.
//
// Thread safety: none. One engine serves one call at a time.
//
// Storage, chosen for the access pattern of a replay (entry_pool.h, order_index.h, price_ladder.h):
//  - levels and the queues of 'B' and 'A' live in a price-indexed window per book side
//    (PriceLadder), with ordered fallback maps for prices the window cannot cover and
//    an ordered map for queues under any other side byte;
//  - every queue entry is a node of one EntryPool, linked into its queue by index; the
//    node through which an order was last queued also carries the order's record, so
//    the order maps (OrderIndex, open addressing) lead straight to the queue place and
//    a cancel unlinks it without scanning the queue;
//  - entries that carry no record (a second entry after an add reused a live id, the
//    entry left behind when a trade used up an order through such a second entry, or
//    an entry whose order has gone) are counted per id, and only while an id has such
//    entries does removing its entries scan the queue.
// In steady state nothing is allocated per event: nodes and slots are reused.

#ifndef MATCHING_ENGINE_MATCHING_ENGINE_H_
#define MATCHING_ENGINE_MATCHING_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "entry_pool.h"
#include "order_index.h"
#include "price_ladder.h"
#include "records.h"

namespace mbo {

class EnginePeer;  // test-only access to internal state

class MatchingEngineCpp {
 public:
  /// Creates an empty engine: no levels, orders or queues; clock 0; position 0; next
  /// own id kFirstOwnOrderId.
  MatchingEngineCpp() = default;

  // ---- Book queries -------------------------------------------------------------

  /// Returns (best bid, best ask); a side without levels gives -1.
  [[nodiscard]] std::pair<std::int64_t, std::int64_t> book_top() const;

  /// Returns up to `levels` levels per side: bids from the highest price down, asks
  /// from the lowest price up. The lists grow as the walk fills them.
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

  // ---- Batch replay ---------------------------------------------------------------

  /// Applies rows 0 to batch.rows - 1 as apply_event_code() would, one after the
  /// other, and appends each row's fills to `fills`. With `stop_after_fill`, stops
  /// after the first row that produced a fill. Returns the number of rows applied.
  /// Looks ahead in the columns to prefetch the orders and levels later rows touch.
  /// Throws what apply_event_code() throws; the rows before the failing one stay
  /// applied and their fills stay in `fills`.
  std::size_t apply_event_batch(const EventBatch& batch, std::vector<FillRow>& fills,
                                bool stop_after_fill = false);

  /// apply_event_batch() over every row that also records, after each row, a mark in
  /// `marks` when both sides have a level (as book_top() would report them). Throws
  /// what apply_event_code() throws; the earlier rows' fills and marks stay recorded.
  void apply_event_batch(const EventBatch& batch, std::vector<FillRow>& fills, MarkRecorder& marks);

  /// Look-ahead of the batch loop, in rows: while row i runs it requests the memory
  /// row i + rows will touch first (order index slot, level), and row i + rows / 2's
  /// order node. 0 turns the requests off. Changes speed only, never results;
  /// engine_bench's BM_BatchLookahead (bench/compare_engines.py --sweep) measures the
  /// distances from 0 to 128 rows, to tune the default on another machine.
  static constexpr std::size_t kDefaultBatchLookahead = 16;
  void set_batch_lookahead(std::size_t rows) { batch_lookahead_ = rows; }
  [[nodiscard]] std::size_t batch_lookahead() const { return batch_lookahead_; }

 private:
  friend class EnginePeer;

  using PriceLadder = detail::PriceLadder;
  using QueueLinks = detail::QueueLinks;

  // Level and queue rules shared by every operation that changes the book.
  PriceLadder& book_of(char side) { return side == kBid ? bids_ : asks_; }
  const PriceLadder& book_of(char side) const { return side == kBid ? bids_ : asks_; }
  void add_to_book(char side, std::int64_t price_ticks, std::int32_t delta) {
    book_of(side).add(price_ticks, delta);
  }
  void reduce_level(char side, std::int64_t price_ticks, std::int32_t amount) {
    book_of(side).reduce(price_ticks, amount);
  }
  // Appends an entry that carries no record (the order, if any, is queued elsewhere).
  void append_to_queue(char side, std::int64_t price_ticks, bool is_own, std::int64_t order_id);
  // Removes every entry (is_own, order_id) from the queue, erasing it if then empty.
  void remove_from_queue(char side, std::int64_t price_ticks, bool is_own, std::int64_t order_id);

  // Queue access by (side byte, price) and the links of a queue.
  QueueLinks* find_queue(char side, std::int64_t price_ticks);
  QueueLinks& make_queue(char side, std::int64_t price_ticks);
  void drop_queue(char side, std::int64_t price_ticks);
  void push_back(QueueLinks& queue, std::uint32_t node);
  void unlink(QueueLinks& queue, std::uint32_t node);

  // Orders and their entries.
  detail::OrderIndex& index_of(bool is_own) { return is_own ? own_index_ : public_index_; }
  const detail::OrderIndex& index_of(bool is_own) const {
    return is_own ? own_index_ : public_index_;
  }
  std::unordered_map<std::int64_t, std::uint32_t>& loose_of(bool is_own) {
    return is_own ? loose_own_ : loose_public_;
  }
  // Records an order under `order_id` (overwriting any record there without a look at
  // its level) in a new node, not yet queued; no book change.
  std::uint32_t new_record(bool is_own, std::int64_t order_id, char side, std::int64_t price_ticks,
                           std::int32_t size);
  // new_record(), then queues the node at the back of (side, price_ticks).
  std::uint32_t record_order(bool is_own, std::int64_t order_id, char side,
                             std::int64_t price_ticks, std::int32_t size);
  // The order of `node` has left its map: a queued node stays as a loose entry, an
  // unqueued one is freed.
  void forget_record(std::uint32_t node);
  // Frees a loose entry that has left its queue.
  void release_loose(std::uint32_t node);
  // remove_from_queue() knowing the order's record node (kNoNode if none).
  void remove_entries(char side, std::int64_t price_ticks, bool is_own, std::int64_t order_id,
                      std::uint32_t record);
  [[nodiscard]] std::int32_t size_of_entry(const detail::EntryNode& entry) const;

  // Market event operations. Adds and cancels are most of a feed: they are inlined into
  // the event dispatch (market_events.cpp, which alone defines and uses them), sparing a
  // call's register saves per event.
  [[gnu::always_inline]] inline void add_public(std::int64_t order_id, char side,
                                                std::int64_t price_ticks, std::int32_t size);
  [[gnu::always_inline]] inline void cancel_public(std::int64_t order_id, char side,
                                                   std::int64_t price_ticks, std::int32_t size);
  void modify_public(std::int64_t order_id, char side, std::int64_t price_ticks, std::int32_t size);
  // apply_event_code() without building the result: stamps the clock and applies.
  // Inlined into both callers (market_events.cpp, which alone defines and uses it):
  // the per-row call cost shows on streams of cheap events.
  [[gnu::always_inline]] inline void dispatch_event(std::int64_t ts_ns, char code, char side,
                                                    std::int64_t price_ticks, std::int32_t size,
                                                    std::int64_t order_id);
  // Look-ahead of the batch loop: the slots a row will touch, then its node.
  void prefetch_slots(const EventBatch& batch, std::size_t row) const;
  void prefetch_node_of(const EventBatch& batch, std::size_t row) const;
  // The loop behind both apply_event_batch() overloads; `marks` is read only when
  // kRecordMarks, so the plain batch carries no per-row mark check.
  template <bool kRecordMarks>
  std::size_t run_batch(const EventBatch& batch, std::vector<FillRow>& fills, bool stop_after_fill,
                        MarkRecorder* marks);
  // Appends the mark of the current book to `marks` if both sides have a level.
  void record_mark(std::int64_t ts_ns, MarkRecorder& marks) const;

  // Trade consumption of the queue (side, price_ticks) from its front.
  void consume_level(char side, std::int64_t price_ticks, std::int32_t size, std::int64_t ts_ns);

  // Own order entry.
  static void validate_order(std::int32_t size, std::int64_t price_ticks);
  MatchResult match_active_order(std::int64_t order_id, char side, std::int32_t size,
                                 std::int64_t price_ticks, bool is_limit);
  void add_own(std::int64_t order_id, char side, std::int64_t price_ticks, std::int32_t size);
  // REQUIRES: an own order `order_id` queued at (side, price_ticks).
  // Creates an empty queue at (side, price_ticks) if none exists.
  std::int32_t queue_ahead(char side, std::int64_t price_ticks, std::int64_t order_id);

  // Book: levels, and the queues of 'B' (bids_) and 'A' (asks_).
  PriceLadder bids_{true};
  PriceLadder asks_{false};
  // Queues under every other side byte.
  std::map<QueueKey, QueueLinks> odd_queues_;

  // Queue entries, and the orders by id (each pointing at its record's node).
  detail::EntryPool pool_;
  detail::OrderIndex public_index_;
  detail::OrderIndex own_index_;
  // Per id, the number of queued entries that carry no record; absent means none.
  std::unordered_map<std::int64_t, std::uint32_t> loose_public_;
  std::unordered_map<std::int64_t, std::uint32_t> loose_own_;

  // Fills of own resting orders, in the order they happened.
  std::vector<FillRow> fill_log_;

  std::int64_t next_order_id_ = kFirstOwnOrderId;
  std::int64_t now_ns_ = 0;
  std::int64_t position_ = 0;
  std::size_t batch_lookahead_ = kDefaultBatchLookahead;
};

// ---- Queue links and records, inline: every market event runs through them ---------

[[gnu::always_inline]] inline void MatchingEngineCpp::push_back(QueueLinks& queue,
                                                                std::uint32_t node) {
  detail::EntryNode& entry = pool_[node];
  entry.next = detail::kNoNode;
  entry.flags |= detail::EntryNode::kLinked;
  if (queue.head == detail::kNoNode) {
    entry.prev = detail::kNoNode;
    queue.head = node;
  } else {
    entry.prev = queue.tail;
    pool_[queue.tail].next = node;
  }
  queue.tail = node;
}

[[gnu::always_inline]] inline void MatchingEngineCpp::unlink(QueueLinks& queue,
                                                             std::uint32_t node) {
  detail::EntryNode& entry = pool_[node];
  (entry.prev == detail::kNoNode ? queue.head : pool_[entry.prev].next) = entry.next;
  (entry.next == detail::kNoNode ? queue.tail : pool_[entry.next].prev) = entry.prev;
  entry.flags &= static_cast<std::uint8_t>(~detail::EntryNode::kLinked);
}

[[gnu::always_inline]] inline std::uint32_t MatchingEngineCpp::new_record(
    bool is_own, std::int64_t order_id, char side, std::int64_t price_ticks, std::int32_t size) {
  const std::uint32_t node = pool_.allocate();
  detail::EntryNode& entry = pool_[node];
  entry.order_id = order_id;
  entry.price_ticks = price_ticks;
  entry.size = size;
  entry.side = side;
  entry.flags = static_cast<std::uint8_t>((is_own ? detail::EntryNode::kOwn : 0) |
                                          detail::EntryNode::kRecord);
  const std::uint32_t old = index_of(is_own).exchange(order_id, node, pool_);
  if (old != detail::kNoNode) forget_record(old);
  return node;
}

}  // namespace mbo

#endif  // MATCHING_ENGINE_MATCHING_ENGINE_H_
