/*
 * Replays venue events and own orders on one shared queue per price and logs the own fills that
 * follow. An event enters through apply(), whose handlers change public entries with join() and
 * reduce(); adds, moves, executions and trades also pass their volume to arrival() or execution(),
 * which end in fill_own_entries(). An own order first runs through take() against the other side,
 * and what is left may join a queue. Public entries change only with venue events: what own takers
 * took is kept in Level::taken. The index in a Place holds only until its queue changes, so
 * handlers look the order up again after own fills.
 */
#include "reference_venue.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>

namespace mbo::venue {
namespace {

// As a `stop` index it lies past the end of a queue, so the queue's own length is the only bound.
constexpr std::size_t kWholeQueue = std::numeric_limits<std::size_t>::max();

// Runs before an id is handed out or a queue is touched, so a rejected call changes nothing.
void check_order(char side, std::int32_t size) {
  if (side != kBid && side != kAsk) throw std::invalid_argument("side must be 'B' or 'A'");
  if (size <= 0) throw std::invalid_argument("size must be positive");
}

}  // namespace

// ---- Venue events ----------------------------------------------------------------

void ReferenceVenue::apply(const VenueEvent& event) {
  // An unknown action or phase code throws before the clock or the marks move.
  switch (event.action) {
    case kAdd:
      add(event);
      break;
    case kCancel:
      cancel_public(event);
      break;
    case kModify:
      modify(event);
      break;
    case kExecute:
      execute(event);
      break;
    case kTrade:
      trade(event);
      break;
    case kClear:
      clear();
      break;
    case kAggressorFill:
      aggressor_fill(event);
      break;
    case kPhase:
      if (!is_phase_code(event.side)) throw std::invalid_argument("unknown phase code");
      phase_ = static_cast<char>(event.side);
      break;
    default:
      throw std::invalid_argument("unknown venue action");
  }
  // The clock is set before mark(), which stamps its entry with it. Fills take the event's time
  // directly and do not depend on this order.
  now_ns_ = event.ts_ns;
  if (record_marks_) mark();
}

void ReferenceVenue::replay(const EventColumnsView& columns, std::size_t& row, std::size_t stop,
                            bool stop_after_fill) {
  stop = std::min(stop, columns.rows);
  while (row < stop) {
    const std::size_t before = fills_.size();
    // The row advances only after the event is applied. An exception leaves `row` at the event
    // that threw, and a stop after a fill leaves it at the next event to apply.
    apply(columns[row]);
    ++row;
    if (stop_after_fill && fills_.size() != before) return;
  }
}

void ReferenceVenue::add(const VenueEvent& event) {
  if (event.size <= 0) {
    ++counts_.ignored_sizes;
    return;
  }
  // An id already in the book is replaced: the old entry leaves whole, and the new one queues at
  // the back.
  if (const auto old = find(false, event.order_id)) {
    ++counts_.replaced_orders;
    reduce(*old, entry(*old).size);
  }
  const char side = side_of(event.side);
  join(false, event.order_id, side, event.price, event.size);
  // Comes after join(), so the crossed flag of a resulting fill already sees the new order. The
  // own fills take nothing from the public entry, which keeps its full size.
  arrival(side, event.price, event.size, event.ts_ns);
}

void ReferenceVenue::cancel_public(const VenueEvent& event) {
  const auto place = find(false, event.order_id);
  if (!place) {
    ++counts_.unknown_order_events;
    return;
  }
  if (event.size <= 0) {
    ++counts_.ignored_sizes;
    return;
  }
  // A cancel for more than is left removes just what is left, so an entry cannot go below 0.
  reduce(*place, std::min(event.size, entry(*place).size));
}

void ReferenceVenue::modify(const VenueEvent& event) {
  const auto place = find(false, event.order_id);
  if (!place) {
    // An unknown id is taken as a new order; add() then counts a size of 0 or less as ignored.
    add(event);
    return;
  }
  if (event.size < 0) {
    ++counts_.ignored_sizes;
    return;
  }
  const char side = side_of(event.side);
  // Copied now, because the entry is gone after the reduce() below.
  const std::int32_t size = entry(*place).size;
  // A move to another side or price gives up the queue place and counts as a new arrival there.
  // Size 0 just removes the order.
  if (side != place->side || event.price != place->price) {
    reduce(*place, size);
    if (event.size == 0) return;
    join(false, event.order_id, side, event.price, event.size);
    arrival(side, event.price, event.size, event.ts_ns);
  } else if (event.size < size) {
    // A cut keeps the place. From 5 to 2 takes off 3; a new size of 0 takes off everything, and
    // the entry leaves.
    reduce(*place, size - event.size);
  } else {
    entry(*place).size = event.size;  // grows in place, keeping its queue place
  }
}

void ReferenceVenue::execute(const VenueEvent& event) {
  if (event.size <= 0) {
    ++counts_.ignored_sizes;
    return;
  }
  phase_ = kPhaseOpen;  // an execution: the venue matches
  const auto place = find(false, event.order_id);
  if (!place) {
    ++counts_.unknown_order_events;
    // With no known place in the queue, `stop` is 0: no own order at this price can fill, only
    // those at better prices.
    execution(side_of(event.side), event.price, 0, event.size, event.ts_ns);
    return;
  }
  const std::int32_t shown = entry(*place).size;
  if (event.size > shown) ++counts_.executions_beyond_size;
  // Own orders ahead fill first, before the named order shrinks. Their fills do not lower what is
  // taken from that order below.
  const std::int64_t left =
      execution(place->side, place->price, place->index, event.size, event.ts_ns);
  auto now = find(false, event.order_id);  // own entries ahead may have left
  // Volume beyond the shown size is read as hidden quantity. With 3 shown, 8 executed and 1 filled
  // ahead, 7 is left, and min(8 - 3, 7) = 5 may go to the own entries behind.
  if (fill_model_.hidden_quantity && event.size > shown && left > 0) {
    // The own entries right behind the order, up to the next public one.
    const auto& queue = levels(now->side)[now->price].queue;
    std::size_t stop = now->index + 1;
    while (stop < queue.size() && queue[stop].own) ++stop;
    fill_own_entries(now->side, now->price, now->index + 1, stop,
                     std::min<std::int64_t>(event.size - shown, left), event.ts_ns,
                     FillRule::kHiddenQuantity);
    now = find(false, event.order_id);
  }
  reduce(*now, std::min(event.size, entry(*now).size));
}

void ReferenceVenue::aggressor_fill(const VenueEvent& event) {
  if (event.size <= 0) {
    ++counts_.ignored_sizes;
    return;
  }
  phase_ = kPhaseOpen;
  ++counts_.aggressor_fills;
  // Only the public entry shrinks: no own order fills here, and an unknown id is passed over
  // without a count.
  if (const auto place = find(false, event.order_id)) {
    reduce(*place, std::min(event.size, entry(*place).size));
  }
}

void ReferenceVenue::trade(const VenueEvent& event) {
  if (event.size <= 0) {
    ++counts_.ignored_sizes;
    return;
  }
  phase_ = kPhaseOpen;
  const char side = side_of(event.side);
  std::int64_t left = event.size;
  // For a queue of 2 public, 1 own, 3 public and a trade of 4: the first round removes the 2 with
  // no own order ahead. The second has 2 left, fills the own 1 and cuts the 3 to 1.
  while (left > 0) {
    // The front public order of the level, executed as if it had been named.
    const auto level = levels(side).find(event.price);
    if (level == levels(side).end()) break;
    const auto& queue = level->second.queue;
    const auto front =
        std::find_if(queue.begin(), queue.end(), [](const Entry& e) { return !e.own; });
    if (front == queue.end()) break;
    // Copied out, because execution() may erase own entries from the queue, which invalidates
    // `front` and shifts the indexes.
    const std::int64_t order_id = front->order_id;
    const auto size = static_cast<std::int32_t>(std::min<std::int64_t>(left, front->size));
    execution(side, event.price, static_cast<std::size_t>(front - queue.begin()), size,
              event.ts_ns);
    const auto place = find(false, order_id);
    reduce(*place, size);
    left -= size;
  }
  if (left > 0) {
    // Volume past every public order of the level went through the whole level.
    ++counts_.trade_volume_beyond_level;
    // No public order is left to stand behind, so all own entries of the level are in reach.
    execution(side, event.price, kWholeQueue, left, event.ts_ns);
  }
}

void ReferenceVenue::clear() {
  // Own orders outlive a clear and keep their order among themselves, now with nothing public
  // ahead. `taken` must go to 0 with the public size it counts.
  for (Side* side : {&bids_, &asks_}) {
    for (auto it = side->begin(); it != side->end();) {
      std::erase_if(it->second.queue, [](const Entry& e) { return !e.own; });
      it->second.taken = 0;
      it = it->second.queue.empty() ? side->erase(it) : std::next(it);
    }
  }
}

// ---- Own fills --------------------------------------------------------------------

std::int64_t ReferenceVenue::execution(char side, std::int64_t price, std::size_t stop,
                                       std::int64_t volume, std::int64_t ts_ns) {
  // prices() returns a copy, so levels may be erased during the loop. Best price first: with an
  // own bid of 2 at 101 and an execution of 5 at 100, 2 fill at 101 and 3 go on to level 100.
  // Worse prices match neither branch.
  for (const std::int64_t own_price : prices(side)) {
    if (volume <= 0) break;
    if (better(side, own_price, price)) {
      if (fill_model_.trade_through) {
        volume = fill_own_entries(side, own_price, 0, kWholeQueue, volume, ts_ns,
                                  FillRule::kTradeThrough);
      }
    } else if (own_price == price) {
      volume = fill_own_entries(side, own_price, 0, stop, volume, ts_ns, FillRule::kExecutionAhead);
    }
  }
  return volume;
}

void ReferenceVenue::arrival(char side, std::int64_t price, std::int64_t volume,
                             std::int64_t ts_ns) {
  // Outside the open phase an arriving order only queues, even if it crosses own orders.
  if (!fill_model_.crossing || !matching()) return;
  const char own_side = opposite(side);
  // An own bid at 101 meets an arriving ask at 100 or 101 but not at 102. It fills at its own
  // price, 101.
  for (const std::int64_t own_price : prices(own_side)) {
    if (volume <= 0) return;
    // At or through: our price is at least as good for the arriving order as its own.
    if (!better(own_side, price, own_price)) {
      volume =
          fill_own_entries(own_side, own_price, 0, kWholeQueue, volume, ts_ns, FillRule::kCrossing);
    }
  }
}

std::int64_t ReferenceVenue::fill_own_entries(char side, std::int64_t price, std::size_t from,
                                              std::size_t stop, std::int64_t volume,
                                              std::int64_t ts_ns, FillRule rule) {
  // Uses find() and not [], which would create an empty level.
  const auto level = levels(side).find(price);
  if (level == levels(side).end()) return volume;
  auto& queue = level->second.queue;
  for (std::size_t i = from; i < queue.size() && i < stop && volume > 0; ++i) {
    Entry& e = queue[i];
    if (!e.own) continue;
    const auto size = static_cast<std::int32_t>(std::min<std::int64_t>(volume, e.size));
    log_fill(e.order_id, side, price, size, ts_ns, false, rule);
    e.size -= size;
    volume -= size;
  }
  // Filled entries leave only after the loop, so `from` and `stop` keep their meaning while it
  // runs.
  std::erase_if(queue, [](const Entry& e) { return e.own && e.size == 0; });
  if (queue.empty()) levels(side).erase(level);
  return volume;
}

void ReferenceVenue::log_fill(std::int64_t order_id, char side, std::int64_t price,
                              std::int32_t size, std::int64_t ts_ns, bool taker, FillRule rule) {
  // The two halves of a self-match cancel out: a buy of 2 adds 2 and the matching sell takes 2
  // off.
  position_ += side == kBid ? size : -size;
  // The crossed flag shows the public book at the moment of logging, which for an execution is
  // before the named order shrinks.
  fills_.push_back(OwnFill{order_id, price, ts_ns, size, side, taker, rule, crossed()});
}

// ---- Own orders -------------------------------------------------------------------

std::int64_t ReferenceVenue::place_limit(std::int64_t ts_ns, char side, std::int64_t price,
                                         std::int32_t size, bool immediate) {
  return place_order(ts_ns, side, price, size,
                     immediate ? TimeInForce::kImmediateOrCancel : TimeInForce::kGoodTillCancel,
                     false);
}

std::int64_t ReferenceVenue::place_order(std::int64_t ts_ns, char side, std::int64_t price,
                                         std::int32_t size, TimeInForce tif, bool post_only) {
  check_order(side, size);
  if (post_only && tif != TimeInForce::kGoodTillCancel) {
    throw std::invalid_argument("a post-only order must be good till cancel");
  }
  // The id is used up even if the order is refused or nothing rests.
  const std::int64_t id = next_own_id_++;
  if (matching() && post_only && would_take(side, price)) return kOrderRefused;
  if (tif == TimeInForce::kFillOrKill) {
    // take() changes fills, position, queues and `taken`, so the test run needs a full copy. An
    // order that fits is then taken again on the real model.
    ReferenceVenue trial = *this;  // what the order would leave, tried on a copy
    if (!matching() || trial.take(ts_ns, side, price, size, id) > 0) return kOrderRefused;
  }
  // While the venue does not match, nothing is taken: good till cancel rests whole, even at a
  // crossing price, and immediate or cancel ends with no fill.
  const std::int32_t left = matching() ? take(ts_ns, side, price, size, id) : size;
  if (left == 0 || tif != TimeInForce::kGoodTillCancel) return kNoRestingOrder;
  join(true, id, side, price, left);
  return id;
}

void ReferenceVenue::place_market(std::int64_t ts_ns, char side, std::int32_t size) {
  check_order(side, size);
  const std::int64_t id = next_own_id_++;
  // No limit, so it goes through the whole other side; what finds no size is dropped.
  if (matching()) take(ts_ns, side, std::nullopt, size, id);
}

AmendResult ReferenceVenue::amend(std::int64_t ts_ns, std::int64_t order_id, std::int64_t price,
                                  std::int32_t remaining, bool post_only) {
  if (remaining <= 0) throw std::invalid_argument("remaining must be positive");
  const auto place = find(true, order_id);
  if (!place) return AmendResult::kNotResting;
  Entry& mine = entry(*place);
  // Checked first, so a cut at the same price succeeds in any phase and with post_only set.
  if (price == place->price && remaining <= mine.size) {
    mine.size = remaining;
    return AmendResult::kKeptPlace;
  }
  // Must come before reduce(): a refused amend leaves the order with its old price, size and
  // place.
  if (price != place->price && matching() && post_only && would_take(place->side, price)) {
    return AmendResult::kRefused;
  }
  const char side = place->side;
  // `mine` refers into the queue and is dead after this call; `place` is a copy, and its side and
  // price stay usable.
  reduce(*place, mine.size);
  const std::int32_t left = price == place->price || !matching()
                                ? remaining
                                : take(ts_ns, side, price, remaining, order_id);
  // If everything was taken nothing rests, and the result is still kLostPlace.
  if (left > 0) join(true, order_id, side, price, left);
  return AmendResult::kLostPlace;
}

bool ReferenceVenue::would_take(char side, std::int64_t price) const {
  const char other = opposite(side);
  for (const auto& [offered, level] : levels(other)) {
    // An equal price meets: for a buy at 101 and an ask at 101, neither is better. Own entries
    // count as well as public ones.
    if (!better(other, price, offered) && !level.queue.empty()) return true;
  }
  return false;
}

bool ReferenceVenue::cancel(std::int64_t order_id) {
  // Searches own entries only, so a public order with the same number is not touched. An id that
  // has filled or left gives false.
  const auto place = find(true, order_id);
  if (!place) return false;
  reduce(*place, entry(*place).size);
  return true;
}

std::int32_t ReferenceVenue::take(std::int64_t ts_ns, char side, std::optional<std::int64_t> limit,
                                  std::int32_t size, std::int64_t taker_id) {
  const char other = opposite(side);
  std::int32_t left = size;
  // Works on a copy of the prices, since levels emptied below are erased.
  for (const std::int64_t price : prices(other)) {
    // Stops at the first price beyond the limit: a buy at 101 takes asks up to 101 and not 102.
    if (left == 0 || (limit && better(other, *limit, price))) break;
    Level& level = levels(other)[price];
    // The front `taken` of the public size went to earlier own takers.
    std::int64_t skip = fill_model_.taker_depletes ? level.taken : 0;
    // Neighbouring public entries make one fill. Taking 8 from 2 public, 3 public, 1 own and 4
    // public logs 5, then the self-match of 1 on both sides, then 2.
    std::int32_t run = 0;  // public size taken since the last own entry
    std::int32_t public_took = 0;
    const auto flush = [&] {
      if (run > 0) log_fill(taker_id, side, price, run, ts_ns, true, FillRule::kTaker);
      public_took += run;
      run = 0;
    };
    for (Entry& e : level.queue) {
      if (left == 0) break;
      if (!e.own) {
        // With 4 already taken and entries of 3 and 5, the first is gone whole and the second
        // still offers 4.
        const std::int64_t gone = std::min<std::int64_t>(skip, e.size);
        skip -= gone;
        const auto amount = static_cast<std::int32_t>(std::min<std::int64_t>(e.size - gone, left));
        run += amount;
        left -= amount;
      } else {
        flush();
        const std::int32_t amount = std::min(e.size, left);
        log_fill(taker_id, side, price, amount, ts_ns, true, FillRule::kSelfMatch);
        log_fill(e.order_id, other, price, amount, ts_ns, false, FillRule::kSelfMatch);
        e.size -= amount;
        left -= amount;
      }
    }
    flush();
    // Remembered for the next own taker, since the public entries themselves were not lowered.
    if (fill_model_.taker_depletes) level.taken += public_took;
    std::erase_if(level.queue, [](const Entry& e) { return e.own && e.size == 0; });
    if (level.queue.empty()) levels(other).erase(price);
  }
  return left;
}

// ---- Book -------------------------------------------------------------------------

std::vector<std::int64_t> ReferenceVenue::prices(char side) const {
  std::vector<std::int64_t> out;
  for (const auto& [price, level] : levels(side)) out.push_back(price);
  // The map runs from low to high, and the best bid is the highest.
  if (side == kBid) std::reverse(out.begin(), out.end());
  return out;
}

std::optional<ReferenceVenue::Place> ReferenceVenue::find(bool own, std::int64_t order_id) const {
  for (const char side : {kBid, kAsk}) {
    for (const auto& [price, level] : levels(side)) {
      for (std::size_t i = 0; i < level.queue.size(); ++i) {
        // Own and public ids are matched apart, so equal numbers in the two groups do not mix.
        if (level.queue[i].own == own && level.queue[i].order_id == order_id) {
          return Place{side, price, i};
        }
      }
    }
  }
  return std::nullopt;
}

std::int64_t ReferenceVenue::public_size(const Level& level) {
  std::int64_t size = 0;
  for (const Entry& e : level.queue) size += e.own ? 0 : e.size;
  return size;
}

void ReferenceVenue::reduce(const Place& place, std::int32_t amount) {
  Side& side = levels(place.side);
  Level& level = side[place.price];
  Entry& e = level.queue[place.index];
  e.size -= amount;
  // Copied before the erase below, after which `e` may name another entry or none.
  const bool own = e.own;
  bool front = true;  // no public entry stands before this one
  for (std::size_t i = 0; i < place.index; ++i) front = front && level.queue[i].own;
  if (e.size == 0)
    level.queue.erase(level.queue.begin() + static_cast<std::ptrdiff_t>(place.index));
  // Own takers took from the front: size leaving the front public order leaves the taken
  // part first; size leaving further back only caps it at what the level holds.
  if (!own) {
    // With 4 taken, removing a front order of 3 leaves 1 taken. With entries of 3 and 5 and 6
    // taken, cutting the back one by 4 leaves 4 public, so `taken` drops to 4.
    level.taken = front ? std::max<std::int64_t>(0, level.taken - amount)
                        : std::min(level.taken, public_size(level));
  }
  if (level.queue.empty()) side.erase(place.price);
}

void ReferenceVenue::join(bool own, std::int64_t order_id, char side, std::int64_t price,
                          std::int32_t size) {
  levels(side)[price].queue.push_back(Entry{own, order_id, size});
}

void ReferenceVenue::mark() {
  const auto bid = best(kBid, false);
  const auto ask = best(kAsk, false);
  if (!bid || !ask) return;
  // The sum is twice the mid price, which avoids halves. Adding as unsigned makes an overflow
  // wrap, where signed addition would be undefined.
  const auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(*bid) +
                                             static_cast<std::uint64_t>(*ask));
  // Only changes are stored: going from 100/102 to 99/103 keeps the sum at 202 and adds no entry.
  // Times and sums grow together, index by index.
  if (!mark_sums_.empty() && mark_sums_.back() == sum) return;
  mark_times_.push_back(now_ns_);
  mark_sums_.push_back(sum);
}

