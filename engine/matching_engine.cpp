// Construction, book queries and the level/queue rules every other operation uses.

#include "matching_engine.h"

#include <algorithm>
#include <stdexcept>

#include "wrapping.h"

namespace mbo {

std::pair<std::int64_t, std::int64_t> MatchingEngineCpp::book_top() const {
  const std::int64_t best_bid = bids_.empty() ? -1 : bids_.rbegin()->first;
  const std::int64_t best_ask = asks_.empty() ? -1 : asks_.begin()->first;
  return {best_bid, best_ask};
}

BookDepth MatchingEngineCpp::book_depth(std::int32_t levels) const {
  if (levels < 0) throw std::length_error(kDepthLengthMessage);
  const auto wanted = static_cast<std::size_t>(levels);
  BookDepth depth;
  // Reserve only what can be filled: a request for 2^31-1 levels must not allocate
  // room for two billion entries.
  depth.first.reserve(std::min(wanted, bids_.size()));
  depth.second.reserve(std::min(wanted, asks_.size()));
  for (auto it = bids_.rbegin(); it != bids_.rend() && depth.first.size() < wanted; ++it) {
    depth.first.emplace_back(it->first, it->second);
  }
  for (auto it = asks_.begin(); it != asks_.end() && depth.second.size() < wanted; ++it) {
    depth.second.emplace_back(it->first, it->second);
  }
  return depth;
}

void MatchingEngineCpp::advance_time(std::int64_t ts_ns) {
  if (ts_ns < now_ns_) throw std::runtime_error(kTimeBackwardsMessage);
  now_ns_ = ts_ns;
}

void MatchingEngineCpp::add_to_book(char side, std::int64_t price_ticks, std::int32_t delta) {
  Levels& book = book_of(side);
  // Add first, test afterwards: a non-positive delta on an absent level creates it
  // and removes it again in the same step.
  auto [it, inserted] = book.try_emplace(price_ticks, 0);
  it->second = wrapping_add(it->second, delta);
  if (it->second <= 0) book.erase(it);
}

void MatchingEngineCpp::reduce_level(char side, std::int64_t price_ticks, std::int32_t amount) {
  Levels& book = book_of(side);
  auto it = book.find(price_ticks);
  if (it == book.end()) return;
  it->second = wrapping_sub(it->second, amount);
  if (it->second <= 0) book.erase(it);
}

void MatchingEngineCpp::append_to_queue(char side, std::int64_t price_ticks, bool is_own,
                                        std::int64_t order_id) {
  queues_[QueueKey{side, price_ticks}].push_back(QueueEntry{is_own, order_id});
}

void MatchingEngineCpp::remove_from_queue(char side, std::int64_t price_ticks, bool is_own,
                                          std::int64_t order_id) {
  auto it = queues_.find(QueueKey{side, price_ticks});
  if (it == queues_.end()) return;
  Queue& queue = it->second;
  std::erase(queue, QueueEntry{is_own, order_id});
  if (queue.empty()) queues_.erase(it);
}

}  // namespace mbo
