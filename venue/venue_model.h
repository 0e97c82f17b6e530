// VenueModel: the venue's book replayed from its own actions, with own (simulated)
// orders that fill by the rules of a FillModel (fill_model.h).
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
// Thread safety: none. One model serves one call at a time.

#ifndef VENUE_VENUE_MODEL_H_
#define VENUE_VENUE_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "book_state_tally.h"
#include "fill_model.h"
#include "market_watch.h"
#include "own_book.h"
#include "phase_tally.h"
#include "public_book.h"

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

class VenueModel {
 public:
  explicit VenueModel(FillModel fill_model = {}, bool record_marks = false)
      : fill_model_(fill_model), record_marks_(record_marks) {}

  [[nodiscard]] const FillModel& fill_model() const { return fill_model_; }

  // ---- Venue events -----------------------------------------------------------

  /// Applies one venue action. Throws std::invalid_argument for an unknown action byte,
  /// changing nothing.
  void apply(const VenueEvent& event);

  /// Applies rows from `row` up to `stop` (exclusive), advancing `row` past each one
  /// applied; with `stop_after_fill`, returns after the first row that filled an own
  /// order. With a watch set, also returns after the last row of a venue time (or of
  /// the columns) where a watched condition changed; fired() names them. On a throw,
  /// `row` is the row that could not apply.
  void replay(const EventColumnsView& columns, std::size_t& row, std::size_t stop,
              bool stop_after_fill);

  // ---- Watched replays -----------------------------------------------------------

  /// Watches the conditions of `mask` (kWatch* bits of market_watch.h; 0 stops
  /// watching) from the book and own orders as they stand now; a depth watch compares
  /// the first `depth_levels` levels of each side. With `seen`, the market conditions
  /// start from that model's public book instead (a book behind this one, as a strategy
  /// with a feed latency sees it). Forgets trades and queue changes not taken. Throws
  /// std::invalid_argument, changing nothing, for unknown bits or a depth watch of 0 or
  /// more than kMaxWatchDepth levels.
  void watch(std::uint32_t mask, std::size_t depth_levels, const VenueModel* seen = nullptr);
  [[nodiscard]] std::uint32_t watch_mask() const { return watch_mask_; }
  /// Checks the watch now, as a replay does at the end of a venue event, stamping own
  /// places with `ts_ns`; returns (and keeps as fired()) the bits that fired. For a watch
  /// started from another book (`seen`), this reports what this book moved past it.
  std::uint32_t check_watch(std::int64_t ts_ns);
  /// The bits that fired where the last replay() stopped; 0 if none did.
  [[nodiscard]] std::uint32_t fired() const { return fired_; }
  /// The public best bid and ask with their sizes.
  [[nodiscard]] TopOfBook top() const { return MarketWatch::top_of(public_); }
  /// Trades noted by watched replays since the last call, oldest first.
  std::vector<TradeRow> take_trades() { return watch_.take_trades(); }
  /// The places of own orders that changed (as watched) since the last call, as of the
  /// venue time where each change was seen.
  std::vector<QueuePlace> take_queue_changes() { return std::exchange(queue_changes_, {}); }

  // ---- Own orders ---------------------------------------------------------------

