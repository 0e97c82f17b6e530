// VenueModel: the venue model every backtest uses.
//
// The venue actions, the side bytes, the trading phases, the fill rules, the
// invariants and every operation of the contract are stated once in venue_contract.h;
// this header adds what only this model offers (watched replays, queue places, market
// copies, the lookahead of a replay) and the storage:
//  - the public book (public_book.h): price levels of each side in a price window with
//    a bitmap of the prices that hold one (book_side.h), every public order in one pool
//    linked into its level's queue, and the id map (order_slots.h) from order id to slot;
//  - own orders (own_book.h) kept apart, each holding the queue sequence and the public
//    size ahead of it, so that a fill rule needs no walk of the public queue.
// Include this header to use the model: it brings the contract and its records.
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
#include "venue_contract.h"

namespace mbo::venue {

class VenueModel {
 public:
  explicit VenueModel(FillModel fill_model = {}, bool record_marks = false)
      : fill_model_(fill_model), record_marks_(record_marks) {}

  [[nodiscard]] const FillModel& fill_model() const { return fill_model_; }

  // ---- The VenueContract operations (venue_contract.h says what each does) -------

  void apply(const VenueEvent& event);
  /// With a watch set, also returns after the last row of a venue time (or of the
  /// columns) where a watched condition changed; fired() names them.
  void replay(const EventColumnsView& columns, std::size_t& row, std::size_t stop,
              bool stop_after_fill);

  std::int64_t place_limit(std::int64_t ts_ns, char side, std::int64_t price, std::int32_t size,
                           bool immediate);
  std::int64_t place_order(std::int64_t ts_ns, char side, std::int64_t price, std::int32_t size,
                           TimeInForce tif, bool post_only);
  void place_market(std::int64_t ts_ns, char side, std::int32_t size);
  bool cancel(std::int64_t order_id);
  AmendResult amend(std::int64_t ts_ns, std::int64_t order_id, std::int64_t price,
                    std::int32_t remaining, bool post_only);

  [[nodiscard]] std::optional<std::int64_t> best(char side, bool include_own) const;
  [[nodiscard]] std::pair<DepthLevels, DepthLevels> depth(std::size_t levels,
                                                          bool include_own) const;
  [[nodiscard]] bool crossed() const;
  [[nodiscard]] std::vector<OwnOrderRow> own_orders() const;
  [[nodiscard]] std::size_t own_order_count() const { return own_.size(); }
  [[nodiscard]] std::size_t public_order_count() const { return public_.order_count(); }
  [[nodiscard]] std::int64_t position() const { return position_; }
  [[nodiscard]] std::int64_t now_ns() const { return book_states_.last_ns; }
  [[nodiscard]] char phase() const { return phases_.phase(); }
  [[nodiscard]] bool matching() const { return phases_.matching(); }
  [[nodiscard]] const VenueCounts& counts() const { return counts_; }
  [[nodiscard]] const std::vector<OwnFill>& fills() const { return fills_; }
  std::vector<OwnFill> take_fills() { return std::exchange(fills_, {}); }
  [[nodiscard]] const std::vector<std::int64_t>& mark_times() const { return mark_times_; }
  [[nodiscard]] const std::vector<std::int64_t>& mark_sums() const { return mark_sums_; }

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

  // ---- Further queries ------------------------------------------------------------

  /// The phases the replay went through.
  [[nodiscard]] const PhaseTally& phases() const { return phases_; }
  /// Where the resting own order `order_id` stands now, or nullopt if it does not rest.
  [[nodiscard]] std::optional<QueuePlace> queue_of(std::int64_t order_id) const;
  /// Events and time the public book spent locked or crossed.
  [[nodiscard]] const BookStateTally& book_states() const { return book_states_; }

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

static_assert(VenueContract<VenueModel>);

}  // namespace mbo::venue

#endif  // VENUE_VENUE_MODEL_H_
