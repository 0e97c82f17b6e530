// LevelVenueModel: a venue's book fed by price-level data (the public size at each price and
// the trades), with own (simulated) orders whose place in their level's queue is estimated,
// a QueueModel deciding how much of each cancel was ahead of them. It takes the same six
// event columns as the venue model (venue_model.h), with the level actions below, and
// offers the same replay, own-order and query calls, so a replay can drive either.
//
// Level actions (one byte each, the level loaders' output; order_id is not used):
//   'L' level     (side, price) now holds `size` of public orders (0: the level is empty
//                 and leaves). A fall first uses up what traded there since it last fell
//                 (the feed shows a trade, then the size it took); the rest is cancels, of
//                 which each own order there keeps the part the queue model puts behind
//                 it. A rise is size joining behind every own order there and, for own
//                 orders of the other side at or through `price`, an arrival that fills
//                 them by crossing, out of the rise.
//   'V' out of view  the level at (side, price) left the feed's visible depth without
//                 being emptied: its size, no longer shown, is kept as it was until an
//                 'L' row of that price; the public book no longer shows the level.
//   'T' trade     `size` traded at `price` against resting orders of `side` (the resting
//                 side, as the venue model's trades name it). Trade-through: own orders of
//                 `side` at better prices fill first, best first. Own orders at `price`
//                 fill, in arrival order, from the traded size that passes the size ahead
//                 of them; the size ahead of each shrinks by the trade.
//   'R' clear     every level leaves, shown or not; own orders stay, nothing ahead.
//   'P' phase     the venue enters the trading phase whose code is the side byte, as for
//                 the venue model (phase_tally.h); an unknown code is refused.
// Side bytes: 'B' is the bid side, every other byte the ask side. Rows with a size that
// cannot apply (a level below 0, a trade of size <= 0) change nothing and are counted.
//
// Own orders: a limit order takes what the opposite side shows at its price or better,
// best first (and meets own resting orders there, a self-match), as in the venue model;
// what is left rests at the back of its level with the level's public size ahead (the last
// size shown for a level out of view; 0, counted, for one the feed's depth never showed).
// Order types (good till cancel, immediate or cancel, fill or kill, post-only) and amends
// follow the venue model's rules: a smaller size at the same price keeps the place and the
// size ahead; a larger size or a new price goes to the back.
//
// A watched replay (watch()) stops as the venue model's does (market_watch.h), after the
// last row of a venue time where a watched condition of the levels shown or of the own
// orders' places changed; a place is the size ahead rounded to the nearest unit.
// The fill rules are the venue model's where price-level data can show them:
// trade-through, crossing and taker depletion (FillModel; hidden quantity is not shown by
// price-level data and is not used). One traded or arriving volume is shared: the own fills
// it makes, over all rules, never exceed it. While the venue is not matching nothing fills;
// a trade then is the uncross, and the venue matches from it on.
//
// The public book never depends on own orders: after every row it is the book the feed
// describes. Own fills are logged as by the venue model (OwnFill), and so are the marks,
// the book states and the phases.
//
// Thread safety: none. One model serves one call at a time.

#ifndef VENUE_LEVELS_LEVEL_VENUE_MODEL_H_
#define VENUE_LEVELS_LEVEL_VENUE_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../book_state_tally.h"
#include "../fill_model.h"
#include "../market_watch.h"
#include "../phase_tally.h"
#include "../venue_model.h"
#include "estimated_own_book.h"
#include "level_side.h"
#include "queue_model.h"

namespace mbo::venue {

inline constexpr std::uint8_t kLevel = 'L';
inline constexpr std::uint8_t kOutOfView = 'V';

/// Level rows that could not apply as given, and estimates made without the feed's help.
struct LevelCounts {
  std::uint64_t ignored_sizes = 0;              // a level below 0, a trade of size <= 0
  std::uint64_t trade_volume_beyond_level = 0;  // a trade larger than its level's size
  std::uint64_t trades_without_level = 0;       // a trade at a price showing no level
  std::uint64_t unseen_level_orders = 0;        // own orders rested beyond the feed's depth
  std::uint64_t hidden_levels_dropped = 0;      // levels out of view forgotten (too many)
};

class LevelVenueModel {
 public:
  /// A model estimating queue places by `queue_model` (REQUIRES: not null), filling by the
  /// rules of `fill_model`, for a feed that shows `feed_depth` levels a side (0: every
  /// level), recording marks if `record_marks`.
  LevelVenueModel(std::unique_ptr<QueueModel> queue_model, FillModel fill_model,
                  std::size_t feed_depth, bool record_marks)
      : queue_(std::move(queue_model)),
        fill_model_(fill_model),
        feed_depth_(feed_depth),
        record_marks_(record_marks) {}

  [[nodiscard]] const FillModel& fill_model() const { return fill_model_; }
  [[nodiscard]] std::size_t feed_depth() const { return feed_depth_; }

