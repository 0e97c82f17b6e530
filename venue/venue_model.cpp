#include "venue_model.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace mbo::venue {
namespace {

// Used as a sequence bound that lets every own order at the executed price fill, since the test is
// strictly below the bound.
constexpr std::uint64_t kBehindAll = std::numeric_limits<std::uint64_t>::max();

// Caps at the top of the int32 range and nothing else, so callers pass amounts that aren't far
// below zero.
std::int32_t clamp_to_size(std::int64_t volume) {
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(volume, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// ---- Venue events ----------------------------------------------------------------

inline void VenueModel::apply_fields(std::int64_t ts_ns, std::uint8_t action, std::uint8_t side,
                                     std::int64_t price, std::int32_t size, std::int64_t order_id) {
  // The four actions of nearly every row first, most frequent first, each one compare
  // the predictor learns; the rest go through the switch.
  if (action == kCancel) {
    cancel_public(size, order_id);
  } else if (action == kAdd) {
    add(ts_ns, side, price, size, order_id);
  } else if (action == kModify) {
    modify(ts_ns, side, price, size, order_id);
  } else if (action == kTrade) {
    trade(ts_ns, side, price, size);
  } else {
    switch (action) {
      case kExecute:
        execute(ts_ns, side, price, size, order_id);
        break;
      case kClear:
        clear();
        break;
      case kAggressorFill:
        if (size > 0) uncross(ts_ns);
        aggressor_fill(size, order_id);
        break;
      case kPhase:
        enter_phase(side, ts_ns);
        break;
      default:
        throw std::invalid_argument("unknown venue action byte " + std::to_string(action) +
                                    " (expected one of A C M E X T R P)");
    }
  }
  // A bid key below the ask key is a book neither locked nor crossed (an empty side's
  // key is the other side's worst); the rest, nearly never met, asks the sides.
  if (public_.side(kBid).best_key() < public_.side(kAsk).best_key()) [[likely]] {
    book_states_.record_open(book_states_.last_ns, ts_ns);
  } else {
    book_states_.record(book_states_.last_ns, ts_ns, public_.side(kBid).best(),
                        public_.side(kAsk).best());
  }
  if (record_marks_) {
    const BookSide& bids = public_.side(kBid);
    const BookSide& asks = public_.side(kAsk);
    if (bids.empty() || asks.empty()) return;
    // Prices are venue data: wrap rather than overflow on absurd values.
    const auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(bids.best_key()) +
                                               static_cast<std::uint64_t>(asks.best_key()));
    // Most events leave the sum as it was: only a change calls out.
    if (!have_mark_ || sum != mark_sums_.back()) record_mark(sum);
  }
}

// Takes the same path as a replayed row, so feeding events singly or in a batch leads to the same
// book and fills.
void VenueModel::apply(const VenueEvent& event) {
  apply_fields(event.ts_ns, event.action, event.side, event.price, event.size, event.order_id);
}

// Rows ahead of the one being applied whose memory is requested early: first the id
// map's cell (or the level, for a trade), then, once that cell is likely in cache, the
// order it names (or the level's queue end). The engine's batch loop uses the same
// distances; its sweep (engine_bench BM_BatchLookahead) is flat from 8 to 64 rows.
constexpr std::size_t kCellLookahead = 16;
// Must not exceed kCellLookahead: replay bounds both look-aheads by the larger distance, so a
// greater value here could read past the last row. At 8, an order is requested eight rows after
// its id cell was.
constexpr std::size_t kOrderLookahead = 8;

inline void VenueModel::prefetch_cells(const EventColumnsView& columns, std::size_t row) const {
  public_.prefetch_id(columns.order_id[row]);
  public_.prefetch_level(side_of(columns.side[row]), columns.price[row]);
}

inline void VenueModel::prefetch_orders(const EventColumnsView& columns, std::size_t row) const {
  const std::uint8_t action = columns.action[row];
  if (action == kAdd || action == kTrade) {
    // An add links behind the level's tail; a trade starts at its head.
    public_.prefetch_queue_end(side_of(columns.side[row]), columns.price[row], action == kAdd);
  } else {
    public_.prefetch_order(columns.order_id[row]);
  }
}

inline void VenueModel::prefetch_front(const EventColumnsView& columns, std::size_t row) const {
  if (columns.action[row] != kTrade) return;
  public_.prefetch_front(side_of(columns.side[row]), columns.price[row]);
}

template <VenueModel::Lookahead kAhead>
void VenueModel::replay_rows(const EventColumnsView& columns, std::size_t& at, std::size_t end) {
  for (; at < end; ++at) {
    if constexpr (kAhead == Lookahead::kWholeRows) {
      prefetch_cells(columns, at + kCellLookahead);
      prefetch_orders(columns, at + kOrderLookahead);
      prefetch_front(columns, at + 4);
    } else if constexpr (kAhead == Lookahead::kIdCells) {
      // Whatever the row's action: a trade's id names no order and its request is
      // wasted, but a test of the action would be mispredicted on most rows.
      public_.prefetch_id(columns.order_id[at + kOrderLookahead]);
    }
    apply_fields(columns.ts_ns[at], columns.action[at], columns.side[at], columns.price[at],
                 columns.size[at], columns.order_id[at]);
  }
}

void VenueModel::replay(const EventColumnsView& columns, std::size_t& row, std::size_t stop,
                        bool stop_after_fill) {
  stop = std::min(stop, columns.rows);
  fired_ = 0;
  // The loop counts in a local, which stays in a register across the handlers' calls;
  // `row` takes its value on every way out, a throw included.
  std::size_t at = row;
  struct WriteBack {
    std::size_t& row;
    const std::size_t& at;
    ~WriteBack() { row = at; }
  } write_back{row, at};
  // Only a row that starts with an own order resting can fill one, and no row places
  // one: once none rests, the fill check is off for the rest of the call.
  bool watch_fills = stop_after_fill && !own_.empty();
  // The rows run in chunks; each decides afresh how to look ahead, so that a replay
  // that builds a deep book from empty looks ahead in full once the book has outgrown
  // the caches. The rows whose look-ahead rows exist run in a loop of their own per
  // kind of look-ahead, the rest in one without.
  while (at < stop) {
    const std::size_t chunk_end = std::min(stop, at + kLookaheadCheckRows);
    const bool deep = public_.pool_size() >= kLookaheadMinOrders;
    const std::size_t ahead_end =
        stop > kCellLookahead ? std::min(chunk_end, stop - kCellLookahead) : at;
    if (watch_fills || watch_mask_ != 0) [[unlikely]] {
      // Rows that need more than their handler (a fill check, a watch) take the slow path.
      for (; at < chunk_end; ++at) {
        if (deep && at < ahead_end) {
          prefetch_cells(columns, at + kCellLookahead);
          prefetch_orders(columns, at + kOrderLookahead);
        }
        if (watch_fills && own_.empty()) {
          watch_fills = false;
          if (watch_mask_ == 0) break;  // the rest of the chunk runs unwatched
        }
        if (watched_step(columns, at, watch_fills)) {
          ++at;
          return;
        }
      }
      continue;
    }
    if (deep) {
      replay_rows<Lookahead::kWholeRows>(columns, at, ahead_end);
    } else if (public_.pool_size() >= kIdLookaheadMinOrders) {
      replay_rows<Lookahead::kIdCells>(columns, at, ahead_end);
    }
    replay_rows<Lookahead::kNone>(columns, at, chunk_end);
  }
}

bool VenueModel::watched_step(const EventColumnsView& columns, std::size_t at, bool watch_fills) {
  const std::size_t logged = fills_.size();
  const std::int64_t ts_ns = columns.ts_ns[at];
  const std::uint8_t action = columns.action[at];
  apply_fields(ts_ns, action, columns.side[at], columns.price[at], columns.size[at],
               columns.order_id[at]);
  const bool filled = watch_fills && fills_.size() != logged;
  if (watch_mask_ == 0) return filled;
  if ((action == kExecute || action == kTrade) && columns.size[at] > 0) {
    watch_.note_trade(ts_ns, side_of(columns.side[at]), columns.price[at], columns.size[at]);
  }
  // The book is compared once the venue event (every row of this time) is whole.
  const bool event_ends =
      at + 1 >= columns.rows ? !columns.last_event_continues : columns.ts_ns[at + 1] != ts_ns;
  if (!event_ends) return filled;
  return check_watch(ts_ns) != 0 || filled;
}

void VenueModel::watch(std::uint32_t mask, std::size_t depth_levels, const VenueModel* seen) {
  if ((mask & ~kWatchAll) != 0U) {
    throw std::invalid_argument("unknown watch bits " + std::to_string(mask & ~kWatchAll));
  }
  if ((mask & kWatchDepth) != 0U && (depth_levels == 0 || depth_levels > kMaxWatchDepth)) {
    throw std::invalid_argument("a depth watch compares 1 to " + std::to_string(kMaxWatchDepth) +
                                " levels, got " + std::to_string(depth_levels));
  }
  watch_mask_ = mask;
  watch_.start(mask, depth_levels, seen == nullptr ? public_ : seen->public_);
  own_.for_each([&](OwnOrder& mine) {
    mine.reported_ahead = mine.ahead;
    mine.reported_at_best = at_best(mine);
  });
  queue_changes_.clear();
  fired_ = 0;
}

std::uint32_t VenueModel::check_watch(std::int64_t ts_ns) {
  fired_ = watch_.check(public_);
  if ((watch_mask_ & kWatchOwn) != 0U && !own_.empty() && check_own_watch(ts_ns)) {
    fired_ |= watch_mask_ & kWatchOwn;
  }
  return fired_;
}

bool VenueModel::check_own_watch(std::int64_t ts_ns) {
  const bool queue = (watch_mask_ & kWatchQueue) != 0U;
  const bool best = (watch_mask_ & kWatchAtBest) != 0U;
  bool changed = false;
  own_.for_each([&](OwnOrder& mine) {
    const bool now_best = at_best(mine);
    if (!(queue && mine.ahead != mine.reported_ahead) &&
        !(best && now_best != mine.reported_at_best)) {
      return;
    }
    mine.reported_ahead = mine.ahead;
    mine.reported_at_best = now_best;
    queue_changes_.push_back(
        QueuePlace{mine.order_id, ts_ns, mine.ahead, level_size(mine.side, mine.price), now_best});
    changed = true;
  });
  return changed;
}

void VenueModel::add(std::int64_t ts_ns, std::uint8_t side_byte, std::int64_t price,
                     std::int32_t size, std::int64_t order_id) {
  if (size <= 0) {
    ++counts_.ignored_sizes;  // before the replace: an add that cannot apply changes nothing
    return;
  }
  const char side = side_of(side_byte);
  std::size_t free_cell = 0;
  if (const std::uint32_t old = public_.find_for_add(order_id, free_cell); old != kNoSlot) {
    replace(ts_ns, side, price, size, order_id, old);
    return;
  }
  public_.add_at(free_cell, order_id, side, price, size, next_seq_++);
  // The calls that may follow are the function's last: the common path needs no frame.
  if (fill_model_.crossing && !own_.empty() && phases_.matching()) {
    fill_from_arrival(side, price, size, ts_ns);
  }
}

void VenueModel::replace(std::int64_t ts_ns, char side, std::int64_t price, std::int32_t size,
                         std::int64_t order_id, std::uint32_t old) {
  ++counts_.replaced_orders;
  // Removes the old order in full, which also takes its size off the own orders behind it. The
  // slot must not be used after this.
  reduce_public(old, public_.order(old).size);
  // The replace may have moved cells of the id map: insert by a fresh lookup.
  public_.add(order_id, side, price, size, next_seq_++);
  cross_arrival(side, price, size, ts_ns);
}

void VenueModel::cancel_public(std::int32_t size, std::int64_t order_id) {
  const std::size_t position = public_.locate(order_id);
  // The id is checked before the size, so a cancel of size 0 for an unknown id counts as unknown,
  // not as ignored. Execute checks in the opposite order.
  if (position == PublicBook::kNoPosition) {
    ++counts_.unknown_order_events;
    return;
  }
  if (size <= 0) {
    ++counts_.ignored_sizes;
    return;
  }
  const std::uint32_t slot = public_.slot_at(position);
  // Capping matters for the queue places too: cancelling 9 of an order of 5 must take 5 off the
  // own orders behind it, not 9.
  const std::int32_t amount = std::min(size, public_.order(slot).size);
  if (own_.empty()) {
    public_.reduce_at(position, amount);  // no own order's place to keep
    return;
  }
  reduce_public(slot, amount);
}

void VenueModel::modify(std::int64_t ts_ns, std::uint8_t side_byte, std::int64_t price,
                        std::int32_t size, std::int64_t order_id) {
  const std::uint32_t slot = public_.find(order_id);
  // A modify of an id that isn't live acts as an add with the add's own rules, so size 0 is
  // counted as ignored here.
  if (slot == kNoSlot) {
    add(ts_ns, side_byte, price, size, order_id);
    return;
  }
  // Zero passes this check because it means removal, either through the move below or by shrinking
  // the order by its whole size.
  if (size < 0) {
    ++counts_.ignored_sizes;
    return;
  }
  const char side = side_of(side_byte);
  PublicOrder& order = public_.order(slot);
  const std::int64_t order_price = public_.price_of(slot);
  // Changing side or price costs the order its place: it is removed and added again with a new
  // sequence number, and may then fill own orders like any arrival.
  if (side != order.side() || price != order_price) {
    reduce_public(slot, order.size);  // leaves its old level
    if (size == 0) return;
    public_.add(order_id, side, price, size, next_seq_++);
    cross_arrival(side, price, size, ts_ns);
    return;
  }
  if (size < order.size) {
    reduce_public(slot, order.size - size);
  } else if (size > order.size) {
    const std::int32_t growth = size - order.size;
    // Growing in place pushes back the own orders that queue later. If order 1 grows from 3 to 7,
    // an own order behind it goes from 3 ahead to 7. Own orders with a lower sequence number keep
    // their figure.
    if (OwnBook::Level* own = own_.at(side, price)) {
      for (OwnOrder& mine : *own) {
        if (order.seq() < mine.seq) mine.ahead += growth;
      }
    }
    public_.grow(slot, growth);
  }
}

void VenueModel::execute(std::int64_t ts_ns, std::uint8_t side_byte, std::int64_t price,
                         std::int32_t size, std::int64_t order_id) {
  if (size <= 0) {
    ++counts_.ignored_sizes;
    return;
  }
  uncross(ts_ns);
  const std::uint32_t slot = public_.find(order_id);
  if (slot == kNoSlot) {
    ++counts_.unknown_order_events;
    // No public order to follow, but the price still trades through better own prices.
    fill_from_execution(side_of(side_byte), price, 0, size, ts_ns);
    return;
  }
  execute_public(slot, size, ts_ns);
}

void VenueModel::trade(std::int64_t ts_ns, std::uint8_t side_byte, std::int64_t price,
                       std::int32_t size) {
  if (size <= 0) {
    ++counts_.ignored_sizes;
    return;
  }
  uncross(ts_ns);
  const char side = side_of(side_byte);
  std::int64_t volume = size;
  if (own_.empty(side)) {
    volume = public_.execute_front(side, price, volume);  // no own place to fill or keep
  } else {
    while (volume > 0) {
      const std::uint32_t front = public_.front(side, price);
      if (front == kNoSlot) break;
      const std::int32_t take =
          clamp_to_size(std::min<std::int64_t>(volume, public_.order(front).size));
      execute_public(front, take, ts_ns);
      volume -= take;
    }
  }
  if (volume > 0) {
    // More traded than the level held: the trade went through every order queued here,
    // own orders included.
    ++counts_.trade_volume_beyond_level;
    fill_from_execution(side, price, kBehindAll, volume, ts_ns);
  }
}

void VenueModel::aggressor_fill(std::int32_t size, std::int64_t order_id) {
  if (size <= 0) {
    ++counts_.ignored_sizes;
    return;
  }
  ++counts_.aggressor_fills;
  const std::uint32_t slot = public_.find(order_id);
  if (slot == kNoSlot) return;  // a new aggressive order: it never rested
  // The liquidity it took is reported by the resting orders' executions: it fills no
  // own order, and only leaves (in part) where it rested, as a cancel would.
  reduce_public(slot, std::min(size, public_.order(slot).size));
}

void VenueModel::enter_phase(std::uint8_t code, std::int64_t ts_ns) {
  if (!is_phase_code(code)) {
    throw std::invalid_argument("unknown trading phase code " + std::to_string(code) +
                                " (expected one of O P Q H C)");
  }
  phases_.enter(static_cast<char>(code), ts_ns, book_states_.events, book_states_.first_ns);
  book_states_.matching = phases_.matching();
  book_states_.end_uncross();
}

void VenueModel::clear() {
  public_.clear();
  // Own orders survive the clear and move to the front. They keep their sequence numbers, so
  // public orders added later queue behind them.
  own_.for_each([](OwnOrder& mine) { mine.ahead = 0; });
}

// Every public reduction that may concern own orders comes through here, to keep `ahead` equal to
// the public size queued before each own order. The amount must not exceed the order's size, or
// `ahead` would drop too far.
void VenueModel::reduce_public(std::uint32_t slot, std::int32_t amount) {
  const PublicOrder& order = public_.order(slot);
  if (own_.empty()) {
    public_.reduce(slot, amount);
    return;
  }
  // Runs before the public reduction, because an order reduced to zero leaves the book and its
  // sequence number and price are needed here.
  if (OwnBook::Level* own = own_.at(order.side(), public_.price_of(slot))) {
    for (OwnOrder& mine : *own) {
      if (order.seq() < mine.seq) mine.ahead -= amount;
    }
  }
  public_.reduce(slot, amount);
}

void VenueModel::execute_public(std::uint32_t slot, std::int64_t volume, std::int64_t ts_ns) {
  const PublicOrder& order = public_.order(slot);
  const std::int32_t shown = order.size;
  if (volume > shown) ++counts_.executions_beyond_size;
  if (!own_.empty(order.side())) {
    const char side = order.side();
    const std::int64_t price = public_.price_of(slot);
    const std::uint64_t seq = order.seq();
    const std::int64_t left = fill_from_execution(side, price, seq, volume, ts_ns);
    if (fill_model_.hidden_quantity && volume > shown && left > 0) {
      // The excess reached the orders right behind this one, up to the next public
      // order, which the venue did not execute.
      const std::uint32_t next = public_.order(slot).next;
      const std::uint64_t before = next == kNoSlot ? kBehindAll : public_.order(next).seq();
      fill_hidden(side, price, seq, before, std::min<std::int64_t>(volume - shown, left), ts_ns);
    }
  }
  // The public order shrinks by what the venue says, whatever own orders took.
  reduce_public(slot, clamp_to_size(std::min<std::int64_t>(volume, public_.order(slot).size)));
}

std::int64_t VenueModel::fill_from_execution(char side, std::int64_t price, std::uint64_t seq_bound,
                                             std::int64_t volume, std::int64_t ts_ns) {
  if (own_.empty(side)) return volume;
  const BookSide& book_side = public_.side(side);
  std::vector<std::int64_t> touched;
  own_.walk(side, [&](std::int64_t own_price, OwnBook::Level& level) {
    if (volume <= 0) return false;
    if (book_side.better(own_price, price)) {
      if (!fill_model_.trade_through) return true;  // look on for the executed level
      volume = fill_level(level, volume, ts_ns, FillRule::kTradeThrough,
                          [](const OwnOrder&) { return true; });
      touched.push_back(own_price);
      return true;
    }
    if (own_price == price) {
      volume = fill_level(level, volume, ts_ns, FillRule::kExecutionAhead,
                          [&](const OwnOrder& mine) { return mine.seq < seq_bound; });
      touched.push_back(own_price);
    }
    return false;
  });
  for (const std::int64_t own_price : touched) own_.drop_filled(side, own_price);
  return volume;
}

void VenueModel::fill_hidden(char side, std::int64_t price, std::uint64_t after,
                             std::uint64_t before, std::int64_t volume, std::int64_t ts_ns) {
  OwnBook::Level* level = own_.at(side, price);
  if (level == nullptr) return;
  fill_level(*level, volume, ts_ns, FillRule::kHiddenQuantity,
             [&](const OwnOrder& mine) { return mine.seq > after && mine.seq < before; });
  own_.drop_filled(side, price);
}

void VenueModel::fill_from_arrival(char side, std::int64_t price, std::int64_t volume,
                                   std::int64_t ts_ns) {
  const char own_side = opposite(side);
  if (own_.empty(own_side)) return;
  const BookSide& own_book_side = public_.side(own_side);
  std::vector<std::int64_t> touched;
  own_.walk(own_side, [&](std::int64_t own_price, OwnBook::Level& level) {
    // At or through: the arriving price is not better than ours on our side.
    if (volume <= 0 || own_book_side.better(price, own_price)) return false;
    volume =
        fill_level(level, volume, ts_ns, FillRule::kCrossing, [](const OwnOrder&) { return true; });
    touched.push_back(own_price);
    return true;
  });
  for (const std::int64_t own_price : touched) own_.drop_filled(own_side, own_price);
}

template <typename Pred>
std::int64_t VenueModel::fill_level(OwnBook::Level& level, std::int64_t volume, std::int64_t ts_ns,
                                    FillRule rule, Pred&& take) {
  for (OwnOrder& mine : level) {
    if (volume <= 0) break;
    if (mine.remaining <= 0 || !take(mine)) continue;
    const std::int32_t size = clamp_to_size(std::min<std::int64_t>(volume, mine.remaining));
    fill_own(mine, size, mine.price, ts_ns, rule);
    volume -= size;
  }
  return volume;
}

void VenueModel::fill_own(OwnOrder& order, std::int32_t size, std::int64_t price,
                          std::int64_t ts_ns, FillRule rule) {
  order.remaining -= size;
  position_ += order.side == kBid ? size : -size;
  fills_.push_back(OwnFill{order.order_id, price, ts_ns, size, order.side, false, rule, crossed()});
}

void VenueModel::record_mark(std::int64_t sum) {
  have_mark_ = true;
  // The clock must already stand at the current event, which is why marks are handled after the
  // book state is recorded.
  mark_times_.push_back(now_ns());
  mark_sums_.push_back(sum);
}

// ---- Own orders -------------------------------------------------------------------

namespace {

void check_order(char side, std::int32_t size) {
  // Own placements accept exactly the two side constants, with no mapping of other bytes to the
  // ask side.
  if (side != kBid && side != kAsk) {
    // Going through unsigned char prints the byte as 0 to 255 even where char is signed.
    throw std::invalid_argument(std::string("side must be 'B' or 'A', got byte ") +
                                std::to_string(static_cast<int>(static_cast<unsigned char>(side))));
  }
  if (size <= 0) {
    throw std::invalid_argument("size must be positive, got " + std::to_string(size));
  }
}

}  // namespace

std::int64_t VenueModel::place_limit(std::int64_t ts_ns, char side, std::int64_t price,
                                     std::int32_t size, bool immediate) {
  return place_order(ts_ns, side, price, size,
                     immediate ? TimeInForce::kImmediateOrCancel : TimeInForce::kGoodTillCancel,
                     false);
}

std::int64_t VenueModel::place_order(std::int64_t ts_ns, char side, std::int64_t price,
                                     std::int32_t size, TimeInForce tif, bool post_only) {
  check_order(side, size);
  if (post_only && tif != TimeInForce::kGoodTillCancel) {
    throw std::invalid_argument("a post-only order must be good till cancel");
  }
  const std::int64_t id = next_own_id_++;
  // Outside continuous matching nothing trades: the order rests whole or is dropped (a
  // fill-or-kill order, which cannot fill whole, is refused); post-only takes nothing.
  const bool matches = matching();
  if (matches && post_only && would_take(side, price)) return kOrderRefused;
  if (tif == TimeInForce::kFillOrKill &&
      (!matches || match<false>(ts_ns, side, price, size, id) > 0)) {
    return kOrderRefused;
  }
  const std::int32_t left = matches ? match<true>(ts_ns, side, price, size, id) : size;
  if (left == 0 || tif != TimeInForce::kGoodTillCancel) return kNoRestingOrder;
  rest(id, side, price, left);
  return id;
}

void VenueModel::place_market(std::int64_t ts_ns, char side, std::int32_t size) {
  check_order(side, size);
  const std::int64_t id = next_own_id_++;
  if (matching()) match<true>(ts_ns, side, std::nullopt, size, id);
}

bool VenueModel::cancel(std::int64_t order_id) { return own_.remove(order_id); }

AmendResult VenueModel::amend(std::int64_t ts_ns, std::int64_t order_id, std::int64_t price,
                              std::int32_t remaining, bool post_only) {
  if (remaining <= 0) {
    throw std::invalid_argument("an amended order must keep a positive size, got " +
                                std::to_string(remaining));
  }
  OwnOrder* mine = own_.find(order_id);
  if (mine == nullptr) return AmendResult::kNotResting;
  const char side = mine->side;
  if (price == mine->price && remaining <= mine->remaining) {
    mine->remaining = remaining;  // a reduction keeps the place and the size ahead
    return AmendResult::kKeptPlace;
  }
  const bool same_price = price == mine->price;
  const bool matches = matching();
  if (!same_price && matches && post_only && would_take(side, price)) {
    return AmendResult::kRefused;
  }
  own_.remove(order_id);  // `mine` is gone from here on
  // At its own price a larger order joins the back; at a new price it arrives there as
  // a new order would, taking what the other side offers first (nothing while the venue
  // is not matching).
  const std::int32_t left =
      same_price || !matches ? remaining : match<true>(ts_ns, side, price, remaining, order_id);
  if (left > 0) rest(order_id, side, price, left);
  return AmendResult::kLostPlace;
}

template <bool kApply>
std::int32_t VenueModel::match(std::int64_t ts_ns, char side, std::optional<std::int64_t> limit,
                               std::int32_t size, std::int64_t aggressor_id) {
  const char other = opposite(side);
  BookSide& levels = public_.side(other);
  std::int64_t left = size;
  // The prices the opposite side offers, public and own, best first, within the limit.
  std::vector<std::int64_t> prices;
  levels.walk([&](std::int64_t price, const PublicLevel&) {
    if (limit && levels.better(*limit, price)) return false;
    prices.push_back(price);
    return true;
  });
  own_.walk(other, [&](std::int64_t price, const OwnBook::Level&) {
    if (limit && levels.better(*limit, price)) return false;
    prices.push_back(price);
    return true;
  });
  std::sort(prices.begin(), prices.end(),
            [&](std::int64_t a, std::int64_t b) { return levels.better(a, b); });
  prices.erase(std::unique(prices.begin(), prices.end()), prices.end());

  [[maybe_unused]] const bool crossed_now = crossed();
  auto log_taker = [&](std::int64_t price, std::int64_t amount, FillRule rule) {
    if constexpr (kApply) {
      const auto taken = static_cast<std::int32_t>(amount);
      position_ += side == kBid ? taken : -taken;
      fills_.push_back(OwnFill{aggressor_id, price, ts_ns, taken, side, true, rule, crossed_now});
    }
  };
  for (const std::int64_t price : prices) {
    if (left <= 0) break;
    PublicLevel* level = levels.find(price);
    const std::int64_t level_size = level == nullptr ? 0 : level->size;
    const std::int64_t unavailable =
        level == nullptr || !fill_model_.taker_depletes ? 0 : level->taken;
    std::int64_t passed = 0;       // public size walked past, from the front
    std::int64_t public_took = 0;  // of it, what this order took
    auto take_public_up_to = [&](std::int64_t upto) {
      const std::int64_t available =
          std::max<std::int64_t>(0, upto - std::max(passed, unavailable));
      const std::int64_t amount = std::min(available, left);
      if (amount > 0) {
        log_taker(price, amount, FillRule::kTaker);
        left -= amount;
        public_took += amount;
      }
      passed = std::max(passed, upto);
    };
    if (OwnBook::Level* own = own_.at(other, price)) {
      for (OwnOrder& resting : *own) {
        take_public_up_to(resting.ahead);
        if (left <= 0) break;
        const std::int32_t amount = clamp_to_size(std::min<std::int64_t>(left, resting.remaining));
        log_taker(price, amount, FillRule::kSelfMatch);
        if constexpr (kApply) {
          fill_own(resting, amount, price, ts_ns, FillRule::kSelfMatch);  // its resting side
        }
        left -= amount;
      }
      if constexpr (kApply) own_.drop_filled(other, price);
    }
    if (left > 0) take_public_up_to(level_size);
    if constexpr (kApply) {
      if (level != nullptr && fill_model_.taker_depletes) level->taken += public_took;
    }
  }
  return static_cast<std::int32_t>(left);
}

bool VenueModel::would_take(char side, std::int64_t price) const {
  const char other = opposite(side);
  const BookSide& levels = public_.side(other);
  // An opposite price the order could trade at: not worse than its limit.
  const auto takes = [&](std::int64_t offered) { return !levels.better(price, offered); };
  const auto own_best = own_.best(other);
  return (!levels.empty() && takes(levels.best_key())) || (own_best && takes(*own_best));
}

void VenueModel::rest(std::int64_t order_id, char side, std::int64_t price, std::int32_t size) {
  OwnOrder order{order_id, price, next_seq_++, level_size(side, price), size, side};
  order.reported_ahead = order.ahead;
  order.reported_at_best = at_best(order);
  own_.add(order);
}

bool VenueModel::at_best(const OwnOrder& order) const {
  const BookSide& levels = public_.side(order.side);
  return levels.empty() || !levels.better(levels.best_key(), order.price);
}

std::int64_t VenueModel::level_size(char side, std::int64_t price) const {
  const PublicLevel* level = public_.side(side).find(price);
  return level == nullptr ? 0 : level->size;
}

// ---- Queries ----------------------------------------------------------------------

std::optional<std::int64_t> VenueModel::best(char side, bool include_own) const {
  const auto theirs = public_.side(side).best();
  if (!include_own) return theirs;
  const auto mine = own_.best(side);
  // Covers both sides being empty as well, in which case this is empty too.
  if (!theirs) return mine;
  if (!mine) return theirs;
  return public_.side(side).better(*mine, *theirs) ? *mine : *theirs;
}

std::pair<DepthLevels, DepthLevels> VenueModel::depth(std::size_t levels, bool include_own) const {
  auto one_side = [&](char side) {
    const BookSide& book_side = public_.side(side);
    DepthLevels out;
    book_side.walk([&](std::int64_t price, const PublicLevel& level) {
      if (out.size() >= levels) return false;
      out.emplace_back(price, level.size);
      return true;
    });
    if (!include_own || own_.empty(side)) return out;
    DepthLevels own_levels;
    own_.walk(side, [&](std::int64_t price, const OwnBook::Level& level) {
      // Cutting each list to the limit before merging loses nothing, because a level among the
      // best N of the merged list is among the best N of every list that contains it.
      if (own_levels.size() >= levels) return false;
      std::int64_t size = 0;
      for (const OwnOrder& mine : level) size += mine.remaining;
      own_levels.emplace_back(price, size);
      return true;
    });
    DepthLevels merged;
    std::size_t i = 0;
    std::size_t j = 0;
    while (merged.size() < levels && (i < out.size() || j < own_levels.size())) {
      // The end-of-list tests come first and keep the price comparison from reading past either
      // list.
      if (j == own_levels.size() ||
          (i < out.size() && book_side.better(out[i].first, own_levels[j].first))) {
        merged.push_back(out[i++]);
      } else if (i == out.size() || book_side.better(own_levels[j].first, out[i].first)) {
        merged.push_back(own_levels[j++]);
      } else {
        // Neither price is better, so both lists hold the same one: 3 public and 1 own become a
        // single level of 4, and both positions advance.
        merged.emplace_back(out[i].first, out[i].second + own_levels[j].second);
        ++i;
        ++j;
      }
    }
    return merged;
  };
  return {one_side(kBid), one_side(kAsk)};
}

bool VenueModel::crossed() const {
  const auto bid = public_.side(kBid).best();
  const auto ask = public_.side(kAsk).best();
  // Needs both sides, and equality counts, so a locked book is reported as crossed.
  return bid && ask && *bid >= *ask;
}

std::vector<OwnOrderRow> VenueModel::own_orders() const {
  std::vector<OwnOrderRow> rows;
  rows.reserve(own_.size());
  own_.for_each([&](const OwnOrder& mine) {
    rows.push_back(OwnOrderRow{mine.order_id, mine.side, mine.price, mine.remaining, mine.ahead});
  });
  // Ids are handed out in placement order; an amend keeps its order's id.
  std::sort(rows.begin(), rows.end(),
            [](const OwnOrderRow& a, const OwnOrderRow& b) { return a.order_id < b.order_id; });
  return rows;
}

std::optional<QueuePlace> VenueModel::queue_of(std::int64_t order_id) const {
  const OwnOrder* mine = own_.find(order_id);
  if (mine == nullptr) return std::nullopt;
  return QueuePlace{order_id, now_ns(), mine->ahead, level_size(mine->side, mine->price),
                    at_best(*mine)};
}

// Returns an empty text if the books agree with themselves, otherwise a description of the
// problem. It walks every queue and recomputes every own order's place, so its cost grows with the
// whole book.
std::string VenueModel::check_invariants() const {
  std::string problem;
  std::size_t orders = 0;
  for (const char side : {kBid, kAsk}) {
    std::optional<std::int64_t> first;
    public_.side(side).walk([&](std::int64_t price, const PublicLevel& level) {
      if (!first) first = price;
      std::int64_t total = 0;
      // Starting from 0 with a strictly rising test means that sequence number 0 isn't accepted
      // for a public order.
      std::uint64_t last_seq = 0;
      std::uint32_t prev = kNoSlot;
      for (std::uint32_t slot = level.head; slot != kNoSlot; slot = public_.order(slot).next) {
        const PublicOrder& order = public_.order(slot);
        if (order.prev != prev || order.seq() <= last_seq || order.size <= 0 ||
            public_.price_of(slot) != price || order.side() != side ||
            public_.find(order.order_id) != slot) {
          problem = "queue at " + std::string(1, side) + " " + std::to_string(price) +
                    " is inconsistent at order " + std::to_string(order.order_id);
          return false;
        }
        total += order.size;
        last_seq = order.seq();
        prev = slot;
        ++orders;
      }
      if (prev != level.tail || total != level.size || total <= 0 || level.taken < 0 ||
          level.taken > level.size) {
        problem = "level " + std::string(1, side) + " " + std::to_string(price) + " holds " +
                  std::to_string(level.size) + ", its queue " + std::to_string(total);
        return false;
      }
      return true;
    });
    if (!problem.empty()) return problem;
    // On an empty side both values are empty and compare equal.
    if (public_.side(side).best() != first) {
      return "the best " + std::string(1, side) + " price kept is not the first level's";
    }
  }
  // Every queued order was already found through the id map, so a difference here means that the
  // map holds an id no queue contains.
  if (orders != public_.order_count()) {
    return "the id map holds " + std::to_string(public_.order_count()) + " orders, the queues " +
           std::to_string(orders);
  }
  own_.for_each([&](const OwnOrder& mine) {
    // Adds up the public queue afresh and compares it with the figure kept step by step. This
    // catches any public change that didn't adjust the own orders behind it.
    const std::int64_t ahead = public_.size_ahead(mine.side, mine.price, mine.seq);
    // This walk can't be stopped early, so the test for an empty text keeps the first problem from
    // being overwritten.
    if (problem.empty() && (ahead != mine.ahead || mine.remaining <= 0)) {
      problem = "own order " + std::to_string(mine.order_id) + " has ahead " +
                std::to_string(mine.ahead) + ", the queue says " + std::to_string(ahead);
    }
  });
  return problem;
}

}  // namespace mbo::venue
