// Trade consumption: a trade walks its level's queue from the front, public and own
// orders alike, so an own order fills only after the orders queued ahead of it.

#include <algorithm>

#include "matching_engine.h"
#include "wrapping.h"

namespace mbo {

void MatchingEngineCpp::consume_level(char side, std::int64_t price_ticks, std::int32_t size,
                                      std::int64_t ts_ns) {
  auto queue_it = queues_.find(QueueKey{side, price_ticks});
  if (queue_it == queues_.end()) return;
  Queue& queue = queue_it->second;
  while (size > 0 && !queue.empty()) {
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
  if (queue.empty()) queues_.erase(queue_it);
}

std::optional<std::int32_t> MatchingEngineCpp::consume_public_entry(std::int64_t order_id,
                                                                    char side,
                                                                    std::int64_t price_ticks,
                                                                    std::int32_t size) {
  auto it = public_orders_.find(order_id);
  if (it == public_orders_.end()) return std::nullopt;
  Order& order = it->second;
  const std::int32_t amount = std::min(order.size, size);
  order.size = wrapping_sub(order.size, amount);
  // The trade's level decreases, not the order's stored one.
  reduce_level(side, price_ticks, amount);
  if (order.size != 0) return amount;
  public_orders_.erase(it);
  pop_queue_front(side, price_ticks);
  return amount;
}

std::optional<std::int32_t> MatchingEngineCpp::consume_own_entry(std::int64_t order_id, char side,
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
  position_ = is_bid ? wrapping_add<std::int64_t>(position_, amount)
                     : wrapping_sub<std::int64_t>(position_, amount);
  if (order.size != 0) return amount;
  own_orders_.erase(it);
  pop_queue_front(side, price_ticks);
  return amount;
}

void MatchingEngineCpp::pop_queue_front(char side, std::int64_t price_ticks) {
  // Only called while consume_level walks this queue, which therefore exists and is
  // not empty; consume_level erases it once the walk empties it.
  queues_.find(QueueKey{side, price_ticks})->second.pop_front();
}

}  // namespace mbo
