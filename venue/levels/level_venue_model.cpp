/*
 * Replays the price-level rows of a feed into two sides of public levels and estimates how own
 * orders resting among them would queue and fill. Rows enter through apply or replay, pass through
 * apply_fields to the handler of their action, and end in record_state, which notes the state of
 * the book and its price marks. Own orders first match against the opposite side, and what is left
 * rests with an estimate of the public size ahead of it. Level falls, trades and arrivals then
 * move that estimate or fill the order, through the shared own book, fill log and position. A
 * trade row has to come before the level row showing its fall, since the traded size is netted
 * there and only the rest counts as cancelled.
 */
#include "level_venue_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>

namespace mbo::venue {
namespace {

// Estimates are sums and products of whole sizes: a value this close to a whole number is
// that number (so that 3 - 0.9999999999 passes 2 units, not 1).
constexpr double kRounding = 1e-9;

// Caps at 2147483647 instead of wrapping. Only the upper end is guarded, so callers pass volumes
// that are not negative.
std::int32_t clamp_to_size(std::int64_t volume) {
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(volume, std::numeric_limits<std::int32_t>::max()));
}

// Whole units of a non-negative estimate that has been passed.
std::int64_t whole_units(double value) {
  // A negative value means a trade did not reach the order: a volume of 5 less a start of 8 gives
  // -3, which must yield no units and not a negative fill.
  if (value <= 0.0) return 0;
  // The tolerance goes on before the floor, so 1.9999999999 gives 2 while 1.9 still gives 1.
  return static_cast<std::int64_t>(std::floor(value + kRounding));
}

// Both placing methods call this before they draw an id, so a refused order changes nothing. The
// side goes through unsigned char so that the message shows a byte from 0 to 255 even where char
// is signed.
void check_order(char side, std::int32_t size) {
  if (side != kBid && side != kAsk) {
    throw std::invalid_argument(std::string("side must be 'B' or 'A', got byte ") +
                                std::to_string(static_cast<int>(static_cast<unsigned char>(side))));
  }
  if (size <= 0) {
    throw std::invalid_argument("size must be positive, got " + std::to_string(size));
  }
}

}  // namespace

// ---- Level rows --------------------------------------------------------------------

inline void LevelVenueModel::apply_fields(std::int64_t ts_ns, std::uint8_t action,
                                          std::uint8_t side_byte, std::int64_t price,
                                          std::int32_t size) {
  // The side column is read according to the action: a phase row carries its phase code there, so
  // it must not go through side_of. An unknown action throws before record_state, so the refused
  // row leaves no trace in the book or its statistics.
  switch (action) {
    case kLevel:
      set_level(ts_ns, side_of(side_byte), price, size);
      break;
    case kOutOfView:
      // Leaving the view is not a fall: own estimates at the price stay as they were, and the last
      // size is kept apart as the base that the level's next row is compared with.
      side(side_of(side_byte)).hide(price, counts_.hidden_levels_dropped);
      break;
    case kTrade:
      trade(ts_ns, side_of(side_byte), price, size);
      break;
    case kClear:
      clear();
      break;
    case kPhase:
      enter_phase(side_byte, ts_ns);
      break;
    default:
      throw std::invalid_argument(
          "unknown level action byte " + std::to_string(action) +
          " (expected one of L V T R P; order-level events go to the venue model)");
  }
  record_state(ts_ns);
}

// An empty side's best_key is the worst value of that side, so a book with a side missing normally
// takes the short path as well. Only a locked or crossed book needs both best prices recorded.
void LevelVenueModel::record_state(std::int64_t ts_ns) {
  if (bids_.best_key() < asks_.best_key()) [[likely]] {
    book_states_.record_open(book_states_.last_ns, ts_ns);
  } else {
    book_states_.record(book_states_.last_ns, ts_ns, bids_.best(), asks_.best());
  }
  if (!record_marks_ || bids_.empty() || asks_.empty()) return;
  // Prices are feed data: wrap rather than overflow on absurd values.
  const auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(bids_.best_key()) +
                                             static_cast<std::uint64_t>(asks_.best_key()));
  // The sum is twice the mid price, which keeps it whole: bid 100 and ask 103 give 203 for 101.5.
  // A mark is added only when the sum moves, so a change to 101 and 102 adds none.
  if (!have_mark_ || sum != mark_sums_.back()) {
    have_mark_ = true;
    mark_times_.push_back(now_ns());
    mark_sums_.push_back(sum);
  }
}

// Applies one row without any watch check and leaves fired_ as it was; those belong to replay.
void LevelVenueModel::apply(const VenueEvent& event) {
  apply_fields(event.ts_ns, event.action, event.side, event.price, event.size);
}