  // ---- Level rows --------------------------------------------------------------

  /// Applies one level action. Throws std::invalid_argument for an unknown action byte or
  /// phase code, changing nothing.
  void apply(const VenueEvent& event);

  /// Applies rows from `row` up to `stop` (exclusive), advancing `row` past each one
  /// applied; with `stop_after_fill`, returns after the first row that filled an own
  /// order. With a watch set, also returns after the last row of a venue time (or of the
  /// columns) where a watched condition changed; fired() names them. On a throw, `row` is
  /// the row that could not apply.
  void replay(const EventColumnsView& columns, std::size_t& row, std::size_t stop,
              bool stop_after_fill);

  // ---- Watched replays -----------------------------------------------------------

  /// As VenueModel::watch, the market conditions on the levels shown (of `seen`'s book,
  /// with one). Throws std::invalid_argument, changing nothing, for unknown bits or a
  /// depth watch of 0 or more than kMaxWatchDepth levels.
  void watch(std::uint32_t mask, std::size_t depth_levels, const LevelVenueModel* seen = nullptr);
  [[nodiscard]] std::uint32_t watch_mask() const { return watch_mask_; }
  /// As VenueModel::check_watch.
  std::uint32_t check_watch(std::int64_t ts_ns);
  [[nodiscard]] std::uint32_t fired() const { return fired_; }
  /// The best bid and ask shown, with their sizes.
  [[nodiscard]] TopOfBook top() const { return MarketWatch::top_of(bids_.shown(), asks_.shown()); }
  std::vector<TradeRow> take_trades() { return watch_.take_trades(); }
  std::vector<QueuePlace> take_queue_changes() { return std::exchange(queue_changes_, {}); }

  // ---- Own orders ---------------------------------------------------------------

  /// As VenueModel::place_limit: takes what the opposite side shows at `price` or better
  /// (nothing while the venue is not matching); the rest (unless `immediate`) rests at the
  /// back of its level. Returns the resting id or kNoRestingOrder (an id is used either
  /// way). Throws std::invalid_argument for a side other than 'B'/'A' or a size <= 0,
  /// using no id.
  std::int64_t place_limit(std::int64_t ts_ns, char side, std::int64_t price, std::int32_t size,
                           bool immediate);
  /// As VenueModel::place_order: a limit order with time in force `tif`; a `post_only`
  /// order that would take liquidity and a fill-or-kill order that cannot fill whole from
  /// what the other side shows are refused (kOrderRefused). Throws std::invalid_argument,
  /// changing nothing, for a bad side, a size <= 0 or a post-only order that is not good
  /// till cancel.
  std::int64_t place_order(std::int64_t ts_ns, char side, std::int64_t price, std::int32_t size,
                           TimeInForce tif, bool post_only);
  /// As VenueModel::place_market: takes what the opposite side shows, best first; the rest
  /// is dropped. Throws as place_limit().
  void place_market(std::int64_t ts_ns, char side, std::int32_t size);
  /// Removes a resting own order; false if it does not rest.
  bool cancel(std::int64_t order_id);
  /// As VenueModel::amend. Throws std::invalid_argument, changing nothing, for `remaining`
  /// <= 0.
  AmendResult amend(std::int64_t ts_ns, std::int64_t order_id, std::int64_t price,
                    std::int32_t remaining, bool post_only);

  // ---- Queries ------------------------------------------------------------------

  /// Best price the feed shows on a side, with own resting orders if `include_own`.
  [[nodiscard]] std::optional<std::int64_t> best(char side, bool include_own) const;
  /// Up to `levels` (price, size) levels per side, best first, as shown (with own sizes).
  [[nodiscard]] std::pair<DepthLevels, DepthLevels> depth(std::size_t levels,
                                                          bool include_own) const;
  /// Whether the best bid shown is at or above the best ask shown.
  [[nodiscard]] bool crossed() const;
  [[nodiscard]] char phase() const { return phases_.phase(); }
  [[nodiscard]] bool matching() const { return phases_.matching(); }
  [[nodiscard]] const PhaseTally& phases() const { return phases_; }
  /// Every resting own order, in placement order (by id), with its estimated size ahead
  /// rounded to the nearest unit.
  [[nodiscard]] std::vector<OwnOrderRow> own_orders() const;
  /// Where the resting own order `order_id` stands now (the size ahead rounded), or
  /// nullopt if it does not rest.
  [[nodiscard]] std::optional<QueuePlace> queue_of(std::int64_t order_id) const;
  /// The same with the estimate as it is: (order id, estimated size ahead), by id.
  [[nodiscard]] std::vector<std::pair<std::int64_t, double>> own_ahead() const;
  [[nodiscard]] std::size_t own_order_count() const { return own_.size(); }
  /// Levels shown, both sides.
  [[nodiscard]] std::size_t level_count() const { return bids_.size() + asks_.size(); }
  [[nodiscard]] std::int64_t position() const { return position_; }
  [[nodiscard]] std::int64_t now_ns() const { return book_states_.last_ns; }
  [[nodiscard]] const LevelCounts& counts() const { return counts_; }
  [[nodiscard]] const BookStateTally& book_states() const { return book_states_; }

