// ReferenceEngine: construction and queries, the level/queue rules, market events,
// trade consumption and own orders, in the straightforward form.

#include "testing/reference_engine.h"

#include <algorithm>
#include <stdexcept>

#include "wrapping.h"

namespace mbo {

// An empty side reports -1. Event prices are not validated, so a level at price -1 gives the same
// answer.
std::pair<std::int64_t, std::int64_t> ReferenceEngine::book_top() const {
  const std::int64_t best_bid = bids_.empty() ? -1 : bids_.rbegin()->first;
  const std::int64_t best_ask = asks_.empty() ? -1 : asks_.begin()->first;
  return {best_bid, best_ask};
}

BookDepth ReferenceEngine::book_depth(std::int32_t levels) const {
  // Must come before the cast, which would turn a negative count into a huge unsigned one.
  if (levels < 0) throw std::length_error(kDepthLengthMessage);
  const auto wanted = static_cast<std::size_t>(levels);
  BookDepth depth;
  // Reserve only what can be filled: a request for 2^31-1 levels must not allocate
  // room for two billion entries.
  depth.first.reserve(std::min(wanted, bids_.size()));
  depth.second.reserve(std::min(wanted, asks_.size()));
  // Bids are walked from the highest key down and asks from the lowest up, so both lists start at
  // the best price.
  for (auto it = bids_.rbegin(); it != bids_.rend() && depth.first.size() < wanted; ++it) {
    depth.first.emplace_back(it->first, it->second);
  }
  for (auto it = asks_.begin(); it != asks_.end() && depth.second.size() < wanted; ++it) {
    depth.second.emplace_back(it->first, it->second);
  }
  return depth;
}

// An equal timestamp is accepted. Only this call refuses to go back; apply_event_code() sets the
// clock without a check.
void ReferenceEngine::advance_time(std::int64_t ts_ns) {
  if (ts_ns < now_ns_) throw std::runtime_error(kTimeBackwardsMessage);
  now_ns_ = ts_ns;
}

void ReferenceEngine::add_to_book(char side, std::int64_t price_ticks, std::int32_t delta) {
  Levels& book = book_of(side);
  // Add first, test afterwards: a non-positive delta on an absent level creates it
  // and removes it again in the same step.
  auto [it, inserted] = book.try_emplace(price_ticks, 0);
  // The sum wraps at the int32 limits, so an overflow turns negative and the level is erased on
  // the next line. This keeps every stored level positive.
  it->second = wrapping_add(it->second, delta);
  if (it->second <= 0) book.erase(it);
}

// Unlike add_to_book(), this does not create an absent level. Taking 7 from a level of 5 gives -2
// and erases it, with the excess 2 forgotten; a negative amount makes the level grow.
void ReferenceEngine::reduce_level(char side, std::int64_t price_ticks, std::int32_t amount) {
  Levels& book = book_of(side);
  auto it = book.find(price_ticks);
  if (it == book.end()) return;
  it->second = wrapping_sub(it->second, amount);
  if (it->second <= 0) book.erase(it);
}

void ReferenceEngine::append_to_queue(char side, std::int64_t price_ticks, bool is_own,
                                      std::int64_t order_id) {
  // The key holds the raw side byte, while book_of() sends every byte but kBid to the asks. Orders
  // under 'S' and 'A' at one price therefore share a level but wait in separate queues.
  queues_[QueueKey{side, price_ticks}].push_back(QueueEntry{is_own, order_id});
}

void ReferenceEngine::remove_from_queue(char side, std::int64_t price_ticks, bool is_own,
                                        std::int64_t order_id) {
  auto it = queues_.find(QueueKey{side, price_ticks});
  if (it == queues_.end()) return;
  Queue& queue = it->second;
  // Removes every equal entry, including the duplicates left when an id was added again at the
  // same side and price.
  std::erase(queue, QueueEntry{is_own, order_id});
  if (queue.empty()) queues_.erase(it);
}

char ReferenceEngine::action_code(const std::string& action) {
  if (action == "add") return 'A';
  if (action == "cancel") return 'C';
  if (action == "modify") return 'M';
  if (action == "trade") return 'T';
  throw std::runtime_error(kUnknownActionMessage);
}

std::vector<FillRow> ReferenceEngine::apply_event(std::int64_t ts_ns, const std::string& action,
                                                  char side, std::int64_t price_ticks,
                                                  std::int32_t size, std::int64_t order_id) {
  // An unknown word throws here, before the clock moves; an unknown code throws after it has
  // moved.
  const char code = action_code(action);
  return apply_event_code(ts_ns, code, side, price_ticks, size, order_id);
}

std::vector<FillRow> ReferenceEngine::apply_event_code(std::int64_t ts_ns, char code, char side,
                                                       std::int64_t price_ticks, std::int32_t size,
                                                       std::int64_t order_id) {
  // Set before the switch and without a comparison, so a feed event may move the clock backward.
  now_ns_ = ts_ns;
  // Only trades add to the log, and only for own resting orders, so the other events return an
  // empty list.
  const std::size_t fills_before = fill_log_.size();
  switch (code) {
    case 'A':
      add_public(order_id, side, price_ticks, size);
      break;
    case 'C':
      cancel_public(order_id, side, price_ticks, size);
      break;
    case 'M':
      modify_public(order_id, side, price_ticks, size);
      break;
    case 'T':
      consume_level(side, price_ticks, size, ts_ns);
      break;
    default:
      throw std::runtime_error(kUnknownActionMessage);
  }
  // Rows are taken by position, so a reallocation of the log during the call is
  // harmless.
  return {fill_log_.begin() + static_cast<std::ptrdiff_t>(fills_before), fill_log_.end()};
}

void ReferenceEngine::add_public(std::int64_t order_id, char side, std::int64_t price_ticks,
                                 std::int32_t size) {
  // An existing order with the same id is overwritten without a look at it: its old
  // level keeps its size and its old queue entry stays.
  public_orders_[order_id] = Order{order_id, side, price_ticks, size};
  append_to_queue(side, price_ticks, false, order_id);
  // A size of 0 leaves the level as it was, yet the order stays live and queued.
  add_to_book(side, price_ticks, size);
}

// The event's side and price matter only for an unknown id; a known order is reduced at the side
// and price stored with it.
void ReferenceEngine::cancel_public(std::int64_t order_id, char side, std::int64_t price_ticks,
                                    std::int32_t size) {
  auto it = public_orders_.find(order_id);
  if (it == public_orders_.end()) {
    // Unknown id: the event's level loses the full size; no order or queue changes.
    reduce_level(side, price_ticks, size);
    return;
  }
  Order& order = it->second;
  // Cancelling 10 from an order of 4 takes 4. A negative size passes through the minimum: -3 on an
  // order of 4 makes both the order and its level grow by 3.
  const std::int32_t amount = std::min(order.size, size);
  order.size = wrapping_sub(order.size, amount);
  reduce_level(order.side, order.price_ticks, amount);
  if (order.size != 0) return;
  // Copied because erasing the map entry destroys what the reference points to, and the queue
  // removal still needs its fields.
  const Order gone = order;
  public_orders_.erase(it);
  remove_from_queue(gone.side, gone.price_ticks, false, gone.order_id);
}

// Three cases: an unknown id becomes an add, the same side and price changes the size in place,
// and anything else is a move.
void ReferenceEngine::modify_public(std::int64_t order_id, char side, std::int64_t price_ticks,
                                    std::int32_t size) {
  auto it = public_orders_.find(order_id);
  if (it == public_orders_.end()) {
    add_public(order_id, side, price_ticks, size);
    return;
  }
  Order& order = it->second;
  const std::int32_t old_size = order.size;
  if (order.side == side && order.price_ticks == price_ticks) {
    // A size change in place keeps the queue place, whether it grows or shrinks.
    const std::int32_t delta = wrapping_sub(size, old_size);
    // From 5 to 8 adds 3 to the level, creating it if absent; from 8 to 5 takes 3 off and skips an
    // absent level.
    if (delta > 0) {
      add_to_book(side, price_ticks, delta);
    } else if (delta < 0) {
      reduce_level(side, price_ticks, wrapping_sub(old_size, size));
    }
    order.size = size;
    if (size == 0) {
      public_orders_.erase(it);
      remove_from_queue(side, price_ticks, false, order_id);
    }
    return;
  }
  // A move to another side or price loses time priority. A moved order of size 0
  // stays live with an entry at the back of its new queue.
  reduce_level(order.side, order.price_ticks, old_size);
  // Needs the old side and price, so it must run before the assignments below overwrite them.
  remove_from_queue(order.side, order.price_ticks, false, order_id);
  order.side = side;
  order.price_ticks = price_ticks;
  order.size = size;
  append_to_queue(side, price_ticks, false, order_id);
  add_to_book(side, price_ticks, size);
}

// Fills entries front first. A trade of 7 against orders of 3 and 5 removes the first and leaves 1
// of the second at the front. Levels are reduced by the entry operations, so without a queue
// nothing changes.
void ReferenceEngine::consume_level(char side, std::int64_t price_ticks, std::int32_t size,
                                    std::int64_t ts_ns) {
  auto queue_it = queues_.find(QueueKey{side, price_ticks});
  if (queue_it == queues_.end()) return;
  Queue& queue = queue_it->second;
  // Each pass either removes the front entry or brings size to 0, so the loop ends. An order of
  // size 0 is removed with 0 consumed.
  while (size > 0 && !queue.empty()) {
    // A copy, since the entry operation may pop the element.
    const QueueEntry front = queue.front();
    const std::optional<std::int32_t> consumed =
        front.is_own ? consume_own_entry(front.order_id, side, price_ticks, size, ts_ns)
                     : consume_public_entry(front.order_id, side, price_ticks, size);
    if (!consumed) {
      // Stale entry: its order has left the map. The entry operation left it in
      // place, so drop it here.
      queue.pop_front();
      continue;
    }
    size = wrapping_sub(size, *consumed);
  }
  // The iterator is still valid because the entry operations pop elements but leave the queue's
  // key in the map.
  if (queue.empty()) queues_.erase(queue_it);
}

std::optional<std::int32_t> ReferenceEngine::consume_public_entry(std::int64_t order_id, char side,
                                                                  std::int64_t price_ticks,
                                                                  std::int32_t size) {
  auto it = public_orders_.find(order_id);
  if (it == public_orders_.end()) return std::nullopt;
  Order& order = it->second;
  const std::int32_t amount = std::min(order.size, size);
  order.size = wrapping_sub(order.size, amount);
  // The trade's level decreases, not the order's stored one.
  reduce_level(side, price_ticks, amount);
  // A partly filled order stays at the front and keeps its priority.
  if (order.size != 0) return amount;
  public_orders_.erase(it);
  pop_queue_front(side, price_ticks);
  return amount;
}

// Works as for a public entry, and also logs the fill and moves the position: a filled bid adds
// the amount, anything else subtracts it.
std::optional<std::int32_t> ReferenceEngine::consume_own_entry(std::int64_t order_id, char side,
                                                               std::int64_t price_ticks,
                                                               std::int32_t size,
                                                               std::int64_t ts_ns) {
  auto it = own_orders_.find(order_id);
  if (it == own_orders_.end()) return std::nullopt;
  Order& order = it->second;
  const std::int32_t amount = std::min(order.size, size);
  order.size = wrapping_sub(order.size, amount);
  reduce_level(side, price_ticks, amount);
  const bool is_bid = side == kBid;
  fill_log_.push_back(FillRow{order_id, is_bid ? kBid : kAsk, price_ticks, amount, ts_ns});
  // The type is spelled out because position_ is 64-bit and amount 32-bit; the sum is made in 64
  // bits.
  position_ = is_bid ? wrapping_add<std::int64_t>(position_, amount)
                     : wrapping_sub<std::int64_t>(position_, amount);
  if (order.size != 0) return amount;
  own_orders_.erase(it);
  pop_queue_front(side, price_ticks);
  return amount;
}

void ReferenceEngine::pop_queue_front(char side, std::int64_t price_ticks) {
  // Only called while consume_level walks this queue, which therefore exists and is
  // not empty; consume_level erases it once the walk empties it.
  queues_.find(QueueKey{side, price_ticks})->second.pop_front();
}

namespace {

// Own orders rest under kBid or kAsk only, matching how book_of() splits the sides, so an own 'S'
// order joins the 'A' queue.
char normalised_side(char side) { return side == kBid ? kBid : kAsk; }

}  // namespace

// Size is tested first, so an order with both values bad reports the size.
void ReferenceEngine::validate_order(std::int32_t size, std::int64_t price_ticks) {
  if (size <= 0) throw std::runtime_error(kSizeNotPositiveMessage);
  if (price_ticks <= 0) throw std::runtime_error(kPriceNotPositiveMessage);
}

std::pair<std::int64_t, std::vector<FillRow>> ReferenceEngine::place_limit(char side,
                                                                           std::int64_t price_ticks,
                                                                           std::int32_t size,
                                                                           const std::string& tif) {
  validate_order(size, price_ticks);
  // Taken after validation, so a rejected order uses up no id; an accepted one uses an id even if
  // nothing rests.
  const std::int64_t id = next_order_id_++;
  MatchResult match = match_active_order(id, side, size, price_ticks, true);
  std::int64_t resting_id = kNoRestingOrder;
  // Buying 10 against 6 on offer leaves 4, which rest under the same id if tif is exactly "GTC";
  // otherwise they are dropped and kNoRestingOrder is returned.
  if (match.remaining >= 1 && tif == "GTC") {
    add_own(id, normalised_side(side), price_ticks, match.remaining);
    resting_id = id;
  }
  return {resting_id, std::move(match.fills)};
}

// The price 0 passed below is ignored because is_limit is false. Any unfilled remainder is dropped
// without being reported.
std::vector<FillRow> ReferenceEngine::place_market(char side, std::int32_t size) {
  if (size <= 0) throw std::runtime_error(kSizeNotPositiveMessage);
  const std::int64_t id = next_order_id_++;
  return match_active_order(id, side, size, 0, false).fills;
}

// Walks the opposite side from the best price until the size is used up or the candidates end.
// Fills of resting own orders go to fill_log_, while those of the incoming order are only
// returned.
MatchResult ReferenceEngine::match_active_order(std::int64_t order_id, char side, std::int32_t size,
                                                std::int64_t price_ticks, bool is_limit) {
  const bool is_buy = side == kBid;
  const char opposite = is_buy ? kAsk : kBid;
  const Levels& book = book_of(opposite);
  // The candidate list is taken once, before any level is consumed.
  const std::vector<std::int64_t> prices = matchable_prices(opposite, price_ticks, is_limit);
  MatchResult result{{}, size};
  for (const std::int64_t price : prices) {
    if (result.remaining == 0) break;
    // Looked up again because the candidates are only prices. Consuming one price leaves the
    // levels at the others alone, so later candidates are still present.
    const auto level = book.find(price);
    if (level == book.end()) throw std::out_of_range(kMapKeyNotFoundMessage);
    // The fill is decided by the level's aggregate, whatever its queue yields.
    const std::int32_t quantity = std::min(level->second, result.remaining);
    // May erase the level, so the iterator must not be used from here on; quantity was read
    // beforehand.
    consume_level(opposite, price, quantity, now_ns_);
    result.fills.push_back(FillRow{order_id, side, price, quantity, now_ns_});
    // When the resting order is also own, consume_own_entry() has already moved the position the
    // other way: buying 3 from an own ask gives -3 and then +3, net 0.
    position_ = is_buy ? wrapping_add<std::int64_t>(position_, quantity)
                       : wrapping_sub<std::int64_t>(position_, quantity);
    result.remaining = wrapping_sub(result.remaining, quantity);
  }
  return result;
}

// Returns prices best first. The keys are sorted, so the first price beyond the limit ends the
// scan: asks 100, 101 and 103 with a limit of 101 give 100 and 101. A market order takes all.
std::vector<std::int64_t> ReferenceEngine::matchable_prices(char side, std::int64_t price_ticks,
                                                            bool is_limit) const {
  std::vector<std::int64_t> prices;
  if (side == kAsk) {
    for (const auto& [price, aggregate] : asks_) {
      if (is_limit && price > price_ticks) break;
      prices.push_back(price);
    }
  } else {
    for (auto it = bids_.rbegin(); it != bids_.rend(); ++it) {
      if (is_limit && it->first < price_ticks) break;
      prices.push_back(it->first);
    }
  }
  return prices;
}

// Map, queue entry and level are updated together; cancel() undoes all three.
void ReferenceEngine::add_own(std::int64_t order_id, char side, std::int64_t price_ticks,
                              std::int32_t size) {
  own_orders_.insert_or_assign(order_id, Order{order_id, side, price_ticks, size});
  append_to_queue(side, price_ticks, true, order_id);
  add_to_book(side, price_ticks, size);
}

// Looks only at own orders, so a public id returns false and changes nothing. The level loses the
// remaining size, not the original one.
bool ReferenceEngine::cancel(std::int64_t order_id) {
  auto it = own_orders_.find(order_id);
  if (it == own_orders_.end()) return false;
  const Order order = it->second;
  own_orders_.erase(it);
  reduce_level(order.side, order.price_ticks, order.size);
  remove_from_queue(order.side, order.price_ticks, true, order.order_id);
  return true;
}

std::vector<OwnOrderRow> ReferenceEngine::own_orders() {
  std::vector<OwnOrderRow> rows;
  rows.reserve(own_orders_.size());
  std::vector<std::int64_t> ids;
  ids.reserve(own_orders_.size());
  for (const auto& [id, order] : own_orders_) ids.push_back(id);
  // Hash map order is unspecified; sorting makes the rows come out by ascending id.
  std::sort(ids.begin(), ids.end());
  for (const std::int64_t id : ids) {
    const auto it = own_orders_.find(id);
    if (it == own_orders_.end()) throw std::out_of_range(kHashMapKeyNotFoundMessage);
    const Order& order = it->second;
    const std::int32_t ahead = queue_ahead(order.side, order.price_ticks, order.order_id);
    rows.emplace_back(order.order_id, order.side, order.price_ticks, order.size, ahead);
  }
  return rows;
}

// Sums the remaining sizes of live orders, public and own, before this one. With a public 4, a
// stale entry and an own 3 in front, the result is 7.
std::int32_t ReferenceEngine::queue_ahead(char side, std::int64_t price_ticks,
                                          std::int64_t order_id) {
  const Queue& queue = queues_[QueueKey{side, price_ticks}];
  std::int32_t ahead = 0;
  for (const QueueEntry& entry : queue) {
    // Both fields are compared, since a public order may carry the same number as an own one.
    if (entry.is_own && entry.order_id == order_id) return ahead;
    const auto& orders = entry.is_own ? own_orders_ : public_orders_;
    const auto it = orders.find(entry.order_id);
    if (it != orders.end()) ahead = wrapping_add(ahead, it->second.size);
  }
  throw std::runtime_error(kOwnOrderNotInQueueMessage);
}

}  // namespace mbo
