// ReferencePeer: test-only access to ReferenceEngine internals, with the interface of
// EnginePeer, so typed tests run against both engines.

#ifndef MATCHING_ENGINE_TESTING_REFERENCE_PEER_H_
#define MATCHING_ENGINE_TESTING_REFERENCE_PEER_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "testing/reference_engine.h"

namespace mbo {

class ReferencePeer {
 public:
  explicit ReferencePeer(ReferenceEngine& engine) : engine_(engine) {}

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
  void erase_own_record(std::int64_t id) { engine_.own_orders_.erase(id); }

  /// The queue at (side, price) front to back; empty if there is none.
  [[nodiscard]] std::vector<QueueEntry> queue(char side, std::int64_t price) const {
    const auto it = engine_.queues_.find(QueueKey{side, price});
    if (it == engine_.queues_.end()) return {};
    return {it->second.begin(), it->second.end()};
  }
  [[nodiscard]] bool has_queue(char side, std::int64_t price) const {
    return engine_.queues_.contains(QueueKey{side, price});
  }
  /// Every queue key, ordered by signed side byte, then price.
  [[nodiscard]] std::vector<QueueKey> queue_keys() const {
    std::vector<QueueKey> keys;
    for (const auto& [key, queue] : engine_.queues_) keys.push_back(key);
    return keys;
  }
  [[nodiscard]] std::optional<Order> public_order(std::int64_t id) const {
    const auto it = engine_.public_orders_.find(id);
    if (it == engine_.public_orders_.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] std::optional<Order> own_order(std::int64_t id) const {
    const auto it = engine_.own_orders_.find(id);
    if (it == engine_.own_orders_.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] const std::vector<FillRow>& fill_log() const { return engine_.fill_log_; }
  [[nodiscard]] std::int64_t next_order_id() const { return engine_.next_order_id_; }

 private:
  ReferenceEngine& engine_;
};

}  // namespace mbo

#endif  // MATCHING_ENGINE_TESTING_REFERENCE_PEER_H_
