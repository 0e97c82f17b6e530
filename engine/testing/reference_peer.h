// ReferencePeer: test-only access to ReferenceEngine internals, with the interface of
// EnginePeer, so typed tests run against both engines.

#ifndef MATCHING_ENGINE_TESTING_REFERENCE_PEER_H_
#define MATCHING_ENGINE_TESTING_REFERENCE_PEER_H_

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/peer_rules.h"
#include "testing/reference_engine.h"

namespace mbo {

class ReferencePeer : public PeerRules<ReferenceEngine> {
 public:
  explicit ReferencePeer(ReferenceEngine& engine) : PeerRules(engine) {}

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
    return order_in(engine_.public_orders_, id);
  }
  [[nodiscard]] std::optional<Order> own_order(std::int64_t id) const {
    return order_in(engine_.own_orders_, id);
  }

  /// Verifies the internal state and throws std::logic_error naming the first thing
  /// that disagrees: every level is positive; every order is filed under its own id;
  /// own orders rest under 'B' or 'A'; every live order has an entry in the queue of
  /// its side and price (unless `allow_unqueued`: a test removed it through the peer
  /// on purpose). Both scopes read everything: nothing here grows with a price range.
  void check_invariants(CheckScope /*scope*/ = CheckScope::kWhole,
                        bool allow_unqueued = false) const {
    for (const auto* levels : {&engine_.bids_, &engine_.asks_}) {
      for (const auto& [price, aggregate] : *levels) {
        if (aggregate <= 0) {
          fail("level " + std::to_string(price) + " holds " + std::to_string(aggregate));
        }
      }
    }
    for (const bool is_own : {false, true}) {
      const auto& orders = is_own ? engine_.own_orders_ : engine_.public_orders_;
      const std::string kind = is_own ? "own order " : "public order ";
      for (const auto& [id, order] : orders) {
        const std::string what = kind + std::to_string(id);
        if (order.order_id != id) fail(what + ": filed under another id");
        if (is_own && order.side != kBid && order.side != kAsk) fail(what + ": odd side byte");
        if (allow_unqueued) continue;
        const auto queue = engine_.queues_.find(QueueKey{order.side, order.price_ticks});
        if (queue == engine_.queues_.end() ||
            std::find(queue->second.begin(), queue->second.end(), QueueEntry{is_own, id}) ==
                queue->second.end()) {
          fail(what + ": no entry in its queue");
        }
      }
    }
  }

  /// Verifies that every level is the sum of its live orders (PeerRules). REQUIRES: a
  /// well-formed feed so far.
  void check_levels_match_orders() const {
    std::vector<Order> orders;
    for (const auto* map : {&engine_.public_orders_, &engine_.own_orders_}) {
      for (const auto& [id, order] : *map) orders.push_back(order);
    }
    check_levels_match(orders);
  }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    throw std::logic_error("reference engine: " + what);
  }
  template <typename Orders>
  [[nodiscard]] static std::optional<Order> order_in(const Orders& orders, std::int64_t id) {
    const auto it = orders.find(id);
    if (it == orders.end()) return std::nullopt;
    return it->second;
  }
};

/// ReferencePeer(engine).check_invariants(scope), named as for the production engine.
inline void check_invariants(ReferenceEngine& engine, CheckScope scope = CheckScope::kWhole) {
  ReferencePeer(engine).check_invariants(scope);
}

}  // namespace mbo

#endif  // MATCHING_ENGINE_TESTING_REFERENCE_PEER_H_
