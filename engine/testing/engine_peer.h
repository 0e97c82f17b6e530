// EnginePeer: test-only access to MatchingEngineCpp internals.
//
// Tests use it to reach states that the public operations never produce (a stale own
// queue entry, a duplicate own entry, an own order without its queue entry) and to
// call the internal rules directly. ReferencePeer offers the same interface on
// ReferenceEngine, so one typed test runs against both. Production code must not
// include this header.

#ifndef MATCHING_ENGINE_TESTING_ENGINE_PEER_H_
#define MATCHING_ENGINE_TESTING_ENGINE_PEER_H_

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "matching_engine.h"

namespace mbo {

class EnginePeer {
 public:
  explicit EnginePeer(MatchingEngineCpp& engine) : engine_(engine) {}

  // Shared rules.
  void add_to_book(char side, std::int64_t price, std::int32_t delta) {
    engine_.add_to_book(side, price, delta);
  }
  void reduce_level(char side, std::int64_t price, std::int32_t amount) {
    engine_.reduce_level(side, price, amount);
  }
  void append_to_queue(char side, std::int64_t price, bool is_own, std::int64_t id) {
    engine_.append_to_queue(side, price, is_own, id);
  }
  void remove_from_queue(char side, std::int64_t price, bool is_own, std::int64_t id) {
    engine_.remove_from_queue(side, price, is_own, id);
  }
  std::int32_t queue_ahead(char side, std::int64_t price, std::int64_t id) {
    return engine_.queue_ahead(side, price, id);
  }

  /// Seats an own order directly, without matching or taking an id.
  void add_own(std::int64_t id, char side, std::int64_t price, std::int32_t size) {
    engine_.add_own(id, side, price, size);
  }
  /// Drops an own order from its map only, leaving its queue entry stale.
  void erase_own_record(std::int64_t id) {
    const std::uint32_t node = engine_.own_index_.find(id, engine_.pool_);
    if (node == detail::kNoNode) return;
    engine_.own_index_.erase(id, engine_.pool_);
    engine_.forget_record(node);
  }

  /// The queue at (side, price) front to back; empty if there is none.
  [[nodiscard]] std::vector<QueueEntry> queue(char side, std::int64_t price) const {
    std::vector<QueueEntry> entries;
    const detail::QueueLinks* links = engine_.find_queue(side, price);
    if (links == nullptr) return entries;
    for (std::uint32_t node = links->head; node != detail::kNoNode;
         node = engine_.pool_[node].next) {
      entries.push_back(QueueEntry{engine_.pool_[node].is_own(), engine_.pool_[node].order_id});
    }
    return entries;
  }
  [[nodiscard]] bool has_queue(char side, std::int64_t price) const {
    return engine_.find_queue(side, price) != nullptr;
  }
  /// Every queue key, ordered by signed side byte, then price.
  [[nodiscard]] std::vector<QueueKey> queue_keys() const {
    std::vector<QueueKey> keys;
    engine_.bids_.for_each_queue([&](std::int64_t price) { keys.push_back({kBid, price}); });
    engine_.asks_.for_each_queue([&](std::int64_t price) { keys.push_back({kAsk, price}); });
    for (const auto& [key, links] : engine_.odd_queues_) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  [[nodiscard]] std::optional<Order> public_order(std::int64_t id) const {
    return order_in(engine_.public_index_, id);
  }
  [[nodiscard]] std::optional<Order> own_order(std::int64_t id) const {
    return order_in(engine_.own_index_, id);
  }
  [[nodiscard]] const std::vector<FillRow>& fill_log() const { return engine_.fill_log_; }
  [[nodiscard]] std::int64_t next_order_id() const { return engine_.next_order_id_; }

 private:
  [[nodiscard]] std::optional<Order> order_in(const detail::OrderIndex& index,
                                              std::int64_t id) const {
    const std::uint32_t node = index.find(id, engine_.pool_);
    if (node == detail::kNoNode) return std::nullopt;
    const detail::EntryNode& entry = engine_.pool_[node];
    return Order{entry.order_id, entry.side, entry.price_ticks, entry.size};
  }

  MatchingEngineCpp& engine_;
};

}  // namespace mbo

#endif  // MATCHING_ENGINE_TESTING_ENGINE_PEER_H_