// ---- Queries ----------------------------------------------------------------------

std::optional<std::int64_t> ReferenceVenue::best(char side, bool include_own) const {
  // Going through depth() skips levels that hold only own orders when those are not wanted.
  const auto levels = depth(1, include_own);
  const DepthLevels& one = side == kBid ? levels.first : levels.second;
  if (one.empty()) return std::nullopt;
  return one.front().first;
}

std::pair<DepthLevels, DepthLevels> ReferenceVenue::depth(std::size_t levels,
                                                          bool include_own) const {
  const auto one_side = [&](char side) {
    DepthLevels out;
    for (const std::int64_t price : prices(side)) {
      // Counts levels put out, not levels visited, so a level skipped for having no size does not
      // use up the limit.
      if (out.size() == levels) break;
      std::int64_t size = 0;
      for (const Entry& e : this->levels(side).at(price).queue) {
        if (!e.own || include_own) size += e.size;
      }
      if (size > 0) out.emplace_back(price, size);
    }
    return out;
  };
  return {one_side(kBid), one_side(kAsk)};
}

bool ReferenceVenue::crossed() const {
  const auto bid = best(kBid, false);
  const auto ask = best(kAsk, false);
  // Equal best prices count as crossed; a book with an empty side does not.
  return bid && ask && *bid >= *ask;
}