  [[nodiscard]] const std::vector<OwnFill>& fills() const { return fills_; }
  std::vector<OwnFill> take_fills() { return std::exchange(fills_, {}); }

  [[nodiscard]] const std::vector<std::int64_t>& mark_times() const { return mark_times_; }
  [[nodiscard]] const std::vector<std::int64_t>& mark_sums() const { return mark_sums_; }

  /// Checks the levels and the own orders' estimates (see level_side.h and
  /// estimated_own_book.h); returns the first disagreement, or an empty string. For tests.
  [[nodiscard]] std::string check_invariants() const;

 private:
  [[nodiscard]] LevelSide& side(char code) { return code == kBid ? bids_ : asks_; }
  [[nodiscard]] const LevelSide& side(char code) const { return code == kBid ? bids_ : asks_; }

  [[gnu::always_inline]] inline void apply_fields(std::int64_t ts_ns, std::uint8_t action,
                                                  std::uint8_t side_byte, std::int64_t price,
                                                  std::int32_t size);
  void set_level(std::int64_t ts_ns, char side, std::int64_t price, std::int32_t size);
  void trade(std::int64_t ts_ns, char side, std::int64_t price, std::int32_t size);
  void clear();
  void enter_phase(std::uint8_t code, std::int64_t ts_ns);
  void uncross(std::int64_t ts_ns);

  /// Own orders at (side, price) after the level fell from `before` (after the trades
  /// netted) by `cancelled` cancels to `after`.
  void shrink_ahead(char side, std::int64_t price, std::int64_t before, std::int64_t cancelled,
                    std::int64_t after);
  /// Own fills of a trade of `volume` at (side, price): trade-through, then the level.
  void fill_from_trade(char side, std::int64_t price, std::int64_t volume, std::int64_t ts_ns);
  /// Own fills of own orders of the other side when `volume` arrives at (side, price).
  void fill_from_arrival(char side, std::int64_t price, std::int64_t volume, std::int64_t ts_ns);
  void fill_own(EstimatedOwnOrder& order, std::int32_t size, std::int64_t ts_ns, FillRule rule);
  /// Matches own aggressive order `aggressor_id`; returns the size left. Without kApply,
  /// changes nothing: the size a match would leave.
  template <bool kApply>
  std::int32_t match(std::int64_t ts_ns, char side, std::optional<std::int64_t> limit,
                     std::int32_t size, std::int64_t aggressor_id);
  /// Whether an order on `side` at `price` would take liquidity on arrival.
  [[nodiscard]] bool would_take(char side, std::int64_t price) const;
  /// Rests own order `order_id` at the back of (side, price).
  void rest(std::int64_t order_id, char side, std::int64_t price, std::int32_t size);
  [[nodiscard]] bool at_best(const EstimatedOwnOrder& order) const;
  [[nodiscard]] std::int64_t level_size(char side, std::int64_t price) const;
  /// A row of a watched replay: applies it, notes a trade, and at the end of a venue
  /// time checks the watch. True when the replay stops after it.
  bool watched_step(const EventColumnsView& columns, std::size_t at, bool watch_fills);
  bool check_own_watch(std::int64_t ts_ns);
  /// Whether a level at (side, price) that the book does not show would lie beyond the
  /// feed's depth (its size unknown), rather than be empty.
  [[nodiscard]] bool beyond_depth(char side, std::int64_t price) const;
  void record_state(std::int64_t ts_ns);

  std::unique_ptr<QueueModel> queue_;
  FillModel fill_model_;
  std::size_t feed_depth_;
  bool record_marks_;
  LevelSide bids_{true};
  LevelSide asks_{false};
  EstimatedOwnBook own_;
  std::uint64_t next_seq_ = 1;
  std::int64_t next_own_id_ = kFirstOwnOrderId;
  std::int64_t position_ = 0;
  LevelCounts counts_;
  BookStateTally book_states_;
  PhaseTally phases_;
  std::vector<OwnFill> fills_;
  std::vector<std::int64_t> mark_times_;
  std::vector<std::int64_t> mark_sums_;
  bool have_mark_ = false;
  MarketWatch watch_;
  std::uint32_t watch_mask_ = 0;
  std::uint32_t fired_ = 0;
  std::vector<QueuePlace> queue_changes_;
};

}  // namespace mbo::venue

#endif  // VENUE_LEVELS_LEVEL_VENUE_MODEL_H_