// `row` is both the start and the result: on return it names the next row to apply. The call ends
// at `stop`, after a row that fired a watch, or after a fill when `stop_after_fill` is set.
void LevelVenueModel::replay(const EventColumnsView& columns, std::size_t& row, std::size_t stop,
                             bool stop_after_fill) {
  stop = std::min(stop, columns.rows);
  fired_ = 0;
  std::size_t at = row;
  // The destructor writes the position back on every way out, exceptions included. When a row is
  // refused, `row` therefore names that row, and those before it have been applied.
  struct WriteBack {
    std::size_t& row;
    const std::size_t& at;
    ~WriteBack() { row = at; }
  } write_back{row, at};
  // As the venue model's replay: no row places an own order, so once none rests the fill
  // check is off for the rest of the call; an unwatched replay tests one local per row.
  bool watch_fills = stop_after_fill;
  bool watched = watch_fills || watch_mask_ != 0;
  for (; at < stop; ++at) {
    if (watched) [[unlikely]] {
      if (watch_fills && own_.empty()) {
        watch_fills = false;
        watched = watch_mask_ != 0;
      }
      if (watched_step(columns, at, watch_fills)) {
        // The row that caused the stop has been applied, so the position moves past it; otherwise
        // the next call would apply it twice.
        ++at;
        return;
      }
      continue;
    }
    apply_fields(columns.ts_ns[at], columns.action[at], columns.side[at], columns.price[at],
                 columns.size[at]);
  }
}

bool LevelVenueModel::watched_step(const EventColumnsView& columns, std::size_t at,
                                   bool watch_fills) {
  // A fill is noticed by the log having grown while the row was applied, whichever rule caused it.
  const std::size_t logged = fills_.size();
  const std::int64_t ts_ns = columns.ts_ns[at];
  const std::uint8_t action = columns.action[at];
  apply_fields(ts_ns, action, columns.side[at], columns.price[at], columns.size[at]);
  const bool filled = watch_fills && fills_.size() != logged;
  if (watch_mask_ == 0) return filled;
  if (action == kTrade && columns.size[at] > 0) {
    watch_.note_trade(ts_ns, side_of(columns.side[at]), columns.price[at], columns.size[at]);
  }
  // The levels are compared once the venue event (every row of this time) is whole.
  const bool event_ends =
      at + 1 >= columns.rows ? !columns.last_event_continues : columns.ts_ns[at + 1] != ts_ns;
  // With times 10, 10, 11 the levels are compared after the second row. In the middle of an event
  // only a fill can stop the replay. The last row of the columns ends its event unless
  // last_event_continues says that more of it follows.
  if (!event_ends) return filled;
  // The check stands first in the condition so that it runs, and updates what was last reported,
  // even when a fill already stops the replay.
  return check_watch(ts_ns) != 0 || filled;
}

// Arguments are checked before anything changes, so a refused call leaves the earlier watch in
// place. The public levels to compare with come from `seen` if given, but the baselines of the own
// orders always come from this model.
void LevelVenueModel::watch(std::uint32_t mask, std::size_t depth_levels,
                            const LevelVenueModel* seen) {
  if ((mask & ~kWatchAll) != 0U) {
    throw std::invalid_argument("unknown watch bits " + std::to_string(mask & ~kWatchAll));
  }
  if ((mask & kWatchDepth) != 0U && (depth_levels == 0 || depth_levels > kMaxWatchDepth)) {
    throw std::invalid_argument("a depth watch compares 1 to " + std::to_string(kMaxWatchDepth) +
                                " levels, got " + std::to_string(depth_levels));
  }
  watch_mask_ = mask;
  const LevelVenueModel& book = seen == nullptr ? *this : *seen;
  watch_.start(mask, depth_levels, book.bids_.shown(), book.asks_.shown());
  own_.for_each([&](EstimatedOwnOrder& mine) {
    mine.reported_ahead = std::llround(mine.ahead);
    mine.reported_at_best = at_best(mine);
  });
  queue_changes_.clear();
  fired_ = 0;
}

std::uint32_t LevelVenueModel::check_watch(std::int64_t ts_ns) {
  fired_ = watch_.check(bids_.shown(), asks_.shown());
  if ((watch_mask_ & kWatchOwn) != 0U && !own_.empty() && check_own_watch(ts_ns)) {
    // Sets all the kWatchOwn bits that the mask holds, without telling which of them changed; the
    // rows added to queue_changes_ show the new places.
    fired_ |= watch_mask_ & kWatchOwn;
  }
  return fired_;
}

