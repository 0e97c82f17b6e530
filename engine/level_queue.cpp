// Trade consumption: a trade walks its level's queue from the front, public and own
// orders alike, so an own order fills only after the orders queued ahead of it.

#include <algorithm>

#include "matching_engine.h"
#include "wrapping.h"

namespace mbo {

using detail::EntryNode;
using detail::kNoNode;

void MatchingEngineCpp::consume_level(char side, std::int64_t price_ticks, std::int32_t size,
                                      std::int64_t ts_ns) {
  PriceLadder& book = book_of(side);
  // For 'B' and 'A' inside the window, one position serves the queue and the level.
  const std::size_t at =
      side == kBid || side == kAsk ? book.window_index(price_ticks) : PriceLadder::kNotInWindow;
  QueueLinks* queue = nullptr;
  if (at != PriceLadder::kNotInWindow) {
    if (book.queue_at(at).present()) queue = &book.queue_at(at);
  } else {
    queue = find_queue(side, price_ticks);
  }
  if (queue == nullptr) return;
  const bool is_bid = side == kBid;
  while (size > 0 && queue->head != kNoNode) {
    const std::uint32_t front = queue->head;
    const EntryNode& entry = pool_[front];
    const bool is_own = entry.is_own();
    // The entry names its order by id; a record carries the order itself, a loose
    // entry is looked up like any id.
    std::uint32_t target = front;
    if (!entry.is_record()) {
      target = index_of(is_own).find(entry.order_id, pool_);
      if (target == kNoNode) {
        // Stale entry: its order has left the map. Drop it.
        unlink(*queue, front);
        release_loose(front);
        continue;
      }
    }
    EntryNode& order = pool_[target];
    const std::int32_t amount = std::min(order.size, size);
    order.size = wrapping_sub(order.size, amount);
    // The trade's level decreases, not the order's stored one.
    if (at != PriceLadder::kNotInWindow) {
      book.reduce_at(at, amount);
    } else {
      book.reduce(price_ticks, amount);
    }
    if (is_own) {
      fill_log_.push_back(
          FillRow{order.order_id, is_bid ? kBid : kAsk, price_ticks, amount, ts_ns});
      position_ = is_bid ? wrapping_add<std::int64_t>(position_, amount)
                         : wrapping_sub<std::int64_t>(position_, amount);
    }
    size = wrapping_sub(size, amount);
    if (order.size != 0) continue;
    // The order is used up: it leaves its map and the front entry leaves the queue.
    index_of(is_own).erase(order.order_id, pool_);
    unlink(*queue, front);
    if (target == front) {
      pool_.release(front);
    } else {
      release_loose(front);
      forget_record(target);
    }
  }
  if (queue->empty()) drop_queue(side, price_ticks);
}

}  // namespace mbo
