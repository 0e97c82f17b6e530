// VenueContract: what every venue model of this project offers, stated once.
//
// A venue model replays the venue's book of one instrument from the venue's own
// actions and fills own (simulated) orders in it by the rules of a FillModel
// (fill_model.h). VenueModel (venue_model.h) is the model every backtest uses;
// ReferenceVenue (tests/reference_venue.h) is its plain oracle. Both satisfy the concept
// below, and each operation means exactly what its comment there says; the rules here
// are those both follow.
//
// Venue actions (one byte each, the loaders' output):
//   'A' add      order_id joins the back of (side, price) with size. An id that is
//                already live replaces the old order (counted).
//   'C' cancel   order_id shrinks by size; size >= what is left removes it.
//   'M' modify   order_id takes the new side, price and size. A new side or price moves
//                it to the back of that level (an arrival there); the same price keeps
//                its place whatever the size; size 0 removes it. An unknown id is
//                added.
//   'E' execute  the venue executed size of resting order_id (price: the execution
//                price). Own orders ahead of it at its level fill out of that volume,
//                and with hidden_quantity those right behind it out of what exceeds its
//                size; the order then shrinks by size. An unknown id changes no public
//                order (counted); own orders the price trades through still fill.
//   'X' aggressor fill  order_id traded size as the aggressor (price: the execution
//                price): a resting order of its own that was moved through the book, or
//                a new one. It shrinks by size (leaves at what is left) where it rested;
//                no own order fills from it by any rule, since the liquidity it took is
//                reported by the resting orders' executions. Counted; an unknown id
//                changes nothing.
//   'T' trade    size traded at (side, price), order not named: the front orders of
//                that level are executed in turn, as if each had been named.
//   'R' clear    every public order leaves; own orders stay, at the front.
//   'P' phase    the venue enters the trading phase whose code is the side byte
//                (phase_tally.h: 'O' open, 'P' pre-open, 'Q' quoting, 'H' halted, 'C'
//                closed); price, size and order_id are 0. An unknown code is refused.
// Side bytes: 'B' is the bid side, every other byte the ask side. Events with a size
// that cannot apply (an add, cancel, execute, aggressor fill or trade of size <= 0, a
// modify to a negative size) change nothing and are counted.
//
// Trading phases: while the venue is not matching (any phase but open), public events
// change the book as usual but no own order fills by any rule: arrivals cross nothing,
// an own GTC limit order rests whatever it crosses (public or own), and an own IOC or
// market order is dropped unfilled, as venues refuse them outside continuous trading.
// An execution ('E', 'X', 'T' of a size that applies) while not matching is the venue
// uncrossing: the phase becomes open before it applies, so the uncross's executions
// fill own orders by the usual rules.
//
// The public book never depends on own orders: after every event it is the book the
// venue's actions describe. Own fills are logged (fills()) with the side, price,
// size, time, whether the own order was the taker, the rule that made the fill and
// whether the public book was locked or crossed then; an own aggressive order that
// meets an own resting order logs both sides (a self-match).
//
// Own orders are limit orders (good till cancel, immediate or cancel, fill or kill;
// post-only on request) and market orders. A resting own order can be amended: a
// smaller size at the same price keeps its queue place and the size ahead of it; a
// larger size or a new price sends it to the back, and at a new price it first takes
// what the other side offers, as an arriving order would.
//
// A watched replay (watch()) also stops where a condition on the public book or on the
// own orders' places changed (market_watch.h): after the last row of a venue time, so
// that what it reports is the book at the end of a venue event.
//
// Invariants kept by the operations:
//  1. The public book is the venue's book after every event, whatever own orders do.
//  2. Every resting order, public or own, has a positive remaining size; a price level
//     is present while an order rests there, and its size is the sum of theirs.
//  3. Own ids come only from the model's own counter, starting at kFirstOwnOrderId; one
//     is taken by every accepted own order, also one that does not rest.
//  4. The fill log only grows until take_fills(); the next own id only grows.
// VenueModel::check_invariants() verifies the internal form of these in tests.
//
// Thread safety: none. One model serves one call at a time.

#ifndef VENUE_VENUE_CONTRACT_H_
#define VENUE_VENUE_CONTRACT_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "book_side.h"
#include "fill_model.h"
#include "market_watch.h"
#include "phase_tally.h"