// Compares whole units, so an estimate moving from 4.2 to 3.9 reports nothing. The baseline moves
// only with a report, so small steps add up: 4.0, 3.8, 3.6 stay silent and 3.4 reports 3.
bool LevelVenueModel::check_own_watch(std::int64_t ts_ns) {
  const bool queue = (watch_mask_ & kWatchQueue) != 0U;
  const bool best = (watch_mask_ & kWatchAtBest) != 0U;
  bool changed = false;
  own_.for_each([&](EstimatedOwnOrder& mine) {
    const std::int64_t ahead = std::llround(mine.ahead);
    const bool now_best = at_best(mine);
    if (!(queue && ahead != mine.reported_ahead) && !(best && now_best != mine.reported_at_best)) {
      return;
    }
    mine.reported_ahead = ahead;
    mine.reported_at_best = now_best;
    queue_changes_.push_back(
        QueuePlace{mine.order_id, ts_ns, ahead, level_size(mine.side, mine.price), now_best});
    changed = true;
  });
  return changed;
}

// Sets the size at a price and works out what the change means for own orders. A fall beyond what
// traded counts as cancels and moves the estimates on this side; a rise counts as an arrival that
// may fill own orders opposite. Size 0 removes the level, and a negative size is only counted.
void LevelVenueModel::set_level(std::int64_t ts_ns, char side_code, std::int64_t price,
                                std::int32_t size) {
  if (size < 0) {
    ++counts_.ignored_sizes;
    return;
  }
  LevelSide& levels = side(side_code);
  // Nearly every row changes a level shown: it is updated where it stands.
  if (PublicLevel* shown = levels.find(price)) {
    const std::int64_t before = shown->size;
    if (size < before) {
      const std::int64_t fall = before - size;
      const std::int64_t traded = levels.traded(price);
      // Example: a level of 100 trades 30 and is then shown at 60. The fall is 40, of which 30 is
      // the trade, already taken off the estimates by fill_from_trade. So shrink_ahead gets a size
      // before of 70 and 10 cancelled.
      const std::int64_t netted = std::min(fall, traded);
      if (!own_.empty(side_code)) {
        shrink_ahead(side_code, price, before - netted, fall - netted, size);
      }
      if (size == 0) {
        levels.remove(price);
        return;
      }
      shown->size = size;
      // What own takers took cannot exceed what is still shown, or the level would break its
      // invariant.
      shown->taken = std::min<std::int64_t>(shown->taken, size);
      // A trade of 30 followed by a fall of 20 leaves 10 waiting for the next fall, capped at the
      // size now shown.
      if (traded != 0) levels.set_traded(price, std::min<std::int64_t>(traded - netted, size));
    } else if (size > before) {
      // Size that is added joins the back of the queue, so own orders at this price keep their
      // estimates.
      shown->size = size;
      if (fill_model_.crossing && !own_.empty() && phases_.matching()) {
        fill_from_arrival(side_code, price, size - before, ts_ns);
      }
    }
    return;
  }
  // A level shown anew: out of view until now, or new.
  const std::int64_t before = levels.hidden_size(price).value_or(0);
  if (size < before) {
    if (!own_.empty(side_code)) shrink_ahead(side_code, price, before, before - size, size);
    if (size == 0) {
      levels.remove(price);
      return;
    }
  } else if (size == 0) {
    return;  // an empty level the book did not hold: nothing changes
  }
  // The level is shown before the fills, because fill_own logs whether the book is crossed and has
  // to see the new price.
  levels.show(price, size);
  if (size > before && fill_model_.crossing && !own_.empty() && phases_.matching()) {
    fill_from_arrival(side_code, price, size - before, ts_ns);
  }
}

// Moves the estimates at one price from size `before` to size `after`, with `before` already free
// of traded size. The queue model decides how much of the cancelled size stood ahead of each
// order. An order never gets less ahead than the own order in front of it.
void LevelVenueModel::shrink_ahead(char side_code, std::int64_t price, std::int64_t before,
                                   std::int64_t cancelled, std::int64_t after) {
  EstimatedOwnBook::Level* own = own_.at(side_code, price);
  if (own == nullptr) return;
  const auto total = static_cast<double>(before);
  double floor = 0.0;  // the estimate of the own order before: orders behind keep at least it
  for (EstimatedOwnOrder& mine : *own) {
    // The estimate is held to the level's size first, so that the size behind, total less ahead,
    // is not negative.
    double ahead = std::min(mine.ahead, total);
    if (cancelled > 0) {
      ahead = ahead_after_cancel(*queue_, ahead, std::max(0.0, total - ahead),
                                 static_cast<double>(cancelled));
    }
    // If the order in front has 12 ahead and this one came out at 10, it is raised to 12. The cap
    // comes last: with 8 left on the level both end at 8. It applies even when nothing was
    // cancelled.
    ahead = std::min(std::max(ahead, floor), static_cast<double>(after));
    mine.ahead = ahead;
    floor = ahead;
  }
}