  /// Places a limit order at time `ts_ns`: it takes what the opposite side offers at
  /// `price` or better, best price first, and (unless `immediate`) the rest rests at
  /// the back of its level. While the venue is not matching it takes nothing: it rests
  /// whole, or (`immediate`) is dropped. Returns the resting id or kNoRestingOrder (an
  /// id is used either way). Throws std::invalid_argument for a side other than
  /// 'B'/'A' or a size <= 0, using no id.
  std::int64_t place_limit(std::int64_t ts_ns, char side, std::int64_t price, std::int32_t size,
                           bool immediate);
  /// Places a limit order as place_limit() does, with the time in force `tif`; a
  /// `post_only` order that would take liquidity on arrival (the other side, public or
  /// own, offers its price or better) and a fill-or-kill order that cannot fill whole
  /// are refused: nothing fills or rests and kOrderRefused is returned. Returns the
  /// resting id, kNoRestingOrder or kOrderRefused. Every call takes an own-order id.
  /// Throws std::invalid_argument, changing nothing, for a bad side, a size <= 0 or a
  /// post-only order that is not good till cancel.
  std::int64_t place_order(std::int64_t ts_ns, char side, std::int64_t price, std::int32_t size,
                           TimeInForce tif, bool post_only);
  /// Places a market order: it takes what the opposite side offers, best price first;
  /// the rest is dropped (all of it while the venue is not matching).
  void place_market(std::int64_t ts_ns, char side, std::int32_t size);
  /// Removes a resting own order; false if it does not rest (filled, cancelled, unknown).
  bool cancel(std::int64_t order_id);
  /// Amends the resting own order `order_id` at time `ts_ns` to `price` with `remaining`
  /// left to fill. The same price with the same or a smaller size keeps its place; a
  /// larger size goes to the back of the level; a new price leaves the level, takes what
  /// the other side offers there (fills logged as taker fills of `order_id`), and rests
  /// the rest at the back of the new level under the same id. A `post_only` order whose
  /// new price would take liquidity is refused. Throws std::invalid_argument, changing
  /// nothing, for `remaining` <= 0.
  AmendResult amend(std::int64_t ts_ns, std::int64_t order_id, std::int64_t price,
                    std::int32_t remaining, bool post_only);

  // ---- Queries ------------------------------------------------------------------

  /// Best price of a side, public orders only or with own resting orders; nullopt when
  /// the side is empty.
  [[nodiscard]] std::optional<std::int64_t> best(char side, bool include_own) const;
  /// Up to `levels` (price, size) levels per side, best first.
  [[nodiscard]] std::pair<DepthLevels, DepthLevels> depth(std::size_t levels,
                                                          bool include_own) const;
  /// Whether the public best bid is at or above the public best ask.
  [[nodiscard]] bool crossed() const;
  /// The trading phase now (a code of phase_tally.h) and whether the venue matches.
  [[nodiscard]] char phase() const { return phases_.phase(); }
  [[nodiscard]] bool matching() const { return phases_.matching(); }
  /// The phases the replay went through.
  [[nodiscard]] const PhaseTally& phases() const { return phases_; }
  /// Every resting own order with the public size ahead of it, in placement order (by id).
  [[nodiscard]] std::vector<OwnOrderRow> own_orders() const;
  /// Where the resting own order `order_id` stands now, or nullopt if it does not rest.
  [[nodiscard]] std::optional<QueuePlace> queue_of(std::int64_t order_id) const;
  [[nodiscard]] std::size_t own_order_count() const { return own_.size(); }
  [[nodiscard]] std::size_t public_order_count() const { return public_.order_count(); }
  /// Net position: own buys minus own sells.
  [[nodiscard]] std::int64_t position() const { return position_; }
  /// Time of the last venue event applied (0 before the first).
  [[nodiscard]] std::int64_t now_ns() const { return book_states_.last_ns; }
  [[nodiscard]] const VenueCounts& counts() const { return counts_; }
  /// Events and time the public book spent locked or crossed.
  [[nodiscard]] const BookStateTally& book_states() const { return book_states_; }

  /// Own fills since the last take_fills(), in the order they happened.
  [[nodiscard]] const std::vector<OwnFill>& fills() const { return fills_; }
  std::vector<OwnFill> take_fills() { return std::exchange(fills_, {}); }

  /// Each change of the public best bid + best ask after an event, with the event's
  /// time (recorded when the model was made with record_marks).
  [[nodiscard]] const std::vector<std::int64_t>& mark_times() const { return mark_times_; }
  [[nodiscard]] const std::vector<std::int64_t>& mark_sums() const { return mark_sums_; }

  // ---- Copies -------------------------------------------------------------------

  /// Makes this model's market that of `other`: the public book, the trading phase,
  /// the queue sequence, the book-state tally and the counts, so that the rows after
  /// `other`'s replay here as they would there. None of `other`'s own orders comes
  /// along: no own order rests, no fill is logged, the position is 0, own ids start
  /// afresh and nothing counts as taken by an own aggressive order; no watch is set and
  /// no mark is kept. This model keeps its own fill model and marks setting. For trying
  /// orders from a point of a replay without touching that replay (memory: a copy of
  /// the public book). On a throw (memory) this model is left empty.
  void copy_market_from(const VenueModel& other);

