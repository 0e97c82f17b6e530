// Own orders: validation, aggressive matching, resting, cancelling and listing.

#include <algorithm>
#include <stdexcept>

#include "matching_engine.h"
#include "wrapping.h"

namespace mbo {

namespace {

char normalised_side(char side) { return side == kBid ? kBid : kAsk; }

}  // namespace

void MatchingEngineCpp::validate_order(std::int32_t size, std::int64_t price_ticks) {
  if (size <= 0) throw std::runtime_error(kSizeNotPositiveMessage);
  if (price_ticks <= 0) throw std::runtime_error(kPriceNotPositiveMessage);
}

std::pair<std::int64_t, std::vector<FillRow>> MatchingEngineCpp::place_limit(
    char side, std::int64_t price_ticks, std::int32_t size, const std::string& tif) {
  validate_order(size, price_ticks);
  const std::int64_t id = next_order_id_++;
  MatchResult match = match_active_order(id, side, size, price_ticks, true);
  std::int64_t resting_id = kNoRestingOrder;
  if (match.remaining >= 1 && tif == "GTC") {
    add_own(id, normalised_side(side), price_ticks, match.remaining);
    resting_id = id;
  }
  return {resting_id, std::move(match.fills)};
}

std::vector<FillRow> MatchingEngineCpp::place_market(char side, std::int32_t size) {
  if (size <= 0) throw std::runtime_error(kSizeNotPositiveMessage);
  const std::int64_t id = next_order_id_++;
  return match_active_order(id, side, size, 0, false).fills;
}

MatchResult MatchingEngineCpp::match_active_order(std::int64_t order_id, char side,
                                                  std::int32_t size, std::int64_t price_ticks,
                                                  bool is_limit) {
  const bool is_buy = side == kBid;
  const char opposite = is_buy ? kAsk : kBid;
  const Levels& book = book_of(opposite);
  // The candidate list is taken once, before any level is consumed.
  const std::vector<std::int64_t> prices = matchable_prices(opposite, price_ticks, is_limit);
  MatchResult result{{}, size};
  for (const std::int64_t price : prices) {
    if (result.remaining == 0) break;
    const auto level = book.find(price);
    if (level == book.end()) throw std::out_of_range(kMapKeyNotFoundMessage);
    // The fill is decided by the level's aggregate, whatever its queue yields.
    const std::int32_t quantity = std::min(level->second, result.remaining);
    consume_level(opposite, price, quantity, now_ns_);
    result.fills.push_back(FillRow{order_id, side, price, quantity, now_ns_});
    position_ = is_buy ? wrapping_add<std::int64_t>(position_, quantity)
                       : wrapping_sub<std::int64_t>(position_, quantity);
    result.remaining = wrapping_sub(result.remaining, quantity);
  }
  return result;
}

std::vector<std::int64_t> MatchingEngineCpp::matchable_prices(char side, std::int64_t price_ticks,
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

void MatchingEngineCpp::add_own(std::int64_t order_id, char side, std::int64_t price_ticks,
                                std::int32_t size) {
  own_orders_.insert_or_assign(order_id, Order{order_id, side, price_ticks, size});
  append_to_queue(side, price_ticks, true, order_id);
  add_to_book(side, price_ticks, size);
}

bool MatchingEngineCpp::cancel(std::int64_t order_id) {
  auto it = own_orders_.find(order_id);
  if (it == own_orders_.end()) return false;
  const Order order = it->second;
  own_orders_.erase(it);
  reduce_level(order.side, order.price_ticks, order.size);
  remove_from_queue(order.side, order.price_ticks, true, order.order_id);
  return true;
}

std::vector<OwnOrderRow> MatchingEngineCpp::own_orders() {
  std::vector<OwnOrderRow> rows;
  rows.reserve(own_orders_.size());
  std::vector<std::int64_t> ids;
  ids.reserve(own_orders_.size());
  for (const auto& [id, order] : own_orders_) ids.push_back(id);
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

std::int32_t MatchingEngineCpp::queue_ahead(char side, std::int64_t price_ticks,
                                            std::int64_t order_id) {
  const Queue& queue = queues_[QueueKey{side, price_ticks}];
  std::int32_t ahead = 0;
  for (const QueueEntry& entry : queue) {
    if (entry.is_own && entry.order_id == order_id) return ahead;
    const auto& orders = entry.is_own ? own_orders_ : public_orders_;
    const auto it = orders.find(entry.order_id);
    if (it != orders.end()) ahead = wrapping_add(ahead, it->second.size);
  }
  throw std::runtime_error(kOwnOrderNotInQueueMessage);
}

}  // namespace mbo