void LevelVenueModel::trade(std::int64_t ts_ns, char side_code, std::int64_t price,
                            std::int32_t size) {
  // Such a row is set aside before uncross, so it cannot open the trading phase.
  if (size <= 0) {
    ++counts_.ignored_sizes;
    return;
  }
  uncross(ts_ns);
  if (!own_.empty(side_code)) fill_from_trade(side_code, price, size, ts_ns);
  LevelSide& levels = side(side_code);
  if (PublicLevel* level = levels.find(price)) {
    if (size > level->size) ++counts_.trade_volume_beyond_level;
    // The shown size is not lowered here; the level row that follows does that. Until then the
    // traded size gathers up to the size shown: 30 and then 40 on a level of 50 are kept as 50.
    levels.set_traded(price, std::min<std::int64_t>(levels.traded(price) + size, level->size));
    // Own takers took from the front of the level, where the trade took too.
    level->taken = std::max<std::int64_t>(0, level->taken - size);
  } else if (levels.hidden_size(price)) {
    // A level out of view loses what traded there, so that its fall, once shown again,
    // is not taken for cancels as well.
    levels.reduce_hidden(price, size);
  } else {
    // Own orders may still have been filled by this trade, since fill_from_trade has already run
    // and needs no public level.
    ++counts_.trades_without_level;
  }
}

// Walks own orders on the resting side from the best price on. Those priced better than the trade
// fill first if trade_through is set, those at its price fill by queue position, and worse prices
// are left alone.
void LevelVenueModel::fill_from_trade(char side_code, std::int64_t price, std::int64_t volume,
                                      std::int64_t ts_ns) {
  const LevelSide& levels = side(side_code);
  std::int64_t budget = volume;  // shared by every own fill of the trade
  std::vector<std::int64_t> touched;
  own_.walk(side_code, [&](std::int64_t own_price, EstimatedOwnBook::Level& level) {
    if (levels.better(own_price, price)) {
      // Even with the budget spent the walk goes on to the traded price, because the estimates
      // there must still lose the volume.
      if (!fill_model_.trade_through || budget <= 0) return true;  // on to the traded level
      for (EstimatedOwnOrder& mine : level) {
        if (budget <= 0) break;
        const std::int32_t size = clamp_to_size(std::min<std::int64_t>(budget, mine.remaining));
        fill_own(mine, size, ts_ns, FillRule::kTradeThrough);
        budget -= size;
      }
      touched.push_back(own_price);
      return true;
    }
    if (own_price == price) {
      // The trade took the level's public size from the front: `volume` units, of which
      // those queued behind an own order fill it. Own orders earlier in the queue took their
      // units first, from the front of what passed them.
      double next_free = 0.0;
      // Example: volume 10 and two own orders with 3 ahead each, the first for 4 units. The first
      // starts at 3, is passed by 7 and fills 4, so the next free unit is 7. The second starts
      // there and can fill 3 at most.
      for (EstimatedOwnOrder& mine : level) {
        const double start = std::max(mine.ahead, next_free);
        const std::int64_t passed = whole_units(static_cast<double>(volume) - start);
        const std::int64_t size = std::min({passed, budget, std::int64_t{mine.remaining}});
        if (size > 0) {
          fill_own(mine, clamp_to_size(size), ts_ns, FillRule::kExecutionAhead);
          budget -= size;
        }
        next_free = start + static_cast<double>(std::max<std::int64_t>(size, 0));
        // The whole volume came off the front of the public queue, so the full amount is deducted
        // whatever own orders were given.
        mine.ahead = std::max(0.0, mine.ahead - static_cast<double>(volume));
      }
      touched.push_back(own_price);
    }
    return false;
  });
  // Filled orders are dropped only after the walk, so that the own book does not change while it
  // is being walked.
  for (const std::int64_t own_price : touched) own_.drop_filled(side_code, own_price);
}

// `side_code` is the side that arrived; the own orders on the other side fill at their own prices.
// Example: 10 units offered at 100 against own bids of 4 at 102, 8 at 100 and some at 99 fill 4,
// then 6, and leave 99 alone. The public level keeps its full size.
void LevelVenueModel::fill_from_arrival(char side_code, std::int64_t price, std::int64_t volume,
                                        std::int64_t ts_ns) {
  const char own_side = opposite(side_code);
  if (own_.empty(own_side)) return;
  const LevelSide& own_levels = side(own_side);
  std::vector<std::int64_t> touched;
  own_.walk(own_side, [&](std::int64_t own_price, EstimatedOwnBook::Level& level) {
    // At or through: the arriving price is not better than ours on our side.
    if (volume <= 0 || own_levels.better(price, own_price)) return false;
    for (EstimatedOwnOrder& mine : level) {
      if (volume <= 0) break;
      const std::int32_t size = clamp_to_size(std::min<std::int64_t>(volume, mine.remaining));
      fill_own(mine, size, ts_ns, FillRule::kCrossing);
      volume -= size;
    }
    touched.push_back(own_price);
    return true;
  });
  for (const std::int64_t own_price : touched) own_.drop_filled(own_side, own_price);
}

