// Application of market-by-order events: add, cancel, modify and trade.

#include <algorithm>
#include <stdexcept>

#include "matching_engine.h"
#include "wrapping.h"

namespace mbo {

char MatchingEngineCpp::action_code(const std::string& action) {
  if (action == "add") return 'A';
  if (action == "cancel") return 'C';
  if (action == "modify") return 'M';
  if (action == "trade") return 'T';
  throw std::runtime_error(kUnknownActionMessage);
}

std::vector<FillRow> MatchingEngineCpp::apply_event(std::int64_t ts_ns, const std::string& action,
                                                    char side, std::int64_t price_ticks,
                                                    std::int32_t size, std::int64_t order_id) {
  const char code = action_code(action);
  return apply_event_code(ts_ns, code, side, price_ticks, size, order_id);
}

std::vector<FillRow> MatchingEngineCpp::apply_event_code(std::int64_t ts_ns, char code, char side,
                                                         std::int64_t price_ticks,
                                                         std::int32_t size, std::int64_t order_id) {
  now_ns_ = ts_ns;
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

void MatchingEngineCpp::add_public(std::int64_t order_id, char side, std::int64_t price_ticks,
                                   std::int32_t size) {
  // An existing order with the same id is overwritten without a look at it: its old
  // level keeps its size and its old queue entry stays.
  public_orders_[order_id] = Order{order_id, side, price_ticks, size};
  append_to_queue(side, price_ticks, false, order_id);
  add_to_book(side, price_ticks, size);
}

void MatchingEngineCpp::cancel_public(std::int64_t order_id, char side, std::int64_t price_ticks,
                                      std::int32_t size) {
  auto it = public_orders_.find(order_id);
  if (it == public_orders_.end()) {
    // Unknown id: the event's level loses the full size; no order or queue changes.
    reduce_level(side, price_ticks, size);
    return;
  }
  Order& order = it->second;
  const std::int32_t amount = std::min(order.size, size);
  order.size = wrapping_sub(order.size, amount);
  reduce_level(order.side, order.price_ticks, amount);
  if (order.size != 0) return;
  const Order gone = order;
  public_orders_.erase(it);
  remove_from_queue(gone.side, gone.price_ticks, false, gone.order_id);
}

void MatchingEngineCpp::modify_public(std::int64_t order_id, char side, std::int64_t price_ticks,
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
  remove_from_queue(order.side, order.price_ticks, false, order_id);
  order.side = side;
  order.price_ticks = price_ticks;
  order.size = size;
  append_to_queue(side, price_ticks, false, order_id);
  add_to_book(side, price_ticks, size);
}

}  // namespace mbo