namespace mbo::venue {

inline constexpr std::uint8_t kAdd = 'A';
inline constexpr std::uint8_t kCancel = 'C';
inline constexpr std::uint8_t kModify = 'M';
inline constexpr std::uint8_t kExecute = 'E';
inline constexpr std::uint8_t kTrade = 'T';
inline constexpr std::uint8_t kClear = 'R';
inline constexpr std::uint8_t kAggressorFill = 'X';
inline constexpr std::uint8_t kPhase = 'P';

/// Id of the first own order of a new model.
inline constexpr std::int64_t kFirstOwnOrderId = 1000000000;
/// Returned by place_limit() when nothing rests. Never an order id.
inline constexpr std::int64_t kNoRestingOrder = -1;
/// Returned by place_order() when the venue refused the order: a post-only order that
/// would have taken liquidity, or a fill-or-kill order that could not fill whole on
/// arrival. Never an order id.
inline constexpr std::int64_t kOrderRefused = -2;

/// What an own limit order does with the size it cannot fill on arrival.
enum class TimeInForce : std::uint8_t {
  kGoodTillCancel,     // rests at the back of its level
  kImmediateOrCancel,  // is dropped
  kFillOrKill,         // the whole order fills on arrival or the venue refuses it
};

/// What amend() did.
enum class AmendResult : std::uint8_t {
  kNotResting,  // no resting own order has that id: nothing changed
  kKeptPlace,   // same price, same or smaller size: the order kept its place
  kLostPlace,   // a larger size or a new price: the order went to the back
  kRefused,     // post-only, and the new price would take liquidity: nothing changed
};

struct VenueEvent {
  std::int64_t ts_ns = 0;
  std::uint8_t action = 0;
  std::uint8_t side = 0;
  std::int64_t price = 0;
  std::int32_t size = 0;
  std::int64_t order_id = 0;
};

/// Six equal-length columns of venue actions, borrowed for one call.
struct EventColumnsView {
  const std::int64_t* ts_ns = nullptr;
  const std::uint8_t* action = nullptr;
  const std::uint8_t* side = nullptr;
  const std::int64_t* price = nullptr;
  const std::int32_t* size = nullptr;
  const std::int64_t* order_id = nullptr;
  std::size_t rows = 0;
  /// The rows that follow these (the next chunk of a stream) carry on the last venue
  /// event: a watched replay does not take the last row as the end of an event.
  bool last_event_continues = false;

  [[nodiscard]] VenueEvent operator[](std::size_t row) const {
    return VenueEvent{ts_ns[row], action[row], side[row], price[row], size[row], order_id[row]};
  }
};

struct OwnFill {
  std::int64_t order_id = 0;
  std::int64_t price = 0;
  std::int64_t ts_ns = 0;
  std::int32_t size = 0;
  char side = kBid;
  bool taker = false;
  FillRule rule = FillRule::kExecutionAhead;
  bool crossed_book = false;  // the public book was locked or crossed at the fill

  friend bool operator==(const OwnFill&, const OwnFill&) = default;
};

/// Venue events that could not apply as given, by kind.
struct VenueCounts {
  std::uint64_t unknown_order_events = 0;       // cancel or execute of an id not live
  std::uint64_t replaced_orders = 0;            // add of an id already live
  std::uint64_t ignored_sizes = 0;              // sizes that cannot apply (see above)
  std::uint64_t trade_volume_beyond_level = 0;  // 'T' volume larger than its level
  std::uint64_t executions_beyond_size = 0;     // 'E' larger than the order's size
  std::uint64_t aggressor_fills = 0;            // 'X' rows that applied
};

/// One resting own order as reported by own_orders().
struct OwnOrderRow {
  std::int64_t order_id = 0;
  char side = kBid;
  std::int64_t price = 0;
  std::int32_t remaining = 0;
  std::int64_t ahead = 0;

  friend bool operator==(const OwnOrderRow&, const OwnOrderRow&) = default;
};

/// Where a resting own order stands: the public size ahead of it, the public size of
/// its level, and whether its price is the best of its side (no public price better).
struct QueuePlace {
  std::int64_t order_id = 0;
  std::int64_t ts_ns = 0;  // the venue time of the figures
  std::int64_t ahead = 0;
  std::int64_t level_size = 0;
  bool at_best = false;