// `size` must not exceed what remains. An order may be left here with 0 remaining, so the caller
// has to run drop_filled afterwards. The `false` marks the resting side of the fill, where match
// logs `true` for the taker.
void LevelVenueModel::fill_own(EstimatedOwnOrder& order, std::int32_t size, std::int64_t ts_ns,
                               FillRule rule) {
  order.remaining -= size;
  position_ += order.side == kBid ? size : -size;
  fills_.push_back(
      OwnFill{order.order_id, order.price, ts_ns, size, order.side, false, rule, crossed()});
}

void LevelVenueModel::clear() {
  bids_.clear();
  asks_.clear();
  // Own orders stay in place, but no public size is left for them to stand behind. Levels shown
  // after the clear count as arriving behind them.
  own_.for_each([](EstimatedOwnOrder& mine) { mine.ahead = 0.0; });
}

void LevelVenueModel::enter_phase(std::uint8_t code, std::int64_t ts_ns) {
  // The code is checked first, so a refused phase row changes neither the phases nor the book
  // states.
  if (!is_phase_code(code)) {
    throw std::invalid_argument("unknown trading phase code " + std::to_string(code) +
                                " (expected one of O P Q H C)");
  }
  phases_.enter(static_cast<char>(code), ts_ns, book_states_.events, book_states_.first_ns);
  book_states_.matching = phases_.matching();
  book_states_.end_uncross();
}

// A trade while the phase does not match is taken for the uncross: the open phase starts without a
// phase row of its own, and book_states_ stays in its uncross until enter_phase ends it.
void LevelVenueModel::uncross(std::int64_t ts_ns) {
  if (!phases_.matching()) [[unlikely]] {
    phases_.enter(kPhaseOpen, ts_ns, book_states_.events, book_states_.first_ns);
    book_states_.start_uncross();
  }
}

// ---- Own orders -------------------------------------------------------------------

bool LevelVenueModel::beyond_depth(char side_code, std::int64_t price) const {
  // A price missing from a side that shows fewer levels than the feed's depth is really empty, not
  // unseen. With the side full and 95 the worst bid, 94 is beyond the view. The size test also
  // ensures that worst() has a value to read.
  const LevelSide& levels = side(side_code);
  if (feed_depth_ == 0 || levels.size() < feed_depth_) return false;
  return levels.better(*levels.worst(), price);
}

std::int64_t LevelVenueModel::place_limit(std::int64_t ts_ns, char side_code, std::int64_t price,
                                          std::int32_t size, bool immediate) {
  return place_order(ts_ns, side_code, price, size,
                     immediate ? TimeInForce::kImmediateOrCancel : TimeInForce::kGoodTillCancel,
                     false);
}

std::int64_t LevelVenueModel::place_order(std::int64_t ts_ns, char side_code, std::int64_t price,
                                          std::int32_t size, TimeInForce tif, bool post_only) {
  check_order(side_code, size);
  if (post_only && tif != TimeInForce::kGoodTillCancel) {
    throw std::invalid_argument("a post-only order must be good till cancel");
  }
  // The id is used up even if the order is refused or never rests, so ids can have gaps. Fills
  // made on arrival are logged under it.
  const std::int64_t id = next_own_id_++;
  // Outside continuous matching nothing trades: the order rests whole or is dropped (a
  // fill-or-kill order, which cannot fill whole, is refused); post-only takes nothing.
  const bool matches = matching();
  if (matches && post_only && would_take(side_code, price)) return kOrderRefused;
  // A dry run finds what would be left over; the book and the fill log are touched only if that is
  // 0.
  if (tif == TimeInForce::kFillOrKill &&
      (!matches || match<false>(ts_ns, side_code, price, size, id) > 0)) {
    return kOrderRefused;
  }
  const std::int32_t left = matches ? match<true>(ts_ns, side_code, price, size, id) : size;
  // kNoRestingOrder does not mean that nothing traded: the order may have filled whole, or in part
  // with the rest dropped.
  if (left == 0 || tif != TimeInForce::kGoodTillCancel) return kNoRestingOrder;
  rest(id, side_code, price, left);
  return id;
}

