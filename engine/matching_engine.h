// MatchingEngineCpp: market-by-order replay and fill simulation for one instrument.
//
// The operations, the side-byte rules, the invariants and the arithmetic are those of
// every engine of this project, stated once in replay_engine.h; this header adds the
// batch replay and the storage. Include this header to use the engine: it brings the
// records and codes (records.h) and the contract (replay_engine.h). The storage
// headers it includes are internal (namespace detail): the engine holds them by value
// so that the per-event paths inline.
//
// Storage, chosen for the access pattern of a replay (entry_pool.h, order_index.h,
// price_ladder.h, odd_side_queues.h):
//  - levels and the queues of 'B' and 'A' live in a price-indexed window per book side
//    (PriceLadder), with ordered fallback maps for prices the window cannot cover;
//    queues under any other side byte live in OddSideQueues;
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

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "odd_side_queues.h"
#include "order_index.h"
#include "price_ladder.h"
#include "records.h"
#include "replay_engine.h"

namespace mbo {

template <typename Engine>
class PeerRules;  // test-only access to internal state
class EnginePeer;

class MatchingEngineCpp {
 public:
  MatchingEngineCpp() = default;

  // ---- The ReplayEngine operations (replay_engine.h says what each does) ----------

  [[nodiscard]] std::pair<std::int64_t, std::int64_t> book_top() const;
  /// The lists grow as the walk fills them.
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
  /// row i + rows will touch first (order index slot, level), row i + rows / 2's
  /// order node, and for a trade at row i + rows / 4 the index slot of its front
  /// order and the node behind it. 0 turns the requests off. Changes speed only, never results;
  /// engine_bench's BM_BatchLookahead (bench/compare_engines.py --sweep) measures the
  /// distances from 0 to 128 rows, to tune the default on another machine.
  static constexpr std::size_t kDefaultBatchLookahead = 16;
  /// The whole look-ahead runs only while the queue entries number at least this many
  /// (4 MiB of nodes, about 130 k orders). Below, the nodes and levels stay in the
  /// caches, where those requests cost a quarter of a row's time and save nothing;
  /// the loop then requests only the order index slot of row i + rows / 2, the one
  /// line a new order's id reaches at random (about a tenth faster on `typical`).
  static constexpr std::uint32_t kLookaheadMinNodes = std::uint32_t{1} << 17U;
  void set_batch_lookahead(std::size_t rows) { batch_lookahead_ = rows; }
  [[nodiscard]] std::size_t batch_lookahead() const { return batch_lookahead_; }

 private:
  template <typename Engine>
  friend class PeerRules;
  friend class EnginePeer;

  using PriceLadder = detail::PriceLadder;
  using QueueLinks = detail::QueueLinks;

  // Level and queue rules shared by every operation that changes the book.
  // The side is chosen by index, not by a branch: a feed's sides follow no pattern a
  // branch predictor could learn, and a mispredicted choice cost about a tenth of an
  // add's or a cancel's time.
  PriceLadder& book_of(char side) { return books_[static_cast<std::size_t>(side != kBid)]; }
  const PriceLadder& book_of(char side) const {
    return books_[static_cast<std::size_t>(side != kBid)];
  }
  PriceLadder& bids() { return books_[0]; }
  const PriceLadder& bids() const { return books_[0]; }
  PriceLadder& asks() { return books_[1]; }
  const PriceLadder& asks() const { return books_[1]; }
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
  // Look-ahead of the batch loop: the slots a row will touch, then its node, then for
  // a trade what follows the front node. Inlined into the loop (market_events.cpp,
  // which alone defines and uses them): GCC judges an out-of-line function that only
  // prefetches to have no effect and deletes its calls, which left the loop with no
  // look-ahead at all.
  [[gnu::always_inline]] inline void prefetch_slots(const EventBatch& batch, std::size_t row) const;
  [[gnu::always_inline]] inline void prefetch_node_of(const EventBatch& batch,
                                                      std::size_t row) const;
  [[gnu::always_inline]] inline void prefetch_front_of(const EventBatch& batch,
                                                       std::size_t row) const;
  // The loop behind both apply_event_batch() overloads; `marks` is read only when
  // kRecordMarks, so the plain batch carries no per-row mark check.
  // What the batch loop requests ahead: nothing, the order index slot of the row
  // `ahead` rows on, or the stages of every row (see kDefaultBatchLookahead).
  enum class Lookahead { kNone, kOrderSlots, kWholeRows };
  // Rows `row` to `end` - 1 of run_batch(), looking `ahead` rows ahead as kAhead says;
  // leaves `row` after the last row applied. Returns true when it stopped after a fill
  // (stop_after_fill). Inlined into run_batch() (market_events.cpp, which alone
  // defines and uses it), once per kind of look-ahead.
  template <bool kRecordMarks, Lookahead kAhead>
  [[gnu::always_inline]] inline bool run_rows(const EventBatch& batch, std::size_t& row,
                                              std::size_t end, std::size_t ahead,
                                              std::vector<FillRow>& fills, bool stop_after_fill,
                                              MarkRecorder* marks);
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

  // Book: levels, and the queues of 'B' (bids(), first) and 'A' (asks()).
  std::array<PriceLadder, 2> books_{PriceLadder{true}, PriceLadder{false}};
  // Queues under every other side byte.
  detail::OddSideQueues odd_queues_;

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

static_assert(ReplayEngine<MatchingEngineCpp>);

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