  friend bool operator==(const QueuePlace&, const QueuePlace&) = default;
};

template <typename V>
concept VenueContract = std::constructible_from<V, FillModel, bool> &&
    std::default_initializable<V> &&
    requires(V model, const V& view, const VenueEvent& event, const EventColumnsView& columns,
             std::size_t& row, std::size_t count, bool flag, std::int64_t ts_ns, char side,
             std::int64_t price, std::int32_t size, std::int64_t order_id, TimeInForce tif) {
  // A new model (with the fill model and the marks setting given; by default every
  // rule on and no marks) is empty: no orders, position 0, clock 0, the phase open,
  // next own id kFirstOwnOrderId.

  // ---- Venue events ---------------------------------------------------------------

  // Applies one venue action by the rules above. Throws std::invalid_argument for an
  // unknown action byte or phase code, changing nothing.
  model.apply(event);

  // Applies `columns` rows from `row` up to `count` (exclusive), advancing `row` past
  // each one applied; with `flag` (stop after a fill), returns after the first row that
  // filled an own order. On a throw, `row` is the row that could not apply.
  model.replay(columns, row, count, flag);

  // ---- Own orders -----------------------------------------------------------------

  // Places a limit order at time `ts_ns`: it takes what the opposite side offers at
  // `price` or better, best price first, and (unless `flag`, immediate) the rest rests
  // at the back of its level. While the venue is not matching it takes nothing: it
  // rests whole, or (immediate) is dropped. Returns the resting id or kNoRestingOrder
  // (an id is used either way). Throws std::invalid_argument for a side other than
  // 'B'/'A' or a size <= 0, using no id.
  { model.place_limit(ts_ns, side, price, size, flag) } -> std::same_as<std::int64_t>;

  // Places a limit order as place_limit() does, with the time in force `tif`; a
  // post-only (`flag`) order that would take liquidity on arrival (the other side,
  // public or own, offers its price or better) and a fill-or-kill order that cannot
  // fill whole are refused: nothing fills or rests and kOrderRefused is returned.
  // Returns the resting id, kNoRestingOrder or kOrderRefused. Every call takes an id.
  // Throws std::invalid_argument, changing nothing, for a bad side, a size <= 0 or a
  // post-only order that is not good till cancel.
  { model.place_order(ts_ns, side, price, size, tif, flag) } -> std::same_as<std::int64_t>;

  // Places a market order: it takes what the opposite side offers, best price first;
  // the rest is dropped (all of it while the venue is not matching). Throws
  // std::invalid_argument, changing nothing, for a bad side or a size <= 0.
  model.place_market(ts_ns, side, size);

  // Removes a resting own order; false, changing nothing, if it does not rest (filled,
  // cancelled, unknown).
  { model.cancel(order_id) } -> std::same_as<bool>;

  // Amends the resting own order `order_id` at time `ts_ns` to `price` with `size` left
  // to fill. The same price with the same or a smaller size keeps its place; a larger
  // size goes to the back of the level; a new price leaves the level, takes what the
  // other side offers there (fills logged as taker fills of `order_id`), and rests the
  // rest at the back of the new level under the same id. A post-only (`flag`) order
  // whose new price would take liquidity is refused. Throws std::invalid_argument,
  // changing nothing, for a size <= 0.
  { model.amend(ts_ns, order_id, price, size, flag) } -> std::same_as<AmendResult>;

  // ---- Queries --------------------------------------------------------------------

  // Best price of a side, public orders only or (`flag`) with own resting orders;
  // nullopt when the side is empty.
  { view.best(side, flag) } -> std::same_as<std::optional<std::int64_t>>;

  // Up to `count` (price, size) levels per side (bids, asks), best first, public
  // orders only or (`flag`) with own resting orders.
  { view.depth(count, flag) } -> std::same_as<std::pair<DepthLevels, DepthLevels>>;

  // Whether the public best bid is at or above the public best ask.
  { view.crossed() } -> std::same_as<bool>;

  // Every resting own order with the public size ahead of it, by ascending id.
  { view.own_orders() } -> std::same_as<std::vector<OwnOrderRow>>;
  { view.own_order_count() } -> std::same_as<std::size_t>;
  { view.public_order_count() } -> std::same_as<std::size_t>;

  // Net position: own buys minus own sells.
  { view.position() } -> std::same_as<std::int64_t>;

  // Time of the last venue event applied (0 before the first).
  { view.now_ns() } -> std::same_as<std::int64_t>;

  // The trading phase now (a code of phase_tally.h) and whether the venue matches.
  { view.phase() } -> std::same_as<char>;
  { view.matching() } -> std::same_as<bool>;

  // Venue events that could not apply as given, by kind.
  { view.counts() } -> std::same_as<const VenueCounts&>;

  // Own fills since the last take_fills(), in the order they happened.
  { view.fills() } -> std::same_as<const std::vector<OwnFill>&>;
  { model.take_fills() } -> std::same_as<std::vector<OwnFill>>;

  // Each change of the public best bid + best ask after an event, with the event's
  // time (recorded only when the model was made with the marks setting on).
  { view.mark_times() } -> std::same_as<const std::vector<std::int64_t>&>;
  { view.mark_sums() } -> std::same_as<const std::vector<std::int64_t>&>;
};

}  // namespace mbo::venue

#endif  // VENUE_VENUE_CONTRACT_H_