// Puts the order behind all public size known at its price, shown or last seen. For a price beyond
// the view that size is unknown, so the estimate starts at 0 and the order is counted. A fresh
// sequence number sends an amended order to the back too.
void LevelVenueModel::rest(std::int64_t order_id, char side_code, std::int64_t price,
                           std::int32_t size) {
  const LevelSide& levels = side(side_code);
  double ahead = 0.0;
  if (const PublicLevel* level = levels.find(price)) {
    ahead = static_cast<double>(level->size);
  } else if (const auto hidden = levels.hidden_size(price)) {
    ahead = static_cast<double>(*hidden);
  } else if (beyond_depth(side_code, price)) {
    ++counts_.unseen_level_orders;
  }
  EstimatedOwnOrder order{order_id, price, next_seq_++, ahead, size, side_code};
  // The place at arrival becomes the baseline, so a watch reports later changes and not the
  // placing itself.
  order.reported_ahead = std::llround(ahead);
  order.reported_at_best = at_best(order);
  own_.add(order);
}

void LevelVenueModel::place_market(std::int64_t ts_ns, char side_code, std::int32_t size) {
  check_order(side_code, size);
  const std::int64_t id = next_own_id_++;
  // With no limit the order may walk every opposite level; what is left after that is dropped.
  // Outside matching nothing trades, and the order is dropped whole.
  if (matching()) match<true>(ts_ns, side_code, std::nullopt, size, id);
}

bool LevelVenueModel::cancel(std::int64_t order_id) { return own_.remove(order_id); }

AmendResult LevelVenueModel::amend(std::int64_t ts_ns, std::int64_t order_id, std::int64_t price,
                                   std::int32_t remaining, bool post_only) {
  if (remaining <= 0) {
    throw std::invalid_argument("an amended order must keep a positive size, got " +
                                std::to_string(remaining));
  }
  EstimatedOwnOrder* mine = own_.find(order_id);
  if (mine == nullptr) return AmendResult::kNotResting;
  const char side_code = mine->side;
  if (price == mine->price && remaining <= mine->remaining) {
    mine->remaining = remaining;  // a reduction keeps the place and the size ahead
    return AmendResult::kKeptPlace;
  }
  const bool same_price = price == mine->price;
  const bool matches = matching();
  // Tested before the order is removed, so a refused amend leaves it resting as it was.
  if (!same_price && matches && post_only && would_take(side_code, price)) {
    return AmendResult::kRefused;
  }
  own_.remove(order_id);  // `mine` is gone from here on
  // At its own price a larger order joins the back; at a new price it arrives there as a
  // new order would, taking what the other side shows first.
  const std::int32_t left = same_price || !matches
                                ? remaining
                                : match<true>(ts_ns, side_code, price, remaining, order_id);
  // An order that filled whole on its new price does not rest again, yet the result is still
  // kLostPlace.
  if (left > 0) rest(order_id, side_code, price, left);
  return AmendResult::kLostPlace;
}

// Testing the best price on each side is enough, as the others are worse. `better` is that of the
// opposite side: a buy at 100 takes an ask of 100, while 99 would be a better ask than 100 and so
// takes nothing.
bool LevelVenueModel::would_take(char side_code, std::int64_t price) const {
  const char other = opposite(side_code);
  const LevelSide& levels = side(other);
  const auto takes = [&](std::int64_t offered) { return !levels.better(price, offered); };
  const auto own_best = own_.best(other);
  return (!levels.empty() && takes(levels.best_key())) || (own_best && takes(*own_best));
}

// An order level with the best public price, or ahead of it, counts as at the best, as does one on
// an empty side. Other own orders are not considered.
bool LevelVenueModel::at_best(const EstimatedOwnOrder& order) const {
  const LevelSide& levels = side(order.side);
  return levels.empty() || !levels.better(levels.best_key(), order.price);
}

std::int64_t LevelVenueModel::level_size(char side_code, std::int64_t price) const {
  const PublicLevel* level = side(side_code).find(price);
  return level == nullptr ? 0 : level->size;
}

