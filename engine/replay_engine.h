// ReplayEngine: what every engine of this project offers, stated once.
//
// An engine replays the market-by-order feed of one instrument and simulates the
// user's orders in it. It keeps the aggregated price levels of both book sides, every
// live market (public) order and every resting order of the user (own order) by id,
// and a FIFO queue of order ids at every (side, price) pair. A market trade at a
// price consumes that queue from the front, so an own order fills only after
// everything queued ahead of it has traded.
//
// MatchingEngineCpp (matching_engine.h) is the engine; ReferenceEngine
// (testing/reference_engine.h) is its straightforward oracle. Both satisfy the
// concept below, and each operation means exactly what its comment here says.
//
// Side bytes: 'B' selects the bid book, every other byte the ask book. Public orders
// keep their side byte exactly as received (also in their queue key); own orders are
// always stored under 'B' or 'A'.
//
// Invariants kept by the operations:
//  1. Every level present in a book side has a positive aggregate.
//  2. Every live order normally has one entry in the queue of its (side, price).
//     Queues may also hold stale entries whose order has left its map; trades drop
//     them when they reach the front and queue ahead counts them as zero.
//  3. Own ids come only from the engine's own counter, starting at kFirstOwnOrderId;
//     public ids come from the feed. The two id spaces are kept apart.
//  4. The fill log only grows; the next own id only grows.
// The test peers (testing/engine_peer.h, testing/reference_peer.h) verify the
// internal form of these in check_invariants().
//
// Arithmetic: level aggregates, remaining sizes, the modify delta and queue-ahead sums
// are signed 32-bit and not range-checked; they wrap modulo 2^32. The position and the
// bid+ask sum wrap modulo 2^64.
//
// Thread safety: none. One engine serves one call at a time.

#ifndef MATCHING_ENGINE_REPLAY_ENGINE_H_
#define MATCHING_ENGINE_REPLAY_ENGINE_H_

#include <concepts>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "records.h"

namespace mbo {

template <typename E>
concept ReplayEngine = std::default_initializable<E> &&
    requires(E engine, const E& view, const std::string& word, char side, std::int64_t ts_ns,
             std::int64_t price_ticks, std::int32_t size, std::int64_t order_id) {
  // ---- Book queries -------------------------------------------------------------
  // A new engine is empty: no levels, orders or queues; clock 0; position 0; next own
  // id kFirstOwnOrderId.

  // Returns (best bid, best ask); a side without levels gives -1.
  { view.book_top() } -> std::same_as<std::pair<std::int64_t, std::int64_t>>;

  // Returns up to `size` levels per side: bids from the highest price down, asks
  // from the lowest price up.
  // Throws std::length_error(kDepthLengthMessage) for a negative count; nothing
  // changes.
  { view.book_depth(size) } -> std::same_as<BookDepth>;

  // Net position: plus every own buy fill, minus every own sell fill.
  { view.position() } -> std::same_as<std::int64_t>;

  // Engine clock in nanoseconds.
  { view.now_ns() } -> std::same_as<std::int64_t>;

  // Sets the clock to `ts_ns` (an equal value is accepted).
  // Throws std::runtime_error(kTimeBackwardsMessage) if `ts_ns` < now; the clock
  // keeps its value.
  engine.advance_time(ts_ns);

  // ---- Market events --------------------------------------------------------------

  // Maps "add", "cancel", "modify", "trade" (exact bytes) to 'A', 'C', 'M', 'T'.
  // Throws std::runtime_error(kUnknownActionMessage) for any other word.
  { E::action_code(word) } -> std::same_as<char>;

  // apply_event_code(ts_ns, action_code(word), ...). An unknown word throws before
  // anything changes, the clock included.
  {
    engine.apply_event(ts_ns, word, side, price_ticks, size, order_id)
    } -> std::same_as<std::vector<FillRow>>;

  // Applies one market event without validating it and returns copies of the own
  // fills it appended to the fill log (only trades fill anything). The clock takes
  // `ts_ns` first, without an ordering check.
  //  - add: records the order (overwriting a live order of the same id without a
  //    look at it: its old level keeps its size, its old entry stays) at the back of
  //    its queue and adds its size to the level;
  //  - cancel: takes min(size, remaining) off a known order and its level, removing
  //    the order and its entries at 0; an unknown id takes the full size off the
  //    event's level;
  //  - modify: a new size at the same side and price keeps the queue place (0
  //    removes the order); a move loses time priority; an unknown id is an add;
  //  - trade: consumes the queue at (side, price) from its front, reducing the
  //    trade's level by what each order gives.
  // Throws std::runtime_error(kUnknownActionMessage) for a code other than 'A', 'C',
  // 'M', 'T'; the clock then holds `ts_ns` and nothing else has changed.
  {
    engine.apply_event_code(ts_ns, side, side, price_ticks, size, order_id)
    } -> std::same_as<std::vector<FillRow>>;

  // ---- Own orders -----------------------------------------------------------------

  // Matches a limit order against the opposite book, best price first, up to and
  // including `price_ticks`; a "GTC" remainder rests at the back of its level's
  // queue. Returns (id of the resting order or kNoRestingOrder, the incoming order's
  // fills). Every accepted order takes an id, also one that does not rest.
  // Throws std::runtime_error(kSizeNotPositiveMessage) or
  // (kPriceNotPositiveMessage); nothing changes and no id is taken.
  {
    engine.place_limit(side, price_ticks, size, word)
    } -> std::same_as<std::pair<std::int64_t, std::vector<FillRow>>>;

  // Matches a market order against every level of the opposite book; the rest is
  // dropped. Returns the order's fills.
  // Throws std::runtime_error(kSizeNotPositiveMessage); nothing changes.
  { engine.place_market(side, size) } -> std::same_as<std::vector<FillRow>>;

  // Withdraws the resting own order `order_id`. Returns false, changing nothing, if
  // no such own order rests.
  { engine.cancel(order_id) } -> std::same_as<bool>;

  // Lists every resting own order by ascending id, with the size queued ahead of it.
  // Throws std::runtime_error(kOwnOrderNotInQueueMessage) if an order's queue entry
  // is missing (not reachable through the operations); no list is returned.
  { engine.own_orders() } -> std::same_as<std::vector<OwnOrderRow>>;
};

}  // namespace mbo

#endif  // MATCHING_ENGINE_REPLAY_ENGINE_H_
