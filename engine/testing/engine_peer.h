// EnginePeer: test-only access to MatchingEngineCpp internals.
//
// Tests use it to reach states that the public operations never produce (a stale own
// queue entry, a duplicate own entry, an own order without its queue entry), to call
// the internal rules directly (PeerRules) and to verify the internal state.
// ReferencePeer offers the same interface on ReferenceEngine, so one typed test runs
// against both. Production code must not include this header.

#ifndef MATCHING_ENGINE_TESTING_ENGINE_PEER_H_
#define MATCHING_ENGINE_TESTING_ENGINE_PEER_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "matching_engine.h"
#include "testing/peer_rules.h"

namespace mbo {

class EnginePeer : public PeerRules<MatchingEngineCpp> {
 public:
  explicit EnginePeer(MatchingEngineCpp& engine) : PeerRules(engine) {}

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
  /// The number of queue entry nodes the engine holds, free or not.
  [[nodiscard]] std::uint32_t pool_capacity() const { return engine_.pool_.capacity(); }
  [[nodiscard]] bool has_queue(char side, std::int64_t price) const {
    return engine_.find_queue(side, price) != nullptr;
  }
  /// Every queue key, ordered by signed side byte, then price.
  [[nodiscard]] std::vector<QueueKey> queue_keys() const {
    std::vector<QueueKey> keys;
    engine_.bids().for_each_queue([&](std::int64_t price) { keys.push_back({kBid, price}); });
    engine_.asks().for_each_queue([&](std::int64_t price) { keys.push_back({kAsk, price}); });
    engine_.odd_queues_.for_each(
        [&](const QueueKey& key, const detail::QueueLinks& /*links*/) { keys.push_back(key); });
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  [[nodiscard]] std::optional<Order> public_order(std::int64_t id) const {
    return order_in(engine_.public_index_, id);
  }
  [[nodiscard]] std::optional<Order> own_order(std::int64_t id) const {
    return order_in(engine_.own_index_, id);
  }

  /// Verifies the internal state and throws std::logic_error naming the first thing
  /// that disagrees:
  ///  - each price ladder's window, bitmap, summary, best level and fallback maps
  ///    (PriceLadder::check_invariants()), and each order index's table;
  ///  - every queue is a well-linked list of nodes flagged as queued, and no node
  ///    stands in two queues;
  ///  - every live order has exactly one node carrying its record, the node its index
  ///    points at, queued in the queue of the order's side and price (unless
  ///    `allow_unqueued`: a test removed the entry through the peer on purpose);
  ///  - the per-id counts of entries without a record equal those found in the queues;
  ///  - every node of the pool is queued, a record, or on the free list;
  ///  - own orders rest under 'B' or 'A'.
  /// CheckScope::kLive walks only the queues of live orders and the odd-side queues,
  /// so entries without a record may be counted that it does not find, and it skips
  /// the unmarked window slots and the pool's free list.
  void check_invariants(CheckScope scope = CheckScope::kWhole, bool allow_unqueued = false) {
    const bool whole = scope == CheckScope::kWhole;
    engine_.bids().check_invariants(whole);
    engine_.asks().check_invariants(whole);
    engine_.public_index_.check_invariants(engine_.pool_);
    engine_.own_index_.check_invariants(engine_.pool_);
    const detail::EntryPool& pool = engine_.pool_;
    std::vector<bool> seen(pool.capacity(), false);
    std::vector<bool> indexed(pool.capacity(), false);
    std::vector<std::uint32_t> queued_records;
    std::uint32_t used = 0;
    std::map<std::pair<bool, std::int64_t>, std::uint32_t> loose;
    for (const QueueKey& key : whole ? queue_keys() : live_queue_keys()) {
      const detail::QueueLinks& links = *engine_.find_queue(key.side, key.price_ticks);
      const std::string where = "queue (" + std::to_string(static_cast<int>(key.side)) + ", " +
                                std::to_string(key.price_ticks) + "): ";
      if (links.head == detail::kNoNode) {
        if (links.tail != detail::QueueLinks::kEmptyQueue) fail(where + "tail without a head");
        continue;
      }
      std::uint32_t prev = detail::kNoNode;
      for (std::uint32_t node = links.head; node != detail::kNoNode; node = pool[node].next) {
        if (node >= pool.capacity() || seen[node]) fail(where + "a node outside it or seen twice");
        seen[node] = true;
        ++used;
        const detail::EntryNode& entry = pool[node];
        if (!entry.is_linked() || entry.prev != prev) fail(where + "broken links at a node");
        prev = node;
        if (!entry.is_record()) {
          ++loose[{entry.is_own(), entry.order_id}];
          continue;
        }
        queued_records.push_back(node);
        if (entry.side != key.side || entry.price_ticks != key.price_ticks) {
          fail(where + "holds the record of order " + std::to_string(entry.order_id) +
               " queued elsewhere");
        }
      }
      if (links.tail != prev) fail(where + "tail is not its last node");
    }
    for (const bool is_own : {false, true}) {
      const detail::OrderIndex& index = engine_.index_of(is_own);
      const std::string kind = is_own ? "own order " : "public order ";
      index.for_each([&](std::uint32_t node) {
        const detail::EntryNode& entry = pool[node];
        const std::string what = kind + std::to_string(entry.order_id);
        indexed[node] = true;
        if (!entry.is_record() || entry.is_own() != is_own) fail(what + ": node is not its record");
        if (is_own && entry.side != kBid && entry.side != kAsk) fail(what + ": odd side byte");
        if (!seen[node]) {
          if (entry.is_linked() || !allow_unqueued) fail(what + ": record not in its queue");
          seen[node] = true;
          ++used;
        }
      });
      for (const auto& [id, count] : engine_.loose_of(is_own)) {
        const auto it = loose.find({is_own, id});
        const std::uint32_t queued = it == loose.end() ? 0 : it->second;
        if (count == 0 || (whole ? count != queued : count < queued)) {
          fail(kind + std::to_string(id) + ": " + std::to_string(count) +
               " entries without a record counted, " + std::to_string(queued) + " queued");
        }
        if (it != loose.end()) loose.erase(it);
      }
    }
    if (!loose.empty()) {
      fail(std::string(loose.begin()->first.first ? "own order " : "public order ") +
           std::to_string(loose.begin()->first.second) + ": uncounted entries without a record");
    }
    for (const std::uint32_t node : queued_records) {
      if (!indexed[node]) {
        fail("order " + std::to_string(pool[node].order_id) + ": queued record not in its index");
      }
    }
    if (!whole) return;
    const std::uint32_t free = pool.check_free_list();
    if (used + free != pool.capacity()) {
      fail("entry pool: " + std::to_string(pool.capacity() - used - free) +
           " nodes neither queued, a record, nor free");
    }
  }

  /// Verifies that every level is the sum of its live orders (PeerRules). REQUIRES: a
  /// well-formed feed so far.
  void check_levels_match_orders() const {
    std::vector<Order> orders;
    for (const bool is_own : {false, true}) {
      engine_.index_of(is_own).for_each([&](std::uint32_t node) {
        const detail::EntryNode& entry = engine_.pool_[node];
        orders.push_back(Order{entry.order_id, entry.side, entry.price_ticks, entry.size});
      });
    }
    check_levels_match(orders);
  }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    throw std::logic_error("production engine: " + what);
  }
  // The queues of the live orders and every odd-side queue, ordered like queue_keys().
  [[nodiscard]] std::vector<QueueKey> live_queue_keys() const {
    std::vector<QueueKey> keys;
    for (const bool is_own : {false, true}) {
      engine_.index_of(is_own).for_each([&](std::uint32_t node) {
        const detail::EntryNode& entry = engine_.pool_[node];
        if (engine_.find_queue(entry.side, entry.price_ticks) != nullptr) {
          keys.push_back({entry.side, entry.price_ticks});
        }
      });
    }
    engine_.odd_queues_.for_each(
        [&](const QueueKey& key, const detail::QueueLinks& /*links*/) { keys.push_back(key); });
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end(),
                           [](const QueueKey& a, const QueueKey& b) {
                             return a.side == b.side && a.price_ticks == b.price_ticks;
                           }),
               keys.end());
    return keys;
  }
  [[nodiscard]] std::optional<Order> order_in(const detail::OrderIndex& index,
                                              std::int64_t id) const {
    const std::uint32_t node = index.find(id, engine_.pool_);
    if (node == detail::kNoNode) return std::nullopt;
    const detail::EntryNode& entry = engine_.pool_[node];
    return Order{entry.order_id, entry.side, entry.price_ticks, entry.size};
  }
};

/// EnginePeer(engine).check_invariants(scope); named alike for both engines, so that
/// templates over the engine type can call it.
inline void check_invariants(MatchingEngineCpp& engine, CheckScope scope = CheckScope::kWhole) {
  EnginePeer(engine).check_invariants(scope);
}

}  // namespace mbo

#endif  // MATCHING_ENGINE_TESTING_ENGINE_PEER_H_