// Matches an arriving order against public and own size on the other side and returns what is
// left. With kApply false nothing changes. Example: a level of 10 holds an own order of 3 with 4
// ahead; 8 arriving units take 4 public, 3 own and 1 public from behind it.
template <bool kApply>
std::int32_t LevelVenueModel::match(std::int64_t ts_ns, char side_code,
                                    std::optional<std::int64_t> limit, std::int32_t size,
                                    std::int64_t aggressor_id) {
  const char other = opposite(side_code);
  LevelSide& levels = side(other);
  std::int64_t left = size;
  // The prices the opposite side shows, public and own, best first, within the limit.
  std::vector<std::int64_t> prices;
  levels.walk([&](std::int64_t price, const PublicLevel&) {
    if (limit && levels.better(*limit, price)) return false;
    prices.push_back(price);
    return true;
  });
  own_.walk(other, [&](std::int64_t price, const EstimatedOwnBook::Level&) {
    if (limit && levels.better(*limit, price)) return false;
    prices.push_back(price);
    return true;
  });
  std::sort(prices.begin(), prices.end(),
            [&](std::int64_t a, std::int64_t b) { return levels.better(a, b); });
  // A price held by both public and own orders was collected twice. The sort makes the two
  // adjacent, and without this step the level would be matched twice.
  prices.erase(std::unique(prices.begin(), prices.end()), prices.end());

  [[maybe_unused]] const bool crossed_now = crossed();
  auto log_taker = [&](std::int64_t price, std::int64_t amount, FillRule rule) {
    if constexpr (kApply) {
      const auto taken = static_cast<std::int32_t>(amount);
      position_ += side_code == kBid ? taken : -taken;
      fills_.push_back(
          OwnFill{aggressor_id, price, ts_ns, taken, side_code, true, rule, crossed_now});
    }
  };
  for (const std::int64_t price : prices) {
    if (left <= 0) break;
    PublicLevel* level = levels.find(price);
    const std::int64_t level_size = level == nullptr ? 0 : level->size;
    // Units that earlier own takers took from the front, which the feed still shows. On a level of
    // 10 with 4 taken, only 6 remain, and none of them among the first 3.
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
      // Moves on even if nothing could be taken, so that the next stretch, behind an own order,
      // does not count the same units again.
      passed = std::max(passed, upto);
    };
    if (EstimatedOwnBook::Level* own = own_.at(other, price)) {
      for (EstimatedOwnOrder& resting : *own) {
        // The public size estimated ahead of the resting order, in whole units.
        take_public_up_to(std::min(level_size, whole_units(resting.ahead)));
        if (left <= 0) break;
        const std::int32_t amount = clamp_to_size(std::min<std::int64_t>(left, resting.remaining));
        log_taker(price, amount, FillRule::kSelfMatch);
        // Both sides of the match are logged, the taker's above and the resting order's here, so
        // the position ends where it was.
        if constexpr (kApply) fill_own(resting, amount, ts_ns, FillRule::kSelfMatch);
        left -= amount;
      }
      if constexpr (kApply) own_.drop_filled(other, price);
    }
    if (left > 0) take_public_up_to(level_size);
    if constexpr (kApply) {
      // Only the public part is added. The shown size stays the feed's, and later trades and falls
      // at the level bring `taken` down again.
      if (level != nullptr && fill_model_.taker_depletes) level->taken += public_took;
    }
  }
  return static_cast<std::int32_t>(left);
}

// ---- Queries ----------------------------------------------------------------------

std::optional<std::int64_t> LevelVenueModel::best(char side_code, bool include_own) const {
  const auto theirs = side(side_code).best();
  if (!include_own) return theirs;
  const auto mine = own_.best(side_code);
  if (!theirs) return mine;
  if (!mine) return theirs;
  return side(side_code).better(*mine, *theirs) ? *mine : *theirs;
}

std::pair<DepthLevels, DepthLevels> LevelVenueModel::depth(std::size_t levels,
                                                           bool include_own) const {
  auto one_side = [&](char side_code) {
    const LevelSide& shown = side(side_code);
    DepthLevels out;
    shown.walk([&](std::int64_t price, const PublicLevel& level) {
      if (out.size() >= levels) return false;
      // The size is the feed's own, without deducting what own takers took.
      out.emplace_back(price, level.size);
      return true;
    });
    if (!include_own || own_.empty(side_code)) return out;
    DepthLevels own_levels;
    own_.walk(side_code, [&](std::int64_t price, const EstimatedOwnBook::Level& level) {
      if (own_levels.size() >= levels) return false;
      std::int64_t size = 0;
      for (const EstimatedOwnOrder& mine : level) size += mine.remaining;
      own_levels.emplace_back(price, size);
      return true;
    });
    DepthLevels merged;
    std::size_t i = 0;
    std::size_t j = 0;
    // The first `levels` entries of each list are enough, since the merged view cannot reach past
    // them. Public 100:5 and 99:7 with own 100:2 and 98:1, cut to two levels, give 100:7 and 99:7.
    while (merged.size() < levels && (i < out.size() || j < own_levels.size())) {
      if (j == own_levels.size() ||
          (i < out.size() && shown.better(out[i].first, own_levels[j].first))) {
        merged.push_back(out[i++]);
      } else if (i == out.size() || shown.better(own_levels[j].first, out[i].first)) {
        merged.push_back(own_levels[j++]);
      } else {
        merged.emplace_back(out[i].first, out[i].second + own_levels[j].second);
        ++i;
        ++j;
      }
    }
    return merged;
  };
  return {one_side(kBid), one_side(kAsk)};
}

bool LevelVenueModel::crossed() const {
  const auto bid = bids_.best();
  const auto ask = asks_.best();
  // Equal prices count as crossed too, and a book with an empty side does not.
  return bid && ask && *bid >= *ask;
}