  /// Checks the internal bookkeeping against a recount; returns the first
  /// disagreement, or an empty string. Walks every queue: for tests.
  [[nodiscard]] std::string check_invariants() const;

  /// replay() looks ahead in its rows only while the order pool holds at least this
  /// many orders (about 7 MiB of orders and id cells): a smaller book stays in the
  /// caches, where the requests cost more than they save. Decided afresh every
  /// kLookaheadCheckRows rows, so a replay that builds a deep book from empty starts
  /// prefetching once the book has outgrown the caches.
  static constexpr std::size_t kLookaheadMinOrders = std::size_t{1} << 17U;
  /// Below that, from this many orders on (128 KiB of orders, a 32 KiB id map at the
  /// least), replay() requests only the id map's bucket of a row ahead; a book smaller
  /// still is in the first-level cache, where even that request costs more than it saves.
  static constexpr std::size_t kIdLookaheadMinOrders = std::size_t{1} << 12U;
  static constexpr std::size_t kLookaheadCheckRows = 4096;
  /// Order slots in the pool, live or free (only a clear empties it).
  [[nodiscard]] std::size_t order_pool_size() const { return public_.pool_size(); }

 private:
  // Cache hints for the rows a replay is about to reach. Inlined into the replay loop
  // (venue_model.cpp, which alone defines and uses them): GCC judges an out-of-line
  // function that only prefetches to have no effect and deletes its calls.
  [[gnu::always_inline]] inline void prefetch_cells(const EventColumnsView& columns,
                                                    std::size_t row) const;
  [[gnu::always_inline]] inline void prefetch_orders(const EventColumnsView& columns,
                                                     std::size_t row) const;
  [[gnu::always_inline]] inline void prefetch_front(const EventColumnsView& columns,
                                                    std::size_t row) const;

  // What the replay loop requests ahead of the row it applies: nothing, the id map's
  // cell of a later row (a small book, whose orders and levels stay in the caches but
  // whose new ids land on cells at random), or every stage of a later row (a deep book).
  enum class Lookahead : std::uint8_t { kNone, kIdCells, kWholeRows };
  // Rows `at` to `end` - 1 of an unwatched replay, looking ahead as kAhead says (the
  // rows looked at must exist); leaves `at` past the last row applied. Inlined into
  // replay() (venue_model.cpp, which alone defines and uses it), once per kind.
  template <Lookahead kAhead>
  [[gnu::always_inline]] inline void replay_rows(const EventColumnsView& columns, std::size_t& at,
                                                 std::size_t end);

  // One action's handler by its byte, then the per-event bookkeeping (tally, marks).
  // The handlers take the event's fields in registers: the replay reads them straight
  // from the columns, with no event built in memory.
  [[gnu::always_inline]] inline void apply_fields(std::int64_t ts_ns, std::uint8_t action,
                                                  std::uint8_t side, std::int64_t price,
                                                  std::int32_t size, std::int64_t order_id);
  void add(std::int64_t ts_ns, std::uint8_t side, std::int64_t price, std::int32_t size,
           std::int64_t order_id);
  /// add() of an id already live: the old order leaves, the new one joins (counted).
  [[gnu::noinline]] void replace(std::int64_t ts_ns, char side, std::int64_t price,
                                 std::int32_t size, std::int64_t order_id, std::uint32_t old);
  void cancel_public(std::int32_t size, std::int64_t order_id);
  void modify(std::int64_t ts_ns, std::uint8_t side, std::int64_t price, std::int32_t size,
              std::int64_t order_id);
  void execute(std::int64_t ts_ns, std::uint8_t side, std::int64_t price, std::int32_t size,
               std::int64_t order_id);
  void trade(std::int64_t ts_ns, std::uint8_t side, std::int64_t price, std::int32_t size);
  void aggressor_fill(std::int32_t size, std::int64_t order_id);
  void clear();
  /// Enters a phase from a phase row; throws std::invalid_argument for an unknown code.
  void enter_phase(std::uint8_t code, std::int64_t ts_ns);
  /// An execution while not matching: the venue uncrosses and matches from here.
  void uncross(std::int64_t ts_ns) {
    if (!phases_.matching()) [[unlikely]] {
      phases_.enter(kPhaseOpen, ts_ns, book_states_.events, book_states_.first_ns);
      book_states_.start_uncross();
    }
  }
  /// fill_from_arrival() if the fill model crosses, the venue matches and an own order
  /// rests: the check inline, since nearly every add of a replay has no own order to meet.
  void cross_arrival(char side, std::int64_t price, std::int64_t volume, std::int64_t ts_ns) {
    if (fill_model_.crossing && !own_.empty() && phases_.matching()) {
      fill_from_arrival(side, price, volume, ts_ns);
    }
  }