std::vector<OwnOrderRow> ReferenceVenue::own_orders() const {
  std::vector<OwnOrderRow> rows;
  for (const char side : {kBid, kAsk}) {
    for (const auto& [price, level] : levels(side)) {
      // Starts over at each level and grows only with public entries, so own orders ahead are not
      // counted.
      std::int64_t ahead = 0;
      for (const Entry& e : level.queue) {
        if (e.own) {
          rows.push_back(OwnOrderRow{e.order_id, side, price, e.size, ahead});
        } else {
          ahead += e.size;
        }
      }
    }
  }
  // Own ids are handed out in placement order.
  std::sort(rows.begin(), rows.end(),
            [](const OwnOrderRow& a, const OwnOrderRow& b) { return a.order_id < b.order_id; });
  return rows;
}

std::size_t ReferenceVenue::own_order_count() const { return own_orders().size(); }

std::size_t ReferenceVenue::public_order_count() const {
  std::size_t count = 0;
  for (const char side : {kBid, kAsk}) {
    for (const auto& [price, level] : levels(side)) {
      count += static_cast<std::size_t>(std::count_if(level.queue.begin(), level.queue.end(),
                                                      [](const Entry& e) { return !e.own; }));
    }
  }
  return count;
}

}  // namespace mbo::venue