std::vector<OwnOrderRow> LevelVenueModel::own_orders() const {
  std::vector<OwnOrderRow> rows;
  rows.reserve(own_.size());
  own_.for_each([&](const EstimatedOwnOrder& mine) {
    rows.push_back(OwnOrderRow{mine.order_id, mine.side, mine.price, mine.remaining,
                               std::llround(mine.ahead)});
  });
  // Ids are handed out in placement order; an amend keeps its order's id.
  std::sort(rows.begin(), rows.end(),
            [](const OwnOrderRow& a, const OwnOrderRow& b) { return a.order_id < b.order_id; });
  return rows;
}

std::optional<QueuePlace> LevelVenueModel::queue_of(std::int64_t order_id) const {
  const EstimatedOwnOrder* mine = own_.find(order_id);
  if (mine == nullptr) return std::nullopt;
  return QueuePlace{order_id, now_ns(), std::llround(mine->ahead),
                    level_size(mine->side, mine->price), at_best(*mine)};
}

// Gives the estimates unrounded, unlike own_orders. Ids are distinct, so sorting the pairs orders
// them by id.
std::vector<std::pair<std::int64_t, double>> LevelVenueModel::own_ahead() const {
  std::vector<std::pair<std::int64_t, double>> out;
  own_.for_each(
      [&](const EstimatedOwnOrder& mine) { out.emplace_back(mine.order_id, mine.ahead); });
  std::sort(out.begin(), out.end());
  return out;
}

// Returns a description of the first broken rule found, or an empty string. Public levels are
// checked before own orders, whose limits are taken from them.
std::string LevelVenueModel::check_invariants() const {
  for (const char side_code : {kBid, kAsk}) {
    const LevelSide& levels = side(side_code);
    std::string level_problem;
    std::optional<std::int64_t> previous;
    levels.walk([&](std::int64_t price, const PublicLevel& level) {
      const std::string where = "level " + std::string(1, side_code) + " " + std::to_string(price);
      if (previous && !levels.better(*previous, price)) {
        level_problem = where + " is not behind the level before it";
      } else if (level.size <= 0 || level.taken < 0 || level.taken > level.size ||
                 level.head == kNoSlot) {
        level_problem = where + " holds size " + std::to_string(level.size) + ", taken " +
                        std::to_string(level.taken);
      } else if (levels.hidden_size(price)) {
        level_problem = where + " is both shown and out of view";
      }
      previous = price;
      return level_problem.empty();
    });
    if (!level_problem.empty()) return level_problem;
    for (const auto& [price, traded] : levels.traded_levels()) {
      const PublicLevel* level = levels.find(price);
      if (level == nullptr || traded <= 0 || traded > level->size) {
        return "level " + std::string(1, side_code) + " " + std::to_string(price) + " traded " +
               std::to_string(traded) + " of " + std::to_string(level == nullptr ? 0 : level->size);
      }
    }
    for (const auto& [price, size] : levels.hidden()) {
      if (size <= 0) {
        return "level " + std::string(1, side_code) + " " + std::to_string(price) +
               " out of view holds " + std::to_string(size);
      }
    }
  }
  std::string problem;
  std::int64_t last_price = 0;
  char last_side = 0;
  double last_ahead = 0.0;
  // for_each walks each level's orders in arrival order, level after level.
  own_.for_each([&](const EstimatedOwnOrder& mine) {
    if (!problem.empty()) return;
    const LevelSide& levels = side(mine.side);
    // Stays 0 where no level is known at the price, so an own order there may have nothing ahead.
    double most = 0.0;
    if (const PublicLevel* level = levels.find(mine.price)) {
      most = static_cast<double>(level->size);
    } else if (const auto hidden = levels.hidden_size(mine.price)) {
      most = static_cast<double>(*hidden);
    }
    const bool same_level = mine.side == last_side && mine.price == last_price;
    // Written as !(ahead >= 0.0) so that a NaN estimate fails as well; `ahead < 0.0` would let it
    // pass. The rounding tolerance keeps tiny floating-point differences from being reported.
    if (mine.remaining <= 0 || !(mine.ahead >= 0.0) || mine.ahead > most + kRounding ||
        (same_level && mine.ahead + kRounding < last_ahead)) {
      problem = "own order " + std::to_string(mine.order_id) + " has ahead " +
                std::to_string(mine.ahead) + " (level size " + std::to_string(most) +
                (same_level ? ", the own order before it " + std::to_string(last_ahead) : "") +
                "), remaining " + std::to_string(mine.remaining);
    }
    last_side = mine.side;
    last_price = mine.price;
    last_ahead = mine.ahead;
  });
  return problem;
}

}  // namespace mbo::venue