  /// Shrinks a public order by `amount` (0 < amount <= size) and the `ahead` of the own
  /// orders behind it.
  void reduce_public(std::uint32_t slot, std::int32_t amount);
  /// Executes `volume` of the public order in `slot`: own fills first (with
  /// hidden_quantity, of the volume beyond the order's size too), then the order.
  void execute_public(std::uint32_t slot, std::int64_t volume, std::int64_t ts_ns);
  /// Own fills of an execution of `volume` on `side` at level `price`: trade-through
  /// of better own prices, then own orders at `price` with seq below `seq_bound`.
  /// Returns the volume left.
  std::int64_t fill_from_execution(char side, std::int64_t price, std::uint64_t seq_bound,
                                   std::int64_t volume, std::int64_t ts_ns);
  /// Own fills at (side, price) queued between seq `after` and seq `before`, out of
  /// `volume` (the hidden quantity of an execution).
  void fill_hidden(char side, std::int64_t price, std::uint64_t after, std::uint64_t before,
                   std::int64_t volume, std::int64_t ts_ns);
  /// Own fills when a public order of `volume` arrives on `side` at `price`.
  void fill_from_arrival(char side, std::int64_t price, std::int64_t volume, std::int64_t ts_ns);
  /// Fills own orders of one level in queue order while `take(order)` and volume allow,
  /// each fill made by `rule`.
  template <typename Pred>
  std::int64_t fill_level(OwnBook::Level& level, std::int64_t volume, std::int64_t ts_ns,
                          FillRule rule, Pred&& take);
  void fill_own(OwnOrder& order, std::int32_t size, std::int64_t price, std::int64_t ts_ns,
                FillRule rule);
  /// Matches an own aggressive order `aggressor_id`; returns the size left. Without
  /// kApply, changes nothing: the size a match would leave.
  template <bool kApply>
  std::int32_t match(std::int64_t ts_ns, char side, std::optional<std::int64_t> limit,
                     std::int32_t size, std::int64_t aggressor_id);
  /// Whether an order on `side` at `price` would take liquidity on arrival.
  [[nodiscard]] bool would_take(char side, std::int64_t price) const;
  /// Rests own order `order_id` at the back of (side, price).
  void rest(std::int64_t order_id, char side, std::int64_t price, std::int32_t size);
  [[nodiscard]] bool at_best(const OwnOrder& order) const;
  [[nodiscard]] std::int64_t level_size(char side, std::int64_t price) const;
  /// A row of a watched replay: applies it, notes a trade, and at the end of a venue
  /// time checks the watch. True when the replay stops after it. Out of line, so that
  /// the unwatched loop stays as small as it was.
  [[gnu::noinline]] bool watched_step(const EventColumnsView& columns, std::size_t at,
                                      bool watch_fills);
  /// Logs the own orders whose watched place changed; true if any did.
  bool check_own_watch(std::int64_t ts_ns);
  /// Records a mark: the public best bid + best ask `sum`, changed by the last event.
  void record_mark(std::int64_t sum);

  FillModel fill_model_;
  bool record_marks_;
  PublicBook public_;
  OwnBook own_;
  std::uint64_t next_seq_ = 1;
  std::int64_t next_own_id_ = kFirstOwnOrderId;
  std::int64_t position_ = 0;
  VenueCounts counts_;
  BookStateTally book_states_;
  PhaseTally phases_;
  std::vector<OwnFill> fills_;
  std::vector<std::int64_t> mark_times_;
  std::vector<std::int64_t> mark_sums_;
  bool have_mark_ = false;
  // The watch: what it compares, what fired at the last stop, own places that changed.
  MarketWatch watch_;
  std::uint32_t watch_mask_ = 0;
  std::uint32_t fired_ = 0;
  std::vector<QueuePlace> queue_changes_;
};

}  // namespace mbo::venue

#endif  // VENUE_VENUE_MODEL_H_
